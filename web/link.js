// The WebSocket to the relay that either version of the format rides on: connecting, telling a refused
// sign-in from a relay that is away, and reconnecting with a growing delay. A version's link extends
// it with what crosses the socket.
//
// Events (CustomEvent detail):
//   state {state, retryIn}  connecting | retrying | refused (the server no longer takes this sign-in) |
//                           closed, and the states of the version spoken

const FIRST_DELAY_MS = 1000;
const MAX_DELAY_MS = 30000;

export class LinkBase extends EventTarget {
  // url: the relay's WebSocket URL for this user, token included; it is only ever sent there.
  constructor(url) {
    super();
    this.url_ = url;
    this.ws_ = null;
    this.inbound_ = Promise.resolve(); // what comes in, opened and applied in arrival order
    this.outbound_ = Promise.resolve(); // input sealed and sent in typing order
    this.delay_ = FIRST_DELAY_MS;
    this.retryTimer_ = 0;
    this.stopped_ = false;
    this.state = 'closed';
  }

  start() {
    this.stopped_ = false;
    this.connect_();
  }

  // Ends the link for good (sign-out, the page going away, or the other version taking over).
  stop() {
    this.stopped_ = true;
    clearTimeout(this.retryTimer_);
    const ws = this.ws_;
    this.ws_ = null;
    if (ws) ws.close(1000);
    this.dropped_();
    this.setState_('closed');
  }

  // Asks for the channel again after another phone took it.
  takeOver() {
    clearTimeout(this.retryTimer_);
    this.delay_ = FIRST_DELAY_MS;
    this.start();
  }

  setState_(state, extra = {}) {
    this.state = state;
    this.dispatchEvent(new CustomEvent('state', { detail: { state, ...extra } }));
  }

  // A working link: the next failure starts the delays over.
  working_() {
    this.delay_ = FIRST_DELAY_MS;
  }

  // Hooks for the version spoken: the socket opened, a message came, the socket is gone (its keys go
  // with it), and whether a close code ends the link rather than calling for a retry.
  opened_(_ws) {}
  message_(_ws, _data) {}
  dropped_() {}
  final_(_code) {
    return false;
  }

  // The tab shown, and a request for what precedes its scrollback, for a version that streams only the
  // tab in view; the others stream every tab whole and ignore both.
  view(_tab) {}
  requestOlder(_tab) {}

  // Pairing, for a version that pairs; the others have nothing paired and ignore it.
  confirmPair(_name) {}
  cancelPair() {}
  get pairedCount() {
    return 0;
  }

  connect_() {
    clearTimeout(this.retryTimer_);
    let ws;
    try {
      ws = new WebSocket(this.url_);
    } catch {
      this.setState_('closed');
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.dropped_();
    this.ws_ = ws;
    this.setState_('connecting');
    let opened = false;
    ws.onopen = () => {
      if (this.ws_ !== ws) return;
      opened = true;
      this.opened_(ws);
    };
    ws.onmessage = (ev) => {
      if (this.ws_ !== ws) return;
      this.message_(ws, typeof ev.data === 'string' ? ev.data : new Uint8Array(ev.data));
    };
    ws.onclose = (ev) => {
      if (this.ws_ !== ws) return;
      this.ws_ = null;
      this.dropped_();
      if (this.stopped_ || this.final_(ev.code)) return;
      if (opened) this.retry_();
      else this.probe_();
    };
  }

  // A browser does not say why an upgrade failed. Asked without one, the relay answers 401 or 403
  // for a token it no longer takes; anything else is worth another try.
  async probe_() {
    let status = 0;
    try {
      const u = new URL(this.url_);
      u.protocol = u.protocol === 'wss:' ? 'https:' : 'http:';
      status = (await fetch(u.href, { cache: 'no-store', credentials: 'omit' })).status;
    } catch {
      // unreachable: retry
    }
    if (this.stopped_ || this.ws_) return;
    if (status === 401 || status === 403) this.setState_('refused');
    else this.retry_();
  }

  retry_() {
    const wait = this.delay_;
    this.delay_ = Math.min(this.delay_ * 2, MAX_DELAY_MS);
    this.setState_('retrying', { retryIn: Math.round(wait / 1000) });
    this.retryTimer_ = setTimeout(() => this.connect_(), wait);
  }
}

// The WebSocket to the relay that either version of the format rides on: connecting, telling a refused
// sign-in from a relay that is away, reconnecting, telling this link's own trouble from the workstation
// leaving, and holding what is typed while the link is down. A version's link extends it with what
// crosses the socket.
//
// Events (CustomEvent detail):
//   state   {state, retryIn}  connecting | retrying (retryIn seconds) | stalled (open, but nothing comes
//                             and the service does not answer) | nonet (the browser is offline) |
//                             refused (the server no longer takes this sign-in) | closed, and the states
//                             of the version spoken
//   pending {bytes}           typed input held until the link is back (0: none)
//   notice  {text}            something the user should know (typing that could not be sent, and why)

import { SILENT_MS } from './frames.js';

const MAX_DELAY_MS = 30000;
const JITTER_MS = 250; // phones that lost the relay at once do not all come back in the same instant
const PING_MS = 4000; // an answer to a ping within this, or it went unanswered
const PING_EVERY_MS = 3000; // how often the link asks whether the service is back, while it is not
// Typing held while the link is down goes once it is back, unless there is too much of it or it has
// waited too long to still mean what the user meant.
const PENDING_MAX_BYTES = 64 * 1024;
const PENDING_MAX_MS = 2 * 60 * 1000;
const REFUSALS_JOIN_MS = 5000;

export class LinkBase extends EventTarget {
  // url: the relay's WebSocket URL for this user, token included; it is only ever sent there.
  constructor(url) {
    super();
    this.url_ = url;
    this.ws_ = null;
    this.inbound_ = Promise.resolve(); // what comes in, opened and applied in arrival order
    this.outbound_ = Promise.resolve(); // input sealed and sent in typing order
    this.delay_ = 0; // the wait before the next attempt: none after a link that worked
    this.retryTimer_ = 0;
    this.stopped_ = false;
    this.state = 'closed';
    this.inner_ = { state: 'closed', extra: {} }; // the state set last, shown when the link has no trouble
    this.trouble_ = ''; // '' | stalled | nonet: this link's own trouble, shown over the version's state
    this.lastHeard_ = 0;
    this.lastSent_ = 0; // when input last went into the socket
    this.silenceTimer_ = 0;
    this.pingTimer_ = 0;
    this.netDown_ = false; // the last ping or probe went unanswered
    this.pending_ = []; // {tab, bytes, at}: typed while the link could not send it, in typing order
    this.pendingTimer_ = 0;
    this.refused_ = null; // the last refusal told: {names, reason, bytes, at}
    this.onOnline_ = () => this.networkBack_();
    this.onOffline_ = () => this.networkGone_();
    this.onVisible_ = () => {
      const visible = document.visibilityState === 'visible';
      this.shown_(visible);
      if (visible) this.lookAgain_();
    };
  }

  start() {
    this.stopped_ = false;
    globalThis.window?.addEventListener('online', this.onOnline_);
    globalThis.window?.addEventListener('offline', this.onOffline_);
    globalThis.document?.addEventListener('visibilitychange', this.onVisible_);
    this.connect_();
  }

  // Ends the link for good (sign-out, the page going away, or the other version taking over). Typing
  // still held is refused.
  stop() {
    this.stopped_ = true;
    globalThis.window?.removeEventListener('online', this.onOnline_);
    globalThis.window?.removeEventListener('offline', this.onOffline_);
    globalThis.document?.removeEventListener('visibilitychange', this.onVisible_);
    clearTimeout(this.retryTimer_);
    clearTimeout(this.pingTimer_);
    clearTimeout(this.pendingTimer_);
    const ws = this.ws_;
    this.ws_ = null;
    if (ws) ws.close(1000);
    this.socketGone_();
    this.pending_ = [];
    this.pendingChanged_();
    this.trouble_ = '';
    this.setState_('closed');
  }

  // Asks for the channel again after another phone took it.
  takeOver() {
    clearTimeout(this.retryTimer_);
    this.delay_ = 0;
    this.start();
  }

  setState_(state, extra = {}) {
    this.inner_ = { state, extra };
    this.show_();
  }

  show_() {
    const { state, extra } = this.trouble_ ? { state: this.trouble_, extra: {} } : this.inner_;
    this.state = state;
    this.dispatchEvent(new CustomEvent('state', { detail: { state, ...extra } }));
  }

  setTrouble_(trouble) {
    if (trouble === this.trouble_) return;
    this.trouble_ = trouble;
    this.show_();
  }

  // A working link: the next failure starts the delays over.
  working_() {
    this.delay_ = 0;
  }

  // Typed input for a tab: sent now when the link can, else held (and said so) until it can, or
  // refused, with a notice, when it never will.
  sendInput(tab, bytes) {
    if (this.pending_.length === 0 && !this.trouble_) {
      const verdict = this.inputVerdict_(tab);
      if (verdict === 'send') {
        this.lastSent_ = Date.now();
        this.sendInputNow_(tab, bytes);
        return;
      }
      if (verdict !== 'wait') {
        this.refuse_([{ tab, bytes }], verdict);
        return;
      }
    }
    const held = this.pending_.reduce((n, p) => n + p.bytes.length, 0);
    if (held + bytes.length > PENDING_MAX_BYTES) {
      this.refuse_([{ tab, bytes }], 'more was typed than the page holds while the link is down');
      return;
    }
    this.pending_.push({ tab, bytes: bytes.slice(), at: Date.now() });
    if (this.pending_.length === 1) {
      clearTimeout(this.pendingTimer_);
      this.pendingTimer_ = setTimeout(() => this.expirePending_(), PENDING_MAX_MS);
    }
    this.pendingChanged_();
  }

  // Sends what was held, in typing order, as far as the link now can; a version calls it when it can
  // send again (keys agreed, tabs announced).
  flushPending_() {
    if (this.trouble_ || this.pending_.length === 0) return;
    const refused = new Map(); // reason -> entries
    while (this.pending_.length > 0) {
      const p = this.pending_[0];
      const verdict = this.inputVerdict_(p.tab);
      if (verdict === 'wait') break; // the rest keeps its order behind it
      this.pending_.shift();
      if (verdict === 'send') {
        this.lastSent_ = Date.now();
        this.sendInputNow_(p.tab, p.bytes);
      }
      else refused.set(verdict, [...(refused.get(verdict) || []), p]);
    }
    for (const [reason, list] of refused) this.refuse_(list, reason);
    if (this.pending_.length === 0) clearTimeout(this.pendingTimer_);
    this.pendingChanged_();
  }

  expirePending_() {
    const list = this.pending_;
    this.pending_ = [];
    if (list.length > 0) this.refuse_(list, 'the link was down too long');
    this.pendingChanged_();
  }

  // Keys refused one after another for the same reason make one notice that counts them all.
  refuse_(list, reason) {
    const names = [...new Set(list.map((p) => p.tab.name))].join(', ');
    let bytes = list.reduce((n, p) => n + p.bytes.length, 0);
    const now = Date.now();
    const last = this.refused_;
    if (last && last.names === names && last.reason === reason && now - last.at < REFUSALS_JOIN_MS) bytes += last.bytes;
    this.refused_ = { names, reason, bytes, at: now };
    const text = `Not sent: ${bytes} ${bytes === 1 ? 'byte' : 'bytes'} typed for ${names}: ${reason}.`;
    this.dispatchEvent(new CustomEvent('notice', { detail: { text } }));
  }

  // The socket is being left while input sent after the last word from the relay may have gone down
  // with it. Version 1 has no receipts to resend it by (that could type it twice): the user is told.
  // Version 2 resends what was not receipted instead (v2/link.js).
  abandoned_() {
    if (this.lastSent_ <= this.lastHeard_) return;
    this.lastSent_ = 0;
    this.dispatchEvent(new CustomEvent('notice', {
      detail: { text: 'The link broke just after you typed: check that your last keys arrived.' },
    }));
  }

  pendingChanged_() {
    const bytes = this.pending_.reduce((n, p) => n + p.bytes.length, 0);
    this.dispatchEvent(new CustomEvent('pending', { detail: { bytes } }));
  }

  // Hooks for the version spoken: the socket opened, a message came, the socket is gone (its keys go
  // with it), whether a close code ends the link rather than calling for a retry, whether an agent on
  // this socket should be heard from every few seconds, and what becomes of input for a tab: 'send'
  // (now, with sendInputNow_), 'wait' (held), or the reason it is refused.
  opened_(_ws) {}
  adopted_(_early) {}
  message_(_ws, _data) {}
  dropped_() {}
  final_(_code) {
    return false;
  }
  expectsTraffic_() {
    return false;
  }
  inputVerdict_(_tab) {
    return 'wait';
  }
  sendInputNow_(_tab, _bytes) {}

  // The tab shown, and a request for what precedes its scrollback, for a version that streams only the
  // tab in view; the others stream every tab whole and ignore both.
  view(_tab) {}
  requestOlder(_tab) {}

  // The page hidden, or shown again.
  shown_(_visible) {}

  // The Web Push subscription (JSON text; '' for none) for a version that can seal it to the workstation;
  // the others cannot, and ignore it.
  setPush(_text) {}

  // Pairing, for a version that pairs; the others have nothing paired and ignore it.
  confirmPair(_name) {}
  cancelPair() {}
  get pairedCount() {
    return 0;
  }

  socketGone_() {
    clearTimeout(this.silenceTimer_);
    this.dropped_();
  }

  connect_() {
    clearTimeout(this.retryTimer_);
    clearTimeout(this.pingTimer_);
    if (globalThis.navigator?.onLine === false) {
      // Nothing to try until the browser has a network again ('online').
      this.setTrouble_('nonet');
      return;
    }
    // The socket boot.js opened while the page loaded, once, if it is for this link and still alive.
    const early = globalThis.vornEarly;
    const adopt = early && !early.taken && early.url === this.url_ && early.ws.readyState <= WebSocket.OPEN;
    if (early && !early.taken) {
      early.taken = true;
      if (!adopt) early.ws.close();
    }
    let ws;
    try {
      ws = adopt ? early.ws : new WebSocket(this.url_);
    } catch {
      this.setState_('closed');
      return;
    }
    ws.binaryType = 'arraybuffer';
    this.socketGone_();
    this.ws_ = ws;
    this.setTrouble_('');
    this.setState_('connecting');
    let opened = false;
    ws.onopen = () => {
      if (this.ws_ !== ws) return;
      opened = true;
      this.netDown_ = false;
      this.heard_(ws);
      this.opened_(ws);
    };
    ws.onmessage = (ev) => {
      if (this.ws_ !== ws) return;
      this.heard_(ws);
      this.message_(ws, typeof ev.data === 'string' ? ev.data : new Uint8Array(ev.data));
    };
    ws.onclose = (ev) => {
      if (this.ws_ !== ws) return;
      this.ws_ = null;
      this.socketGone_();
      this.setTrouble_('');
      this.abandoned_();
      if (this.stopped_ || this.final_(ev.code)) return;
      if (opened) this.retry_();
      else this.probe_();
    };
    if (adopt) {
      // What it heard before the page took it over, in order, as if heard now.
      this.adopted_(early);
      if (ws.readyState === WebSocket.OPEN) ws.onopen();
      for (const data of early.messages) ws.onmessage({ data });
      early.messages = [];
    }
  }

  // Anything from the relay: this socket works. A stall it was in is over, with nothing lost.
  heard_(ws) {
    this.lastHeard_ = Date.now();
    clearTimeout(this.silenceTimer_);
    this.silenceTimer_ = setTimeout(() => this.silent_(ws), SILENT_MS);
    if (this.trouble_) {
      this.setTrouble_('');
      this.flushPending_();
    }
  }

  // Nothing heard for a while where an agent announces every few seconds. A ping to the service tells
  // which: answered, this socket is dead (a network change the browser has not noticed) and a new one
  // starts at once; unanswered, the network is down or stalled, and the socket stays, since a stall
  // may pass with nothing lost, while the link pings on.
  async silent_(ws) {
    if (this.ws_ !== ws || !this.expectsTraffic_()) return;
    const answered = (await this.ping_()) !== 0;
    if (this.ws_ !== ws || Date.now() - this.lastHeard_ < SILENT_MS) return;
    if (answered) {
      this.reconnectNow_();
      return;
    }
    this.setTrouble_(globalThis.navigator?.onLine === false ? 'nonet' : 'stalled');
    this.silenceTimer_ = setTimeout(() => this.silent_(ws), PING_EVERY_MS);
  }

  // The relay's HTTP status for the link's URL without an upgrade, 0 when nothing answered in time.
  async ping_() {
    try {
      const u = new URL(this.url_);
      u.protocol = u.protocol === 'wss:' ? 'https:' : 'http:';
      const res = await fetch(u.href, { cache: 'no-store', credentials: 'omit', signal: AbortSignal.timeout(PING_MS) });
      this.netDown_ = false;
      return res.status;
    } catch {
      this.netDown_ = true;
      return 0;
    }
  }

  reconnectNow_() {
    if (this.stopped_) return;
    const ws = this.ws_;
    this.ws_ = null;
    if (ws) {
      this.abandoned_();
      ws.close(1000);
    }
    this.delay_ = 0;
    this.connect_();
  }

  networkGone_() {
    if (!this.stopped_) this.setTrouble_('nonet');
  }

  // The browser has a network again: whatever the link was waiting for, it tries now.
  networkBack_() {
    if (this.stopped_) return;
    this.setTrouble_('');
    if (!this.ws_ || Date.now() - this.lastHeard_ >= SILENT_MS) this.reconnectNow_();
  }

  // The page is shown again: a phone may have slept with the link in any state.
  lookAgain_() {
    if (this.stopped_) return;
    if (!this.ws_) this.reconnectNow_();
    else if (Date.now() - this.lastHeard_ >= SILENT_MS && this.expectsTraffic_()) this.silent_(this.ws_);
  }

  // A browser does not say why an upgrade failed. Asked without one, the relay answers 401 or 403
  // for a token it no longer takes; anything else is worth another try.
  async probe_() {
    const status = await this.ping_();
    if (this.stopped_ || this.ws_) return;
    if (status === 401 || status === 403) this.setState_('refused');
    else this.retry_();
  }

  retry_() {
    const wait = this.delay_ + Math.floor(Math.random() * JITTER_MS);
    this.delay_ = Math.min(Math.max(1000, this.delay_ * 2), MAX_DELAY_MS);
    this.setState_('retrying', { retryIn: Math.round(wait / 1000) });
    this.retryTimer_ = setTimeout(() => this.connect_(), wait);
    // While the service does not answer, a ping now and then ends the wait as soon as it does.
    if (this.netDown_) this.pingTimer_ = setTimeout(() => this.pingWhileWaiting_(), PING_EVERY_MS);
  }

  async pingWhileWaiting_() {
    if (this.stopped_ || this.ws_) return;
    const status = await this.ping_();
    if (this.stopped_ || this.ws_) return;
    if (status !== 0) this.connect_();
    else this.pingTimer_ = setTimeout(() => this.pingWhileWaiting_(), PING_EVERY_MS);
  }
}

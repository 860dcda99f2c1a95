// The phone's link to the daemon's agent through the relay: one WebSocket, the seal agreed with each
// new agent key, output opened in arrival order through one queue, input sealed in typing order
// through another, and reconnection with a growing delay.
//
// Events (CustomEvent detail):
//   state    {state, retryIn}  state: connecting | waiting | offline | sealed | replaced | retrying |
//                             refused (the server no longer takes this sign-in) | closed
//   sessions {sessions}       the announce's list, whenever one arrives
//   rekey    {}               a new key is in force: the agent sends every scrollback again
//   output   {key, bytes}     opened output of the session whose id field is key

import { Seal } from './seal.js';
import {
  KIND_INPUT, KIND_OUTPUT, KIND_RESIZE, clientHello, decodeFrame, encodeFrame, parseText, resizePayload,
  splitInput,
} from './frames.js';

const FIRST_DELAY_MS = 1000;
const MAX_DELAY_MS = 30000;
// The agent announces every 3 seconds, and the relay hands a joining phone the latest announce: with
// none this long after joining, or after the last one, no agent is connected.
const FIRST_ANNOUNCE_MS = 5000;
const NEXT_ANNOUNCE_MS = 10000;
// The relay's close when it hands the channel to a newer phone.
const REPLACED_CODE = 4000;

export class RelayLink extends EventTarget {
  // url: the relay's WebSocket URL for this user, token included; it is only ever sent there.
  constructor(url) {
    super();
    this.url_ = url;
    this.ws_ = null;
    this.seal_ = null;
    this.agentKeyText_ = '';
    this.inbound_ = Promise.resolve(); // opens output and installs keys, in arrival order
    this.outbound_ = Promise.resolve(); // seals input, in typing order
    this.delay_ = FIRST_DELAY_MS;
    this.retryTimer_ = 0;
    this.announceTimer_ = 0;
    this.stopped_ = false;
    this.state = 'closed';
  }

  start() {
    this.stopped_ = false;
    this.connect_();
  }

  // Ends the link for good (sign-out, or the page going away).
  stop() {
    this.stopped_ = true;
    clearTimeout(this.retryTimer_);
    clearTimeout(this.announceTimer_);
    if (this.ws_) this.ws_.close(1000);
    this.ws_ = null;
    this.seal_ = null;
    this.setState_('closed');
  }

  // Asks for the channel again after another phone took it.
  takeOver() {
    clearTimeout(this.retryTimer_);
    this.delay_ = FIRST_DELAY_MS;
    this.start();
  }

  get sealed() {
    return this.seal_ !== null;
  }

  sendInput(id, bytes) {
    for (const part of splitInput(bytes)) this.sendSealed_(KIND_INPUT, id, part);
  }

  sendResize(id, cols, rows) {
    this.sendSealed_(KIND_RESIZE, id, resizePayload(cols, rows));
  }

  sendSealed_(kind, id, payload) {
    const ws = this.ws_;
    const seal = this.seal_;
    // Without a key the agent would drop it anyway; nothing goes out in the clear.
    if (!ws || !seal) return;
    const copy = payload.slice();
    this.outbound_ = this.outbound_.then(async () => {
      const sealed = await seal.seal(copy);
      if (this.ws_ === ws && this.seal_ === seal && ws.readyState === WebSocket.OPEN) {
        ws.send(encodeFrame(kind, id, sealed));
      }
    }).catch(() => {});
  }

  setState_(state, extra = {}) {
    this.state = state;
    this.dispatchEvent(new CustomEvent('state', { detail: { state, ...extra } }));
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
    this.ws_ = ws;
    this.seal_ = null;
    this.agentKeyText_ = '';
    this.setState_('connecting');
    let opened = false;
    ws.onopen = () => {
      if (this.ws_ !== ws) return;
      opened = true;
      this.setState_('waiting');
      this.armAnnounceWait_(FIRST_ANNOUNCE_MS);
    };
    ws.onmessage = (ev) => {
      if (this.ws_ !== ws) return;
      if (typeof ev.data === 'string') this.onText_(ws, ev.data);
      else this.onBinary_(ws, new Uint8Array(ev.data));
    };
    ws.onclose = (ev) => {
      if (this.ws_ !== ws) return;
      this.ws_ = null;
      this.seal_ = null;
      clearTimeout(this.announceTimer_);
      if (this.stopped_) return;
      if (ev.code === REPLACED_CODE) {
        this.setState_('replaced');
        return;
      }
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

  // Without announces the agent is gone: its key went with it, and a new agent brings a new one.
  armAnnounceWait_(ms) {
    clearTimeout(this.announceTimer_);
    const ws = this.ws_;
    this.announceTimer_ = setTimeout(() => {
      if (this.ws_ !== ws) return;
      this.inbound_ = this.inbound_.then(() => {
        if (this.ws_ !== ws) return;
        this.seal_ = null;
        this.agentKeyText_ = '';
        this.setState_('offline');
      });
    }, ms);
  }

  onText_(ws, text) {
    const msg = parseText(text);
    if (!msg) return;
    if (msg.type !== 'announce') return;
    this.armAnnounceWait_(NEXT_ANNOUNCE_MS);
    this.delay_ = FIRST_DELAY_MS; // a working link: the next failure starts the delays over
    this.dispatchEvent(new CustomEvent('sessions', { detail: { sessions: msg.sessions } }));
    if (msg.agentKeyText === this.agentKeyText_) return;
    this.agentKeyText_ = msg.agentKeyText;
    // The new key goes into force in the queue, so output that came before it is opened (or dropped)
    // under the key it was meant for, and everything after it under the new one.
    this.inbound_ = this.inbound_.then(async () => {
      if (this.ws_ !== ws) return;
      let seal;
      try {
        seal = await Seal.agree(msg.agentKey);
      } catch {
        return; // a key we cannot agree with: no seal, nothing shown
      }
      if (this.ws_ !== ws || this.agentKeyText_ !== msg.agentKeyText) return;
      this.seal_ = seal;
      ws.send(clientHello(seal.phonePublic));
      this.dispatchEvent(new CustomEvent('rekey', { detail: {} }));
      this.setState_('sealed');
    }).catch(() => {});
  }

  onBinary_(ws, bytes) {
    const frame = decodeFrame(bytes);
    if (!frame || frame.kind !== KIND_OUTPUT) return;
    this.inbound_ = this.inbound_.then(async () => {
      const seal = this.seal_;
      if (this.ws_ !== ws || !seal) return;
      const plain = await seal.open(frame.payload);
      // A frame that does not open under the key in force is dropped, never shown.
      if (!plain || this.ws_ !== ws || this.seal_ !== seal) return;
      this.dispatchEvent(new CustomEvent('output', { detail: { key: frame.key, bytes: plain } }));
    }).catch(() => {});
  }
}

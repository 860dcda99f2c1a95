// The version 1 link, for a phone paired with no daemon: the seal agreed with each new agent key,
// output opened in arrival order through one queue, input sealed in typing order through another.
// Its tabs have no station (''), and every new key resends every scrollback.
//
// States besides those of link.js: waiting | offline | sealed | replaced.

import { LinkBase } from '../link.js';
import {
  FIRST_ANNOUNCE_MS, KIND_INPUT, KIND_OUTPUT, KIND_RESIZE, resizePayload, splitInput,
} from '../frames.js';
import { Seal } from './seal.js';
import { clientHello, decodeFrame, encodeFrame, parseText } from './wire.js';

// The relay's close when it hands the channel to a newer phone.
const REPLACED_CODE = 4000;

export class Link extends LinkBase {
  constructor(url) {
    super(url);
    this.seal_ = null;
    this.agentKeyText_ = '';
    this.announceTimer_ = 0;
    this.tabs_ = new Set(); // the ids the agent's last announce listed
  }

  get version() {
    return 1;
  }

  get sealed() {
    return this.seal_ !== null;
  }

  sendInputNow_(tab, bytes) {
    for (const part of splitInput(bytes)) this.sendSealed_(KIND_INPUT, tab.id, part);
  }

  inputVerdict_(tab) {
    if (!this.ws_ || !this.seal_) return this.inner_.state === 'offline' ? 'the workstation is offline' : 'wait';
    return this.tabs_.has(tab.id) ? 'send' : 'the tab has closed';
  }

  // An agent announced on this socket: from now on it is heard from every 3 seconds, or the link is in
  // doubt (link.js).
  expectsTraffic_() {
    return this.agentKeyText_ !== '';
  }

  sendResize(tab, cols, rows) {
    this.sendSealed_(KIND_RESIZE, tab.id, resizePayload(cols, rows));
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

  opened_() {
    this.setState_('waiting');
    this.armAnnounceWait_(FIRST_ANNOUNCE_MS);
  }

  dropped_() {
    this.seal_ = null;
    this.agentKeyText_ = '';
    clearTimeout(this.announceTimer_);
  }

  final_(code) {
    if (code !== REPLACED_CODE) return false;
    this.setState_('replaced');
    return true;
  }

  message_(ws, data) {
    if (typeof data === 'string') this.onText_(ws, data);
    else this.onBinary_(ws, data);
  }

  // Joined and told of no agent: none is connected. Its key went with it, and a new agent brings a
  // new one. (Once an agent has announced, its silence is the link's to judge: an agent that leaves
  // and a socket that died look alike until a new socket joins.)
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
    clearTimeout(this.announceTimer_);
    this.working_();
    const sessions = msg.sessions.map((s) => ({ ...s, station: '', workstation: '', sound: msg.sound }));
    this.tabs_ = new Set(sessions.map((s) => s.id));
    this.dispatchEvent(new CustomEvent('sessions', { detail: { sessions, stations: [] } }));
    if (msg.agentKeyText === this.agentKeyText_) {
      this.flushPending_();
      return;
    }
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
      this.dispatchEvent(new CustomEvent('rekey', { detail: { station: '' } }));
      this.setState_('sealed');
      this.flushPending_();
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

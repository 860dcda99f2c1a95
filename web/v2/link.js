// The version 2 link: enveloped messages from any number of agents, each announce believed only when
// the daemon it comes from is paired and signed it, an association per agent from a signed handshake,
// frames opened in order and ended at the first gap, and pairing with a daemon from a link. Everything
// that comes in (checking signatures, finishing handshakes, opening frames) goes through one queue in
// arrival order, and everything sealed goes out through another in typing order.
//
// States besides those of link.js: waiting | offline | verified | verifying | unpaired | pairing.
// Besides the events every link has (relay.js):
//   notice  {text}   something the user should know (a refusal, and why)
//   made    {key}    the tab this phone asked for exists (its key; it is listed by the next announce)
//   pairing {stage, workstation, phoneFingerprint, text}  stage: wait (looking for the daemon), found
//           (ask for the phone's name, then confirmPair), sent (confirm on the workstation), done,
//           failed (text says why), cancelled
//   screen  {key, bytes, skipped, drawn}  draw the tab afresh from bytes; skipped: output between what
//           was drawn and this was left out (the tab printed faster than the link)
//   redraw  {key, bytes, drawn}  older history came: draw the tab again from bytes, the whole of it
// Every output, screen and redraw carries drawn(), to call once the terminal has taken the bytes in: it
// renews the window the agent sends within. Only the tab given to view() streams; its output resumes
// from what this phone holds after a blip or a new handshake, so rekey here never means starting over.

import { LinkBase } from '../link.js';
import {
  AGENT_GONE_MS, FIRST_ANNOUNCE_MS, KIND_CLOSE, KIND_INPUT, KIND_MAKE, KIND_OUTPUT, KIND_PUSH, KIND_RENAME,
  KIND_RESIZE, KIND_STATE, SILENT_MS, idField, idKey, readSessions, resizePayload, splitInput, versioned,
} from '../frames.js';
import * as v2 from './seal.js';
import * as stream from './stream.js';
import * as files from './files.js';
import { addDaemon, identity as phoneIdentity } from './keystore.js';

const HANDSHAKE_MS = 10000; // no answer to a hello this long: ask again
const HELLO_GAP_MS = 1000; // at most one hello per agent this often, whatever ENDs a relay makes up
const PAIR_MS = 5 * 60 * 1000; // the life of the secret in the link
const TICK_MS = 1000;
const REQUEST_TEXT = {
  make: 'make a new tab', rename: 'rename the tab', close: 'close the tab', push: 'turn notifications on',
};
const utf8 = new TextEncoder();
const UNACKED_MAX = 1 << 20; // typing kept per tab for want of a receipt
// A workstation of another revision of the format: which side the user should bring up to date.
const SKEW = {
  older: 'update vorn on this workstation',
  newer: 'reload the page',
};

const REFUSALS = {
  1: (w) => `${w} does not speak this version of the relay format`,
  2: (w) => `${w} answered for another identity than the one paired`,
  3: (w) => `this phone is no longer paired with ${w}: pair again`,
  4: (w) => `${w} could not verify this phone's signature: pair again`,
};

export class Link extends LinkBase {
  // keys: what keystore.js loaded; pairing: {secret, fingerprint} from a pairing link, or null.
  constructor(url, keys, pairing = null) {
    super(versioned(url));
    this.identity_ = keys.identity;
    this.paired_ = new Map(keys.daemons.map((d) => [d.fingerprint, d]));
    this.lost_ = keys.lost.length > 0; // paired once, key gone: nothing here can be driven until paired again
    this.agents_ = new Map(); // agent peer id (BigInt) -> {peer, fp, identity, workstation, sessions, ...}
    // Per daemon, the last announce believed: an older one is a replay. Kept across reconnections.
    this.lastAnnounce_ = new Map(); // fingerprint -> {timeMs, signature}
    this.pairing_ = pairing ? { ...pairing, stage: 'wait', startedAt: Date.now(), peer: null } : null;
    this.tick_ = 0;
    this.joinedAt_ = 0;
    this.viewed_ = null;
    this.earlyHellos_ = null; // agent peer -> the hello boot.js sent it, until taken
    // Per tab ("<fingerprint>/<id key>"), what this phone has drawn: kept across reconnections.
    this.held_ = new Map();
    // This page's typing: one stream, and per tab ("<fingerprint>/<id key>") the last sequence given
    // and what the agent has not receipted yet, sent again after a new handshake.
    this.stream_ = crypto.getRandomValues(new Uint8Array(8));
    this.typed_ = new Map(); // key -> {field, seq, unacked: [{seq, payload}], bytes}
    this.skewTold_ = new Set(); // fingerprints already told of another revision
    this.transfer_ = null; // the file on its way: {t, agent, assoc}
    this.push_ = null; // the subscription every workstation gets after each handshake; null: not known yet
    this.hidden_ = globalThis.document?.visibilityState === 'hidden';
  }

  // A hidden page shows no tab: the workstation holds that tab's output meanwhile (the page resumes from
  // what it drew), and pushes its notifications to this phone as to one whose page is closed.
  shown_(visible) {
    this.hidden_ = !visible;
    for (const agent of this.agents_.values()) this.sendView_(agent);
  }

  setPush(text) {
    this.push_ = text;
    for (const agent of this.agents_.values()) this.sendPush_(agent);
  }

  // Sealed, so the service never learns where this phone's notifications go. Each new association
  // gets it again: the workstation ignores one it already holds.
  sendPush_(agent) {
    if (this.push_ === null || !agent.assoc || agent.pushSent === this.push_) return;
    agent.pushSent = this.push_;
    this.sendFrame_(agent, stream.ZERO_ID, KIND_PUSH, utf8.encode(this.push_));
  }

  get version() {
    return 2;
  }

  sendInputNow_(tab, bytes) {
    const agent = this.agentFor_(tab);
    if (!this.ws_ || !agent || !agent.assoc) return;
    const field = idField(tab.id);
    const key = `${agent.fp}/${idKey(field)}`;
    let t = this.typed_.get(key);
    if (!t) {
      t = { field, seq: 0n, unacked: [], bytes: 0 };
      this.typed_.set(key, t);
    }
    for (const part of splitInput(bytes)) {
      t.seq += 1n;
      const payload = stream.typedPayload(this.stream_, t.seq, part);
      t.unacked.push({ seq: t.seq, payload });
      t.bytes += payload.length;
      this.sendFrame_(agent, field, stream.KIND_TYPED, payload);
    }
    // An agent that never answers must not make the page hold all it was ever sent.
    while (t.bytes > UNACKED_MAX && t.unacked.length > 1) t.bytes -= t.unacked.shift().payload.length;
  }

  // Typing the agent had not receipted when its keys went: sent again under the new ones, in order and
  // with the sequences it had, ahead of anything typed since. The agent drops what it already applied.
  resendTyped_(agent) {
    for (const [key, t] of this.typed_) {
      if (!key.startsWith(`${agent.fp}/`)) continue;
      for (const u of t.unacked) this.sendFrame_(agent, t.field, stream.KIND_TYPED, u.payload);
    }
  }

  onReceipt_(agent, key, plain) {
    const r = stream.readReceipt(plain);
    if (!r || !v2.sameBytes(r.stream, this.stream_)) return;
    const t = this.typed_.get(`${agent.fp}/${key}`);
    if (!t) return;
    while (t.unacked.length > 0 && t.unacked[0].seq <= r.seq) t.bytes -= t.unacked.shift().payload.length;
  }

  // Keys in a socket that went are sent again once receipts say they did not arrive: nothing to warn of.
  abandoned_() {}

  inputVerdict_(tab) {
    // A watch-only phone sends nothing that would change a tab (the daemon would drop it anyway).
    if (this.watchOnly(tab.station)) return 'this phone only watches that workstation';
    if (!this.ws_) return 'wait';
    const here = [...this.agents_.values()].filter((a) => a.fp === tab.station);
    if (here.length === 0) {
      return Date.now() - this.joinedAt_ >= FIRST_ANNOUNCE_MS ? 'the workstation is offline' : 'wait';
    }
    const agent = here.find((a) => a.sessions.some((s) => s.id === tab.id));
    if (!agent) return 'the tab has closed';
    if (agent.refused) return 'the workstation refused this phone';
    if (agent.skew) return SKEW[agent.skew];
    return agent.assoc ? 'send' : 'wait';
  }

  // Agents announce every 3 seconds: with any here, silence puts the link in doubt (link.js).
  expectsTraffic_() {
    return this.agents_.size > 0;
  }

  sendResize(tab, cols, rows, take = false) {
    if (this.watchOnly(tab.station)) return;
    this.sendSealed_(tab, KIND_RESIZE, resizePayload(cols, rows, take));
  }

  // Tabs made, renamed and closed on the workstation of station; the agent answers with a STATE.
  makeTab(station, name) {
    this.sendSealed_({ station, id: '' }, KIND_MAKE, utf8.encode(name));
  }

  renameTab(tab, name) {
    this.sendSealed_(tab, KIND_RENAME, utf8.encode(name));
  }

  closeTab(tab) {
    this.sendSealed_(tab, KIND_CLOSE, new Uint8Array(0));
  }

  // A file or photo into the tab: its progress and result go to the callbacks (see files.js). One at a
  // time; null when it cannot start (done has been told why).
  sendFile(tab, file, progress, done) {
    const agent = this.agentFor_(tab);
    let why = '';
    if (this.watchOnly(tab.station)) why = 'this phone may only watch';
    else if (!this.ws_ || !agent || !agent.assoc) why = 'the workstation is not connected';
    else if (this.transfer_) why = 'another file is still on its way';
    else if (Number.isSafeInteger(agent.maxFile) && file.size > agent.maxFile) {
      why = `the file is larger than ${agent.workstation} takes (${Math.floor(agent.maxFile / 1048576)} MiB)`;
    }
    if (why) {
      done({ error: why });
      return null;
    }
    const assoc = agent.assoc;
    const field = idField(tab.id);
    const t = new files.Transfer(file, (kind, payload) => {
      if (agent.assoc === assoc) this.sendFrame_(agent, field, kind, payload);
    }, progress, (result) => {
      if (this.transfer_ && this.transfer_.t === t) this.transfer_ = null;
      done(result);
    });
    this.transfer_ = { t, agent, assoc };
    t.start();
    return t;
  }

  // The keys a transfer went under are gone: the workstation keeps nothing of it.
  fileBroken_(agent) {
    const tr = this.transfer_;
    if (!tr || (agent && tr.agent !== agent)) return;
    tr.t.broken('the link to the workstation broke, so nothing was saved');
  }

  watchOnly(station) {
    for (const a of this.agents_.values()) if (a.fp === station && a.assoc) return Boolean(a.watchOnly);
    return false;
  }

  // The tab the phone shows (null: none). Its agent streams it; any other agent streams nothing.
  view(tab) {
    this.viewed_ = tab;
    for (const a of this.agents_.values()) this.sendView_(a);
  }

  // The user scrolled to the top of the tab's terminal: ask for what precedes what this phone holds.
  requestOlder(tab) {
    const agent = this.agentFor_(tab);
    const held = agent && this.held_.get(`${agent.fp}/${idKey(idField(tab.id))}`);
    if (!held || held.start === null || held.older !== 'idle' || held.start === 0n) return;
    held.older = 'asked';
    this.sendFrame_(agent, idField(tab.id), stream.KIND_OLDER, stream.olderPayload(held.start));
  }

  // VIEW to agent for the tab in view if it is this agent's, else for none; only what changed is sent.
  sendView_(agent) {
    if (!agent.assoc) return;
    const tab = this.hidden_ ? null : this.viewed_;
    const mine = tab && tab.station === agent.fp && agent.sessions.some((s) => s.id === tab.id);
    const field = mine ? idField(tab.id) : stream.ZERO_ID;
    const key = mine ? `${agent.fp}/${idKey(field)}` : '';
    if (agent.viewing === key) return;
    agent.viewing = key;
    const held = mine && this.held_.get(key);
    const from = held && held.drawn !== null ? held.drawn : stream.NOTHING;
    this.sendFrame_(agent, field, stream.KIND_VIEW, stream.viewPayload(from));
  }

  sendFrame_(agent, field, kind, payload) {
    const ws = this.ws_;
    const assoc = agent.assoc;
    if (!ws || !assoc) return;
    this.outbound_ = this.outbound_.then(async () => {
      if (this.ws_ !== ws || agent.assoc !== assoc) return;
      const body = await assoc.seal(kind, field, payload);
      if (this.ws_ === ws && agent.assoc === assoc) this.send_(ws, agent.peer, body);
    }).catch(() => {});
  }

  // n bytes of the association's output taken in by the terminal: the window is renewed as it goes.
  took_(agent, assoc, n) {
    if (agent.assoc !== assoc || !agent.window) return;
    const grant = agent.window.took(n);
    if (grant) this.sendFrame_(agent, stream.ZERO_ID, stream.KIND_GRANT, grant);
  }

  // The agent whose announce lists the tab: the one its input goes to. A tab not yet made (id '') goes
  // to the station's agent that holds keys.
  agentFor_(tab) {
    for (const a of this.agents_.values()) {
      if (a.fp !== tab.station) continue;
      if (tab.id === '' ? a.assoc : a.sessions.some((s) => s.id === tab.id)) return a;
    }
    return null;
  }

  sendSealed_(tab, kind, payload) {
    const ws = this.ws_;
    const agent = this.agentFor_(tab);
    // No keys with that agent: nothing goes out, sealed or not.
    if (!ws || !agent || !agent.assoc) return;
    this.sendFrame_(agent, idField(tab.id), kind, payload.slice());
  }

  send_(ws, peer, body) {
    if (this.ws_ === ws && ws.readyState === WebSocket.OPEN) ws.send(v2.envelope(peer, body));
  }

  // The user named the phone: the pairing goes to the daemon found.
  confirmPair(name) {
    const ws = this.ws_;
    const p = this.pairing_;
    if (!p || p.stage !== 'found' || !ws) return;
    p.stage = 'naming';
    this.queue_(ws, async () => {
      const agent = this.agents_.get(p.peer);
      if (this.pairing_ !== p || !agent) {
        this.failPair_('the workstation went away before the pairing was sent');
        return;
      }
      if (!this.identity_) {
        try {
          this.identity_ = await phoneIdentity();
        } catch {
          this.failPair_('this browser could not make or keep this phone\'s key (private browsing?)');
          return;
        }
      }
      p.daemon = agent.identity;
      p.workstation = agent.workstation;
      p.pair = await v2.buildPair(this.identity_, agent.identity, name, p.secret);
      p.stage = 'sent';
      this.send_(ws, agent.peer, p.pair);
      this.pairingEvent_('sent', {
        workstation: p.workstation,
        phoneFingerprint: v2.groupFingerprint(await v2.fingerprint(this.identity_.publicRaw)),
      });
    });
  }

  cancelPair() {
    if (!this.pairing_ || this.pairing_.stage === 'done') return;
    this.endPair_('cancelled', '');
  }

  queue_(ws, fn) {
    this.inbound_ = this.inbound_.then(() => (this.ws_ === ws ? fn() : undefined)).catch(() => {});
  }

  opened_(ws) {
    this.joinedAt_ = Date.now();
    this.setState_('waiting');
    clearInterval(this.tick_);
    this.tick_ = setInterval(() => this.queue_(ws, () => this.onTick_(ws)), TICK_MS);
    if (this.pairing_ && this.pairing_.stage === 'wait') this.pairingEvent_('wait');
  }

  // Ends the link; a pairing under way ends with it, its secret wiped.
  stop() {
    if (this.pairing_) this.pairing_.secret.fill(0);
    this.pairing_ = null;
    super.stop();
  }

  // The connection went: its associations and peer ids with it. The tabs stay listed (the page dims
  // them) until the next announces say what is there. A pairing not yet sent looks for the daemon
  // again; one sent would have its answer come to a peer that is gone.
  dropped_() {
    clearInterval(this.tick_);
    this.fileBroken_(null);
    this.agents_.clear();
    const p = this.pairing_;
    if (p && (p.stage === 'found' || p.stage === 'naming')) {
      p.stage = 'wait';
      p.peer = null;
      this.pairingEvent_('wait');
    } else if (p && p.stage === 'sent') {
      this.failPair_('the link to the relay broke before the pairing was confirmed');
    }
  }

  message_(ws, data) {
    if (typeof data === 'string') return; // version 2 is binary only
    const env = v2.openEnvelope(data);
    if (!env) return;
    this.queue_(ws, () => this.handle_(ws, env.peer, env.body));
  }

  async handle_(ws, peer, body) {
    if (peer === 0n) {
      const left = v2.readLeft(body);
      if (left !== null) this.gone_(left);
      return;
    }
    switch (body[0]) {
      case v2.BODY_ANNOUNCE: return this.onAnnounce_(ws, peer, body);
      case v2.BODY_ACCEPT: return this.onAccept_(peer, body);
      case v2.BODY_REFUSE: return this.onRefuse_(peer, body);
      case v2.BODY_FRAME: return this.onFrame_(ws, peer, body);
      case v2.BODY_END: return this.onEnd_(ws, peer, body);
      case v2.BODY_PAIRED: return this.onPaired_(ws, peer, body);
      default: return undefined;
    }
  }

  async onAnnounce_(ws, peer, body) {
    const a = await v2.readAnnounce(body);
    if (!a) return;
    const fp = await v2.fingerprint(a.identity);
    const pairing = this.pairing_ && this.pairing_.fingerprint === fp ? this.pairing_ : null;
    if (!this.paired_.has(fp) && !pairing) return; // a daemon this phone does not know
    let held = null;
    for (const other of this.agents_.values()) if (other.fp === fp) held = other;
    const last = this.lastAnnounce_.get(fp);
    // Only a later announce is news. The very one believed last may come again after a reconnection
    // (the relay keeps it for joining phones): it says nothing new, and no agent holds the daemon then.
    if (last && (a.timeMs < last.timeMs
      || (a.timeMs === last.timeMs && (held || !v2.sameBytes(last.signature, body.subarray(-v2.SIGNATURE)))))) return;
    let info;
    try {
      info = JSON.parse(a.json);
    } catch {
      return;
    }
    if (info === null || typeof info !== 'object') return;
    this.lastAnnounce_.set(fp, { timeMs: a.timeMs, signature: body.slice(-v2.SIGNATURE) });
    this.working_();
    // The daemon from another peer: its earlier connection has gone.
    if (held && held.peer !== peer) this.gone_(held.peer);
    let agent = this.agents_.get(peer);
    if (agent && agent.fp !== fp) {
      this.gone_(peer);
      agent = null;
    }
    if (!agent) {
      agent = { peer, fp, identity: a.identity, assoc: null, hs: null, helloAt: 0, refused: 0, viewing: '', window: null };
      this.agents_.set(peer, agent);
    }
    agent.workstation = typeof info.workstation === 'string' && info.workstation !== '' ? info.workstation : 'workstation';
    agent.sessions = readSessions(info.sessions);
    agent.sound = info.sound !== false;
    agent.seenAt = Date.now();
    const revision = Number.isInteger(info.revision) ? info.revision : 1;
    agent.revision = revision;
    agent.skew = revision < stream.OLDEST_REVISION ? 'older' : revision > stream.REVISION ? 'newer' : '';
    if (agent.skew && !this.skewTold_.has(fp)) {
      this.skewTold_.add(fp);
      const runs = agent.skew === 'older' ? 'an older' : 'a newer';
      this.dispatchEvent(new CustomEvent('notice', {
        detail: { text: `${agent.workstation} runs ${runs} vorn than this page: ${SKEW[agent.skew]}.` },
      }));
    }
    // Typing for tabs that closed will never be receipted.
    for (const key of [...this.typed_.keys()]) {
      if (key.startsWith(`${fp}/`) && !agent.sessions.some((s) => `${fp}/${s.key}` === key)) this.typed_.delete(key);
    }
    this.sendView_(agent); // the tab in view may have just been announced
    if (pairing && pairing.stage === 'wait') {
      pairing.stage = 'found';
      pairing.peer = peer;
      this.pairingEvent_('found', { workstation: agent.workstation });
    } else if (pairing && pairing.stage === 'found') {
      pairing.peer = peer;
    }
    this.emitSessions_();
    await this.maybeHello_(ws, agent);
    this.refresh_();
  }

  // The socket boot.js opened: the hellos it sent are this link's.
  adopted_(early) {
    this.earlyHellos_ = early.hellos;
  }

  // A handshake with a paired agent that has no keys with us and none on the way.
  async maybeHello_(ws, agent) {
    if (!this.paired_.has(agent.fp) || agent.assoc || agent.refused || agent.skew || !this.identity_) return;
    const early = this.earlyHellos_ && this.earlyHellos_.get(agent.peer);
    if (early) {
      this.earlyHellos_.delete(agent.peer);
      const hs = await early;
      if (hs && !agent.assoc && !agent.hs && v2.sameBytes(hs.daemon, agent.identity)) {
        agent.hs = hs;
        agent.helloAt = hs.at;
        return;
      }
    }
    const now = Date.now();
    if (agent.hs && now - agent.hs.at < HANDSHAKE_MS) return;
    if (now - agent.helloAt < HELLO_GAP_MS) return;
    agent.helloAt = now;
    const hs = await v2.startHandshake(this.identity_, agent.identity, null, null, this.firstLook_(agent));
    hs.at = now;
    agent.hs = hs;
    this.send_(ws, agent.peer, hs.hello);
  }

  // The tab in view when it is this agent's and nothing of it is drawn: the hello may name it, so that
  // its screen comes with the accept. A tab drawn before is resumed by a VIEW instead.
  firstLook_(agent) {
    if ((agent.revision || 1) < stream.NAMED_HELLO_REVISION) return null;
    const tab = this.hidden_ ? null : this.viewed_;
    if (!tab || tab.station !== agent.fp || !agent.sessions.some((s) => s.id === tab.id)) return null;
    const field = idField(tab.id);
    const held = this.held_.get(`${agent.fp}/${idKey(field)}`);
    return held && held.drawn !== null ? null : field;
  }

  async onAccept_(peer, body) {
    const agent = this.agents_.get(peer);
    if (!agent || !agent.hs) return;
    const assoc = await v2.finishHandshake(agent.hs, body);
    // Not the daemon's answer to our hello: ignored, and the real one may still come.
    if (!assoc) return;
    const named = agent.hs.view;
    agent.hs = null;
    agent.assoc = assoc;
    agent.window = new stream.Window();
    // Under new keys nothing streams until a VIEW, or the tab the hello named, as if viewed from nothing.
    agent.viewing = named ? `${agent.fp}/${idKey(named)}` : '';
    this.sendView_(agent);
    this.resendTyped_(agent);
    agent.pushSent = null;
    this.sendPush_(agent);
    this.dispatchEvent(new CustomEvent('rekey', { detail: { station: agent.fp, resumes: true } }));
    this.emitSessions_();
    this.refresh_();
    this.flushPending_();
  }

  async onRefuse_(peer, body) {
    const agent = this.agents_.get(peer);
    if (!agent || !agent.hs) return;
    const code = await v2.readRefuse(agent.hs, body);
    if (code === null) return; // the daemon did not sign it: not believed
    agent.hs = null;
    agent.refused = code;
    const text = REFUSALS[code] ? REFUSALS[code](agent.workstation) : `${agent.workstation} refused this phone (${code})`;
    this.dispatchEvent(new CustomEvent('notice', { detail: { text } }));
    this.emitSessions_();
    this.refresh_();
    this.flushPending_(); // what waited for these keys never goes
  }

  async onFrame_(ws, peer, body) {
    const agent = this.agents_.get(peer);
    if (!agent || !agent.assoc) return;
    const assoc = agent.assoc;
    const got = await assoc.open(body, stream.PHONE_KINDS);
    if (!got) return;
    agent.seenAt = Date.now(); // bytes from it: it is there, whatever its announces wait behind
    if (got.end) {
      // Out of order, forged or misplaced: those keys are done; the agent is told and we start over.
      agent.assoc = null;
      this.fileBroken_(agent);
      this.send_(ws, peer, v2.endBody(got.end));
      this.refresh_();
      await this.maybeHello_(ws, agent);
      return;
    }
    // Not output: outside the window's count.
    if (got.kind === KIND_STATE) return this.onState_(agent, got.plain);
    if (got.kind === stream.KIND_RECEIPT) return this.onReceipt_(agent, got.key, got.plain);
    if (got.kind === files.KIND_RECEIVED || got.kind === files.KIND_SAVED) {
      if (this.transfer_ && this.transfer_.agent === agent) this.transfer_.t.take(got.kind, got.plain);
      return undefined;
    }
    const key = `${agent.fp}/${got.key}`;
    agent.window.got(got.plain.length);
    let taken = false;
    const drawn = () => {
      if (taken) return;
      taken = true;
      this.took_(agent, assoc, got.plain.length);
    };
    if (!this.onStream_(agent, key, got.kind, got.plain, drawn)) drawn();
  }

  // One frame of a tab's output; false when nothing was handed on to draw (the window is renewed at once).
  onStream_(agent, key, kind, plain, drawn) {
    let held = this.held_.get(key);
    if (!held) {
      held = new stream.Held();
      this.held_.set(key, held);
    }
    if (kind === KIND_OUTPUT) {
      const o = stream.readOutput(plain);
      if (!o) return false;
      const fresh = held.output(o);
      if (fresh === null) {
        // Not where this phone stands (a gap): ask the agent to go on from what was drawn.
        agent.viewing = null; // sent again whatever it was
        this.sendView_(agent);
        return false;
      }
      if (fresh.length === 0) return false;
      this.dispatchEvent(new CustomEvent('output', { detail: { key, bytes: fresh, drawn } }));
      return true;
    }
    if (kind === stream.KIND_SCREEN) {
      const sc = stream.readScreen(plain);
      if (!sc) return false;
      const skipped = held.drawn !== null && (sc.flags & (stream.SKIPPED | stream.NOT_HELD)) !== 0;
      held.screen(sc);
      this.dispatchEvent(new CustomEvent('screen', { detail: { key, bytes: sc.bytes, skipped, drawn } }));
      return true;
    }
    if (kind === stream.KIND_HISTORY) {
      const h = stream.readHistory(plain);
      if (!h) return false;
      const all = held.history(h);
      if (all === null) return false;
      this.dispatchEvent(new CustomEvent('redraw', { detail: { key, bytes: all, drawn } }));
      return true;
    }
    return false; // a kind this page does not know
  }

  onState_(agent, plain) {
    let st;
    try {
      st = JSON.parse(new TextDecoder().decode(plain));
    } catch {
      return;
    }
    if (st === null || typeof st !== 'object') return;
    const was = Boolean(agent.watchOnly);
    agent.watchOnly = st.watchOnly === true;
    if (Number.isSafeInteger(st.maxFile)) agent.maxFile = st.maxFile;
    // The tabs this phone sizes: the others it draws at their own size.
    const sizes = Array.isArray(st.sizes) ? st.sizes.filter((id) => typeof id === 'string').sort().join() : '';
    const sizesChanged = sizes !== (agent.sizes || []).join();
    agent.sizes = sizes ? sizes.split(',') : [];
    if (was !== agent.watchOnly || sizesChanged) this.emitSessions_();
    const what = REQUEST_TEXT[st.request];
    if (!what) return;
    if (typeof st.error === 'string') {
      this.dispatchEvent(new CustomEvent('notice', { detail: { text: `Could not ${what} on ${agent.workstation}: ${st.error}.` } }));
    } else if (st.request === 'make' && typeof st.id === 'string') {
      this.dispatchEvent(new CustomEvent('made', { detail: { key: `${agent.fp}/${idKey(idField(st.id))}` } }));
    }
  }

  async onEnd_(ws, peer, body) {
    const agent = this.agents_.get(peer);
    if (!agent || !agent.assoc || v2.readEnd(body) === null) return;
    agent.assoc = null;
    this.fileBroken_(agent);
    this.refresh_();
    await this.maybeHello_(ws, agent);
  }

  async onPaired_(ws, peer, body) {
    const p = this.pairing_;
    if (!p || p.stage !== 'sent' || p.peer !== peer) return;
    if (!(await v2.readPaired(p.daemon, p.pair, body))) return; // not the daemon's answer: not believed
    const rec = await addDaemon(p.daemon, p.workstation);
    this.paired_.set(rec.fingerprint, rec);
    this.endPair_('done', '', { workstation: p.workstation });
    const agent = this.agents_.get(peer);
    if (agent) {
      agent.refused = 0;
      agent.helloAt = 0;
      this.emitSessions_();
      await this.maybeHello_(ws, agent);
    }
    this.refresh_();
  }

  onTick_(ws) {
    const now = Date.now();
    // An agent not heard from, while others are: it went without a LEFT. When nothing at all is heard,
    // the link is in doubt instead (link.js).
    const linkAlive = now - this.lastHeard_ < SILENT_MS;
    for (const a of [...this.agents_.values()]) if (linkAlive && now - a.seenAt > AGENT_GONE_MS) this.gone_(a.peer);
    const p = this.pairing_;
    if (p && p.stage !== 'done' && now - p.startedAt > PAIR_MS) {
      this.failPair_('the pairing link has expired: run `vorn pair` again');
    }
    this.refresh_();
    // Handshakes cut short by an END that came too soon after the last hello, or left unanswered.
    return Promise.all([...this.agents_.values()].map((a) => this.maybeHello_(ws, a)));
  }

  gone_(peer) {
    const agent = this.agents_.get(peer);
    if (!agent) return;
    this.agents_.delete(peer);
    this.fileBroken_(agent);
    const p = this.pairing_;
    if (p && p.peer === peer) {
      if (p.stage === 'sent') this.failPair_(`${agent.workstation} went away before the pairing was confirmed`);
      else if (p.stage === 'found') {
        p.stage = 'wait';
        this.pairingEvent_('wait');
      }
    }
    this.emitSessions_();
    this.refresh_();
  }

  failPair_(text) {
    this.endPair_('failed', text);
  }

  endPair_(stage, text, extra = {}) {
    const p = this.pairing_;
    if (!p) return;
    p.secret.fill(0);
    this.pairing_ = null;
    this.pairingEvent_(stage, { text, ...extra });
  }

  pairingEvent_(stage, extra = {}) {
    this.dispatchEvent(new CustomEvent('pairing', { detail: { stage, workstation: '', text: '', ...extra } }));
  }

  get pairedCount() {
    return this.paired_.size;
  }

  emitSessions_() {
    const sessions = [];
    const stations = [];
    // The daemon being paired with shows its tabs meanwhile: the link's fingerprint vouches for it.
    const pairingWith = this.pairing_ ? this.pairing_.fingerprint : null;
    for (const a of this.agents_.values()) {
      const paired = this.paired_.has(a.fp);
      if (!paired && a.fp !== pairingWith) continue;
      stations.push({ station: a.fp, workstation: a.workstation, verified: Boolean(a.assoc), refused: a.refused,
        pairing: !paired, watchOnly: Boolean(a.assoc && a.watchOnly) });
      for (const s of a.sessions) {
        sessions.push({ ...s, station: a.fp, workstation: a.workstation, key: `${a.fp}/${s.key}`, sound: a.sound,
          sizedHere: Boolean(a.assoc && a.sizes && a.sizes.includes(s.id)) });
      }
    }
    this.dispatchEvent(new CustomEvent('sessions', { detail: { sessions, stations } }));
  }

  // The state the bar shows: verified while keys are in force with some paired daemon, pairing while
// a pairing is under way and no paired daemon is there.
  refresh_() {
    if (!this.ws_ || this.ws_.readyState !== WebSocket.OPEN) return;
    const agents = [...this.agents_.values()].filter((a) => this.paired_.has(a.fp));
    let state;
    if (agents.some((a) => a.assoc)) state = 'verified';
    else if (agents.some((a) => !a.refused && !a.skew)) state = 'verifying';
    else if (agents.some((a) => a.skew)) state = 'skew';
    else if (agents.length > 0) state = 'unpaired';
    else if (this.pairing_) state = 'pairing';
    else if (this.paired_.size === 0 && this.lost_) state = 'unpaired';
    else state = Date.now() - this.joinedAt_ >= FIRST_ANNOUNCE_MS ? 'offline' : 'waiting';
    if (state !== this.state) this.setState_(state);
  }
}

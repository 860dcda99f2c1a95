// The tab in view on a version 2 link (docs/relay-protocol.md, "Tabs on a phone"): the frame kinds that
// say which tab is shown, resume it from an offset and grant the window, what the agent answers with,
// and per tab the output this phone holds, so a blip resumes where it was and history can be put in
// front of it. Pure: no I/O.

import { concat } from './seal.js';

export const KIND_VIEW = 4; // phone to agent
export const KIND_GRANT = 5;
export const KIND_OLDER = 6;
export const KIND_SCREEN = 7; // agent to phone (with KIND_OUTPUT)
export const KIND_HISTORY = 8;
export const KIND_TYPED = 9; // phone to agent: typing with its place in this page's stream
export const KIND_RECEIPT = 10; // agent to phone: how far that stream was applied
// Kinds that only a phone sends: one of them coming from the agent ends the association.
// 16-18: MAKE, RENAME, CLOSE; 24: PUSH; 32-35: a file
export const PHONE_KINDS = [2, 3, KIND_VIEW, KIND_GRANT, KIND_OLDER, KIND_TYPED, 16, 17, 18, 24, 32, 33, 34, 35];
// The revision of version 2 this page speaks; an agent's announce names its own (none: 1). An agent of
// revision 2 has the same frames but takes no tab named in the hello.
export const REVISION = 3;
export const OLDEST_REVISION = 2;
export const NAMED_HELLO_REVISION = 3;

export const NOTHING = 0xffffffffffffffffn; // a VIEW's from when the phone holds nothing of the tab
export const SKIPPED = 1; // SCREEN flags
export const NOT_HELD = 2;
// The window this phone grants: a few round trips of a slow link, so output keeps flowing, and little
// enough that a keystroke's echo never waits long behind it.
export const WINDOW = 65536;
// What one tab's output is kept to, oldest dropped first: enough for the terminal's scrollback.
export const HOLD_MAX = 4 * 1024 * 1024;

const ZERO_ID = new Uint8Array(8);
export { ZERO_ID };

function u64(n) {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(n));
  return b;
}

function readU64(b, at) {
  return new DataView(b.buffer, b.byteOffset + at, 8).getBigUint64(0);
}

export function viewPayload(from) {
  return u64(from);
}

export function grantPayload(drawn, window) {
  const b = new Uint8Array(12);
  const dv = new DataView(b.buffer);
  dv.setBigUint64(0, BigInt(drawn));
  dv.setUint32(8, window);
  return b;
}

export function olderPayload(before) {
  return u64(before);
}

// TYPED: stream (8 bytes), sequence, bytes.
export function typedPayload(streamID, seq, bytes) {
  return concat(streamID, u64(seq), bytes);
}

// RECEIPT: {stream, seq}; null when short.
export function readReceipt(p) {
  return p.length < 16 ? null : { stream: p.subarray(0, 8), seq: readU64(p, 8) };
}

// OUTPUT: {offset, bytes}; SCREEN: {flags, start, end, bytes}; HISTORY: {start, end, bytes}. null when
// the plaintext is shorter than the layout (the frame is dropped).
export function readOutput(p) {
  return p.length < 8 ? null : { offset: readU64(p, 0), bytes: p.subarray(8) };
}

export function readScreen(p) {
  if (p.length < 17) return null;
  return { flags: p[0], start: readU64(p, 1), end: readU64(p, 9), bytes: p.subarray(17) };
}

export function readHistory(p) {
  if (p.length < 16) return null;
  return { start: readU64(p, 0), end: readU64(p, 8), bytes: p.subarray(16) };
}

// What this phone holds of one tab: the drawable pieces from start (a clean point, or where output
// was dropped for room) up to drawn, the offset a resume asks from.
export class Held {
  constructor() {
    this.drawn = null; // BigInt once anything was drawn
    this.start = null;
    this.pieces = []; // {at, bytes}: at is the offset the piece's output starts at
    this.size = 0;
    this.older = 'idle'; // idle | asked | none (nothing older is held by the daemon)
  }

  // A SCREEN: everything before is replaced.
  screen(s) {
    this.pieces = [{ at: s.start, bytes: s.bytes.slice() }];
    this.size = s.bytes.length;
    this.start = s.start;
    this.drawn = s.end;
    this.older = s.start === s.end && s.bytes.length === 0 ? 'none' : 'idle';
  }

  // An OUTPUT: the part that follows what is drawn (nothing is drawn twice), or null when it does not
  // continue it (a gap: the view must be asked for again).
  output(o) {
    if (this.drawn === null) return null;
    const end = o.offset + BigInt(o.bytes.length);
    if (o.offset > this.drawn) return null;
    if (end <= this.drawn) return new Uint8Array(0);
    const fresh = o.bytes.slice(Number(this.drawn - o.offset));
    this.pieces.push({ at: this.drawn, bytes: fresh });
    this.size += fresh.length;
    this.drawn = end;
    this.trim_();
    return fresh;
  }

  // A HISTORY: the bytes that draw the terminal again from the new start, or null when it does not
  // end where this holds from (an answer to an older question) or brings nothing.
  history(h) {
    if (this.older === 'asked') this.older = 'idle';
    if (this.start === null || h.end !== this.start) return null;
    if (h.bytes.length === 0) {
      this.older = 'none';
      return null;
    }
    this.pieces.unshift({ at: h.start, bytes: h.bytes.slice() });
    this.size += h.bytes.length;
    this.start = h.start;
    return concat(...this.pieces.map((p) => p.bytes));
  }

  trim_() {
    while (this.size > HOLD_MAX && this.pieces.length > 1) {
      const gone = this.pieces.shift();
      this.size -= gone.bytes.length;
      this.start = this.pieces[0].at;
      this.older = 'none'; // what was dropped here is not asked for again
    }
  }
}

// The window of one association: what came in and was drawn, and when to grant more.
export class Window {
  constructor() {
    this.received = 0n;
    this.drawn = 0n;
    this.granted = 0n; // drawn as of the last GRANT
  }

  got(n) {
    this.received += BigInt(n);
  }

  // n more plaintext bytes drawn; the GRANT payload when the window is worth renewing, else null. With
  // everything drawn it is always renewed: the agent may be holding a frame larger than what is left.
  took(n) {
    this.drawn += BigInt(n);
    const caughtUp = this.drawn === this.received && this.drawn > this.granted;
    if (!caughtUp && this.drawn - this.granted < BigInt(WINDOW / 4)) return null;
    this.granted = this.drawn;
    return grantPayload(this.drawn, WINDOW);
  }
}

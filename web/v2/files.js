// A file or photo sent from this phone into a tab (docs/relay-protocol.md, "Files sent into a tab"):
// the frame kinds and their plaintexts, and one transfer's pacing. The file is read and its SHA-256
// taken first, then it goes a chunk at a time within the window the agent's RECEIVED gives, so typing
// never waits behind more than a few chunks. Pure but for reading the file and WebCrypto's digest.

export const KIND_FILE = 32; // phone to agent
export const KIND_CHUNK = 33;
export const KIND_SENT = 34;
export const KIND_CANCEL = 35;
export const KIND_RECEIVED = 36; // agent to phone
export const KIND_SAVED = 37;
// A phone's message is at most 32768 bytes: envelope 8, frame header 18, tag 16, chunk header 12.
export const CHUNK_MAX = 32768 - 8 - 18 - 16 - 12;

const utf8 = new TextEncoder();

export function filePayload(transfer, size, digest, name) {
  const n = utf8.encode(name).subarray(0, 1024);
  const b = new Uint8Array(44 + n.length);
  const dv = new DataView(b.buffer);
  dv.setUint32(0, transfer);
  dv.setBigUint64(4, BigInt(size));
  b.set(digest, 12);
  b.set(n, 44);
  return b;
}

export function chunkPayload(transfer, offset, bytes) {
  const b = new Uint8Array(12 + bytes.length);
  const dv = new DataView(b.buffer);
  dv.setUint32(0, transfer);
  dv.setBigUint64(4, BigInt(offset));
  b.set(bytes, 12);
  return b;
}

export function transferPayload(transfer) {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setUint32(0, transfer);
  return b;
}

// RECEIVED: {transfer, received, window}; SAVED: {transfer, result} (result: {saved, path} or {error}).
// null when the plaintext is shorter than the layout or SAVED's JSON is not an object.
export function readReceived(p) {
  if (p.length < 16) return null;
  const dv = new DataView(p.buffer, p.byteOffset, p.length);
  return { transfer: dv.getUint32(0), received: Number(dv.getBigUint64(4)), window: dv.getUint32(12) };
}

export function readSaved(p) {
  if (p.length < 4) return null;
  const transfer = new DataView(p.buffer, p.byteOffset, 4).getUint32(0);
  let result;
  try {
    result = JSON.parse(new TextDecoder().decode(p.subarray(4)));
  } catch {
    return null;
  }
  if (result === null || typeof result !== 'object') return null;
  return { transfer, result };
}

// One file on its way. send(kind, payload) seals and sends a frame to the tab's agent, in order;
// progress(acknowledged, size) and done({saved, path} | {error}) report to the page.
export class Transfer {
  constructor(file, send, progress, done) {
    this.file = file;
    this.name = file.name || 'file';
    this.size = file.size;
    this.id = crypto.getRandomValues(new Uint32Array(1))[0];
    this.send_ = send;
    this.progress_ = progress;
    this.done_ = done;
    this.bytes_ = null;
    this.sent_ = 0;
    this.limit_ = 0; // nothing goes before the agent's first RECEIVED
    this.acked = 0;
    this.finished = false;
    this.announced_ = false;
  }

  // Reads the file, then announces it: its size and digest go first.
  async start() {
    let digest;
    try {
      this.bytes_ = new Uint8Array(await this.file.arrayBuffer());
      if (this.finished) return; // cancelled while it was read
      digest = new Uint8Array(await crypto.subtle.digest('SHA-256', this.bytes_));
    } catch {
      this.finish_({ error: 'this browser could not read the file' });
      return;
    }
    if (this.finished) return;
    this.announced_ = true;
    this.send_(KIND_FILE, filePayload(this.id, this.bytes_.length, digest, this.name));
  }

  // A RECEIVED or SAVED from the agent; those of another transfer are not ours.
  take(kind, plain) {
    if (this.finished) return;
    if (kind === KIND_RECEIVED) {
      const r = readReceived(plain);
      if (!r || r.transfer !== this.id) return;
      this.acked = r.received;
      this.limit_ = r.received + r.window;
      this.progress_(this.acked, this.size);
      this.pump_();
    } else if (kind === KIND_SAVED) {
      const s = readSaved(plain);
      if (s && s.transfer === this.id) this.finish_(s.result);
    }
  }

  cancel() {
    if (this.finished) return;
    if (this.announced_) this.send_(KIND_CANCEL, transferPayload(this.id));
    this.finish_({ error: 'cancelled' });
  }

  // The link went: whatever was sent is thrown away by the workstation.
  broken(why) {
    this.finish_({ error: why });
  }

  pump_() {
    const total = this.bytes_.length;
    while (this.sent_ < total) {
      const n = Math.min(CHUNK_MAX, total - this.sent_);
      if (this.sent_ + n > this.limit_) return;
      this.send_(KIND_CHUNK, chunkPayload(this.id, this.sent_, this.bytes_.subarray(this.sent_, this.sent_ + n)));
      this.sent_ += n;
      if (this.sent_ === total) this.send_(KIND_SENT, transferPayload(this.id));
    }
    if (total === 0 && this.sent_ === 0 && !this.sentEmpty_) {
      this.sentEmpty_ = true;
      this.send_(KIND_SENT, transferPayload(this.id));
    }
  }

  finish_(result) {
    if (this.finished) return;
    this.finished = true;
    this.bytes_ = null;
    this.done_(result);
  }
}

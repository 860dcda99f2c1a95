// The relay's second format (docs/relay-protocol.md, "Version 2" and "Pairing"): enveloped bodies,
// announces signed by the daemon's identity, a handshake signed by both long-term keys that gives
// each direction a key of its own, frames bound to their kind, session and counter, and the pairing
// exchange. Pure: no I/O and no storage; keys stay inside WebCrypto.

import { ID_BYTES, MAX_INPUT_CHUNK, MAX_MESSAGE, idKey } from '../frames.js';

export const BODY_ANNOUNCE = 0x10;
export const BODY_HELLO = 0x11;
export const BODY_ACCEPT = 0x12;
export const BODY_REFUSE = 0x13;
export const BODY_FRAME = 0x14;
export const BODY_END = 0x15;
export const BODY_PAIR = 0x16;
export const BODY_PAIRED = 0x17;
export const BODY_LEFT = 0x31;

export const VERSION = 2;
export const ENVELOPE = 8;
export const KEY = 32;
export const SIGNATURE = 64;
const RANDOM = 16;
export const HELLO_LEN = 2 + 3 * KEY + RANDOM + SIGNATURE; // 178
const ACCEPT_LEN = 1 + KEY + SIGNATURE;
const REFUSE_LEN = 2 + SIGNATURE;
const PAIRED_LEN = 1 + SIGNATURE;
const FRAME_HEADER = 2 + ID_BYTES + 8;
const TAG = 16;
export const FRAME_OVERHEAD = ENVELOPE + FRAME_HEADER + TAG;
if (MAX_INPUT_CHUNK + FRAME_OVERHEAD > MAX_MESSAGE) throw new Error('input chunk too large');
const MAX_NAME = 255;

// Why an association ends (the END reasons).
export const END_ORDER = 1;
export const END_OPEN = 2;
export const END_KIND = 3;
export const END_UNPAIRED = 4;

const utf8 = new TextEncoder();
const subtle = () => crypto.subtle;
const ED = { name: 'Ed25519' };

export function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function u64(n) {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(n));
  return b;
}

function readU64(bytes, at) {
  return new DataView(bytes.buffer, bytes.byteOffset + at, 8).getBigUint64(0);
}

function equal(a, b) {
  if (a.length !== b.length) return false;
  let d = 0;
  for (let i = 0; i < a.length; i++) d |= a[i] ^ b[i];
  return d === 0;
}

export function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

async function sha256(bytes) {
  return new Uint8Array(await subtle().digest('SHA-256', bytes));
}

// The fingerprint of a public key: SHA-256 of its raw bytes in lower-case hex.
export async function fingerprint(publicRaw) {
  return hex(await sha256(publicRaw));
}

// As people compare it: groups of four.
export function groupFingerprint(fp) {
  return fp.match(/.{1,4}/g).join(' ');
}

async function sign(identity, label, bytes) {
  return new Uint8Array(await subtle().sign(ED, identity.privateKey, concat(utf8.encode(label), bytes)));
}

// False for a key that is not a valid point as much as for a wrong signature.
export async function verify(publicRaw, label, bytes, signature) {
  try {
    const key = await subtle().importKey('raw', publicRaw, ED, false, ['verify']);
    return await subtle().verify(ED, key, signature, concat(utf8.encode(label), bytes));
  } catch {
    return false;
  }
}

// Whether this browser's WebCrypto has Ed25519 (older ones lack it, and cannot pair).
export async function hasEd25519() {
  try {
    await subtle().generateKey(ED, false, ['sign', 'verify']);
    return true;
  } catch {
    return false;
  }
}

// peer is a BigInt: towards the relay the destination (0 for every agent), from it the sender.
export function envelope(peer, body) {
  return concat(u64(peer), body);
}

// {peer, body} of a message from the relay; null when it holds no body.
export function openEnvelope(bytes) {
  if (bytes.length <= ENVELOPE) return null;
  return { peer: readU64(bytes, 0), body: bytes.subarray(ENVELOPE) };
}

// The peer a LEFT names; null for any other body.
export function readLeft(body) {
  if (body.length !== 1 + 8 || body[0] !== BODY_LEFT) return null;
  return readU64(body, 1);
}

// The reason of an END; null for any other body.
export function readEnd(body) {
  return body.length === 2 && body[0] === BODY_END ? body[1] : null;
}

export function endBody(reason) {
  return new Uint8Array([BODY_END, reason]);
}

// {identity, timeMs, json} of an announce whose layout holds and whose signature verifies under the
// identity it carries; null otherwise. Whether that identity is one to believe is the caller's call.
export async function readAnnounce(body) {
  const fixed = 2 + KEY + 8 + 4;
  if (body.length < fixed + SIGNATURE || body[0] !== BODY_ANNOUNCE || body[1] !== VERSION) return null;
  const length = new DataView(body.buffer, body.byteOffset + fixed - 4, 4).getUint32(0);
  if (body.length !== fixed + length + SIGNATURE) return null;
  const identity = body.slice(2, 2 + KEY);
  const signed = body.subarray(0, fixed + length);
  if (!(await verify(identity, 'vorn-relay-v2 announce', signed, body.subarray(fixed + length)))) return null;
  let json;
  try {
    json = new TextDecoder('utf-8', { fatal: true }).decode(body.subarray(fixed, fixed + length));
  } catch {
    return null;
  }
  return { identity, timeMs: readU64(body, 2 + KEY), json };
}

// A handshake in flight: the HELLO sent and the ephemeral key it carries. view, the session id field
// of a tab about to be shown for the first time, makes the agent send its screen with the accept.
// ephemeral and random may be given (tests); they are made fresh otherwise.
export async function startHandshake(identity, daemon, ephemeral = null, random = null, view = null) {
  const eph = ephemeral || await subtle().generateKey({ name: 'X25519' }, false, ['deriveBits']);
  const ephPublic = new Uint8Array(await subtle().exportKey('raw', eph.publicKey));
  const body = concat(new Uint8Array([BODY_HELLO, VERSION]), identity.publicRaw, daemon, ephPublic,
    random || crypto.getRandomValues(new Uint8Array(RANDOM)), view || new Uint8Array(0));
  const hello = concat(body, await sign(identity, 'vorn-relay-v2 hello', body));
  return { hello, daemon, ephemeral: eph, view };
}

// One direction's key and counter.
class Direction {
  constructor(key) {
    this.key = key;
    this.counter = 0n;
  }
}

function frameNonce(counterBytes) {
  return concat(new Uint8Array(4), counterBytes);
}

// The keys and counters of one completed handshake. Once open has ended it, it stays ended.
export class Association {
  constructor(sendKey, recvKey) {
    this.send_ = new Direction(sendKey);
    this.recv_ = new Direction(recvKey);
    this.ended = 0; // the END reason once ended
  }

  // The FRAME body of kind for the session id field, under the next counter. The counter is taken
  // before anything is awaited, so frames sealed one after another carry counters in that order.
  async seal(kind, idField, plain) {
    if (this.ended) throw new Error('association ended');
    const counter = u64(this.send_.counter);
    this.send_.counter += 1n;
    const header = concat(new Uint8Array([BODY_FRAME, kind]), idField, counter);
    const sealed = await subtle().encrypt(
      { name: 'AES-GCM', iv: frameNonce(counter), additionalData: header, tagLength: 128 }, this.send_.key, plain);
    return concat(header, new Uint8Array(sealed));
  }

  // {kind, key, plain} of the next frame; {end: reason} when it ends the association (out of order,
  // not opening, one of the kinds in own: only this end sends those); null for a body too short to be a
  // frame (ignored). A kind the caller does not know is its to drop.
  async open(body, own) {
    if (this.ended) return { end: this.ended };
    if (body.length < FRAME_HEADER + TAG || body[0] !== BODY_FRAME) return null;
    const counter = body.subarray(2 + ID_BYTES, FRAME_HEADER);
    if (readU64(body, 2 + ID_BYTES) !== this.recv_.counter) return this.end_(END_ORDER);
    let plain;
    try {
      plain = new Uint8Array(await subtle().decrypt(
        { name: 'AES-GCM', iv: frameNonce(counter), additionalData: body.subarray(0, FRAME_HEADER), tagLength: 128 },
        this.recv_.key, body.subarray(FRAME_HEADER)));
    } catch {
      return this.end_(END_OPEN);
    }
    if (own.includes(body[1])) return this.end_(END_KIND);
    this.recv_.counter += 1n;
    return { kind: body[1], key: idKey(body.subarray(2, 2 + ID_BYTES)), plain };
  }

  end_(reason) {
    this.ended = reason;
    return { end: reason };
  }
}

async function aesKey(raw) {
  return subtle().importKey('raw', raw, { name: 'AES-GCM' }, false, ['encrypt', 'decrypt']);
}

// The association from the agent's ACCEPT for this handshake; null when it is not one (wrong
// layout, not signed by the daemon over this handshake, or an all-zero agreement).
export async function finishHandshake(hs, accept) {
  if (accept.length !== ACCEPT_LEN || accept[0] !== BODY_ACCEPT) return null;
  const agentEph = accept.subarray(1, 1 + KEY);
  const th = await sha256(concat(utf8.encode('vorn-relay-v2'), hs.hello, agentEph));
  if (!(await verify(hs.daemon, 'vorn-relay-v2 accept', th, accept.subarray(1 + KEY)))) return null;
  let shared;
  try {
    const peer = await subtle().importKey('raw', agentEph, { name: 'X25519' }, false, []);
    shared = new Uint8Array(await subtle().deriveBits({ name: 'X25519', public: peer }, hs.ephemeral.privateKey, 256));
  } catch {
    return null; // a low-order point: some browsers refuse it here
  }
  if (shared.every((b) => b === 0)) return null;
  const ikm = await subtle().importKey('raw', shared, 'HKDF', false, ['deriveBits']);
  shared.fill(0);
  const okm = new Uint8Array(await subtle().deriveBits(
    { name: 'HKDF', hash: 'SHA-256', salt: th, info: utf8.encode('vorn-relay-v2 keys') }, ikm, 512));
  const assoc = new Association(await aesKey(okm.subarray(0, 32)), await aesKey(okm.subarray(32)));
  okm.fill(0);
  return assoc;
}

// The code of a REFUSE the daemon signed for this handshake; null for anything else.
export async function readRefuse(hs, refuse) {
  if (refuse.length !== REFUSE_LEN || refuse[0] !== BODY_REFUSE) return null;
  const signed = concat(await sha256(hs.hello), refuse.subarray(1, 2));
  return (await verify(hs.daemon, 'vorn-relay-v2 refuse', signed, refuse.subarray(2))) ? refuse[1] : null;
}

// The phone's name as at most 255 bytes of UTF-8, never cut inside a character.
export function nameBytes(name) {
  const bytes = utf8.encode(name);
  if (bytes.length <= MAX_NAME) return bytes;
  let end = MAX_NAME;
  while (end > 0 && (bytes[end] & 0xc0) === 0x80) end--;
  return bytes.subarray(0, end);
}

// The PAIR body: the phone's identity and name, proven with the secret from the link and signed.
export async function buildPair(identity, daemon, name, secret) {
  const n = nameBytes(name);
  const fields = concat(identity.publicRaw, daemon, new Uint8Array([n.length]), n);
  const mac = await subtle().importKey('raw', secret, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const proof = new Uint8Array(await subtle().sign('HMAC', mac, concat(utf8.encode('vorn-relay-v2 pair'), fields)));
  const body = concat(new Uint8Array([BODY_PAIR]), fields, proof);
  return concat(body, await sign(identity, 'vorn-relay-v2 pair', body));
}

// Whether paired is the daemon's signed answer to this PAIR.
export async function readPaired(daemon, pair, paired) {
  if (paired.length !== PAIRED_LEN || paired[0] !== BODY_PAIRED) return false;
  return verify(daemon, 'vorn-relay-v2 paired', await sha256(pair), paired.subarray(1));
}

function decodeBase64URL(text) {
  if (!/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  const s = atob(text.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (text.length % 4)) % 4));
  return Uint8Array.from(s, (c) => c.charCodeAt(0));
}

// {secret, fingerprint} of a location fragment "#pair=<base64url secret>.<hex fingerprint>"; null for
// any other fragment. A secret shorter than 128 bits is no secret.
export function parsePairLink(hash) {
  const m = /^#pair=([A-Za-z0-9_-]+)\.([0-9a-fA-F]{64})$/.exec(hash);
  if (!m) return null;
  const secret = decodeBase64URL(m[1]);
  if (!secret || secret.length < 16) return null;
  return { secret, fingerprint: m[2].toLowerCase() };
}

export { equal as sameBytes };

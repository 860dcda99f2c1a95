// What crosses the relay between the phone and the daemon's agent in version 1: the agent's announce
// (text), the phone's client_hello (text), and binary frames of a kind byte, an 8-byte session id and a
// payload. Version 2 (seal2.js) keeps the kinds, the id field and the tab list.

import { KEY_BYTES, SEAL_OVERHEAD } from './seal.js';

export const KIND_OUTPUT = 1; // agent to phone
export const KIND_INPUT = 2; // phone to agent
export const KIND_RESIZE = 3; // phone to agent
export const ID_BYTES = 8;
const HEADER = 1 + ID_BYTES;
// The agent drops its whole connection for an inbound message over this.
export const MAX_MESSAGE = 32768;
// Pastes go out in pieces of at most this much: well inside the limit, and small enough that a
// keystroke typed meanwhile does not wait long behind a paste.
export const MAX_INPUT_CHUNK = 16384;
if (HEADER + MAX_INPUT_CHUNK + SEAL_OVERHEAD > MAX_MESSAGE) throw new Error('input chunk too large');

const utf8 = new TextEncoder();

// The id's bytes from the start, zero-padded or cut to 8, as the agent writes them.
export function idField(id) {
  const field = new Uint8Array(ID_BYTES);
  field.set(utf8.encode(id).subarray(0, ID_BYTES));
  return field;
}

// A map key for an id field: one character per byte, zero bytes included.
export function idKey(field) {
  return String.fromCharCode(...field);
}

export function encodeFrame(kind, id, payload) {
  const out = new Uint8Array(HEADER + payload.length);
  out[0] = kind;
  out.set(idField(id), 1);
  out.set(payload, HEADER);
  return out;
}

// {kind, key, payload} of a binary message; null when it is too short to hold a header.
export function decodeFrame(bytes) {
  if (bytes.length < HEADER) return null;
  return { kind: bytes[0], key: idKey(bytes.subarray(1, HEADER)), payload: bytes.subarray(HEADER) };
}

export function resizePayload(cols, rows) {
  const clamp = (n) => Math.max(0, Math.min(0xffff, n | 0));
  const c = clamp(cols);
  const r = clamp(rows);
  return new Uint8Array([c >> 8, c & 0xff, r >> 8, r & 0xff]);
}

// Splits input so that every sealed frame stays within MAX_MESSAGE, never inside a UTF-8 sequence.
export function splitInput(bytes, max = MAX_INPUT_CHUNK) {
  const parts = [];
  let start = 0;
  while (bytes.length - start > max) {
    let end = start + max;
    // Back up over continuation bytes (10xxxxxx) so a character is not cut; a run of them longer
    // than a character is not text, and is cut where it falls.
    let back = end;
    while (back > start && end - back < 4 && (bytes[back] & 0xc0) === 0x80) back--;
    if (back > start && (bytes[back] & 0xc0) !== 0x80) end = back;
    parts.push(bytes.subarray(start, end));
    start = end;
  }
  if (start < bytes.length) parts.push(bytes.subarray(start));
  return parts;
}

export function encodeBase64(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s);
}

// Standard base64 with padding; null for anything else.
export function decodeBase64(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  try {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

export function clientHello(phonePublic) {
  return JSON.stringify({ type: 'client_hello', pubkey: encodeBase64(phonePublic) });
}

function str(v) {
  return typeof v === 'string' ? v : '';
}

function int(v) {
  return Number.isSafeInteger(v) ? v : 0;
}

// A text message from the relay: {type: 'announce', sessions, agentKey} for a well-formed announce,
// {type} for any other object with a string type, null for what is not JSON.
export function parseText(text) {
  let msg;
  try {
    msg = JSON.parse(text);
  } catch {
    return null;
  }
  if (msg === null || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.type !== 'string') return null;
  if (msg.type !== 'announce') return { ...msg };
  const agentKey = decodeBase64(msg.agentPubkey);
  if (!agentKey || agentKey.length !== KEY_BYTES || !Array.isArray(msg.sessions)) return null;
  return { type: 'announce', sessions: readSessions(msg.sessions), agentKey, agentKeyText: msg.agentPubkey };
}

// An announce's list of tabs, field by field (both versions list them alike); entries without an id are
// left out, and a list that is not one is empty.
export function readSessions(list) {
  const sessions = [];
  if (!Array.isArray(list)) return sessions;
  for (const s of list) {
    if (s === null || typeof s !== 'object' || typeof s.id !== 'string' || s.id === '') continue;
    sessions.push({
      id: s.id,
      key: idKey(idField(s.id)),
      name: str(s.name),
      shell: str(s.shell),
      cwd: str(s.cwd),
      createdAt: int(s.createdAt),
      lastActivityAt: int(s.lastActivityAt),
    });
  }
  return sessions;
}

// Version 1 on the wire: the agent's announce (text), the phone's client_hello (text), and binary
// frames of a kind byte, the session id field and a sealed payload.

import { ID_BYTES, MAX_INPUT_CHUNK, MAX_MESSAGE, idField, idKey, readSessions } from '../frames.js';
import { KEY_BYTES, SEAL_OVERHEAD } from './seal.js';

const HEADER = 1 + ID_BYTES;
if (HEADER + MAX_INPUT_CHUNK + SEAL_OVERHEAD > MAX_MESSAGE) throw new Error('input chunk too large');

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
  return { type: 'announce', sessions: readSessions(msg.sessions), agentKey, agentKeyText: msg.agentPubkey,
    sound: msg.sound !== false };
}

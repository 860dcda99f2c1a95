// What every version of the relay format carries alike between the phone and the daemon's agent:
// the kinds of frame, the 8-byte session id field, the resize payload, input cut to fit a message,
// and the announce's list of tabs and rhythm. How a version lays them out and seals them is its own
// (v1/, v2/).

export const KIND_OUTPUT = 1; // agent to phone
export const KIND_INPUT = 2; // phone to agent
export const KIND_RESIZE = 3; // phone to agent
// Version 2 only.
export const KIND_MAKE = 16; // phone to agent: a new tab, its name the payload (empty: automatic)
export const KIND_RENAME = 17; // phone to agent: the tab's new name
export const KIND_CLOSE = 18; // phone to agent
export const KIND_STATE = 19; // agent to phone: JSON, what this phone may do and how its request went
export const KIND_PUSH = 24; // phone to agent: its Web Push subscription as JSON; empty: no more pushes
export const ID_BYTES = 8;
// The agent drops its whole connection for an inbound message over this.
export const MAX_MESSAGE = 32768;
// Pastes go out in pieces of at most this much: well inside the limit, and small enough that a
// keystroke typed meanwhile does not wait long behind a paste.
export const MAX_INPUT_CHUNK = 16384;
// The agent announces every 3 seconds, and the relay hands a joining phone the latest announce: with
// none this long after joining, or after the last one, no agent is connected.
export const FIRST_ANNOUNCE_MS = 5000;
export const AGENT_GONE_MS = 10000;
// Nothing at all heard this long from a relay that should be passing announces: the link itself is
// in doubt (link.js asks the service).
export const SILENT_MS = 7000;

const utf8 = new TextEncoder();

// The id's bytes from the start, zero-padded or cut to 8, as the agent writes them.
// Where the page notes whose version 2 link it opened (the relay URL's path), for boot.js to open
// first on the next load.
export const V2_HINT = 'vorn.link';

// The relay's URL for a phone that speaks version 2 (it asks in the URL).
export function versioned(url) {
  const u = new URL(url);
  u.searchParams.set('v', '2');
  return u.href;
}

export function idField(id) {
  const field = new Uint8Array(ID_BYTES);
  field.set(utf8.encode(id).subarray(0, ID_BYTES));
  return field;
}

// A map key for an id field: one character per byte, zero bytes included.
export function idKey(field) {
  return String.fromCharCode(...field);
}

// take: the tab is to have this size now ("fit to this phone"); otherwise the size only says what the
// phone has, and the tab keeps its own until the phone types into it.
export function resizePayload(cols, rows, take = false) {
  const clamp = (n) => Math.max(0, Math.min(0xffff, n | 0));
  const c = clamp(cols);
  const r = clamp(rows);
  const p = [c >> 8, c & 0xff, r >> 8, r & 0xff];
  if (take) p.push(1);
  return new Uint8Array(p);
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

function str(v) {
  return typeof v === 'string' ? v : '';
}

function int(v) {
  return Number.isSafeInteger(v) ? v : 0;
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
      // A tab whose shell exited may stay listed a while; one may also want the user.
      ended: s.ended === true,
      // Local terminals attached, phones showing the tab, who sizes it ('terminal', 'phone' or '') and
      // its size (0 when not announced).
      terminals: int(s.terminals),
      phones: int(s.phones),
      sizedBy: s.sizedBy === 'terminal' || s.sizedBy === 'phone' ? s.sizedBy : '',
      cols: int(s.cols),
      rows: int(s.rows),
      exitStatus: Number.isSafeInteger(s.exitStatus) ? s.exitStatus : null,
      attention: s.attention !== null && typeof s.attention === 'object' && typeof s.attention.kind === 'string'
        ? { kind: s.attention.kind, text: str(s.attention.text), at: int(s.attention.at) } : null,
    });
  }
  return sessions;
}

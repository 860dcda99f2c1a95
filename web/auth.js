// Sign-in with an e-mail code, against the service that also runs the relay. The token is kept in
// this origin's storage together with the service it came from, and is only ever sent back there.

const STORE = 'vorn.signin';

export class SignInError extends Error {}

// The page's settings ({server, vapidPublicKey}, each optional): written into the index by the server
// (no round trip), else from config.json; {} when there are none.
export async function pageConfig() {
  try {
    const meta = document.querySelector('meta[name="vorn-config"]');
    let cfg;
    if (meta) {
      cfg = JSON.parse(meta.content);
    } else {
      const res = await fetch('config.json', { cache: 'no-store' });
      if (res.ok) cfg = await res.json();
    }
    if (cfg && typeof cfg === 'object') return cfg;
  } catch {
    // unreadable: none
  }
  return {};
}

// The service's base URL: the page's own origin unless the page was configured with another.
export async function serviceBase() {
  try {
    const cfg = await pageConfig();
    if (typeof cfg.server === 'string' && cfg.server !== '') return new URL(cfg.server).href;
  } catch {
    // a bad URL: the page's own origin
  }
  return new URL('/', location.href).href;
}

function endpoint(base, path) {
  const u = new URL(base);
  u.pathname = u.pathname.replace(/\/+$/, '') + path;
  u.search = '';
  u.hash = '';
  return u.href;
}

async function post(base, path, body) {
  let res;
  try {
    res = await fetch(endpoint(base, path), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      credentials: 'omit',
      cache: 'no-store',
    });
  } catch {
    throw new SignInError('cannot reach the server');
  }
  let data = {};
  try {
    data = await res.json();
  } catch {
    // a body that is not JSON: the status alone decides
  }
  return { status: res.status, data: data && typeof data === 'object' ? data : {} };
}

// The sign-in attempt's id; the code is on its way to the address.
export async function requestCode(base, email) {
  const { status, data } = await post(base, '/auth/otp/request', { email });
  if (status === 429) throw new SignInError('too many attempts — try again later');
  if (status !== 200 || typeof data.sessionId !== 'string') {
    throw new SignInError(`request failed: ${data.message || data.error || status}`);
  }
  return data.sessionId;
}

export async function verifyCode(base, sessionId, code, email) {
  // A phone token: the relay lets it join as the phone, never as an agent.
  const { status, data } = await post(base, '/auth/otp/verify', { code, role: 'phone', sessionId });
  if (status === 200 && typeof data.jwt === 'string' && data.jwt !== '' && typeof data.userId === 'string') {
    const signIn = { server: base, token: data.jwt, userId: data.userId, email };
    localStorage.setItem(STORE, JSON.stringify(signIn));
    return signIn;
  }
  if (data.error === 'invalid_code') {
    const left = Number.isInteger(data.attemptsRemaining) ? data.attemptsRemaining : 0;
    throw new SignInError(`wrong code (${left} attempts remaining)`);
  }
  throw new SignInError(`verify failed: ${data.message || data.error || status}`);
}

// The stored sign-in for this service; null when there is none, or it belongs to another service.
export function storedSignIn(base) {
  try {
    const s = JSON.parse(localStorage.getItem(STORE) || 'null');
    if (s && s.server === base && typeof s.token === 'string' && typeof s.userId === 'string') return s;
  } catch {
    // unreadable: signed out
  }
  return null;
}

export function signOut() {
  localStorage.removeItem(STORE);
}

// The relay's WebSocket URL for this sign-in.
export function relayURL(signIn) {
  const u = new URL(signIn.server);
  u.protocol = u.protocol === 'https:' ? 'wss:' : 'ws:';
  u.pathname = `${u.pathname.replace(/\/+$/, '')}/relay/${encodeURIComponent(signIn.userId)}`;
  u.search = new URLSearchParams({ role: 'phone', token: signIn.token }).toString();
  u.hash = '';
  return u.href;
}

// Notifications while the page is closed, by Web Push. The browser's push subscription goes, with a
// grant the service gives for its endpoint, to each paired workstation inside the sealed link, never to
// the service: the workstation seals each notification for this phone, and the service only forwards it.

const STORE = 'vorn.push'; // {endpoint, grant} of the subscription last handed out; absent: turned off

export class NotifyError extends Error {}

function b64url(bytes) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function fromB64url(text) {
  const s = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  return Uint8Array.from(s, (c) => c.charCodeAt(0));
}

// Keys as the browser gives them, in the unpadded URL alphabet the workstation takes.
function plain(key) {
  return typeof key === 'string' ? key.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '') : '';
}

function endpoint(base, path) {
  const u = new URL(base);
  u.pathname = u.pathname.replace(/\/+$/, '') + path;
  u.search = '';
  u.hash = '';
  return u.href;
}

export function pushSupported() {
  return 'serviceWorker' in navigator && 'PushManager' in globalThis && 'Notification' in globalThis;
}

// Turned on here, and the browser still lets the page notify.
export function pushWanted() {
  return pushSupported() && localStorage.getItem(STORE) !== null && Notification.permission === 'granted';
}

// The service's VAPID public key: from the page's configuration when the service serves it, else asked.
async function serverKey(base) {
  try {
    const res = await fetch('config.json', { cache: 'no-store' });
    if (res.ok) {
      const cfg = await res.json();
      if (cfg && typeof cfg.vapidPublicKey === 'string' && cfg.vapidPublicKey !== '') return cfg.vapidPublicKey;
    }
  } catch {
    // no configuration: ask the service
  }
  let res;
  try {
    res = await fetch(endpoint(base, '/push/key'), { credentials: 'omit', cache: 'no-store' });
  } catch {
    throw new NotifyError('cannot reach the server');
  }
  const data = res.ok ? await res.json().catch(() => ({})) : {};
  if (typeof data.publicKey !== 'string') throw new NotifyError('the server does not push notifications');
  return data.publicKey;
}

async function grantFor(base, signIn, url) {
  let res;
  try {
    res = await fetch(endpoint(base, '/push/grant'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${signIn.token}` },
      body: JSON.stringify({ endpoint: url }),
      credentials: 'omit',
      cache: 'no-store',
    });
  } catch {
    throw new NotifyError('cannot reach the server');
  }
  const data = await res.json().catch(() => ({}));
  if (res.status === 200 && typeof data.grant === 'string') return data.grant;
  throw new NotifyError(`the server refused this phone's push service (${data.error || res.status})`);
}

function sameKey(sub, key) {
  const had = sub.options && sub.options.applicationServerKey;
  if (!had) return true; // the browser does not say: keep it
  return b64url(new Uint8Array(had)) === key;
}

// The subscription as the workstations take it (JSON text), subscribing first when there is none, or
// when the service's key changed; a new endpoint gets a new grant.
export async function subscription(base, signIn) {
  const reg = await navigator.serviceWorker.ready;
  const key = await serverKey(base);
  let sub = await reg.pushManager.getSubscription();
  if (sub && !sameKey(sub, key)) {
    await sub.unsubscribe().catch(() => {});
    sub = null;
  }
  if (!sub) {
    try {
      sub = await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: fromB64url(key) });
    } catch (err) {
      throw new NotifyError(`this browser would not subscribe (${err && err.message ? err.message : err})`);
    }
  }
  const j = sub.toJSON();
  const keys = j.keys || {};
  let kept = null;
  try {
    kept = JSON.parse(localStorage.getItem(STORE) || 'null');
  } catch {
    kept = null;
  }
  if (!kept || kept.endpoint !== j.endpoint || typeof kept.grant !== 'string') {
    kept = { endpoint: j.endpoint, grant: await grantFor(base, signIn, j.endpoint) };
  }
  localStorage.setItem(STORE, JSON.stringify(kept));
  return JSON.stringify({ endpoint: j.endpoint, p256dh: plain(keys.p256dh), auth: plain(keys.auth), grant: kept.grant });
}

// On the user's tap: the browser asks for permission, then the page subscribes.
export async function enablePush(base, signIn) {
  if (!pushSupported()) throw new NotifyError('this browser cannot receive notifications here (on an iPhone, add the page to the home screen first)');
  const answer = await Notification.requestPermission();
  if (answer !== 'granted') throw new NotifyError('notifications are blocked for this page in the browser');
  return subscription(base, signIn);
}

export async function disablePush() {
  localStorage.removeItem(STORE);
  if (!pushSupported()) return;
  const reg = await navigator.serviceWorker.getRegistration();
  const sub = reg ? await reg.pushManager.getSubscription() : null;
  if (sub) await sub.unsubscribe().catch(() => {});
}

// A quick answer tapped on a notification (web/sw.js keeps it), taken once: {tab, bytes} to type into
// that tab, or null. One older than two minutes is dropped: the prompt it answered may be gone.
const ANSWERS = { yes: 'y\r', enter: '\r' };
const ANSWER_MS = 2 * 60 * 1000;

export function takeAnswer() {
  if (!globalThis.indexedDB) return Promise.resolve(null);
  return new Promise((resolve) => {
    const open = indexedDB.open('vorn-answers', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('answers');
    open.onerror = () => resolve(null);
    open.onsuccess = () => {
      const db = open.result;
      const tx = db.transaction('answers', 'readwrite');
      const store = tx.objectStore('answers');
      const got = store.get('pending');
      store.delete('pending');
      tx.oncomplete = () => {
        db.close();
        const a = got.result;
        const fresh = a && typeof a.tab === 'string' && Object.hasOwn(ANSWERS, a.action) &&
          typeof a.at === 'number' && Date.now() - a.at < ANSWER_MS && Date.now() >= a.at;
        resolve(fresh ? { tab: a.tab, bytes: new TextEncoder().encode(ANSWERS[a.action]) } : null);
      };
      tx.onerror = tx.onabort = () => { db.close(); resolve(null); };
    };
  });
}

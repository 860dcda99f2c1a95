// What this phone keeps for version 2, in IndexedDB (the one store that holds a CryptoKey as it is):
// its long-term Ed25519 identity, whose private half WebCrypto never lets out, and the daemons it has
// paired with. localStorage mirrors the paired daemons' fingerprints and names, so that a browser that
// evicted the database is noticed (and the user asked to pair again) rather than silently unpaired.

import { fingerprint } from './seal.js';

const DB = 'vorn';
const KEYS = 'keys';
const DAEMONS = 'daemons';
const MIRROR = 'vorn.paired';

function request(r) {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

function openDB() {
  const r = indexedDB.open(DB, 1);
  r.onupgradeneeded = () => {
    r.result.createObjectStore(KEYS);
    r.result.createObjectStore(DAEMONS, { keyPath: 'fingerprint' });
  };
  return request(r);
}

async function withStore(name, mode, fn) {
  const db = await openDB();
  try {
    const tx = db.transaction(name, mode);
    const done = new Promise((resolve, reject) => {
      tx.oncomplete = resolve;
      tx.onerror = () => reject(tx.error);
      tx.onabort = () => reject(tx.error);
    });
    const result = await request(fn(tx.objectStore(name)));
    await done;
    return result;
  } finally {
    db.close();
  }
}

function mirror() {
  try {
    const list = JSON.parse(localStorage.getItem(MIRROR) || '[]');
    return Array.isArray(list) ? list.filter((d) => d && typeof d.fingerprint === 'string') : [];
  } catch {
    return [];
  }
}

// The phone's identity {privateKey, publicKey, publicRaw}, or null when it has none.
export async function loadIdentity() {
  const id = await withStore(KEYS, 'readonly', (s) => s.get('identity'));
  return id && id.privateKey && id.publicRaw ? id : null;
}

// The identity, made (once) when there is none.
export async function identity() {
  const have = await loadIdentity();
  if (have) return have;
  const pair = await crypto.subtle.generateKey({ name: 'Ed25519' }, false, ['sign', 'verify']);
  const id = {
    privateKey: pair.privateKey,
    publicKey: pair.publicKey,
    publicRaw: new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey)),
  };
  await withStore(KEYS, 'readwrite', (s) => s.put(id, 'identity'));
  return id;
}

// [{fingerprint, identity (32 bytes), workstation, pairedAt}], oldest first.
export async function pairedDaemons() {
  const all = await withStore(DAEMONS, 'readonly', (s) => s.getAll());
  return all.sort((a, b) => a.pairedAt - b.pairedAt);
}

export async function addDaemon(daemonPublic, workstation) {
  const fp = await fingerprint(daemonPublic);
  const rec = { fingerprint: fp, identity: daemonPublic.slice(), workstation, pairedAt: Date.now() };
  await withStore(DAEMONS, 'readwrite', (s) => s.put(rec));
  const list = mirror().filter((d) => d.fingerprint !== fp);
  list.push({ fingerprint: fp, workstation });
  localStorage.setItem(MIRROR, JSON.stringify(list));
  // Asked once there is something to lose; a browser may still say no.
  navigator.storage?.persist?.().catch(() => {});
  return rec;
}

// What the phone holds now: {identity, daemons, lost}. lost names the workstations the mirror says
// were paired but whose record, or the identity they know, is gone: they stay lost until paired again,
// since such a daemon speaks version 2 only and this phone cannot reach it without a pairing.
export async function load() {
  let id = null;
  let daemons = [];
  try {
    id = await loadIdentity();
    daemons = await pairedDaemons();
  } catch {
    // no database (private mode, or storage refused): nothing paired
  }
  if (!id) daemons = [];
  const have = new Set(daemons.map((d) => d.fingerprint));
  const lost = mirror().filter((d) => !have.has(d.fingerprint)).map((d) => String(d.workstation || d.fingerprint));
  return { identity: id, daemons, lost };
}

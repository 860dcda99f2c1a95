// Opens the relay's socket and starts the handshakes with the paired workstations while the page's
// script is still on its way: on a slow link that takes round trips off the first screen. It does
// nothing else; the page's link takes the socket, what it heard and the hellos over (link.js, v2/link.js).
// A phone that is not signed in or not paired gets nothing from here.
import { relayURL, serviceBase, storedSignIn } from './auth.js';
import { V2_HINT, idField, versioned } from './frames.js';
import { load } from './v2/keystore.js';
import * as v2 from './v2/seal.js';
import { NAMED_HELLO_REVISION, OLDEST_REVISION, REVISION } from './v2/stream.js';

async function boot() {
  if (!window.isSecureContext || !crypto.subtle || !('indexedDB' in window)) return;
  const signIn = storedSignIn(await serviceBase());
  if (!signIn) return;
  const url = versioned(relayURL(signIn));
  // The page said last time that this phone speaks version 2: the socket opens now, before the page's
  // script is asked for, so that the relay's answer is not queued behind it; else once the keys say so.
  let keys = null;
  const early = localStorage.getItem(V2_HINT) === new URL(url).pathname ? open(url, () => keys) : null;
  keys = await load();
  if (!keys.identity || keys.daemons.length === 0) {
    if (early) {
      early.taken = true;
      early.ws.close();
    }
    return;
  }
  if (!early) open(url, () => keys);
  for (const [peer, announce] of early ? early.waiting : []) early.hello(peer, announce);
}

// The tab the page will show first, as app.js picks it, when this agent has it: the one in the address,
// else (with one workstation, whose tabs are then the page's) the one shown last, else the oldest.
function firstTab(sessions, stations) {
  const list = Array.isArray(sessions) ? sessions.filter((s) => s && typeof s.id === 'string') : [];
  const has = (id) => id && list.some((s) => s.id === id);
  const asked = /^#tab=([0-9a-z]{1,64})$/.exec(location.hash);
  if (asked) return has(asked[1]) ? asked[1] : null;
  if (stations !== 1 || list.length === 0) return null;
  const last = sessionStorage.getItem('vorn.chosenTab') ?? localStorage.getItem('vorn.chosenTab');
  if (has(last)) return last;
  list.sort((a, b) => a.createdAt - b.createdAt || String(a.name).localeCompare(String(b.name)));
  return list[0].id;
}

// The socket, kept with what it hears for the page; hellos go to paired agents once keys() has them.
function open(url, keys) {
  const ws = new WebSocket(url);
  ws.binaryType = 'arraybuffer';
  // hellos: agent peer -> the handshake started with it (a promise of it, null when none was);
  // waiting: announces heard before the keys were loaded.
  const early = { url, ws, messages: [], hellos: new Map(), waiting: new Map(), taken: false };
  early.hello = (peer, body) => {
    if (early.hellos.has(peer)) return;
    const k = keys();
    early.hellos.set(peer, (async () => {
      const a = await v2.readAnnounce(body);
      if (!a || !k.daemons.some((d) => v2.sameBytes(d.identity, a.identity))) return null;
      let info;
      try {
        info = JSON.parse(a.json);
      } catch {
        return null;
      }
      if (!info || !(info.revision >= OLDEST_REVISION && info.revision <= REVISION) || early.taken) return null;
      const view = info.revision >= NAMED_HELLO_REVISION ? firstTab(info.sessions, k.daemons.length) : null;
      const hs = await v2.startHandshake(k.identity, a.identity, null, null, view && idField(view));
      hs.at = Date.now();
      if (ws.readyState !== WebSocket.OPEN) return null;
      ws.send(v2.envelope(peer, hs.hello));
      return hs;
    })().catch(() => null));
  };
  ws.onmessage = (ev) => {
    early.messages.push(ev.data);
    const env = typeof ev.data === 'string' ? null : v2.openEnvelope(new Uint8Array(ev.data));
    if (!env || env.peer === 0n || env.body[0] !== v2.BODY_ANNOUNCE || early.taken) return;
    if (keys()) early.hello(env.peer, env.body);
    else early.waiting.set(env.peer, env.body);
  };
  ws.onclose = () => { early.taken = true; };
  globalThis.vornEarly = early;
  return early;
}

boot().catch(() => {});

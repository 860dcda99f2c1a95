// Whether workstations that speak version 2 only are in the channel: a phone paired with none hears
// nothing from them in version 1, and should be told to pair rather than that nobody is there. The
// relay hands a joining phone each agent's latest announce, so a short look with v=2 is enough. What
// it finds only names a workstation for that advice: nothing here is believed beyond it.

import * as v2 from './seal.js';

const LOOK_MS = 4000;

// The workstations ({workstation, fingerprint}) whose signed announces came within ms, each once.
export function findPairedOnly(url, ms = LOOK_MS) {
  const u = new URL(url);
  u.searchParams.set('v', '2');
  return new Promise((resolve) => {
    const found = new Map();
    let ws;
    const done = () => {
      clearTimeout(timer);
      if (ws && ws.readyState <= WebSocket.OPEN) ws.close(1000);
      resolve([...found.values()]);
    };
    const timer = setTimeout(done, ms);
    try {
      ws = new WebSocket(u.href);
    } catch {
      done();
      return;
    }
    ws.binaryType = 'arraybuffer';
    let queue = Promise.resolve();
    ws.onmessage = (ev) => {
      if (typeof ev.data === 'string') return;
      const env = v2.openEnvelope(new Uint8Array(ev.data));
      if (!env || env.peer === 0n || env.body[0] !== v2.BODY_ANNOUNCE) return;
      queue = queue.then(async () => {
        const a = await v2.readAnnounce(env.body);
        if (!a) return;
        let name = 'a workstation';
        try {
          const info = JSON.parse(a.json);
          if (info && typeof info.workstation === 'string' && info.workstation !== '') name = info.workstation;
        } catch {
          return;
        }
        const fingerprint = await v2.fingerprint(a.identity);
        found.set(fingerprint, { workstation: name, fingerprint });
        // The relay sends what it holds at once: a moment more is enough for the others.
        if (found.size === 1) setTimeout(done, 500);
      }).catch(() => {});
    };
    ws.onclose = () => queue.then(done);
  });
}

// The page's service worker: it keeps the page's files for when the network is slow or gone, and shows
// the notifications pushed to this phone. Network first, so a new build's page is used at once; the
// cache only answers when the network cannot.
const CACHE = 'vorn-page';

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));

self.addEventListener('fetch', (event) => {
  const req = event.request;
  const url = new URL(req.url);
  // The page's own files only: sign-in, the relay and anything cross-origin go straight to the network.
  if (req.method !== 'GET' || url.origin !== self.location.origin || url.pathname.startsWith('/auth/')) return;
  event.respondWith((async () => {
    const cache = await caches.open(CACHE);
    try {
      const res = await fetch(req);
      if (res.ok) await cache.put(req, res.clone());
      return res;
    } catch (err) {
      const kept = await cache.match(req, { ignoreSearch: true });
      if (kept) return kept;
      throw err;
    }
  })());
});

// A push's text is what the daemon sealed for this phone: tab, reason and text, shown as text only.
self.addEventListener('push', (event) => {
  let msg = {};
  try { msg = event.data ? event.data.json() : {}; } catch { msg = {}; }
  const tab = typeof msg.tab === 'string' ? msg.tab : '';
  const name = typeof msg.name === 'string' ? msg.name : 'a tab';
  const reason = typeof msg.reason === 'string' ? msg.reason : 'needs you';
  const text = typeof msg.text === 'string' ? msg.text : '';
  event.waitUntil(self.registration.showNotification(`${name}: ${reason}`, {
    body: text,
    tag: tab ? `tab-${tab}` : 'vorn',  // one per tab: a newer one replaces it
    data: { tab },
    // Quick answers: typed by the page, through the sealed link, once it has opened at the tab.
    actions: tab ? [{ action: 'yes', title: 'y' }, { action: 'enter', title: 'Enter' }] : [],
  }));
});

// The answer tapped waits here for the page, which alone can seal it: never in the URL, since a link
// anyone could send must not type into a tab.
function keepAnswer(tab, action) {
  return new Promise((resolve) => {
    const open = indexedDB.open('vorn-answers', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('answers');
    open.onerror = () => resolve();
    open.onsuccess = () => {
      const tx = open.result.transaction('answers', 'readwrite');
      tx.objectStore('answers').put({ tab, action, at: Date.now() }, 'pending');
      tx.oncomplete = tx.onerror = tx.onabort = () => { open.result.close(); resolve(); };
    };
  });
}

// Tapping opens the page at that tab, in a window already open if there is one.
self.addEventListener('notificationclick', (event) => {
  event.notification.close();
  const tab = event.notification.data && event.notification.data.tab;
  const target = new URL(tab ? `/#tab=${encodeURIComponent(tab)}` : '/', self.location.origin).href;
  event.waitUntil((async () => {
    if (tab && (event.action === 'yes' || event.action === 'enter')) await keepAnswer(tab, event.action);
    const open = await self.clients.matchAll({ type: 'window', includeUncontrolled: true });
    for (const c of open) {
      if (new URL(c.url).origin !== self.location.origin) continue;
      await c.focus();
      if ('navigate' in c) await c.navigate(target);
      c.postMessage({ type: 'answer' }); // a page that only changed its fragment did not start again
      return;
    }
    await self.clients.openWindow(target);
  })());
});

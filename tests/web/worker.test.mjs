// The page's service worker in Debian's chromium: it is installed with the page, keeps the page's files,
// and shows a pushed message as a notification that names the tab (the push is delivered through the
// DevTools protocol, as a push service would deliver it).
//
// Environment: VORN_SERVER_BIN (required); CHROMIUM (default /usr/bin/chromium).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';
import { freePort, waitFor } from './net.mjs';

const connects = (port) => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
  s.on('error', () => resolve(false));
});

test('the service worker keeps the page and shows a pushed notification for its tab', { timeout: 120000 }, async () => {
  assert.ok(process.env.VORN_SERVER_BIN, 'VORN_SERVER_BIN names the vorn-server executable');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vsw-'));
  const port = await freePort();
  const server = spawn(process.env.VORN_SERVER_BIN,
    ['--listen', `127.0.0.1:${port}`, '--state-dir', path.join(tmp, 'state'), '--mail', 'log'],
    { env: { PATH: '/usr/bin:/bin', HOME: tmp }, stdio: ['ignore', 'ignore', 'ignore'] });
  let browser;
  try {
    await waitFor('vorn-server', () => connects(port));
    const origin = `http://127.0.0.1:${port}`;
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run', '--disable-dev-shm-usage'],
    });
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    await context.grantPermissions(['notifications'], { origin });
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    const registrations = [];
    cdp.on('ServiceWorker.workerRegistrationUpdated', (e) => registrations.push(...e.registrations));
    await cdp.send('ServiceWorker.enable');
    await page.goto(`${origin}/`);
    const scope = await page.evaluate(async () => (await navigator.serviceWorker.ready).scope);
    assert.equal(scope, `${origin}/`);
    const manifest = await page.evaluate(() => document.querySelector('link[rel=manifest]').href);
    assert.equal(manifest, `${origin}/manifest.webmanifest`);

    // Once it controls the page, what the page loads is kept.
    await page.reload();
    await waitFor('the worker in control', () => page.evaluate(() => navigator.serviceWorker.controller !== null));
    // The page's module, under the content-hashed name the page loads it by.
    const app = await page.evaluate(() => document.querySelector('script[type=module][src*="/app."]').src);
    assert.match(new URL(app).pathname, /^\/app\.[0-9a-f]{16}\.js$/);
    await waitFor('the page kept', () => page.evaluate(async (u) => !!(await caches.match(u)), app));

    const reg = await waitFor('the registration', () => registrations.find((r) => r.scopeURL === `${origin}/` && !r.isDeleted));
    const message = { tab: 'k3m9x2ab', name: 'build', reason: 'notification', text: '<b>tests</b> passed' };
    await cdp.send('ServiceWorker.deliverPushMessage', { origin, registrationId: reg.registrationId, data: JSON.stringify(message) });
    const shown = await waitFor('the notification', () => page.evaluate(async () => {
      const list = await (await navigator.serviceWorker.ready).getNotifications();
      return list.length ? list.map((n) => ({ title: n.title, body: n.body, tag: n.tag, data: n.data,
        actions: n.actions.map((a) => `${a.action}:${a.title}`) })) : null;
    }));
    assert.deepEqual(shown, [{ title: 'build: notification', body: '<b>tests</b> passed', tag: 'tab-k3m9x2ab',
      data: { tab: 'k3m9x2ab' }, actions: ['yes:y', 'enter:Enter'] }]);
    // A second for the same tab replaces the first.
    await cdp.send('ServiceWorker.deliverPushMessage', { origin, registrationId: reg.registrationId,
      data: JSON.stringify({ ...message, text: 'again' }) });
    await waitFor('the replacement', () => page.evaluate(async () => {
      const list = await (await navigator.serviceWorker.ready).getNotifications();
      return list.length === 1 && list[0].body === 'again';
    }));
  } finally {
    if (browser) await browser.close();
    server.kill('SIGTERM');
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

// The phone page in Debian's chromium against a real daemon: sign in with the mailed code, see the
// tabs, type, paste, resize, switch tabs, run a full-screen program, and check at the relay that the
// output never crossed it in clear. Screenshots at phone size go to VORN_WEB_SHOTS (or a temporary
// directory), named after what they show.
//
// Environment: VORN_BIN and VORN_SERVER_BIN (the executables, required); CHROMIUM (default
// /usr/bin/chromium).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import nodeCrypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';
import { connects, freePort, waitFor } from './net.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const python = '/usr/bin/python3';
const MARKER = 'sealed-42';
const run = promisify(execFile);

const children = [];

// Starts a helper and waits for its "ready" line; onLine sees every later line of its output.
function start(cmd, args, opts = {}, onLine = () => {}) {
  const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...opts });
  children.push(child);
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${path.basename(cmd)} ${args[0] || ''} not ready: ${err}`)), 20000);
    let buf = '';
    let ready = false;
    child.stdout.on('data', (d) => {
      buf += d;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        if (!ready && line.includes('ready')) {
          ready = true;
          clearTimeout(timer);
          resolve(child);
        } else if (ready) {
          onLine(line);
        }
      }
    });
    child.on('exit', (code) => {
      if (!ready) reject(new Error(`${path.basename(cmd)} exited ${code}: ${err}`));
    });
  });
}

async function screenText(page) {
  const rows = page.locator('.term:not(.off) .xterm-rows');
  if ((await rows.count()) === 0) return '';
  return (await rows.innerText()).replace(/\u00a0/g, ' ');
}

async function screenRows(page) {
  return page.locator('.term:not(.off) .xterm-rows > div').count();
}

// Clears the tab's screen and waits for it to hold only the prompt, so that what is typed next is not
// echoed before the clearing.
async function clearScreen(page) {
  await page.keyboard.type('clear');
  await page.keyboard.press('Enter');
  await waitFor('a cleared screen', async () => /^[$#]\s*$/.test((await screenText(page)).trim()));
}

// Real touches through the DevTools protocol: a swipe of dy pixels in steps, or a press held until
// held() says the page reacted (a long press), then lifted.
async function swipe(cdp, x, y, dy, steps = 12) {
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
  for (let i = 1; i <= steps; i++) {
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y: y + (dy * i) / steps }] });
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}

async function longPress(cdp, x, y, held) {
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
  await waitFor('the long press to take', held, 5000);
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
}

// Keyboard event sequences as phone keyboards make them, played on the terminal's text field: each
// step is [event, init, the field's text after it] (the text changes before input events, as in a
// browser, and is left alone when not given).
function playKeyboard(page, steps) {
  return page.evaluate((list) => {
    const field = document.querySelector('.term:not(.off) .xterm-helper-textarea');
    field.focus();
    for (const [type, init = {}, value] of list) {
      if (value !== undefined && type === 'input') {
        field.value = value;
        field.setSelectionRange(value.length, value.length);
      }
      let ev;
      if (type.startsWith('composition')) ev = new CompositionEvent(type, { bubbles: true, data: init.data || '' });
      else if (type === 'keydown' || type === 'keyup') {
        ev = new KeyboardEvent(type, { bubbles: true, cancelable: true, key: init.key || 'Unidentified' });
        Object.defineProperty(ev, 'keyCode', { get: () => init.keyCode || 0 });
      } else ev = new InputEvent(type, { bubbles: true, cancelable: type === 'beforeinput', ...init });
      field.dispatchEvent(ev);
      if (value !== undefined && type !== 'input') {
        field.value = value;
        field.setSelectionRange(value.length, value.length);
      }
    }
  }, steps);
}

// Android's keyboard composing words: each update is the word so far; the field held before.
function gboardCompose(before, ...updates) {
  const steps = [['compositionstart', { data: '' }]];
  for (const w of updates) {
    steps.push(['keydown', { keyCode: 229 }], ['compositionupdate', { data: w }],
      ['beforeinput', { inputType: 'insertCompositionText', data: w }],
      ['input', { inputType: 'insertCompositionText', data: w, isComposing: true }, before + w]);
  }
  steps.push(['compositionend', { data: updates[updates.length - 1] }]);
  return steps;
}

function gboardText(value, data) {
  return [['keydown', { keyCode: 229 }], ['beforeinput', { inputType: 'insertText', data }],
    ['input', { inputType: 'insertText', data }, value]];
}

function gboardBackspace(value) {
  return [['keydown', { keyCode: 229 }], ['beforeinput', { inputType: 'deleteContentBackward' }],
    ['input', { inputType: 'deleteContentBackward' }, value]];
}

// What the tab reads, byte by byte, as `od` in it shows them: run() types whatever it types, and the
// tab, raw and without echo, reads exactly the bytes wanted.
async function bytesReceived(page, want, run) {
  await clearScreen(page);
  // The quotes keep the markers out of the echoed command line.
  await page.keyboard.type(`stty raw -echo; printf 'REA''DY\\r\\n'; head -c ${want.length} | od -An -v -tx1 | tr -s ' \\n' '  ';`
    + ` printf '\\r\\nEN''D\\r\\n'; stty sane`);
  await page.keyboard.press('Enter');
  await waitScreen(page, 'the tab in raw mode', /^READY\s*$/m);
  await run();
  const dump = await waitScreen(page, 'od\'s dump', /^READY\s*$([\s\S]*?)^END\s*$/m);
  return Buffer.from(dump[1].replace(/\s+/g, ''), 'hex');
}

async function waitScreen(page, what, re, timeoutMs = 15000) {
  return waitFor(`"${what}" on the screen`, async () => (await screenText(page)).match(re), timeoutMs);
}

test('the phone page drives the tabs of a real daemon, sealed end to end', { timeout: 240000 }, async (t) => {
  assert.ok(process.env.VORN_BIN, 'VORN_BIN names the vorn executable');
  assert.ok(process.env.VORN_SERVER_BIN, 'VORN_SERVER_BIN names the vorn-server executable');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vw-'));
  const shots = process.env.VORN_WEB_SHOTS || path.join(tmp, 'shots');
  fs.mkdirSync(shots, { recursive: true });
  const env = {
    PATH: '/usr/local/bin:/usr/bin:/bin',
    HOME: path.join(tmp, 'h'),
    XDG_RUNTIME_DIR: path.join(tmp, 'r'),
    XDG_CONFIG_HOME: path.join(tmp, 'c'),
    XDG_STATE_HOME: path.join(tmp, 's'),
    SHELL: '/bin/sh',
    TERM: 'xterm-256color',
    LANG: 'C.UTF-8',
  };
  for (const d of ['h', 'r', 'c', 's']) fs.mkdirSync(path.join(tmp, d), { mode: 0o700 });
  const [smtpPort, serverPort, tapPort, pagePort] = await Promise.all([freePort(), freePort(), freePort(), freePort()]);
  const mail = [];
  let browser;
  let daemonStarted = false;
  // A second workstation: another daemon of the same user, with runtime and state directories of its own.
  const env2 = { ...env, XDG_RUNTIME_DIR: path.join(tmp, 'r2'), XDG_STATE_HOME: path.join(tmp, 's2') };
  let daemon2Started = false;

  try {
    await start(python, [path.join(here, 'smtp_sink.py'), String(smtpPort)], {}, (line) => mail.push(JSON.parse(line)));
    const origin = `http://127.0.0.1:${serverPort}`;
    const pageOrigin = `http://127.0.0.1:${pagePort}`;
    // Push endpoints on 127.0.0.1 are taken for the test's push service only with this setting.
    fs.writeFileSync(path.join(tmp, 'server.toml'), '[push]\nallow_http_loopback = true\n');
    const serverArgs = (port, ...more) => ['--listen', `127.0.0.1:${port}`, '--state-dir', path.join(tmp, 'server'),
      '--config', path.join(tmp, 'server.toml'),
      '--smtp-url', `smtp://127.0.0.1:${smtpPort}`, '--smtp-plaintext', '--mail-from', 'vorn <noreply@example.test>',
      ...more];
    const runServer = async (port, ...more) => {
      const server = spawn(process.env.VORN_SERVER_BIN, serverArgs(port, ...more), { env, stdio: ['ignore', 'ignore', 'inherit'] });
      children.push(server);
      await waitFor('vorn-server listening', () => connects(port));
      return server;
    };
    // Started again on the same port when the test restarts the relay; its sign-ins stay valid. It also
    // lets the page served from pageOrigin sign in.
    const startServer = () => runServer(serverPort, '--page-origin', pageOrigin);
    let server = await startServer();
    const tapLog = path.join(tmp, 'tap.log');
    await start(python, [path.join(here, 'relay_tap.py'), String(tapPort), `ws://127.0.0.1:${serverPort}`, tapLog]);

    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run', '--disable-dev-shm-usage'],
    });
    const phone = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true, colorScheme: 'dark',
      userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36' };
    const context = await browser.newContext(phone);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    // Headless chromium has no push service: a subscription is the test's, its keys those of the push
    // service written in the tests, which decrypts what the workstation seals for this phone.
    const pushes = [];
    const inbox = await new Promise((resolve, reject) => {
      const c = spawn(python, [path.join(root, 'tests/relay/push_inbox.py')], { stdio: ['pipe', 'pipe', 'inherit'] });
      children.push(c);
      let buf = '';
      let ready = null;
      c.stdout.on('data', (d) => {
        buf += d;
        let nl;
        while ((nl = buf.indexOf('\n')) >= 0) {
          const line = buf.slice(0, nl);
          buf = buf.slice(nl + 1);
          if (ready) pushes.push(JSON.parse(line));
          else if ((ready = line.match(/^ready (\d+) (\S+) (\S+)$/))) resolve({ child: c, port: ready[1], p256dh: ready[2], auth: ready[3] });
        }
      });
      c.on('exit', (code) => reject(new Error(`push_inbox.py exited ${code}`)));
    });
    const pushEndpoint = `http://127.0.0.1:${inbox.port}/sub/page`;
    await context.addInitScript(({ endpoint, p256dh, auth }) => {
      const sub = {
        endpoint, options: {},
        toJSON: () => ({ endpoint, keys: { p256dh, auth } }),
        unsubscribe: async () => { localStorage.removeItem('test.subscribed'); return true; },
      };
      PushManager.prototype.subscribe = async function (opts) {
        const key = new Uint8Array(opts.applicationServerKey);
        localStorage.setItem('test.subscribed', btoa(String.fromCharCode(...key)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, ''));
        return sub;
      };
      PushManager.prototype.getSubscription = async function () {
        return localStorage.getItem('test.subscribed') ? sub : null;
      };
    }, { endpoint: pushEndpoint, p256dh: inbox.p256dh, auth: inbox.auth });
    // The phone's buzzes, counted: a tab that comes to want the user vibrates once.
    await context.addInitScript(() => {
      window.buzzes = 0;
      navigator.vibrate = () => { window.buzzes += 1; return true; };
    });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
    page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
    page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()}: ${r.url()}`); });
    const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`) });
    // The steps build on each other: after a failure the rest are skipped, not timed out one by one.
    let failed = false;
    const step = (name, fn) => (failed ? t.test(name, { skip: 'an earlier step failed' }, () => {})
      : t.test(name, async () => {
        try {
          await fn();
        } catch (e) {
          failed = true;
          await shot('failed').catch(() => {});
          throw e;
        }
      }));

    await step('sign in with the code the server mailed', async () => {
      await page.goto(`${origin}/`);
      await page.locator('#email').fill('phone@example.test');
      await shot('1-sign-in');
      await page.locator('#email-form button[type=submit]').click();
      const msg = await waitFor('the code mail', () => mail.find((m) => m.to.includes('phone@example.test')));
      const code = msg.body.match(/\b(\d{6})\b/)[1];
      await page.locator('#code').fill(code);
      await page.locator('#code-form button[type=submit]').click();
      await page.locator('#main').waitFor({ state: 'visible' });
      await waitFor('agent offline', async () => (await page.locator('#state').innerText()) === 'agent offline');
      await shot('2-agent-offline');
    });

    if (failed) return;
    const userId = await page.evaluate(() => JSON.parse(localStorage.getItem('vorn.signin')).userId);
    assert.match(userId, /^[0-9a-f]{32}$/);
    // The daemon signs in as the same user, as a user would with `vorn login`, and reaches the relay
    // through the tap.
    const daemonEnv = { ...env, VORN_RELAY_URL: `http://127.0.0.1:${tapPort}` };
    fs.mkdirSync(path.join(env.XDG_CONFIG_HOME, 'vorn'), { mode: 0o700 });
    fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'vorn', 'config.toml'), `[server]\nurl = "${origin}"\n`);
    await login(daemonEnv, 'phone@example.test', mail);
    const vorn = (...args) => run(process.env.VORN_BIN, args, { env: daemonEnv, timeout: 20000 });
    // "vorn new" with input that is not a terminal creates the tab and leaves it running.
    const relayFor = (token) => `ws://127.0.0.1:${serverPort}/relay/${userId}?role=phone&token=${encodeURIComponent(token)}`;
    const newTab = (name, e = daemonEnv) => new Promise((resolve, reject) => {
      const c = spawn(process.env.VORN_BIN, ['new', name], { env: e, cwd: env.HOME, stdio: ['ignore', 'ignore', 'pipe'] });
      let err = '';
      c.stderr.on('data', (d) => { err += d; });
      c.on('exit', (code) => (code === 0 || code === 1 ? resolve() : reject(new Error(`vorn new ${name}: ${code} ${err}`))));
    });
    await newTab('one');
    daemonStarted = true;
    // A name that looks like markup must show as the text it is.
    const TWO = '<b>two</b>';
    await newTab(TWO);

    await step('the tabs appear with their directories, sealed', async () => {
      await waitFor('both tabs listed', async () => (await page.locator('#tabs button .name').allInnerTexts()).sort().join() === [TWO, 'one'].sort().join(), 20000);
      assert.equal(await page.locator('#tabs b').count(), 0, 'a name became markup');
      await waitFor('the sealed state', async () => (await page.locator('#state').innerText()) === 'sealed · not verified');
      const meta = await page.locator('#tabs button .meta').first().innerText();
      assert.match(meta, /^(active|idle \d+[mhd]) · \//);
      await page.locator('#tabs button', { hasText: 'one' }).click();
      await waitScreen(page, 'a prompt', /^[$#] /m);
    });

    await step('typing reaches the tab and its output comes back', async () => {
      await page.locator('.term:not(.off) .xterm').click();
      await page.keyboard.type('echo sealed-$((6*7))');
      await page.keyboard.press('Enter');
      await waitScreen(page, MARKER, /^sealed-42\s*$/m);
      await shot('3-typed');
    });

    const cdp = await context.newCDPSession(page);
    await step('the key bar: keys in reach, the keys phones lack, Ctrl and Alt held for one key', async () => {
      const first = page.locator('#keybar .first button');
      assert.deepEqual(await first.allInnerTexts(), ['Esc', 'Tab', 'Ctrl', 'Alt', '←', '↑', '↓', '→']);
      const second = await page.locator('#keybar .second button').allInnerTexts();
      for (const k of ['Home', 'End', 'PgUp', 'PgDn', '|', '~', '/', '\\', '`', ...Array.from({ length: 12 }, (_, i) => `F${i + 1}`)]) {
        assert.ok(second.includes(k), `${k} on the second row`);
      }
      const boxes = await page.locator('#keybar button').evaluateAll((bs) => bs.map((b) => {
        const r = b.getBoundingClientRect();
        return { label: b.textContent, w: r.width, h: r.height, overflow: b.scrollWidth > b.clientWidth };
      }));
      for (const b of boxes) {
        assert.ok(b.w >= 44 && b.h >= 44, `${b.label}: ${b.w}x${b.h}`);
        assert.ok(!b.overflow, `${b.label} overflows its button`);
      }
      // The first row fits the phone's width; the bar is inside the screen.
      const bar = await page.locator('#keybar').boundingBox();
      assert.ok(bar.x >= 0 && bar.x + bar.width <= 390 && bar.y + bar.height <= 844);
      const key = (label) => page.locator('#keybar button', { hasText: label }).first();
      const pressed = (label) => key(label).getAttribute('aria-pressed');
      const want = Buffer.from('\x03\x1b.\x1b[D\x1b[1;3C\x1b[1;5A\x1b[H\x1b[5~\x1b[15~\x1bOP|', 'latin1');
      const got = await bytesReceived(page, want, async () => {
        await key('Ctrl').dispatchEvent('pointerdown');
        assert.equal(await pressed('Ctrl'), 'true');
        await shot('3b-ctrl-held');
        await page.keyboard.type('c');
        assert.equal(await pressed('Ctrl'), 'false');
        await key('Alt').dispatchEvent('pointerdown');
        await page.keyboard.type('.');
        await key('←').dispatchEvent('pointerdown');
        await key('Alt').dispatchEvent('pointerdown');
        await key('→').dispatchEvent('pointerdown');
        await key('Ctrl').dispatchEvent('pointerdown');
        await key('↑').dispatchEvent('pointerdown');
        for (const k of ['Home', 'PgUp', 'F5', 'F1', '|']) await page.locator('#keybar .second button', { hasText: new RegExp(`^${k.replace('|', '\\|')}$`) }).dispatchEvent('pointerdown');
      });
      assert.equal(got.toString('hex'), want.toString('hex'));
    });

    await step('phone keyboards: compositions, suggestions and corrections reach the tab as erasing and typing', async () => {
      const DEL = '\x7f';
      const cases = [
        // Android (Gboard): "teh" composed, corrected to "the" as the space is typed.
        { steps: [...gboardCompose('', 't', 'te', 'teh', 'the'), ...gboardText('the ', ' ')], bytes: `teh${DEL}${DEL}he ` },
        // Android: a suggestion chosen for the word before: back into it, and it is replaced.
        { steps: [...gboardCompose('', 't', 'th', 'the'), ...gboardText('the ', ' '), ...gboardCompose('the ', 'w', 'wr', 'wro', 'wrol', 'wrold'), ...gboardText('the wrold ', ' '), ...gboardBackspace('the wrold'),
          ['compositionstart', { data: 'wrold' }], ['compositionupdate', { data: 'world' }],
          ['beforeinput', { inputType: 'insertCompositionText', data: 'world' }],
          ['input', { inputType: 'insertCompositionText', data: 'world', isComposing: true }, 'the world'],
          ['compositionend', { data: 'world' }], ...gboardText('the world ', ' ')],
          bytes: `the wrold ${DEL}${DEL.repeat(4)}orld ` },
        // Android: an accent composed, an emoji, and backspace over the emoji (one character).
        { steps: [...gboardCompose('', 'e', 'é'), ...gboardText('é😀', '😀'), ...gboardBackspace('é')], bytes: `e${DEL}é😀${DEL}` },
        // iOS: keys typed, then autocorrect replaces the word.
        { keys: 'teh', steps: [['beforeinput', { inputType: 'insertReplacementText' }], ['input', { inputType: 'insertReplacementText' }, 'the']],
          after: ' ', bytes: `teh${DEL}${DEL}he ` },
        // iOS dictation, then its correction of the last word.
        { steps: [['beforeinput', { inputType: 'insertText', data: 'hello word' }], ['input', { inputType: 'insertText', data: 'hello word' }, 'hello word'],
          ['beforeinput', { inputType: 'insertReplacementText' }], ['input', { inputType: 'insertReplacementText' }, 'hello world']],
          bytes: `hello word${DEL}ld` },
      ];
      // Each case ends with Enter (a carriage return), which starts the next afresh; then Backspace on
      // an empty field still erases.
      const want = Buffer.from(`${cases.map((c) => `${c.bytes}\r`).join('')}${DEL}`);
      const got = await bytesReceived(page, want, async () => {
        for (const c of cases) {
          if (c.keys) await page.keyboard.type(c.keys);
          await playKeyboard(page, c.steps);
          if (c.after) await page.keyboard.type(c.after);
          await page.keyboard.press('Enter');
        }
        await page.keyboard.press('Backspace');
      });
      assert.equal(got.toString(), want.toString());
    });

    await step('touch: a swipe scrolls the history, a long press selects, Copy copies, Live goes back', async () => {
      await clearScreen(page);
      await page.keyboard.type('seq 1 400');
      await page.keyboard.press('Enter');
      await waitScreen(page, '400', /^400\s*\n[$#] \s*$/m);
      const box = await page.locator('.term:not(.off)').boundingBox();
      const x = box.x + box.width / 2;
      for (let i = 0; i < 3; i++) await swipe(cdp, x, box.y + 100, 400);
      await waitFor('the history on screen', async () => !(await screenText(page)).includes('400'));
      await page.locator('#live').waitFor({ state: 'visible' });
      // A long press on a line selects its number (and stops a fling); Copy puts it on the clipboard.
      await longPress(cdp, box.x + 12, box.y + 60, () => page.evaluate(() => document.querySelectorAll('.term:not(.off) .xterm-selection div').length > 0));
      const shownLines = (await screenText(page)).split('\n').map((l) => l.trimEnd()).filter(Boolean);
      assert.ok(shownLines.every((l) => /^\d+$/.test(l)) && Number(shownLines[0]) < 360, shownLines.join(','));
      await shot('3c-selected');
      await page.locator('#copy').click();
      const word = await page.evaluate(() => navigator.clipboard.readText());
      assert.match(word, /^\d+$/);
      assert.ok(shownLines.includes(word), `${word} is on the screen`);
      // Nothing selected: Copy takes the screen as text.
      await page.locator('#copy').click();
      await waitFor('the screen copied', async () => (await page.evaluate(() => navigator.clipboard.readText())) !== word);
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shownLines.join('\n'));
      await page.locator('#live').click();
      await waitScreen(page, 'the live bottom', /^400\s*\n[$#] \s*$/m);
      await page.locator('#live').waitFor({ state: 'hidden' });
      // On the alternate screen a swipe down is arrow keys up, as a wheel would be: read until "|".
      await clearScreen(page);
      await page.keyboard.type(`printf '\\033[?1049h'; stty raw -echo; printf 'REA''DY\\r\\n'; d=; while c=$(dd bs=1 count=1 2>/dev/null | od -An -tx1);`
        + ` [ "$c" != " 7c" ]; do d="$d$c"; done; stty sane; printf '\\033[?1049l'; printf 'DU''MP %s EN''D\\n' "$d"`);
      await page.keyboard.press('Enter');
      await waitScreen(page, 'the alternate screen', /^READY\s*$/m);
      await swipe(cdp, x, box.y + 100, 150);
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y: box.y + 300 }] }); // stops a fling
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
      await page.locator('#keybar .second button', { hasText: /^\|$/ }).dispatchEvent('pointerdown');
      const arrows = (await waitFor('the arrows read', async () => (await screenText(page)).replace(/\n/g, '')
        .match(/DUMP ([0-9a-f ]*) END/), 30000))[1].replace(/ /g, '');
      assert.match(arrows, /^(1b5b41){5,}$/);
    });

    await step('the tab follows the page\'s size', async () => {
      const sizeNow = async () => {
        await page.keyboard.type('stty size');
        await page.keyboard.press('Enter');
      };
      await sizeNow();
      const rows = await screenRows(page);
      const first = await waitScreen(page, 'stty size', new RegExp(`^(${rows}) (\\d+)\\s*$`, 'm'));
      const cols = Number(first[2]);
      await page.setViewportSize({ width: 844, height: 390 });
      await waitFor('fewer rows', async () => (await screenRows(page)) < rows);
      const rows2 = await screenRows(page);
      await clearScreen(page);
      await sizeNow();
      const second = await waitScreen(page, 'the new size', new RegExp(`^(${rows2}) (\\d+)\\s*$`, 'm'));
      assert.ok(Number(second[2]) > cols, `columns ${second[2]} after ${cols}`);
      await shot('4-landscape');
      await page.setViewportSize({ width: 390, height: 844 });
      await waitFor('the phone size again', async () => (await screenRows(page)) === rows);
      // A larger font is fewer cells, and the tab hears of it too.
      await page.locator('#font-up').dispatchEvent('pointerdown');
      await page.locator('#font-up').dispatchEvent('pointerdown');
      await waitFor('fewer rows at a larger font', async () => (await screenRows(page)) < rows);
      // The size is shown while it changes.
      assert.match(await page.locator('#toast').innerText(), /^16 px · \d+×\d+$/);
      await shot('4a-font-size');
      const rows3 = await screenRows(page);
      await clearScreen(page);
      await sizeNow();
      const third = await waitScreen(page, 'the size at a larger font', new RegExp(`^(${rows3}) (\\d+)\\s*$`, 'm'));
      assert.ok(Number(third[2]) < cols, `columns ${third[2]} at a larger font, ${cols} before`);
      await page.locator('#font-down').dispatchEvent('pointerdown');
      await page.locator('#font-down').dispatchEvent('pointerdown');
      await waitFor('the first font size again', async () => (await screenRows(page)) === rows);
    });

    await step('with the keyboard open the bars fold, and the tab takes the size of what is visible', async () => {
      // The keyboard is emulated by shrinking what is visible, as it does on a phone.
      const sizes = [
        { name: 'landscape', closed: { width: 844, height: 390 }, open: { width: 844, height: 190 }, minRows: 6 },
        { name: 'portrait', closed: { width: 390, height: 844 }, open: { width: 390, height: 500 }, minRows: 15 },
      ];
      for (const sz of sizes) {
        await page.setViewportSize(sz.closed);
        await page.locator('.term:not(.off) .xterm').click();
        await clearScreen(page);
        await shot(`4b-${sz.name}-keyboard-closed`);
        await page.setViewportSize(sz.open);
        await page.locator('#main.folded').waitFor();
        const rows = await waitFor('the terminal fitted', async () => {
          const r = await screenRows(page);
          const term = await page.locator('.term:not(.off) .xterm-screen').boundingBox();
          return term.y + term.height <= (await page.locator('#keybar').boundingBox()).y + 1 && r;
        });
        assert.ok(rows >= sz.minRows, `${sz.name}: ${rows} rows with the keyboard open`);
        await clearScreen(page);
        await page.keyboard.type('stty size');
        await page.keyboard.press('Enter');
        await waitScreen(page, 'the folded size', new RegExp(`^${rows} \\d+\\s*$`, 'm'));
        const bar = await page.locator('.bar').boundingBox();
        assert.ok(bar.height <= 34, `the folded bar is ${bar.height} px high`);
        assert.ok(await page.locator('#tabs button', { hasText: 'one' }).isVisible(), 'the tabs in the folded bar');
        await shot(`4c-${sz.name}-keyboard-open`);
        await page.setViewportSize(sz.closed);
        await waitFor('unfolded', async () => !(await page.locator('#main.folded').count()));
      }
    });

    await step('a paste longer than one message arrives whole', async () => {
      await page.keyboard.type('clear; wc -c');
      await page.keyboard.press('Enter');
      const text = `${'p'.repeat(99)}\n`.repeat(400); // 40000 bytes: more than one sealed frame holds
      await page.evaluate((data) => {
        const dt = new DataTransfer();
        dt.setData('text/plain', data);
        document.querySelector('.term:not(.off) textarea')
          .dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      }, text);
      // Ctrl from the key bar, then d: end of input for wc.
      await page.locator('#keybar button', { hasText: 'Ctrl' }).dispatchEvent('pointerdown');
      await page.keyboard.type('d');
      await waitScreen(page, 'the byte count', /^\s*40000\s*$/m, 30000);
      const sent = fs.readFileSync(tapLog, 'utf8').split('\n').filter((l) => l.startsWith('down b '));
      assert.ok(sent.every((l) => (l.length - 7) / 2 <= 32768), 'every frame to the agent within 32768 bytes');
    });

    await step('each tab keeps its own screen across switches', async () => {
      await page.keyboard.type('clear; echo back-in-one');
      await page.keyboard.press('Enter');
      await waitScreen(page, 'back-in-one', /^back-in-one\s*$/m);
      await page.locator('#tabs button', { hasText: TWO }).click();
      await waitFor('tab two chosen', async () => (await page.locator('#tabs button[aria-selected=true] .name').innerText()) === TWO);
      await page.keyboard.type('echo in-tab-$((1+1))');
      await page.keyboard.press('Enter');
      await waitScreen(page, 'in-tab-2', /^in-tab-2\s*$/m);
      assert.ok(!(await screenText(page)).includes('back-in-one'));
      await shot('5-tab-two');
      await page.locator('#tabs button', { hasText: 'one' }).click();
      await waitScreen(page, 'tab one\'s screen', /^back-in-one\s*$/m);
      assert.ok(!(await screenText(page)).includes('in-tab-2'));
    });

    await step('a tab that rings while another is on screen is marked, and the banner names it', async () => {
      await page.locator('#tabs button', { hasText: TWO }).click();
      await waitFor('tab two chosen', async () => (await page.locator('#tabs button[aria-selected=true] .name').innerText()) === TWO);
      // Typed here (typing clears a mark); the bell comes once tab one is back on screen.
      await page.keyboard.type("sleep 2; printf '\\007'");
      await page.keyboard.press('Enter');
      const buzzed = await page.evaluate(() => window.buzzes);
      await page.locator('#tabs button', { hasText: 'one' }).click();
      const chip = page.locator('#tabs button', { hasText: TWO });
      await waitFor('tab two marked', async () => (await chip.getAttribute('data-attention')) === 'bell', 20000);
      assert.match(await chip.locator('.meta').innerText(), /^bell/);
      await waitFor('the banner', async () => !(await page.locator('#attention').isHidden()));
      await waitFor('one buzz for the bell', async () => (await page.evaluate(() => window.buzzes)) === buzzed + 1);
      assert.equal(await page.locator('#attention-text').innerText(), `${TWO} needs you: bell`);
      await shot('5a-attention');
      await page.locator('#attention-go').click();
      await waitFor('tab two shown from the banner', async () => (await page.locator('#tabs button[aria-selected=true] .name').innerText()) === TWO);
      await waitFor('no banner for the tab on screen', () => page.locator('#attention').isHidden());
      await page.locator('#tabs button', { hasText: 'one' }).click();
    });

    await step('the chosen tab\'s chip is in sight after a reload, and a tab that ends is marked ended', async () => {
      for (const n of ['tab-c3', 'tab-c4', 'tab-c5']) await newTab(n);
      await waitFor('five tabs', async () => (await page.locator('#tabs button').count()) === 5, 20000);
      await page.locator('#tabs button', { hasText: 'tab-c5' }).click();
      await page.locator('.term:not(.off) .xterm').click();
      await page.keyboard.type('echo last-words');
      await page.keyboard.press('Enter');
      await waitScreen(page, 'last-words', /^last-words\s*$/m);
      await page.reload();
      await waitFor('tab-c5 chosen again', async () => (await page.locator('#tabs button[aria-selected=true] .name').innerText().catch(() => '')) === 'tab-c5', 20000);
      // Measured in one go: the strip is drawn again at every announce.
      await waitFor('the chip in sight', () => page.evaluate(() => {
        const chip = document.querySelector('#tabs button[aria-selected=true]')?.getBoundingClientRect();
        const strip = document.getElementById('tabs').getBoundingClientRect();
        return chip && chip.left >= strip.left - 1 && chip.right <= strip.right + 1;
      }));
      await waitScreen(page, 'last-words after the reload', /^last-words\s*$/m);
      await vorn('kill', 'tab-c5');
      const chip = page.locator('#tabs button', { hasText: 'tab-c5' });
      await waitFor('tab-c5 marked ended', async () => (await chip.getAttribute('data-ended')) !== null, 20000);
      assert.match(await chip.locator('.meta').innerText(), /^ended/);
      assert.match(await screenText(page), /^last-words\s*$/m);
      // The light theme follows the phone's.
      await page.emulateMedia({ colorScheme: 'light' });
      await waitFor('light colours', async () => (await page.evaluate(() => [getComputedStyle(document.body).backgroundColor,
        getComputedStyle(document.querySelector('.term:not(.off) .xterm-viewport')).backgroundColor].join())) === 'rgb(255, 255, 255),rgb(255, 255, 255)');
      await shot('5b-ended-light');
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.locator('#tabs button', { hasText: 'one' }).click();
      await waitFor('the ended tab gone', async () => (await chip.count()) === 0);
      await page.locator('.term:not(.off) .xterm').click();
    });

    await step('a full-screen program is drawn', async () => {
      await page.keyboard.type('top -d 1');
      await page.keyboard.press('Enter');
      await waitScreen(page, 'top\'s header', /Tasks:[\s\S]*PID\s+USER/);
      await shot('6-top');
      await page.keyboard.type('q');
      await waitScreen(page, 'the shell after top', /^[$#] \s*$/m);
    });

    await step('a frame that does not open is never shown', async () => {
      const id = await page.locator('#tabs button', { hasText: 'one' }).getAttribute('data-id');
      const forged = Buffer.concat([Buffer.from([1]), Buffer.from(id), Buffer.from('\r\nforged-in-clear-0123456789abcdef\r\n')]);
      const res = await fetch(`http://127.0.0.1:${tapPort}/inject`, { method: 'POST', body: forged.toString('hex') });
      assert.equal(res.status, 200);
      await page.keyboard.type('echo after-$((2*2))');
      await page.keyboard.press('Enter');
      await waitScreen(page, 'after-4', /^after-4\s*$/m);
      assert.ok(!(await screenText(page)).includes('forged'));
    });

    await step('the page reconnects, with a growing delay, when the relay restarts', async () => {
      await stop(server);
      await waitFor('reconnecting', async () => /^reconnecting in \d+s$/.test(await page.locator('#state').innerText()));
      await shot('10-reconnecting');
      // A failed attempt while the relay is down makes the next wait longer.
      await waitFor('a longer wait', async () => /^reconnecting in ([2-9]|\d\d)s$/.test(await page.locator('#state').innerText()));
      server = await startServer();
      await waitFor('sealed again', async () => (await page.locator('#state').innerText()) === 'sealed · not verified', 45000);
      await page.locator('.term:not(.off) .xterm').click();
      await page.keyboard.type('echo back-$((50+5))');
      await page.keyboard.press('Enter');
      await waitScreen(page, 'back-55', /^back-55\s*$/m);
    });

    await step('a daemon that goes away is shown offline, and a new one is sealed under its new key', async () => {
      await stopDaemon(env);
      await waitFor('agent offline', async () => (await page.locator('#state').innerText()) === 'agent offline', 20000);
      await shot('9-daemon-gone');
      await newTab('three');
      await waitFor('the new daemon\'s tab', async () => (await page.locator('#tabs button .name').allInnerTexts()).join() === 'three', 20000);
      await waitFor('sealed again', async () => (await page.locator('#state').innerText()) === 'sealed · not verified');
      await waitScreen(page, 'a prompt', /^[$#] /m);
      await page.locator('.term:not(.off) .xterm').click();
      await page.keyboard.type('echo again-$((40+2))');
      await page.keyboard.press('Enter');
      await waitScreen(page, 'again-42', /^again-42\s*$/m);
      const hellos = fs.readFileSync(tapLog, 'utf8').split('\n').filter((l) => l.startsWith('down t '));
      const keys = new Set(hellos.map((l) => JSON.parse(Buffer.from(l.slice(7), 'hex').toString()).pubkey));
      assert.ok(keys.size >= 2, 'a new phone key for the new agent key');
    });

    await step('the relay never saw the output or the keystrokes in clear', async () => {
      const lines = fs.readFileSync(tapLog, 'utf8').split('\n').filter(Boolean);
      const msgs = lines.map((l) => {
        const [dir, kind, hex] = l.split(' ');
        return { dir, kind, data: Buffer.from(hex || '', 'hex') };
      });
      const up = msgs.filter((m) => m.dir === 'up' && m.kind === 'b');
      assert.ok(up.length > 10, `sealed output frames seen: ${up.length}`);
      assert.ok(msgs.some((m) => m.dir === 'down' && m.kind === 't' && m.data.toString().includes('client_hello')));
      for (const needle of [MARKER, 'echo sealed', 'stty size', 'in-tab-2', 'back-in-one', 'Tasks:', 'again-42']) {
        const seen = msgs.filter((m) => m.data.includes(Buffer.from(needle)));
        assert.equal(seen.length, 0, `"${needle}" crossed the relay in clear`);
      }
    });

    await step('a second phone takes the channel and the first says so', async () => {
      const second = await context.newPage();
      await second.goto(`${origin}/`);
      await waitFor('the first phone replaced', async () => (await page.locator('#state').innerText()) === 'replaced by another phone');
      await shot('7-replaced');
      await second.close();
    });

    await step('a token the server refuses brings back the sign-in', async () => {
      await page.evaluate(() => {
        const s = JSON.parse(localStorage.getItem('vorn.signin'));
        s.token = `${s.token.slice(0, -4)}AAAA`;
        localStorage.setItem('vorn.signin', JSON.stringify(s));
      });
      problems.length = 0; // the refused upgrade and its probe are expected to fail
      await page.reload();
      await page.locator('#email-form').waitFor({ state: 'visible' });
      assert.match(await page.locator('#signin-error').innerText(), /no longer accepts/);
      assert.equal(await page.evaluate(() => localStorage.getItem('vorn.signin')), null);
      problems.length = 0;
      await shot('8-refused');
      // Signed in again, the page is back where it was.
      await page.locator('#email').fill('phone@example.test');
      const before = mail.length;
      await page.locator('#email-form button[type=submit]').click();
      const msg = await waitFor('the code mail', () => mail.slice(before).find((m) => m.to.includes('phone@example.test')));
      await page.locator('#code').fill(msg.body.match(/\b(\d{6})\b/)[1]);
      await page.locator('#code-form button[type=submit]').click();
      await waitFor('sealed again', async () => (await page.locator('#state').innerText()) === 'sealed · not verified');
    });

    await step('a page served from another origin signs in and relays through this service', async () => {
      const pageOnly = await runServer(pagePort, '--serve', 'page', '--page-service', origin);
      const elsewhere = await context.newPage();
      elsewhere.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      elsewhere.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
      const res = await elsewhere.goto(`${pageOrigin}/`);
      const csp = res.headers()['content-security-policy'];
      assert.match(csp, new RegExp(`connect-src 'self' ${origin} ws://127\\.0\\.0\\.1:${serverPort};`));
      assert.match(csp, /script-src 'self' 'sha256-[A-Za-z0-9+/]+=*';/);
      // The page's server has no service of its own.
      assert.equal((await fetch(`${pageOrigin}/auth/otp/request`, { method: 'POST', body: '{}' })).status, 404);
      await elsewhere.locator('#email').fill('phone@example.test');
      const before = mail.length;
      await elsewhere.locator('#email-form button[type=submit]').click();
      const msg = await waitFor('the code mail', () => mail.slice(before).find((m) => m.to.includes('phone@example.test')));
      await elsewhere.locator('#code').fill(msg.body.match(/\b(\d{6})\b/)[1]);
      await elsewhere.locator('#code-form button[type=submit]').click();
      await waitFor('sealed', async () => (await elsewhere.locator('#state').innerText()) === 'sealed · not verified', 20000);
      await waitScreen(elsewhere, 'a prompt', /^[$#] /m);
      await elsewhere.locator('.term:not(.off) .xterm').click();
      await elsewhere.keyboard.type('echo elsewhere-$((3*3))');
      await elsewhere.keyboard.press('Enter');
      await waitScreen(elsewhere, 'elsewhere-9', /^elsewhere-9\s*$/m);
      await elsewhere.close();
      await stop(pageOnly);
      // The service alone serves no page.
      const serviceOnly = await runServer(pagePort, '--serve', 'service');
      assert.equal((await fetch(`${pageOrigin}/`)).status, 404);
      assert.equal((await fetch(`${pageOrigin}/app.js`)).status, 404);
      await stop(serviceOnly);
    });

    // Version 2: the page pairs with each daemon through the link `vorn pair` prints, the second phone
    // through the same command.
    const daemonEnv2 = { ...daemonEnv, XDG_RUNTIME_DIR: env2.XDG_RUNTIME_DIR, XDG_STATE_HOME: env2.XDG_STATE_HOME };
    const phone2 = identityFromSeed(nodeCrypto.randomBytes(32));
    const stateDirs = [path.join(env.XDG_STATE_HOME, 'vorn'), path.join(env2.XDG_STATE_HOME, 'vorn')];
    // The daemon's identity, as it made it for the pairing.
    const daemonIdentity = (i) => identityFromSeed(Buffer.from(fs.readFileSync(path.join(stateDirs[i], 'identity'), 'utf8').trim(), 'base64'));
    const daemons = [];
    const sentToAgents = (type) => fs.readFileSync(tapLog, 'utf8').split('\n')
      .filter((l) => l.startsWith('down b ') && l.slice(7 + 16, 7 + 18) === type.toString(16)).length;
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    // Pairs the page with the daemon of e through the link, opened by open(link); the user confirms.
    let pairings = 0;
    const pairPage = async (e, open, name) => {
      const pairing = vornPair(e);
      const link = await pairing.link;
      // The daemon reaches the service through the tap, so the link names the tap: the page is opened
      // at the service with the link's fragment, as from a page served elsewhere.
      assert.match(link, new RegExp(`^http://127\\.0\\.0\\.1:${tapPort}/#pair=[A-Za-z0-9_-]{43}\\.[0-9a-f]{64}$`));
      await open(`${origin}/${new URL(link).hash}`);
      await waitFor('the secret gone from the address', async () => (await page.evaluate(() => location.href)).indexOf('#') < 0);
      await page.locator('#pair-form').waitFor({ state: 'visible', timeout: 20000 });
      assert.match(await page.locator('#pairing-text').innerText(), /^Pair this phone with .+\?$/);
      await page.locator('#phone-name').fill(name);
      await page.locator('#pair-form button[type=submit]').click();
      const asked = await pairing.asked;
      assert.equal(asked.name, name);
      await page.locator('#pairing-fp').waitFor({ state: 'visible' });
      assert.equal(await page.locator('#pairing-fp').innerText(), asked.fingerprint);
      assert.match(await page.locator('#pairing-text').innerText(), /^Confirm on \S+: vorn pair shows /);
      // The command is shown as code, and the tabs stay in sight while pairing.
      assert.equal(await page.locator('#pairing-text code').innerText(), 'vorn pair');
      assert.ok(await page.locator('#tabs button').count() > 0, 'the tabs while pairing');
      assert.ok(await page.locator('#no-tab').isHidden());
      const first = pairings++ === 0;
      if (first) await shot('11-pairing');
      pairing.answer('y');
      const done = await pairing.done;
      assert.equal(done.code, 0, done.err);
      await waitFor('the page paired', async () => /^Paired with .+\.$/.test(await page.locator('#message').innerText())
        && page.locator('#pairing').isHidden());
      // Good news goes by itself.
      if (first) await page.locator('#message').waitFor({ state: 'hidden', timeout: 15000 });
      return link.split('.').pop();
    };

    await step('the page pairs through the link `vorn pair` prints, and a second phone too', async () => {
      // Declined there first: that daemon, with no phone paired, goes back to version 1, the page says
      // the pairing ended and, with nothing paired, speaks version 1 again.
      const declined = vornPair(daemonEnv);
      await page.goto(`${origin}/${new URL(await declined.link).hash}`);
      await page.locator('#pair-form').waitFor({ state: 'visible', timeout: 20000 });
      await page.locator('#pair-form button[type=submit]').click();
      await declined.asked;
      declined.answer('n');
      assert.equal((await declined.done).code, 0);
      await waitFor('the pairing ended', async () => /^Not paired: .+ went away before the pairing was confirmed\.$/
        .test(await page.locator('#message').innerText()) && page.locator('#pairing').isHidden(), 20000);
      await waitFor('version 1 again', async () => (await page.locator('#state').innerText()) === 'sealed · not verified'
        && (await page.locator('#tabs button .name').allInnerTexts()).join() === 'three', 20000);
      const fp = await pairPage(daemonEnv, async (link) => {
        await page.goto('about:blank');
        sockets.length = 0;
        await page.goto(link);
      }, 'test-page');
      daemons[0] = daemonIdentity(0);
      assert.equal(daemons[0].fingerprint, fp);
      await waitFor('the verified state', async () => (await page.locator('#state').innerText()) === 'sealed · verified', 30000);
      await waitFor('tab three', async () => (await page.locator('#tabs button .name').allInnerTexts()).join() === 'three');
      const pairing = vornPair(daemonEnv);
      const paired = run(python, [path.join(root, 'tests/relay/phone2.py'), 'pair', phone2.seed.toString('hex'),
        await pairing.link, relayFor(await page.evaluate(() => JSON.parse(localStorage.getItem('vorn.signin')).token)),
        'second'], { timeout: 60000 });
      assert.equal((await pairing.asked).name, 'second');
      pairing.answer('y');
      assert.equal((await pairing.done).code, 0);
      assert.equal((await paired).stdout.trim(), `paired ${daemons[0].pub.toString('hex')}`);
      // A second workstation, paired through a link given to the open page.
      fs.mkdirSync(path.join(tmp, 'r2'), { mode: 0o700 });
      fs.mkdirSync(path.join(tmp, 's2'), { mode: 0o700 });
      await newTab('six', daemonEnv2);
      daemon2Started = true;
      await pairPage(daemonEnv2, (link) => page.evaluate((hash) => { location.hash = hash; }, new URL(link).hash), 'test-page');
      daemons[1] = daemonIdentity(1);
    });

    await step('a browser signed in but not paired is told to pair, not that nobody is there', async () => {
      const signin = await page.evaluate(() => localStorage.getItem('vorn.signin'));
      const other = await browser.newContext(phone);
      await other.addInitScript((s) => {
        if (location.protocol === 'http:') localStorage.setItem('vorn.signin', s);
        // Every state it shows, to be sure "agent offline" never is.
        window.shownStates = [];
        new MutationObserver(() => {
          const st = document.getElementById('state');
          if (st) window.shownStates.push(st.textContent);
        }).observe(document, { subtree: true, childList: true, characterData: true });
      }, signin);
      const fresh = await other.newPage();
      fresh.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      await fresh.goto(`${origin}/`);
      await waitFor('the advice to pair', async () => /takes paired phones only/.test(await fresh.locator('#no-tab').innerText()), 20000);
      await waitFor('not paired', async () => (await fresh.locator('#state').innerText()) === 'not paired', 20000);
      assert.equal(await fresh.locator('#no-tab code').innerText(), 'vorn pair');
      assert.match(await fresh.locator('#no-tab').innerText(), /run vorn pair on .+ and open the link it prints in this browser/);
      const states = await fresh.evaluate(() => window.shownStates);
      assert.ok(!states.includes('agent offline'), states.join());
      await fresh.screenshot({ path: path.join(shots, '11b-not-paired-browser.png') });
      await other.close();
    });

    await step('paired, the page drives a tab through version 2 while a second phone drives another', async () => {
      await newTab('four');
      await newTab('five');
      await waitFor('the verified state', async () => (await page.locator('#state').innerText()) === 'sealed · verified', 30000);
      // Paired, the page asks the relay for version 2 only.
      assert.ok(sockets.length > 0 && sockets.every((u) => new URL(u).searchParams.get('v') === '2'), sockets.join());
      await waitFor('two workstations', async () => (await page.locator('#stations button').count()) === 2, 20000);
      const first = page.locator(`#stations button[data-station="${daemons[0].fingerprint}"]`);
      await first.click();
      await waitFor('the first daemon\'s tabs', async () => (await page.locator('#tabs button .name').allInnerTexts()).sort().join() === 'five,four,three', 20000);
      await page.locator('#tabs button', { hasText: 'four' }).click();
      await waitScreen(page, 'a prompt', /^[$#] /m);
      await shot('11-verified');
      const relay = relayFor(await page.evaluate(() => JSON.parse(localStorage.getItem('vorn.signin')).token));
      const second = run(python, [path.join(root, 'tests/relay/phone2.py'), 'drive', phone2.seed.toString('hex'),
        daemons[0].pub.toString('hex'), relay, 'five', 'echo second-$((4*4))\r', 'second-16'], { timeout: 40000 });
      await page.locator('.term:not(.off) .xterm').click();
      await page.keyboard.type('echo v2-$((3*5))');
      await page.keyboard.press('Enter');
      await waitScreen(page, 'v2-15', /^v2-15\s*$/m);
      assert.match((await second).stdout, /^seen$/m);
      await page.keyboard.type('echo still-$((2+5))');
      await page.keyboard.press('Enter');
      await waitScreen(page, 'still-7', /^still-7\s*$/m);
      // The other workstation's tab, through its own association.
      await page.locator(`#stations button[data-station="${daemons[1].fingerprint}"]`).click();
      await waitFor('the second daemon\'s tab', async () => (await page.locator('#tabs button .name').allInnerTexts()).join() === 'six');
      await waitScreen(page, 'a prompt', /^[$#] /m);
      await page.locator('.term:not(.off) .xterm').click();
      await page.keyboard.type('echo ws2-$((5*5))');
      await page.keyboard.press('Enter');
      await waitScreen(page, 'ws2-25', /^ws2-25\s*$/m);
      await shot('12-second-workstation');
      await first.click();
      await waitScreen(page, 'tab four\'s screen', /^still-7\s*$/m);
      const log = fs.readFileSync(tapLog, 'utf8');
      for (const needle of ['v2-15', 'echo v2', 'second-16', 'still-7', 'ws2-25']) {
        assert.ok(!log.includes(Buffer.from(needle).toString('hex')), `"${needle}" crossed the relay in clear`);
      }
    });

    await step('notifications turned on reach each workstation sealed, and a tab off screen is pushed', async () => {
      await context.grantPermissions(['notifications'], { origin });
      await page.locator('#menu-button').click();
      assert.equal(await page.locator('#notify').innerText(), 'Turn notifications on…');
      await page.locator('#notify').click();
      await waitFor('notifications on', async () => /^Notifications are on/.test(await page.locator('#message').innerText()), 20000);
      const { vapidPublicKey } = await page.evaluate(async () => (await fetch('/config.json')).json());
      assert.equal(await page.evaluate(() => localStorage.getItem('test.subscribed')), vapidPublicKey);
      // Kept by each workstation with this phone's pairing, never seen by the relay in clear.
      for (const state of [env.XDG_STATE_HOME, env2.XDG_STATE_HOME]) {
        await waitFor('the subscription at the workstation', () => {
          const st = JSON.parse(fs.readFileSync(path.join(state, 'vorn', 'phones.json'), 'utf8'));
          return st.phones.some((p) => p.push && p.push.endpoint === pushEndpoint && p.push.p256dh === inbox.p256dh);
        }, 20000);
      }
      assert.ok(!fs.readFileSync(tapLog, 'utf8').includes(Buffer.from(inbox.p256dh).toString('hex')), 'the key crossed in clear');
      // A bell in a tab the page does not show: the push service decrypts the workstation's message.
      const attach = (tab, typed) => new Promise((resolve, reject) => {
        const c = spawn(process.env.VORN_BIN, ['attach', tab], { env: daemonEnv, stdio: ['pipe', 'ignore', 'pipe'] });
        c.stdin.end(typed);
        c.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`vorn attach ${tab}: ${code}`))));
      });
      await attach('five', "printf '\\007'\n");
      const push = await waitFor('the push', () => pushes.find((p) => p.message && p.message.name === 'five'), 30000);
      await attach('five', ''); // attaching clears the bell, which would name five in a terminal's title
      assert.equal(push.vapid, 'ok');
      assert.equal(push.k, vapidPublicKey);
      assert.equal(push.path, '/sub/page');
      assert.equal(push.message.reason, 'bell');
      // A hidden page shows no tab, so the tab it had on screen is pushed too; shown again, it resumes.
      const visibility = (hidden) => page.evaluate((h) => {
        if (h) Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
        else delete document.visibilityState;
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
      await visibility(true);
      await attach('four', "printf '\\033]9;while away\\007'\n");
      const away = await waitFor('the push of the tab on screen', () => pushes.find((p) => p.message && p.message.name === 'four'), 30000);
      assert.equal(away.message.text, 'while away');
      await visibility(false);
      await waitScreen(page, 'what the tab printed while hidden', /^[$#] printf/m);
      await attach('four', '');
      // A quick answer tapped on a notification waits where the worker keeps it; the page types it into
      // that tab once it has opened there.
      const fiveId = JSON.parse((await vorn('list', '--json')).stdout).find((x) => x.name === 'five').id;
      await attach('five', 'read x; echo answered-$x\n');
      await page.evaluate((tab) => new Promise((resolve, reject) => {
        const open = indexedDB.open('vorn-answers', 1);
        open.onupgradeneeded = () => open.result.createObjectStore('answers');
        open.onerror = () => reject(open.error);
        open.onsuccess = () => {
          const tx = open.result.transaction('answers', 'readwrite');
          tx.objectStore('answers').put({ tab, action: 'yes', at: Date.now() }, 'pending');
          tx.oncomplete = () => { open.result.close(); resolve(); };
        };
      }), fiveId);
      await page.evaluate((id) => { location.hash = `tab=${id}`; }, fiveId);
      await page.reload();
      await waitScreen(page, 'the answer typed into five', /^answered-y\s*$/m, 30000);
      await page.locator('#menu-button').click();
      assert.equal(await page.locator('#notify').innerText(), 'Turn notifications off');
      await shot('13-notifications-on');
      await page.locator('#menu-button').click();
    });

    await step('a file picked or an image pasted on the page lands in the tab\'s directory, its path typed there', async () => {
      await page.locator(`#stations button[data-station="${daemons[0].fingerprint}"]`).click();
      await page.locator('#tabs button', { hasText: 'four' }).click();
      const up = path.join(tmp, 'up');
      fs.mkdirSync(up);
      await page.locator('.term:not(.off) .xterm').click();
      await page.keyboard.type(`cd ${up}; clear`);
      await page.keyboard.press('Enter');
      await waitFor('a cleared screen', async () => /^[$#]\s*$/.test((await screenText(page)).trim()));
      const photo = path.join(tmp, 'shot.png');
      const bytes = nodeCrypto.randomBytes(700 * 1024);
      fs.writeFileSync(photo, bytes);
      // Every text the bar shows, to see the progress that goes by.
      await page.evaluate(() => {
        window.transferTexts = [];
        new MutationObserver(() => window.transferTexts.push(document.getElementById('transfer-text').textContent))
          .observe(document.getElementById('transfer-text'), { childList: true, characterData: true, subtree: true });
      });
      await page.locator('#menu-button').click();
      const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('#tab-file').click()]);
      await chooser.setFiles(photo);
      await waitFor('the file saved', async () => /^Saved as \.\/shot\.png on .+; its path is typed in four\.$/
        .test(await page.locator('#transfer-text').innerText()), 30000);
      await waitScreen(page, 'the path typed', new RegExp(`${up}/shot\\.png`));
      assert.deepEqual(fs.readFileSync(path.join(up, 'shot.png')), bytes);
      const texts = await page.evaluate(() => window.transferTexts);
      assert.ok(texts.some((x) => /^Sending shot\.png to four: \d+\.\d+ MB of 0\.68 MB$/.test(x)), texts.join(' | '));
      await shot('12b-file-sent');
      // An image pasted (a screenshot copied on the phone) goes the same way, under its own name.
      await page.evaluate(() => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10])], 'image.png', { type: 'image/png' }));
        document.querySelector('.term:not(.off) .xterm-helper-textarea')
          .dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      });
      await waitFor('the pasted image saved', async () => /^Saved as \.\/image\.png /.test(await page.locator('#transfer-text').innerText()), 30000);
      assert.equal(fs.readFileSync(path.join(up, 'image.png')).length, 8);
      await page.locator('#transfer-button').click();
      await page.keyboard.press('Control+U');
      await page.keyboard.type('clear');
      await page.keyboard.press('Enter');
    });

    await step('a tab opened afresh shows its newest output first, and its older history once scrolled to', async () => {
      await page.locator(`#stations button[data-station="${daemons[0].fingerprint}"]`).click();
      await page.locator('#tabs button', { hasText: 'four' }).click();
      await page.locator('.term:not(.off) .xterm').click();
      await page.keyboard.type("seq -f 'row %06g' 1 3000; printf '\\033[2J\\033[H'; seq -f 'late %02g' 1 5; echo se''q-done");
      await page.keyboard.press('Enter');
      await waitScreen(page, 'the rows', /^seq-done\s*$/m, 30000);
      // A fresh page holds nothing of the tab: it gets the screen, from the clear on.
      await page.reload();
      await waitScreen(page, 'the screen after the clear', /^late 05\s*$/m, 30000);
      assert.ok(!(await screenText(page)).includes('row 00'), 'only the screen comes first');
      const rows = async () => [...(await screenText(page)).matchAll(/row (\d{6})/g)].map((m) => Number(m[1]));
      const box = await page.locator('.term:not(.off) .xterm').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await waitFor('rows from before the screen', async () => {
        await page.mouse.wheel(0, -200000);
        return (await rows()).length > 0;
      }, 30000, 300);
      const seen = await rows();
      assert.ok(seen.every((n, i) => i === 0 || n === seen[i - 1] + 1), `rows in order: ${seen.join()}`);
      await shot('13-older-history');
    });

    // A local terminal at the workstation, 120 columns wide, attached to a tab of its own; its titles are
    // kept. It sizes the tab, so the page draws the tab fitted instead of resizing it.
    let local = null;
    const titles = [];
    const typeLocally = (text) => local.stdin.write(`type ${Buffer.from(text).toString('hex')}\n`);
    const terminalView = () => page.evaluate(() => {
      const el = document.querySelector('.term:not(.off)');
      const screen = el.querySelector('.xterm-screen').getBoundingClientRect();
      const box = el.getBoundingClientRect();
      return { left: screen.left - box.left, right: screen.right - box.right, scroll: el.scrollLeft,
        max: el.scrollWidth - el.clientWidth, font: parseFloat(getComputedStyle(el.querySelector('.xterm-rows')).fontSize) };
    });
    // A sideways drag of dx pixels, and a pinch whose fingers go from apart px to apart * scale.
    const drag = async (dx) => {
      const box = await page.locator('.term:not(.off)').boundingBox();
      const x = box.x + box.width / 2 + (dx < 0 ? 150 : -150);
      const y = box.y + box.height / 2;
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
      for (let i = 1; i <= 12; i++) {
        await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: x + (dx * i) / 12, y }] });
      }
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    };
    const pinch = async (scale, apart = 100) => {
      const box = await page.locator('.term:not(.off)').boundingBox();
      const cx = box.x + box.width / 2;
      const cy = box.y + box.height / 2;
      const at = (d) => [{ x: cx - d / 2, y: cy, id: 1 }, { x: cx + d / 2, y: cy, id: 2 }];
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(apart) });
      for (let i = 1; i <= 8; i++) {
        await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(apart * (1 + ((scale - 1) * i) / 8)) });
      }
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    };
    const presence = () => page.locator('#presence').innerText().catch(() => '');

    await step('a tab a local terminal sizes is drawn fitted: all 120 columns in reach, upright and sideways', async () => {
      await page.setViewportSize({ width: 390, height: 844 });
      await newTab('wide');
      local = await start(python, [path.join(here, 'local_term.py'), process.env.VORN_BIN, 'wide', '120', '30'],
        { env: daemonEnv }, (line) => titles.push(line));
      await waitFor('tab wide', async () => (await page.locator('#tabs button .name').allInnerTexts()).includes('wide'), 20000);
      await page.locator('#tabs button', { hasText: 'wide' }).click();
      // The ruler is printed from the terminal, which keeps the size; the phone only looks.
      typeLocally("clear; i=1; while [ $i -le 12 ]; do printf '%-9d|' $((i*10)); i=$((i+1)); done; echo\r");
      const ruler = Array.from({ length: 12 }, (_, i) => String((i + 1) * 10).padEnd(9) + '|').join('');
      const unwrapped = async () => (await screenText(page)).split('\n').some((l) => l.trimEnd() === ruler);
      await waitFor('the ruler whole on one row', unwrapped, 20000);
      await waitFor('who else is here', async () => (await presence()) === 'also on: 1 terminal · size from the terminal · 120×30');
      await waitFor('the terminal\'s title says a phone watches', () => titles.includes('title vorn: wide · phone watching'));
      const upright = await terminalView();
      assert.ok(upright.font >= 7, `text at ${upright.font} px`);
      assert.ok(upright.left >= -0.5 && upright.scroll === 0, JSON.stringify(upright));
      assert.ok(upright.max > 0, 'wider than the phone: it pans');
      await shot('14a-fitted-portrait-keyboard-closed');
      // A drag to the left brings the last column in.
      await drag(-upright.max - 100);
      const right = await terminalView();
      assert.equal(right.scroll, right.max, JSON.stringify(right));
      assert.ok(right.right <= 1, `the last column in sight: ${JSON.stringify(right)}`);
      await shot('14b-fitted-portrait-panned');
      await drag(upright.max + 100);
      assert.equal((await terminalView()).scroll, 0);
      // Two fingers apart: larger text, still the tab's 120 columns; together again: as it was.
      await pinch(2);
      await waitFor('larger text', async () => (await terminalView()).font > upright.font * 1.5);
      assert.ok(await unwrapped(), 'zoomed, the ruler stays on one row');
      await shot('14c-fitted-portrait-zoomed');
      await pinch(0.5, 200);
      await waitFor('the fitted text again', async () => Math.abs((await terminalView()).font - upright.font) <= 0.5);
      // With the keyboard open, still the tab's size, fitted to what is visible.
      await page.locator('.term:not(.off) .xterm').click();
      await page.setViewportSize({ width: 390, height: 500 });
      await page.locator('#main.folded').waitFor();
      await waitFor('fitted to what is visible', unwrapped);
      await shot('14d-fitted-portrait-keyboard-open');
      await page.setViewportSize({ width: 390, height: 844 });
      await waitFor('unfolded', async () => !(await page.locator('#main.folded').count()));
      // Turned sideways, the page fits again: larger text, every column still in reach.
      await page.setViewportSize({ width: 844, height: 390 });
      await waitFor('refitted sideways', async () => (await terminalView()).font > upright.font);
      assert.ok(await unwrapped());
      await drag(-900);
      const side = await terminalView();
      assert.ok(side.right <= 1 && side.scroll === side.max, JSON.stringify(side));
      await shot('14e-fitted-landscape');
      await page.setViewportSize({ width: 390, height: 844 });
    });

    await step('"Fit to this phone" takes the size, the terminal typing takes it back, and the page says whose it is', async () => {
      const chip = () => page.locator('#tabs button[aria-selected=true] .meta').innerText();
      await page.locator('#menu-button').click();
      await page.locator('#tab-fit').click();
      await waitFor('the phone\'s size', async () => !/120×30/.test(await chip()) && /\d+×\d+/.test(await chip()));
      await waitFor('the size from here', async () => /^also on: 1 terminal · size from this phone · \d+×\d+$/.test(await presence()));
      assert.equal((await terminalView()).max, 0, 'the phone\'s own size needs no panning');
      await shot('15a-fit-to-this-phone');
      typeLocally('true\r');
      await waitFor('the terminal\'s size again', async () => /120×30/.test(await chip()));
      await waitFor('size from the terminal', async () => (await presence()) === 'also on: 1 terminal · size from the terminal · 120×30');
    });

    await step('a watch-only phone opens no keyboard, sends nothing and says it only watches', async () => {
      const store = path.join(stateDirs[0], 'phones.json');
      const phones = JSON.parse(fs.readFileSync(store, 'utf8'));
      const rights = (watch) => {
        for (const p of phones.phones) if (p.name === 'test-page') p.watchOnly = watch;
        fs.writeFileSync(store, `${JSON.stringify(phones, null, 2)}\n`);
      };
      rights(true);
      await page.locator('#watching').waitFor({ state: 'visible', timeout: 20000 });
      assert.match(await page.locator('#watching').innerText(), /^This phone only watches .+: it cannot type, resize, or make, rename or close tabs\.$/);
      assert.ok(await page.locator('#keybar').isHidden(), 'no key bar');
      const field = await page.evaluate(() => {
        const f = document.querySelector('.term:not(.off) .xterm-helper-textarea');
        return { readOnly: f.readOnly, inputmode: f.getAttribute('inputmode') };
      });
      assert.deepEqual(field, { readOnly: true, inputmode: 'none' }, 'the field opens no keyboard');
      await page.locator('#menu-button').click();
      for (const id of ['tab-fit', 'tab-new', 'tab-rename', 'tab-close']) assert.ok(await page.locator(`#${id}`).isHidden(), id);
      await page.locator('#menu-button').click();
      await page.locator('.term:not(.off) .xterm').click();
      await page.keyboard.type('echo nope-$((6*7))');
      await page.keyboard.press('Enter');
      await playKeyboard(page, [['beforeinput', { inputType: 'insertText', data: 'x' }], ['input', { inputType: 'insertText', data: 'x' }, 'x']]);
      typeLocally('echo yes-$((6*7))\r');
      await waitScreen(page, 'what the terminal typed', /^yes-42\s*$/m);
      assert.ok(!(await screenText(page)).includes('nope'), 'what the watch-only page typed reached the tab');
      await shot('16-watch-only');
      rights(false);
      await page.locator('#watching').waitFor({ state: 'hidden', timeout: 20000 });
      local.stdin.end();
      await new Promise((resolve) => (local.exitCode !== null ? resolve() : local.on('exit', resolve)));
      await waitFor('the terminal gone', async () => !/terminal/.test(await presence()));
    });

    await step('a frame the relay makes up ends the association, and the page shakes hands again', async () => {
      const hellos = sentToAgents(0x11);
      const ends = sentToAgents(0x15);
      // From the newest agent connection (the second daemon's) to every phone: a frame for tab six
      // that no key sealed, its counter far ahead.
      const id = await page.locator(`#stations button[data-station="${daemons[1].fingerprint}"]`).click()
        .then(() => page.locator('#tabs button', { hasText: 'six' }).getAttribute('data-id'));
      const forged = Buffer.concat([Buffer.alloc(8), Buffer.from([0x14, 1]), Buffer.from(id.padEnd(8, '\0')),
        Buffer.from('0000010000000000', 'hex'), Buffer.from('forged-in-clear-0123456789abcdef')]);
      const res = await fetch(`http://127.0.0.1:${tapPort}/inject`, { method: 'POST', body: forged.toString('hex') });
      assert.equal(res.status, 200);
      await waitFor('the page\'s END and a new hello', () => sentToAgents(0x15) > ends && sentToAgents(0x11) > hellos);
      await waitFor('the verified state', async () => (await page.locator('#state').innerText()) === 'sealed · verified');
      await page.locator('.term:not(.off) .xterm').click();
      await page.keyboard.type('echo rekeyed-$((3*3))');
      await page.keyboard.press('Enter');
      await waitScreen(page, 'rekeyed-9', /^rekeyed-9\s*$/m);
      assert.ok(!(await screenText(page)).includes('forged'));
    });

    await step('a phone the workstation no longer knows is told why, and pairs again', async () => {
      await vorn('unpair', 'test-page');
      await waitFor('the refusal', async () => /^this phone is no longer paired with .+: pair again$/.test(await page.locator('#message').innerText()), 20000);
      await shot('13-unpaired');
      await pairPage(daemonEnv, (link) => page.evaluate((hash) => { location.hash = hash; }, new URL(link).hash), 'test-page');
      await page.locator(`#stations button[data-station="${daemons[0].fingerprint}"]`).click();
      await waitFor('the first workstation verified', async () => (await page.locator(`#stations button[data-station="${daemons[0].fingerprint}"]`).getAttribute('data-state')) === 'verified', 20000);
      await page.locator('#tabs button', { hasText: 'four' }).click();
      await page.locator('.term:not(.off) .xterm').click();
      await page.keyboard.type('echo again-$((6*6))');
      await page.keyboard.press('Enter');
      await waitScreen(page, 'again-36', /^again-36\s*$/m);
    });

    await step('a browser that lost the phone\'s key says so', async () => {
      await page.evaluate(() => new Promise((resolve, reject) => {
        const r = indexedDB.deleteDatabase('vorn');
        r.onsuccess = resolve;
        r.onerror = () => reject(r.error);
        r.onblocked = () => reject(new Error('blocked'));
      }));
      await page.reload();
      await waitFor('the lost key', async () => /lost this phone's key/.test(await page.locator('#message').innerText()));
      // A long state is cut short: the buttons keep their row.
      const [state, menuButton] = await Promise.all([page.locator('#state').boundingBox(), page.locator('#menu-button').boundingBox()]);
      assert.ok(Math.abs(state.y + state.height / 2 - (menuButton.y + menuButton.height / 2)) < 4, 'the state and the buttons on one row');
      await shot('14-key-lost');
    });

    await step('signing out asks first, then forgets the token', async () => {
      // Away from the font buttons, behind the menu; saying no keeps the sign-in.
      await page.locator('#menu-button').click();
      await page.locator('#sign-out').click();
      await page.locator('#sign-out-dialog').waitFor({ state: 'visible' });
      await shot('15-sign-out');
      await page.locator('#sign-out-dialog button[value=cancel]').click();
      await page.locator('#sign-out-dialog').waitFor({ state: 'hidden' });
      assert.notEqual(await page.evaluate(() => localStorage.getItem('vorn.signin')), null);
      await page.locator('#menu-button').click();
      await page.locator('#sign-out').click();
      await page.locator('#sign-out-dialog button[value=yes]').click();
      await page.locator('#email-form').waitFor({ state: 'visible' });
      assert.equal(await page.evaluate(() => localStorage.getItem('vorn.signin')), null);
    });

    assert.deepEqual(problems, []);
  } finally {
    if (browser) await browser.close();
    if (daemonStarted) {
      await run(process.env.VORN_BIN, ['kill-all'], { env: { ...env }, timeout: 10000 }).catch(() => {});
      await stopDaemon(env);
    }
    if (daemon2Started) {
      await run(process.env.VORN_BIN, ['kill-all'], { env: { ...env2 }, timeout: 10000 }).catch(() => {});
      await stopDaemon(env2);
    }
    for (const c of children) {
      c.stdin?.end();
      if (c.exitCode === null) c.kill('SIGTERM');
    }
    for (const d of fs.readdirSync(tmp)) {
      if (path.join(tmp, d) !== shots) fs.rmSync(path.join(tmp, d), { recursive: true, force: true });
    }
    if (!process.env.VORN_WEB_SHOTS) console.log(`# screenshots: ${shots}`);
    else fs.rmSync(tmp, { recursive: true, force: true });
  }
});

// `vorn pair` under env: its link, the phone it asks about ({name, fingerprint} as shown), answer(text)
// for its question, and its end ({code, out, err}).
function vornPair(env) {
  const c = spawn(process.env.VORN_BIN, ['pair'], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  children.push(c);
  let out = '';
  let err = '';
  let gotLink;
  let gotAsked;
  const within = (what, p) => Promise.race([p, new Promise((_, reject) => setTimeout(
    () => reject(new Error(`vorn pair: no ${what}: ${out} ${err}`)), 30000).unref())]);
  const link = within('link', new Promise((resolve) => { gotLink = resolve; }));
  const asked = within('question', new Promise((resolve) => { gotAsked = resolve; }));
  c.stdout.on('data', (d) => {
    out += d;
    const m = out.match(/^(\S+#pair=\S+)$/m);
    if (m) gotLink(m[1]);
  });
  c.stderr.on('data', (d) => {
    err += d;
    const m = err.match(/phone "(.*)" asks to pair\nfingerprint: ([0-9a-f ]+)\n/);
    if (m) gotAsked({ name: m[1], fingerprint: m[2] });
  });
  const done = Promise.race([new Promise((resolve) => c.on('exit', (code) => resolve({ code, out, err }))),
    new Promise((_, reject) => setTimeout(() => reject(new Error(`vorn pair: no end: ${out} ${err}`)), 60000).unref())]);
  return { link, asked, answer: (text) => c.stdin.end(`${text}\n`), done };
}

// An Ed25519 key pair from its 32-byte seed: the seed, the raw public key and its fingerprint.
function identityFromSeed(seed) {
  const key = nodeCrypto.createPrivateKey({
    key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]), format: 'der', type: 'pkcs8',
  });
  const pub = Buffer.from(nodeCrypto.createPublicKey(key).export({ format: 'jwk' }).x, 'base64url');
  return { seed, pub, fingerprint: nodeCrypto.createHash('sha256').update(pub).digest('hex') };
}

function stop(child) {
  if (child.exitCode !== null) return Promise.resolve();
  const exited = new Promise((resolve) => child.on('exit', resolve));
  child.kill('SIGTERM');
  return exited;
}

// `vorn login` with the code from the mail it caused.
async function login(env, email, mail) {
  const before = mail.length;
  const c = spawn(process.env.VORN_BIN, ['login'], { env, stdio: ['pipe', 'ignore', 'pipe'] });
  let err = '';
  c.stderr.on('data', (d) => { err += d; });
  const done = new Promise((resolve) => c.on('exit', resolve));
  c.stdin.write(`${email}\n`);
  const msg = await waitFor('the login code', () => mail.slice(before).find((m) => m.to.includes(email)));
  c.stdin.end(`${msg.body.match(/\b(\d{6})\b/)[1]}\n`);
  const code = await done;
  assert.equal(code, 0, `vorn login: ${err}`);
}

// The daemon this test started: the process of "vorn daemon" whose runtime directory is ours.
async function stopDaemon(env) {
  const mine = `XDG_RUNTIME_DIR=${env.XDG_RUNTIME_DIR}\0`;
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      if (cmd[1] !== 'daemon' || !fs.readFileSync(`/proc/${pid}/environ`, 'utf8').includes(mine)) continue;
      process.kill(Number(pid), 'SIGTERM');
      await waitFor('the daemon to exit', () => !fs.existsSync(`/proc/${pid}`), 5000).catch(() => process.kill(Number(pid), 'SIGKILL'));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
}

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
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const python = '/usr/bin/python3';
const MARKER = 'sealed-42';
const run = promisify(execFile);

const children = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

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

async function waitFor(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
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
    const serverArgs = (port, ...more) => ['--listen', `127.0.0.1:${port}`, '--state-dir', path.join(tmp, 'server'),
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
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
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
      const rows3 = await screenRows(page);
      await clearScreen(page);
      await sizeNow();
      const third = await waitScreen(page, 'the size at a larger font', new RegExp(`^(${rows3}) (\\d+)\\s*$`, 'm'));
      assert.ok(Number(third[2]) < cols, `columns ${third[2]} at a larger font, ${cols} before`);
      await page.locator('#font-down').dispatchEvent('pointerdown');
      await page.locator('#font-down').dispatchEvent('pointerdown');
      await waitFor('the first font size again', async () => (await screenRows(page)) === rows);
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
      assert.match(csp, /script-src 'self';/);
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
      assert.match(await page.locator('#pairing-text').innerText(), /^Confirm on \S+: /);
      if (pairings++ === 0) await shot('11-pairing');
      pairing.answer('y');
      const done = await pairing.done;
      assert.equal(done.code, 0, done.err);
      await waitFor('the page paired', async () => /^Paired with .+\.$/.test(await page.locator('#message').innerText())
        && page.locator('#pairing').isHidden());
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
      await shot('14-key-lost');
    });

    await step('signing out forgets the token', async () => {
      await page.locator('#sign-out').click();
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

function connects(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1', () => { c.destroy(); resolve(true); });
    c.on('error', () => resolve(false));
  });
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

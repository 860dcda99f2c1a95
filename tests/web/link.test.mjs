// The page's link on a bad network, in Debian's chromium through the TCP shaper (shaper.mjs) in front
// of a real vorn-server and daemon: a stall and a lost network are the link's own trouble, never the
// workstation gone, and the tabs stay; what is typed meanwhile is held, shown, and delivered once; a
// paste held that way arrives whole, in order, as one bracketed paste; reset connections come back at
// once; once paired, keys lost with a socket are typed once after the reconnect, and keys that arrived
// are not typed again; a workstation that left is told as such and typing for it is refused aloud.
// Unpaired, the page invites the user to pair. Screenshots go to VORN_WEB_SHOTS (or a temporary directory).
//
// Environment: VORN_BIN and VORN_SERVER_BIN (the executables, required); CHROMIUM (default
// /usr/bin/chromium).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { chromium } from 'playwright-core';

import { Shaper } from './shaper.mjs';
import { connects, freePort, waitFor as waitWithin } from './net.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const python = '/usr/bin/python3';
const run = promisify(execFile);
const children = [];
// Link tests wait longer than the page's own: the shaped link is slow.
const waitFor = (what, fn, timeoutMs = 20000) => waitWithin(what, fn, timeoutMs);

// The mail sink: its "ready" line, then one JSON line per message.
function startMail(port, mail) {
  const child = spawn(python, [path.join(here, 'smtp_sink.py'), String(port)], { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(child);
  return new Promise((resolve, reject) => {
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        if (line.includes('ready')) resolve();
        else mail.push(JSON.parse(line));
      }
    });
    child.on('exit', (code) => reject(new Error(`smtp_sink exited ${code}`)));
  });
}

async function screenText(page) {
  const rows = page.locator('.term:not(.off) .xterm-rows');
  if ((await rows.count()) === 0) return '';
  return (await rows.innerText()).replace(/\u00a0/g, ' ');
}

const waitScreen = (page, what, re, ms = 20000) => waitFor(`"${what}" on the screen`, async () => (await screenText(page)).match(re), ms);
const stateText = (page) => page.locator('#state').innerText();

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

test('the page tells its own link\'s trouble from the workstation leaving, and loses no typing', { timeout: 240000 }, async (t) => {
  assert.ok(process.env.VORN_BIN && process.env.VORN_SERVER_BIN, 'VORN_BIN and VORN_SERVER_BIN name the executables');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vk-'));
  const shots = process.env.VORN_WEB_SHOTS || path.join(tmp, 'shots');
  fs.mkdirSync(shots, { recursive: true });
  const env = {
    PATH: '/usr/local/bin:/usr/bin:/bin', HOME: path.join(tmp, 'h'), XDG_RUNTIME_DIR: path.join(tmp, 'r'),
    XDG_CONFIG_HOME: path.join(tmp, 'c'), XDG_STATE_HOME: path.join(tmp, 's'), SHELL: '/bin/sh',
    TERM: 'xterm-256color', LANG: 'C.UTF-8',
  };
  for (const d of ['h', 'r', 'c', 's']) fs.mkdirSync(path.join(tmp, d), { mode: 0o700 });
  const [smtpPort, serverPort] = await Promise.all([freePort(), freePort()]);
  const mail = [];
  let browser;
  let shaper;
  let daemonStarted = false;
  try {
    await startMail(smtpPort, mail);
    const server = spawn(process.env.VORN_SERVER_BIN, ['--listen', `127.0.0.1:${serverPort}`, '--state-dir', path.join(tmp, 'server'),
      '--smtp-url', `smtp://127.0.0.1:${smtpPort}`, '--smtp-plaintext', '--mail-from', 'vorn <noreply@example.test>'],
    { env, stdio: ['ignore', 'ignore', 'ignore'] });
    children.push(server);
    await waitFor('vorn-server listening', () => connects(serverPort));
    shaper = new Shaper(serverPort);
    const origin = `http://127.0.0.1:${await shaper.listen()}`;
    const codeFor = async (before) => (await waitFor('the code mail', () => mail.slice(before).find((m) => m.to.includes('phone@example.test'))))
      .body.match(/\b(\d{6})\b/)[1];

    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run', '--disable-dev-shm-usage'],
    });
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
    // Every state the bar showed, in order, so that a state shown only for a moment is not missed.
    await context.addInitScript(() => {
      window.__states = [];
      document.addEventListener('DOMContentLoaded', () => {
        const el = document.getElementById('state');
        new MutationObserver(() => window.__states.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
      });
    });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    const shot = (name) => page.screenshot({ path: path.join(shots, `${name}.png`) });
    const statesSince = async (n) => (await page.evaluate(() => window.__states)).slice(n);
    const stateCount = () => page.evaluate(() => window.__states.length);
    let failed = false;
    const step = (name, fn) => (failed ? t.test(name, { skip: 'an earlier step failed' }, () => {})
      : t.test(name, async () => {
        try {
          await fn();
        } catch (e) {
          failed = true;
          await shot('link-failed').catch(() => {});
          throw e;
        }
      }));

    await page.goto(`${origin}/`);
    await page.locator('#email').fill('phone@example.test');
    await page.locator('#email-form button[type=submit]').click();
    await page.locator('#code').fill(await codeFor(0));
    await page.locator('#code-form button[type=submit]').click();
    await page.locator('#main').waitFor({ state: 'visible' });
    const daemonEnv = { ...env };
    fs.mkdirSync(path.join(env.XDG_CONFIG_HOME, 'vorn'), { mode: 0o700 });
    fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'vorn', 'config.toml'), `[server]\nurl = "http://127.0.0.1:${serverPort}"\n`);
    const before = mail.length;
    const login = spawn(process.env.VORN_BIN, ['login'], { env: daemonEnv, stdio: ['pipe', 'ignore', 'inherit'] });
    login.stdin.write('phone@example.test\n');
    login.stdin.end(`${await codeFor(before)}\n`);
    assert.equal(await new Promise((r) => login.on('exit', r)), 0);
    const newTab = (name) => new Promise((resolve, reject) => {
      const c = spawn(process.env.VORN_BIN, ['new', name], { env: daemonEnv, cwd: env.HOME, stdio: ['ignore', 'ignore', 'pipe'] });
      c.on('exit', (code) => (code === 0 || code === 1 ? resolve() : reject(new Error(`vorn new ${name}: ${code}`))));
    });
    await newTab('one');
    daemonStarted = true;
    const typeLine = async (line) => {
      await page.keyboard.type(line);
      await page.keyboard.press('Enter');
    };
    const ledger = path.join(env.HOME, 'ledger');
    const ledgerLines = () => (fs.existsSync(ledger) ? fs.readFileSync(ledger, 'utf8').split('\n').filter(Boolean) : []);

    await step('unpaired, the page is sealed and invites the user to pair', async () => {
      await waitFor('sealed', async () => (await stateText(page)) === 'sealed · not verified', 30000);
      await page.locator('#tabs button', { hasText: 'one' }).click();
      await waitScreen(page, 'a prompt', /^[$#] /m);
      assert.match(await page.locator('#invite').innerText(), /^Pair this phone .* run vorn pair there\.$/s);
      await shot('link-1-unpaired-invite');
    });

    await step('a stall is the link\'s trouble: the tabs stay, typing is held and goes once after it', async () => {
      const mark = await stateCount();
      await page.locator('.term:not(.off) .xterm').click();
      shaper.hold();
      await waitFor('reconnecting', async () => (await stateText(page)) === 'reconnecting…', 30000);
      await typeLine('echo stall >> ledger; echo after-$((6*7))');
      await waitFor('the typing shown as held', async () => /^Typed, not sent yet: \d+ bytes\./.test(await page.locator('#pending').innerText()));
      assert.equal(await page.locator('#tabs button').count(), 1, 'the tabs are still listed');
      await shot('link-2-stalled-pending');
      shaper.release();
      await waitScreen(page, 'the held command\'s output', /^after-42\s*$/m);
      await waitFor('the held typing gone out', async () => page.locator('#pending').isHidden());
      assert.deepEqual(ledgerLines(), ['stall'], 'the held command ran once');
      assert.ok(!(await statesSince(mark)).includes('agent offline'), (await statesSince(mark)).join(' | '));
      assert.equal(await stateText(page), 'sealed · not verified');
    });

    await step('without a network the page says so, and reconnects as soon as the browser is online', async () => {
      const mark = await stateCount();
      await context.setOffline(true);
      await waitFor('no network', async () => (await stateText(page)) === 'no network');
      await typeLine('echo offline >> ledger; echo back-$((5*5))');
      await waitFor('the typing shown as held', async () => page.locator('#pending').isVisible());
      await shot('link-3-no-network');
      await context.setOffline(false);
      await waitScreen(page, 'the held command\'s output', /^back-25\s*$/m, 15000);
      assert.deepEqual(ledgerLines(), ['stall', 'offline']);
      assert.ok(!(await statesSince(mark)).includes('agent offline'), (await statesSince(mark)).join(' | '));
    });

    await step('a paste held while the link stalls arrives whole, in order, as one bracketed paste', async () => {
      const text = Array.from({ length: 400 }, (_, i) => `${String(i).padStart(4, '0')}${'q'.repeat(95)}`).join('\n');
      const want = `\x1b[200~${text.replace(/\n/g, '\r')}\x1b[201~`;
      // The tab reads exactly the paste's bytes, raw, with bracketed paste on.
      await typeLine(`clear; printf '\\033[?2004h'; stty raw -echo; printf 'ready-%s\\r\\n' paste; `
        + `dd bs=1 count=${Buffer.byteLength(want)} of=paste.bin 2>/dev/null; stty sane; printf '\\033[?2004l'; echo pasted-$((1+1))`);
      // Once this shows, the page has seen the mode switched on and the tab reads raw.
      await waitScreen(page, 'the tab ready for the paste', /^ready-paste\s*$/m);
      shaper.hold();
      await waitFor('reconnecting', async () => (await stateText(page)) === 'reconnecting…', 30000);
      await page.evaluate((data) => {
        const dt = new DataTransfer();
        dt.setData('text/plain', data);
        document.querySelector('.term:not(.off) textarea')
          .dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      }, text);
      await waitFor('the paste held', async () => page.locator('#pending').isVisible());
      shaper.release();
      await waitScreen(page, 'the end of the paste', /^pasted-2\s*$/m, 30000);
      const got = fs.readFileSync(path.join(env.HOME, 'paste.bin'), 'latin1');
      assert.equal(got.length, want.length);
      assert.ok(got === want, 'the paste arrived byte for byte, bracketed once');
    });

    await step('reset connections come back at once', async () => {
      await typeLine('clear');
      const mark = await stateCount();
      const t0 = Date.now();
      shaper.dropAll();
      await waitFor('the reset noticed', async () => (await statesSince(mark)).some((st) => st !== 'sealed · not verified'));
      await waitFor('the link back', async () => (await stateText(page)) === 'sealed · not verified'
        && (await page.locator('#tabs button').count()) === 1, 15000);
      await typeLine('echo reset >> ledger; echo reset-$((3*3))');
      await waitScreen(page, 'reset-9', /^reset-9\s*$/m);
      assert.deepEqual(ledgerLines(), ['stall', 'offline', 'reset']);
      assert.ok(Date.now() - t0 < 15000);
    });

    await step('paired, the page speaks version 2 with the workstation', async () => {
      const c = spawn(process.env.VORN_BIN, ['pair'], { env: daemonEnv, stdio: ['pipe', 'pipe', 'pipe'] });
      children.push(c);
      let out = '';
      let err = '';
      c.stdout.on('data', (d) => { out += d; });
      c.stderr.on('data', (d) => { err += d; });
      const link = await waitFor('the pairing link', () => out.match(/^(\S+#pair=\S+)$/m)?.[1], 30000);
      await page.goto(`${origin}/${new URL(link).hash}`);
      await page.locator('#pair-form').waitFor({ state: 'visible', timeout: 30000 });
      await page.locator('#phone-name').fill('phone');
      await page.locator('#pair-form button[type=submit]').click();
      await waitFor('the pairing question', () => /asks to pair/.test(err), 30000);
      c.stdin.end('y\n');
      await waitFor('verified', async () => (await stateText(page)) === 'sealed · verified', 30000);
      await page.locator('#tabs button', { hasText: 'one' }).click();
      await typeLine('clear; echo paired-$((2+2))');
      await waitScreen(page, 'paired-4', /^paired-4\s*$/m);
    });

    // Bytes waiting in the shaper to go up: keys handed to the socket and not yet delivered.
    const queuedUp = () => shaper.up.queue.reduce((n, q) => n + q.data.length, 0);
    await step('keys handed to a socket that dies before they arrive are typed once after the reconnect', async () => {
      await page.locator('.term:not(.off) .xterm').click();
      shaper.hold();
      const queued = queuedUp();
      await typeLine('echo lost >> ledger; echo lost-$((2*3))');
      await waitFor('the keys in the socket', () => queuedUp() > queued);
      assert.ok(await page.locator('#pending').isHidden(), 'the keys went into the socket, not held');
      shaper.dropAll();
      shaper.release();
      await waitScreen(page, 'lost-6', /^lost-6\s*$/m, 30000);
      assert.deepEqual(ledgerLines(), ['stall', 'offline', 'reset', 'lost']);
      assert.doesNotMatch(await page.locator('#message').innerText(), /link broke/);
    });

    await step('keys that arrived but whose receipt was lost are not typed twice', async () => {
      shaper.down.hold();
      await typeLine('echo dup >> ledger');
      await waitFor('the keys applied', () => ledgerLines().includes('dup'));
      shaper.dropAll();
      shaper.down.release();
      await waitFor('the link back', async () => (await stateText(page)) === 'sealed · verified', 30000);
      await typeLine('echo after >> ledger; echo after-$((4*4))');
      await waitScreen(page, 'after-16', /^after-16\s*$/m, 30000);
      assert.deepEqual(ledgerLines(), ['stall', 'offline', 'reset', 'lost', 'dup', 'after']);
      await shot('link-5-typed-once');
    });

    await step('a workstation that leaves is shown gone, and typing for it is refused aloud', async () => {
      await stopDaemon(env);
      await waitFor('agent offline', async () => (await stateText(page)) === 'agent offline', 40000);
      await typeLine('echo never >> ledger');
      await waitFor('the refusal', async () => /^Not sent: \d+ bytes typed for one: the workstation is offline\.$/
        .test(await page.locator('#message').innerText()));
      assert.ok(await page.locator('#pending').isHidden());
      await shot('link-4-workstation-gone');
      assert.deepEqual(ledgerLines(), ['stall', 'offline', 'reset', 'lost', 'dup', 'after']);
    });

    assert.deepEqual(problems, []);
  } finally {
    if (browser) await browser.close();
    if (daemonStarted) await stopDaemon(env);
    await shaper?.close();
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

// The phone on a mobile link: Debian's chromium as a phone (390x844, touch) drives the real page through
// a TCP shaper (tests/web/shaper.mjs) in front of a real vorn-server, against a signed-in daemon (paired
// with the page unless --unpaired) whose tabs hold known scrollback. Prints one Markdown table, a row per
// case (README.md says what each column is).
//
//   node bench.mjs --vorn PATH --server PATH [--cases 3x64k,10x1m] [--rtt 300] [--down 1000] [--up 500]
//                  [--window 60] [--hold 20] [--echoes 10] [--only first,echo,hold,drop,second]
//                  [--unpaired] [--shots DIR]
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { chromium } from '../../tests/web/node_modules/playwright-core/index.mjs';
import { Shaper } from '../../tests/web/shaper.mjs';
import { connects, freePort, waitFor as waitWithin } from '../../tests/web/net.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const python = '/usr/bin/python3';
const run = promisify(execFile);

function parseArgs(argv) {
  const o = {
    vorn: process.env.VORN_BIN, server: process.env.VORN_SERVER_BIN, cases: '3x64k,10x1m', rtt: 300,
    down: 1000, up: 500, window: 60, hold: 20, echoes: 10, only: 'first,echo,hold,drop,second', unpaired: false,
    shots: '', chromium: process.env.CHROMIUM || '/usr/bin/chromium',
  };
  for (let i = 0; i < argv.length; i++) {
    const k = argv[i].replace(/^--/, '');
    if (!(k in o)) throw new Error(`unknown option ${argv[i]}`);
    if (typeof o[k] === 'boolean') o[k] = true;
    else o[k] = typeof o[k] === 'number' ? Number(argv[++i]) : argv[++i];
  }
  if (!o.vorn || !o.server) throw new Error('--vorn and --server (or VORN_BIN, VORN_SERVER_BIN) name the executables');
  o.only = new Set(o.only.split(','));
  o.cases = o.cases.split(',').map((c) => {
    const m = c.match(/^(\d+)x(\d+)([km])$/i);
    if (!m) throw new Error(`a case is TABSxSIZE, e.g. 10x1m: ${c}`);
    return { name: c, tabs: Number(m[1]), bytes: Number(m[2]) * (m[3].toLowerCase() === 'k' ? 1024 : 1024 * 1024) };
  });
  return o;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const waitFor = (what, fn, timeoutMs = 20000, everyMs = 100) => waitWithin(what, fn, timeoutMs, everyMs);

// What the page shows, reported as it changes: the state line, the number of tabs listed, the ticker's
// lines on the screen in view (every new newest line, and every pair of adjacent lines that do not
// follow each other), a wanted text on that screen, and the echo of a typed key.
function recorder() {
  const emit = (kind, detail) => window.__vbEvent(kind, detail);
  let lastState = '';
  let lastTabs = -1;
  let newest = 0;
  const oddPairs = new Set();
  let echoT0 = 0;
  window.addEventListener('keydown', () => {
    if (window.__vbEchoWant && !echoT0) echoT0 = performance.now();
  }, true);
  const check = () => {
    const st = document.getElementById('state');
    if (st) {
      const s = `${st.dataset.state}|${st.textContent}`;
      if (s !== lastState) {
        lastState = s;
        emit('state', { state: st.dataset.state, text: st.textContent });
      }
    }
    const tabs = document.querySelectorAll('#tabs button').length;
    if (tabs !== lastTabs) {
      lastTabs = tabs;
      emit('tabs', { count: tabs });
    }
    const rowsEl = document.querySelector('.term:not(.off) .xterm-rows');
    if (!rowsEl) return;
    const rows = [...rowsEl.children].map((r) => r.textContent.replace(/\u00a0/g, ' ').trimEnd());
    let prev = null;
    for (const r of rows) {
      const m = r.match(/^tick (\d+) (\d+)$/);
      const n = m ? Number(m[1]) : null;
      if (n !== null) {
        if (n > newest) {
          newest = n;
          emit('tick', { n, ts: Number(m[2]) });
        }
        if (prev !== null && n !== prev + 1 && !oddPairs.has(`${prev},${n}`)) {
          oddPairs.add(`${prev},${n}`);
          emit('odd', { a: prev, b: n });
        }
      }
      prev = n;
    }
    const text = rows.join('\n');
    if (window.__vbWant && new RegExp(window.__vbWant, 'm').test(text)) {
      emit('want', { want: window.__vbWant });
      window.__vbWant = null;
    }
    if (window.__vbEchoWant && text.includes(window.__vbEchoWant)) {
      emit('echo', { ms: echoT0 ? performance.now() - echoT0 : -1 });
      window.__vbEchoWant = null;
      echoT0 = 0;
    }
  };
  const watch = () => {
    new MutationObserver(check).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    check();
  };
  if (document.body) watch();
  else document.addEventListener('DOMContentLoaded', watch);
}

class Harness {
  constructor(o) {
    this.o = o;
    this.children = [];
    this.events = [];
    this.listeners = new Set();
  }

  start(cmd, args, opts = {}, onLine = () => {}) {
    const child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...opts });
    this.children.push(child);
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${path.basename(cmd)} not ready: ${err}`)), 20000);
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
          } else if (ready) onLine(line);
        }
      });
      child.on('exit', (code) => { if (!ready) reject(new Error(`${path.basename(cmd)} exited ${code}: ${err}`)); });
    });
  }

  event(kind, detail) {
    const e = { t: Date.now(), kind, ...detail, bytes: this.shaper.bytes() };
    this.events.push(e);
    for (const l of this.listeners) l(e);
  }

  // The first event from now on that passes test, within timeoutMs (null when none came).
  next(test, timeoutMs) {
    return new Promise((resolve) => {
      const l = (e) => {
        if (!test(e)) return;
        this.listeners.delete(l);
        clearTimeout(timer);
        resolve(e);
      };
      const timer = setTimeout(() => { this.listeners.delete(l); resolve(null); }, timeoutMs);
      this.listeners.add(l);
    });
  }

  async setUp(c) {
    const o = this.o;
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vl-'));
    const env = {
      PATH: '/usr/local/bin:/usr/bin:/bin', HOME: path.join(this.tmp, 'h'), XDG_RUNTIME_DIR: path.join(this.tmp, 'r'),
      XDG_CONFIG_HOME: path.join(this.tmp, 'c'), XDG_STATE_HOME: path.join(this.tmp, 's'), SHELL: '/bin/sh',
      TERM: 'xterm-256color', LANG: 'C.UTF-8',
    };
    this.env = env;
    for (const d of ['h', 'r', 'c', 's', 'data']) fs.mkdirSync(path.join(this.tmp, d), { mode: 0o700 });
    const [smtpPort, serverPort] = await Promise.all([freePort(), freePort()]);
    this.mail = [];
    await this.start(python, [path.join(root, 'tests/web/smtp_sink.py'), String(smtpPort)], {}, (l) => this.mail.push(JSON.parse(l)));
    const server = spawn(o.server, ['--listen', `127.0.0.1:${serverPort}`, '--state-dir', path.join(this.tmp, 'server'),
      '--smtp-url', `smtp://127.0.0.1:${smtpPort}`, '--smtp-plaintext', '--mail-from', 'vorn <noreply@example.test>'],
    { env, stdio: ['ignore', 'ignore', fs.openSync(path.join(this.tmp, 'server.log'), 'a')] });
    this.children.push(server);
    await waitFor('vorn-server listening', () => connects(serverPort));
    this.shaper = new Shaper(serverPort);
    this.origin = `http://127.0.0.1:${await this.shaper.listen()}`;

    this.browser = await chromium.launch({
      executablePath: o.chromium, headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run', '--disable-dev-shm-usage'],
    });
    this.context = await this.browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
    await this.context.exposeFunction('__vbEvent', (kind, detail) => this.event(kind, detail));
    await this.context.addInitScript(recorder);
    const page = await this.context.newPage();
    await page.goto(`${this.origin}/`);
    await page.locator('#email').fill('phone@example.test');
    await page.locator('#email-form button[type=submit]').click();
    await page.locator('#code').fill(await this.code('phone@example.test', 0));
    await page.locator('#code-form button[type=submit]').click();
    await page.locator('#main').waitFor({ state: 'visible' });
    const userId = await page.evaluate(() => JSON.parse(localStorage.getItem('vorn.signin')).userId);
    if (!/^[0-9a-f]{32}$/.test(userId)) throw new Error('no sign-in');

    // The workstation: signed in as the same user, straight to the service (its own link is good).
    this.daemonEnv = { ...env };
    fs.mkdirSync(path.join(env.XDG_CONFIG_HOME, 'vorn'), { mode: 0o700 });
    fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, 'vorn', 'config.toml'), `[server]\nurl = "http://127.0.0.1:${serverPort}"\n`);
    await this.login();
    // Each tab prints a file of numbered lines of the case's size, ending with a line that names it.
    this.tabNames = [];
    for (let i = 1; i <= c.tabs; i++) {
      const name = `t${i}`;
      const file = path.join(this.tmp, 'data', `${name}.txt`);
      const tail = `end-of-${name}\n`;
      const lines = [];
      let size = 0;
      for (let n = 1; size < c.bytes - tail.length; n++) {
        const l = `${name} line ${String(n).padStart(7, '0')} ${'x'.repeat(20)}\n`;
        lines.push(l);
        size += l.length;
      }
      fs.writeFileSync(file, (lines.join('') + tail).slice(-c.bytes));
      const done = path.join(this.tmp, 'data', `${name}.done`);
      await this.newTab(name, `cat ${file}; : > ${done}\n`);
      this.tabNames.push(name);
      await waitFor(`${name} printed`, () => fs.existsSync(done), 60000);
      this.daemonStarted = true;
    }
    if (!o.unpaired) await this.pair(page);
    await waitFor('the page sealed', async () => /^sealed/.test(await page.locator('#state').innerText()), 30000);
    await page.close();
  }

  async code(email, before) {
    const msg = await waitFor('the code mail', () => this.mail.slice(before).find((m) => m.to.includes(email)));
    return msg.body.match(/\b(\d{6})\b/)[1];
  }

  async login() {
    const before = this.mail.length;
    const c = spawn(this.o.vorn, ['login'], { env: this.daemonEnv, stdio: ['pipe', 'ignore', 'pipe'] });
    const done = new Promise((resolve) => c.on('exit', resolve));
    c.stdin.write('phone@example.test\n');
    c.stdin.end(`${await this.code('phone@example.test', before)}\n`);
    if ((await done) !== 0) throw new Error('vorn login failed');
  }

  // `vorn new` whose input is not a terminal types that input into the new tab, then detaches.
  newTab(name, input) {
    return new Promise((resolve, reject) => {
      const c = spawn(this.o.vorn, ['new', name], { env: this.daemonEnv, cwd: this.env.HOME, stdio: ['pipe', 'ignore', 'pipe'] });
      let err = '';
      c.stderr.on('data', (d) => { err += d; });
      c.stdin.end(input);
      c.on('exit', (code) => (code === 0 || code === 1 ? resolve() : reject(new Error(`vorn new ${name}: ${code} ${err}`))));
    });
  }

  // `vorn attach` whose input is not a terminal types it into the tab, then detaches.
  attachType(name, input) {
    return new Promise((resolve, reject) => {
      const c = spawn(this.o.vorn, ['attach', name], { env: this.daemonEnv, stdio: ['pipe', 'ignore', 'pipe'] });
      let err = '';
      c.stderr.on('data', (d) => { err += d; });
      c.stdin.end(input);
      c.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`vorn attach ${name}: ${code} ${err}`))));
    });
  }

  async pair(page) {
    const c = spawn(this.o.vorn, ['pair'], { env: this.daemonEnv, stdio: ['pipe', 'pipe', 'pipe'] });
    this.children.push(c);
    let out = '';
    let err = '';
    c.stdout.on('data', (d) => { out += d; });
    c.stderr.on('data', (d) => { err += d; });
    const link = await waitFor('the pairing link', () => out.match(/^(\S+#pair=\S+)$/m)?.[1], 30000);
    await page.goto(`${this.origin}/${new URL(link).hash}`);
    await page.locator('#pair-form').waitFor({ state: 'visible', timeout: 30000 });
    await page.locator('#phone-name').fill('bench');
    await page.locator('#pair-form button[type=submit]').click();
    await waitFor('the pairing question', () => /asks to pair/.test(err), 30000);
    c.stdin.end('y\n');
    await waitFor('the page paired', async () => /^Paired with/.test(await page.locator('#message').innerText()), 30000);
  }

  // A page opened as the phone would: the state shown, the tabs, and what the screen in view holds.
  async open() {
    const page = await this.context.newPage();
    page.on('pageerror', (e) => console.error(`# page error: ${e.message}`));
    return page;
  }

  async shot(page, name) {
    if (this.o.shots) await page.screenshot({ path: path.join(this.o.shots, `${name}.png`) }).catch(() => {});
  }

  async tearDown() {
    await this.browser?.close().catch(() => {});
    if (this.daemonStarted) {
      await run(this.o.vorn, ['kill-all'], { env: this.daemonEnv, timeout: 10000 }).catch(() => {});
      await stopDaemon(this.env);
    }
    await this.shaper?.close();
    for (const c of this.children) {
      c.stdin?.end();
      if (c.exitCode === null) c.kill('SIGTERM');
    }
    fs.rmSync(this.tmp, { recursive: true, force: true });
  }
}

// Whether the page shows the workstation as gone: the agent offline, or no tab listed any more.
function goneCount(events, from, to) {
  let gone = false;
  let count = 0;
  let offline = false;
  let tabs = -1;
  for (const e of events) {
    if (e.kind === 'state') offline = e.state === 'offline';
    else if (e.kind === 'tabs') tabs = e.count;
    else continue;
    const now = offline || tabs === 0;
    if (now && !gone && e.t >= from && e.t <= to) count++;
    gone = now;
  }
  return count;
}

// Lines lost and doubled on the screen, from the pairs of adjacent ticker lines that did not follow
// each other, seen in [from, to].
function oddLines(events, from, to) {
  let lost = 0;
  let doubled = 0;
  for (const e of events) {
    if (e.kind !== 'odd' || e.t < from || e.t > to) continue;
    if (e.b > e.a) lost += e.b - e.a - 1;
    else doubled += e.a - e.b + 1;
  }
  return { lost, doubled };
}

// Where the first screen's time goes, from the browser's own network events (seconds after the index
// was asked for): each page file's last byte, the relay socket's upgrade, and the first of each message
// that leads to the screen (announce, hello, accept, view, screen).
function timeline(cdp) {
  const first = new Map();
  let start = null;
  const note = (what, ts) => {
    if (start === null) start = ts;
    if (!first.has(what)) first.set(what, ts - start);
  };
  const urls = new Map();
  cdp.on('Network.requestWillBeSent', (e) => {
    urls.set(e.requestId, new URL(e.request.url).pathname.replace(/\.[0-9a-f]{16}\./, '.'));
    if (start === null) start = e.timestamp;
  });
  cdp.on('Network.loadingFinished', (e) => { if (urls.has(e.requestId)) note(urls.get(e.requestId), e.timestamp); });
  cdp.on('Network.webSocketWillSendHandshakeRequest', (e) => note('upgrade asked', e.timestamp));
  cdp.on('Network.webSocketHandshakeResponseReceived', (e) => note('upgraded', e.timestamp));
  // Envelope: 8 bytes of peer, then the body's kind; a FRAME's own kind follows it.
  const names = { 0x10: 'announce', 0x11: 'hello', 0x12: 'accept', 0x13: 'refuse' };
  const frameNames = { 4: 'view', 7: 'screen', 1: 'output' };
  const frame = (dir) => (e) => {
    if (e.response.opcode !== 2) return;
    const b = Buffer.from(e.response.payloadData, 'base64');
    if (b.length < 10) return;
    const name = b[8] === 0x14 ? frameNames[b[9]] : names[b[8]];
    if (name) note(`${name} ${dir}`, e.timestamp);
  };
  cdp.on('Network.webSocketFrameSent', frame('sent'));
  cdp.on('Network.webSocketFrameReceived', frame('in'));
  return () => [...first].filter(([k]) => k !== 'socket').sort((a, b) => a[1] - b[1])
    .map(([k, v]) => `${k} ${v.toFixed(2)}`).join(', ');
}

// Fills r as it goes, so that a case cut short still reports what it measured.
async function runCase(h, c, r) {
  const o = h.o;
  const link = { rttMs: o.rtt, downKbit: o.down, upKbit: o.up };
  await h.setUp(c);
  h.shaper.set(link);
  let page = await h.open();
  const cdp = await h.context.newCDPSession(page);
  await cdp.send('Network.clearBrowserCache');
  const steps = timeline(cdp);
  await cdp.send('Network.enable');
  h.shaper.resetCounts();
  const t0 = Date.now();
  await page.addInitScript(() => { window.__vbWant = '^end-of-t\\d+$'; });
  const first = h.next((e) => e.kind === 'want', o.window * 1000);
  page.goto(`${h.origin}/`).catch(() => {});
  const f = await first;
  if (f) {
    r.firstS = (f.t - t0) / 1000;
    r.firstKB = f.bytes.down / 1000;
    r.firstPageKB = f.bytes.downHttp / 1000;
  }
  await h.shot(page, `${c.name}-first`);
  r.steps = steps();
  const windowEnd = t0 + o.window * 1000;
  await sleep(Math.max(0, windowEnd - Date.now()));
  r.windowKB = h.shaper.bytes().down / 1000;
  r.gone = goneCount(h.events, t0, windowEnd);
  if (!f) throw new Error('no first screen in the window');

  // The first tab, where the ticker will run (the page may be hiding the tabs just now: wait for them).
  await page.locator('#tabs button', { has: page.locator('.name', { hasText: /^t1$/ }) }).click({ timeout: 120000 });
  await page.locator('.term:not(.off) .xterm').click({ timeout: 120000 });
  if (o.only.has('echo')) {
    await page.keyboard.type(': ');
    await sleep(1500);
    const samples = [];
    let typed = ': ';
    for (const ch of 'zqxjkvbwpygfmh'.slice(0, o.echoes)) {
      typed += ch;
      await page.evaluate((w) => { window.__vbEchoWant = w; }, typed);
      const echoed = h.next((e) => e.kind === 'echo', 10000);
      await page.keyboard.type(ch);
      const e = await echoed;
      if (e && e.ms >= 0) samples.push(e.ms);
    }
    await page.keyboard.press('Enter');
    samples.sort((a, b) => a - b);
    r.echoP50 = samples.length ? samples[Math.floor(samples.length / 2)] : null;
    r.echoSeen = `${samples.length}/${Math.min(o.echoes, 14)}`;
  }

  // A ticker in the tab in view: numbered lines with the time they were printed.
  const tickAfter = (ts, ms) => h.next((e) => e.kind === 'tick' && e.ts >= ts, ms);
  const liveAfter = async (t, key, label) => {
    const e = await tickAfter(t, 60000);
    r[key] = e ? (e.t - t) / 1000 : null;
    await sleep(5000); // what follows the recovery shows whether lines went missing or came twice
    const odd = oddLines(h.events, t, Date.now());
    r[`${key}Odd`] = odd;
    await h.shot(page, `${c.name}-${label}`);
  };
  if (o.only.has('hold') || o.only.has('drop') || o.only.has('second')) {
    // Typed at the workstation, so that the page's own typing is not what starts it.
    await h.attachType('t1', 'i=0; while :; do i=$((i+1)); echo "tick $i $(date +%s%3N)"; sleep 0.25; done\n');
    if (!(await tickAfter(Date.now(), 60000))) throw new Error('the ticker never showed');
  }
  if (o.only.has('hold')) {
    h.shaper.hold();
    await sleep(o.hold * 1000);
    await h.shot(page, `${c.name}-held`);
    const t = Date.now();
    h.shaper.release();
    await liveAfter(t, 'holdS', 'after-hold');
    r.holdGone = goneCount(h.events, t - o.hold * 1000, Date.now());
  }
  if (o.only.has('drop')) {
    const t = Date.now();
    h.shaper.dropAll();
    await liveAfter(t, 'dropS', 'after-drop');
  }
  if (o.only.has('second')) {
    await page.close();
    page = await h.open();
    // Whichever tab the page opens on: the ticker's or another's last line.
    await page.addInitScript(() => { window.__vbWant = '^(tick \\d+ \\d+|end-of-t\\d+)$'; });
    h.shaper.resetCounts();
    const t = Date.now();
    const drawn = h.next((e) => e.kind === 'want', 60000);
    page.goto(`${h.origin}/`).catch(() => {});
    const e = await drawn;
    if (e) {
      r.secondS = (e.t - t) / 1000;
      r.secondKB = e.bytes.down / 1000;
      r.secondPageKB = e.bytes.downHttp / 1000;
    }
    await h.shot(page, `${c.name}-second`);
  }
  return r;
}

// The daemon this run started: the process of "vorn daemon" whose runtime directory is ours.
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

const num = (v, digits = 1) => (v === null || v === undefined ? '-' : Number(v).toFixed(digits));
const odd = (v) => (v ? `${v.lost}/${v.doubled}` : '-');

async function main() {
  const o = parseArgs(process.argv.slice(2));
  if (o.shots) fs.mkdirSync(o.shots, { recursive: true });
  const rows = [];
  for (const c of o.cases) {
    const h = new Harness(o);
    const r = { case: `${c.tabs} tabs x ${c.bytes >= 1 << 20 ? `${c.bytes >> 20} MiB` : `${c.bytes >> 10} KiB`}` };
    try {
      await runCase(h, c, r);
    } catch (e) {
      console.error(`# ${c.name}: ${e.message.split('\n')[0]}`);
    } finally {
      await h.tearDown();
    }
    rows.push(r);
  }
  const link = `${o.rtt} ms RTT, ${o.down / 1000} Mbit/s down, ${o.up / 1000} Mbit/s up`;
  console.log(`Link: ${link}; ${o.unpaired ? 'unpaired (version 1)' : 'paired (version 2)'}; window ${o.window} s, hold ${o.hold} s.\n`);
  console.log('| case | first screen s | KB down before it (page files) | KB down in first '
    + `${o.window} s | shown gone in ${o.window} s | s to live after ${o.hold} s hold | lost/doubled | s to live after drop | lost/doubled `
    + '| echo p50 ms (echoes seen) | second open s | second open KB before first screen (page files) |');
  console.log('|---|---|---|---|---|---|---|---|---|---|---|---|');
  for (const r of rows) if (r.steps) console.error(`# ${r.case}, first open: ${r.steps}`);
  for (const r of rows) {
    console.log(`| ${r.case} | ${num(r.firstS, 2)} | ${num(r.firstKB, 0)} (${num(r.firstPageKB, 0)}) | ${num(r.windowKB, 0)} `
      + `| ${r.gone ?? '-'} | ${num(r.holdS, 2)} | ${odd(r.holdSOdd)} | ${num(r.dropS, 2)} | ${odd(r.dropSOdd)} `
      + `| ${num(r.echoP50, 0)} (${r.echoSeen ?? '-'}) | ${num(r.secondS, 2)} | ${num(r.secondKB, 1)} (${num(r.secondPageKB, 1)}) |`);
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(e);
  process.exit(1);
});

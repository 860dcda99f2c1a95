// What a tab's scrollback costs the phone page: the page's terminal widget (the same terminal.js and
// xterm files vorn-server serves) in Debian's chromium at a phone's size, fed 1 MiB of output (what a
// tab holds) in 16 KiB pieces as the relay delivers it, for lines of several lengths. It reports the
// lines kept, the first line still held, the time to take the output in, the JavaScript heap it holds
// after a collection, and the time to re-wrap it all when the phone turns (portrait 44 columns to
// landscape 97 and back).
//
// Environment: VORN_SERVER_BIN (default build/bin/vorn-server), CHROMIUM (default /usr/bin/chromium).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const { chromium } = await import(path.join(root, 'tests/web/node_modules/playwright-core/index.mjs'));

const MIB = 1 << 20;
const LINE_BYTES = (process.env.LINE_BYTES || '8,12,40,100').split(',').map(Number);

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

async function until(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  while (!(await fn())) {
    if (Date.now() > end) throw new Error(`no ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vpb-'));
const [port, smtp] = await Promise.all([freePort(), freePort()]);
// vorn-server wants a mail server it can reach; nothing is mailed.
const sink = spawn('/usr/bin/python3', [path.join(root, 'tests/web/smtp_sink.py'), String(smtp)], { stdio: ['ignore', 'pipe', 'ignore'] });
let sinkOut = '';
sink.stdout.on('data', (d) => { sinkOut += d; });
await until('mail sink', () => sinkOut.includes('ready'));
const server = spawn(process.env.VORN_SERVER_BIN || path.join(root, 'build/bin/vorn-server'),
  ['--listen', `127.0.0.1:${port}`, '--state-dir', path.join(tmp, 'state'), '--smtp-url', `smtp://127.0.0.1:${smtp}`,
    '--smtp-plaintext', '--mail-from', 'bench <bench@example.test>'], { stdio: 'ignore' });
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--js-flags=--expose-gc'] });
const rows = [];
try {
  await until('vorn-server', async () => (await fetch(`http://127.0.0.1:${port}/`).catch(() => null))?.ok);
  for (const lineBytes of LINE_BYTES) {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await page.goto(`http://127.0.0.1:${port}/`);
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const h = await cdp.send('Runtime.getHeapUsage');
      // The widget's lines are typed arrays: their backing stores are outside the heap proper.
      return h.usedSize + (h.backingStorageSize || 0) + (h.embedderHeapUsedSize || 0);
    };
    await page.evaluate(async () => {
      const { TerminalViews } = await import('/terminal.js');
      const host = document.createElement('div');
      host.style.cssText = 'position:fixed;inset:0;z-index:9;background:#000';
      document.body.append(host);
      window.views = new TerminalViews(host, () => {}, () => {});
      window.views.choose('k');
    });
    const before = await heap();
    const r = await page.evaluate(async ({ lineBytes, total }) => {
      const { term } = window.views.views_.get('k');
      const enc = new TextEncoder();
      const digits = lineBytes - 2;
      let n = 0;
      let text = '';
      while (text.length < total) text += `${String(++n).padStart(digits, '0').slice(-digits)}\r\n`;
      const bytes = enc.encode(text.slice(0, total));
      const t0 = performance.now();
      for (let at = 0; at < bytes.length; at += 16384) {
        await new Promise((resolve) => term.write(bytes.subarray(at, at + 16384), resolve));
      }
      const took = performance.now() - t0;
      const b = term.buffer.active;
      return { took, kept: b.length, written: n, first: b.getLine(0).translateToString(true), cols: term.cols };
    }, { lineBytes, total: MIB });
    const after = await heap();
    const turn = await page.evaluate(() => {
      const { term } = window.views.views_.get('k');
      const [cols, rowsNow] = [term.cols, term.rows];
      const t0 = performance.now();
      term.resize(97, 17);
      const t1 = performance.now();
      term.resize(cols, rowsNow);
      return { wide: t1 - t0, back: performance.now() - t1 };
    });
    rows.push({ lineBytes, ...r, heapMiB: (after - before) / MIB, ...turn });
    await context.close();
  }
} finally {
  await browser.close();
  server.kill();
  sink.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
}

console.log('| bytes per line | lines written | lines kept | first kept | cols | take 1 MiB (ms) | heap held (MiB) | re-wrap to 97 cols (ms) | and back (ms) |');
console.log('|---|---|---|---|---|---|---|---|---|');
for (const r of rows) {
  console.log(`| ${r.lineBytes} | ${r.written} | ${r.kept} | ${r.first} | ${r.cols} | ${r.took.toFixed(0)} | ${r.heapMiB.toFixed(1)} | ${r.wide.toFixed(0)} | ${r.back.toFixed(0)} |`);
}

// A TCP shaper on 127.0.0.1 that plays a mobile link between a browser and a server: a one-way delay
// each way, a bandwidth each way shared by every connection (one bottleneck, as on a radio link), and,
// while a run goes on, holding every byte (a stall: nothing crosses, nothing is lost) and dropping every
// connection (a reset, as when the phone changes network). It counts the bytes it delivers each way.
//
//   const sh = new Shaper(targetPort); const port = await sh.listen();
//   sh.set({ rttMs: 300, downKbit: 1000, upKbit: 500 });  // 0 for no delay or no limit
//   sh.hold(); sh.release(); sh.dropAll(); sh.bytes() -> {down, up, downWs, downHttp}
import net from 'node:net';

const SLICE = 4096; // bytes sent in one go: small enough that connections share the link fairly
const HIGH_WATER = 64 * 1024; // queued bytes per connection and direction before its sender is paused

// One direction of the link: a FIFO of slices from every connection, sent at the bandwidth, each
// arriving one delay after it was sent.
class Direction {
  constructor(name) {
    this.name = name;
    this.kbit = 0;
    this.delayMs = 0;
    this.held = false;
    this.queue = []; // {pipe, data} waiting to be sent
    this.inFlight = []; // {pipe, data, at} sent, arriving at `at`
    this.busyUntil = 0;
    this.sendTimer = null;
    this.arriveTimer = null;
    this.delivered = 0;
  }

  // An end (data null) crosses in order behind the bytes before it.
  push(pipe, data) {
    if (data === null) {
      this.queue.push({ pipe, data: Buffer.alloc(0), end: true });
      this.pump();
      return;
    }
    for (let i = 0; i < data.length; i += SLICE) {
      const part = data.subarray(i, i + SLICE);
      this.queue.push({ pipe, data: part });
      pipe.queued += part.length;
    }
    this.pump();
  }

  pump() {
    if (this.sendTimer || this.held) return;
    const now = Date.now();
    while (this.queue.length > 0) {
      const start = Math.max(now, this.busyUntil);
      if (start > now) {
        this.sendTimer = setTimeout(() => {
          this.sendTimer = null;
          this.pump();
        }, start - now);
        return;
      }
      const s = this.queue.shift();
      const txMs = this.kbit > 0 ? (s.data.length * 8) / this.kbit : 0;
      this.busyUntil = start + txMs;
      this.inFlight.push({ ...s, at: start + txMs + this.delayMs });
      s.pipe.queued -= s.data.length;
      s.pipe.maybeResume();
    }
    this.arrive();
  }

  arrive() {
    if (this.arriveTimer || this.held) return;
    const now = Date.now();
    while (this.inFlight.length > 0 && this.inFlight[0].at <= now) {
      const s = this.inFlight.shift();
      this.delivered += s.data.length;
      if (s.end) s.pipe.end();
      else s.pipe.deliver(s.data);
    }
    if (this.inFlight.length > 0) {
      this.arriveTimer = setTimeout(() => {
        this.arriveTimer = null;
        this.arrive();
      }, Math.max(1, this.inFlight[0].at - now));
    }
  }

  hold() {
    this.held = true;
    clearTimeout(this.sendTimer);
    clearTimeout(this.arriveTimer);
    this.sendTimer = null;
    this.arriveTimer = null;
  }

  release() {
    this.held = false;
    this.busyUntil = Date.now();
    this.pump();
    this.arrive();
  }

  forget(pipe) {
    this.queue = this.queue.filter((s) => s.pipe !== pipe);
    this.inFlight = this.inFlight.filter((s) => s.pipe !== pipe);
  }
}

// One connection's bytes in one direction, from src to dst through a Direction.
class Pipe {
  constructor(src, dst, onBytes) {
    this.src = src;
    this.dst = dst;
    this.queued = 0;
    this.paused = false;
    this.onBytes = onBytes;
  }

  maybePause() {
    if (!this.paused && this.queued > HIGH_WATER) {
      this.paused = true;
      this.src.pause();
    }
  }

  maybeResume() {
    if (this.paused && this.queued <= HIGH_WATER / 2) {
      this.paused = false;
      this.src.resume();
    }
  }

  deliver(data) {
    if (this.dst.destroyed) return;
    this.onBytes(data.length);
    this.dst.write(data);
  }

  end() {
    if (!this.dst.destroyed) this.dst.end();
  }
}

export class Shaper {
  constructor(targetPort, targetHost = '127.0.0.1') {
    this.targetPort = targetPort;
    this.targetHost = targetHost;
    this.down = new Direction('down');
    this.up = new Direction('up');
    this.conns = new Set();
    this.counts = { down: 0, up: 0, downWs: 0, downHttp: 0, connections: 0 };
    this.server = net.createServer({ allowHalfOpen: true }, (c) => this.accept_(c));
  }

  listen(port = 0) {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', () => resolve(this.server.address().port));
    });
  }

  // rttMs: the round trip (half of it each way); downKbit, upKbit: kilobits per second, 0 for no limit.
  set({ rttMs = 0, downKbit = 0, upKbit = 0 } = {}) {
    this.down.delayMs = rttMs / 2;
    this.up.delayMs = rttMs / 2;
    this.down.kbit = downKbit;
    this.up.kbit = upKbit;
  }

  // Nothing crosses until release(); what was sent meanwhile waits, in order.
  hold() {
    this.down.hold();
    this.up.hold();
  }

  release() {
    this.down.release();
    this.up.release();
  }

  // Resets every connection open now, both ends at once; what was queued for them is gone.
  dropAll() {
    for (const conn of [...this.conns]) this.close_(conn, true);
  }

  bytes() {
    return { ...this.counts };
  }

  resetCounts() {
    for (const k of Object.keys(this.counts)) this.counts[k] = 0;
  }

  close() {
    this.dropAll();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  accept_(client) {
    const server = net.connect({ port: this.targetPort, host: this.targetHost, allowHalfOpen: true });
    const conn = { client, server, ws: false, seen: false };
    this.conns.add(conn);
    this.counts.connections++;
    conn.upPipe = new Pipe(client, server, (n) => { this.counts.up += n; });
    conn.downPipe = new Pipe(server, client, (n) => {
      this.counts.down += n;
      if (conn.ws) this.counts.downWs += n;
      else this.counts.downHttp += n;
    });
    client.on('data', (d) => {
      if (!conn.seen) {
        conn.seen = true;
        conn.ws = /^GET [^ ]*\/relay\//.test(d.subarray(0, 512).toString('latin1'));
      }
      this.up.push(conn.upPipe, d);
      conn.upPipe.maybePause();
    });
    server.on('data', (d) => {
      this.down.push(conn.downPipe, d);
      conn.downPipe.maybePause();
    });
    client.on('end', () => this.up.push(conn.upPipe, null));
    server.on('end', () => this.down.push(conn.downPipe, null));
    for (const s of [client, server]) {
      s.on('error', () => this.close_(conn, false));
      s.on('close', () => this.close_(conn, false));
    }
  }

  close_(conn, reset) {
    if (!this.conns.delete(conn)) return;
    this.up.forget(conn.upPipe);
    this.down.forget(conn.downPipe);
    for (const s of [conn.client, conn.server]) {
      if (reset && typeof s.resetAndDestroy === 'function' && !s.destroyed) s.resetAndDestroy();
      else s.destroy();
    }
  }
}

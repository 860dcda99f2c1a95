// The relay figures of vorn-server, against a direct WebSocket between the same two ends (the limit)
// and against node_relay.mjs (a minimal relay on Node's ws):
//   throughput  an agent sends session output frames (16 KiB, the size of a PTY read) as fast as the
//               path takes them; the phone counts what arrives. MiB/s over --mib MiB, best of --rounds.
//   echo        the phone sends a keystroke frame, the agent answers with an output frame; round trip
//               p50 and p99 over --echoes samples.
//   memory      resident memory of the relay process per idle agent+phone pair, with --pairs pairs.
// The "two nodes + redis" path is vorn-server twice on one redis-server (no persistence): the agent on
// one node, the phone on the other, so every frame crosses Redis pub/sub once.
//   idle        with --idle N [--idle-agents K]: N phones, each in a channel of its own, the first K of
//               them (all by default) with their agent, held open on one vorn-server and on the Node
//               relay; resident memory in total and per socket, and the relay's CPU time to admit them,
//               as connections admitted per second of one core.
// --baseline <vorn-server> runs another build beside the first (say, main's) in every figure.
// Usage: node bench.mjs --server <vorn-server> [--baseline <vorn-server>] [--mib 256] [--rounds 3]
//                       [--echoes 2000] [--pairs 1000] [--idle 10000 [--idle-agents 10000]]
//                       [--redis-server /usr/bin/redis-server] (an empty value skips the two nodes)
import { spawn } from "node:child_process";
import { createHmac } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { WebSocket, WebSocketServer } from "ws";

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith("--")) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));
const MIB = Number(args.mib ?? 256), ROUNDS = Number(args.rounds ?? 3);
const ECHOES = Number(args.echoes ?? 2000), PAIRS = Number(args.pairs ?? 1000);
const CHUNK = 16 << 10;

function lineFrom(child, re) {
  return new Promise((resolve, reject) => {
    let buf = "";
    const onData = (d) => {
      buf += d.toString();
      const m = buf.match(re);
      if (m) { child.stdout?.off("data", onData); child.stderr?.off("data", onData); resolve(m); }
    };
    child.stdout?.on("data", onData);
    child.stderr?.on("data", onData);
    child.on("exit", () => reject(new Error("exited before " + re)));
  });
}

const b64url = (b) => Buffer.from(b).toString("base64url");
function token(key, user, role) {
  const now = Math.floor(Date.now() / 1000);
  const signing = b64url(JSON.stringify({ alg: "HS256", typ: "JWT" })) + "." +
    b64url(JSON.stringify({ sub: user, role, iat: now, exp: now + 3600 }));
  return signing + "." + createHmac("sha256", key).update(signing).digest("base64url");
}

async function startVornServer(extra = [], secretsFile = "", bin = args.server) {
  const dir = mkdtempSync(join(tmpdir(), "vsb-"));
  const cfg = join(dir, "cfg.toml");
  writeFileSync(cfg, "[relay]\nphone_queue_bytes = 268435456\n");
  const secretsPath = secretsFile || join(dir, "state", "secrets");
  // Every bench connection comes from 127.0.0.1: the per-client cap would refuse the memory figure's pairs.
  const child = spawn(bin, ["--listen", "127.0.0.1:0", "--state-dir", join(dir, "state"), "--mail", "log",
                                    "--config", cfg, "--secrets-file", secretsPath,
                                    "--max-connections-per-client", "1000000", "--max-connections", "1000000",
                                    ...extra],
                      { stdio: ["ignore", "ignore", "pipe"] });
  // A node on Redis is ready once it has joined the others, after it says where it listens.
  const m = await lineFrom(child, extra.length ? /listening on http:\/\/127\.0\.0\.1:(\d+)[\s\S]*relay: joined/
                                               : /listening on http:\/\/127\.0\.0\.1:(\d+)/);
  const secrets = readFileSync(secretsPath, "utf8");
  const key = Buffer.from(secrets.match(/token_key = "([0-9a-f]+)"/)[1], "hex");
  return { child, port: Number(m[1]), url: (user, role) =>
    `ws://127.0.0.1:${m[1]}/relay/${user}?role=${role}&token=${token(key, user, role)}` };
}

const freePort = () => new Promise((resolve) => {
  const srv = createServer().listen(0, "127.0.0.1", () => {
    const { port } = srv.address();
    srv.close(() => resolve(port));
  });
});

// Two vorn-server nodes sharing one redis-server and one secrets file; agents dial the first, phones the
// second.
async function startTwoNodes() {
  const bin = args["redis-server"] ?? "/usr/bin/redis-server";
  if (!bin || !existsSync(bin)) return null;
  const port = await freePort();
  const redis = spawn(bin, ["--port", String(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"],
                      { stdio: ["ignore", "pipe", "inherit"] });
  await lineFrom(redis, /Ready to accept connections/);
  const secrets = join(mkdtempSync(join(tmpdir(), "vsb-")), "secrets");
  const extra = ["--redis", `redis://127.0.0.1:${port}`];
  const a = await startVornServer(extra, secrets);
  const b = await startVornServer(extra, secrets);
  return { child: a.child, nodes: [a, b, { child: redis }],
           url: (user, role) => (role === "agent" ? a : b).url(user, role) };
}

async function startNodeRelay() {
  const child = spawn(process.execPath, [new URL("node_relay.mjs", import.meta.url).pathname],
                      { stdio: ["ignore", "pipe", "inherit"] });
  const m = await lineFrom(child, /port (\d+)/);
  return { child, url: (user, role) => `ws://127.0.0.1:${m[1]}/relay/${user}?role=${role}&token=x` };
}

// The direct path: the phone dials the agent's own WebSocket server.
async function startDirect() {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0, perMessageDeflate: false, maxPayload: 2 << 20 });
  await new Promise((r) => wss.on("listening", r));
  return { wss, url: () => `ws://127.0.0.1:${wss.address().port}/` };
}

// The clients mask with a zero key (legal, and skipped by ws): masking 16 KiB frames in JavaScript would
// otherwise be what the throughput figure measures. Every relay still unmasks what it reads.
const open = (url) => new Promise((resolve, reject) => {
  const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 2 << 20, generateMask: (m) => m.fill(0) });
  ws.on("open", () => resolve(ws));
  ws.on("error", reject);
});

// An agent and a phone joined through sys; for "direct" the agent is the server's side of the phone.
async function pair(sys, user) {
  if (sys.wss) {
    const agentP = new Promise((r) => sys.wss.once("connection", r));
    const phone = await open(sys.url());
    return { agent: await agentP, phone };
  }
  const agent = await open(sys.url(user, "agent"));
  const phone = await open(sys.url(user, "phone"));
  await new Promise((r) => setTimeout(r, 50));
  return { agent, phone };
}

async function throughput(sys, user) {
  const { agent, phone } = await pair(sys, user);
  const frame = Buffer.alloc(CHUNK + 9, 0x61);
  frame[0] = 1;
  const total = MIB << 20;
  let got = 0;
  const done = new Promise((r) => phone.on("message", (d) => { got += d.length; if (got >= total) r(); }));
  const start = process.hrtime.bigint();
  let sent = 0;
  const pump = () => {
    // Keep the agent's own buffer short, as the daemon's writes wait for the socket.
    while (sent < total && agent.bufferedAmount < (1 << 20)) { agent.send(frame); sent += frame.length; }
    if (sent < total) setImmediate(pump);
  };
  pump();
  await done;
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  agent.close(); phone.close();
  return got / (1 << 20) / secs;
}

async function echo(sys, user) {
  const { agent, phone } = await pair(sys, user);
  agent.on("message", (d) => { const out = Buffer.from(d); out[0] = 1; agent.send(out); });
  const samples = [];
  const key = Buffer.alloc(9 + 28 + 1, 0x62);
  key[0] = 2;
  for (let i = 0; i < ECHOES; i++) {
    const t = process.hrtime.bigint();
    await new Promise((r) => { phone.once("message", r); phone.send(key); });
    samples.push(Number(process.hrtime.bigint() - t) / 1000);
  }
  agent.close(); phone.close();
  samples.sort((a, b) => a - b);
  return { p50: samples[Math.floor(samples.length * 0.5)], p99: samples[Math.floor(samples.length * 0.99)] };
}

function rssKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(status.match(/VmRSS:\s+(\d+)/)[1]);
}

async function memory(sys) {
  const before = rssKiB(sys.child.pid);
  const socks = [];
  for (let i = 0; i < PAIRS; i++) {
    const agent = await open(sys.url(`m${i}`, "agent"));
    const phone = await open(sys.url(`m${i}`, "phone"));
    socks.push(agent, phone);
  }
  await new Promise((r) => setTimeout(r, 1000));
  const after = rssKiB(sys.child.pid);
  for (const s of socks) s.close();
  return ((after - before) * 1024) / PAIRS;
}

// CPU time of a process so far, in seconds (user + system, from /proc).
function cpuSeconds(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(f[11]) + Number(f[12])) / 100;  // utime, stime in clock ticks (USER_HZ is 100 on Linux)
}

// The phones and agents of the idle figure held open, opened 200 at a time.
async function idle(sys, name) {
  const before = rssKiB(sys.child.pid), cpu0 = cpuSeconds(sys.child.pid);
  const socks = [];
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < IDLE; i += 200) {
    const batch = [];
    for (let j = i; j < Math.min(IDLE, i + 200); j++) {
      if (j < IDLE_AGENTS) batch.push(open(sys.url(`i${j}`, "agent")));
      batch.push(open(sys.url(`i${j}`, "phone")));
    }
    socks.push(...await Promise.all(batch));
  }
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = cpuSeconds(sys.child.pid) - cpu0;
  await new Promise((r) => setTimeout(r, 3000));
  const after = rssKiB(sys.child.pid);
  for (const s of socks) s.terminate();
  return { name, total: after / 1024, grown: (after - before) / 1024, perSocket: (after - before) / socks.length,
           perCore: socks.length / Math.max(cpu, 0.01), secs };
}

async function idleFigures() {
  const rows = [];
  const runs = [["vorn-server", () => startVornServer()], ["node ws relay", startNodeRelay]];
  if (args.baseline) runs.splice(1, 0, ["vorn-server (baseline)", () => startVornServer([], "", args.baseline)]);
  for (const [name, start] of runs) {
    const sys = await start();
    rows.push(await idle(sys, name));
    sys.child.kill("SIGTERM");
    await new Promise((r) => sys.child.on("exit", r));
  }
  console.log(`| relay | ${IDLE} phones + ${IDLE_AGENTS} agents: RSS MiB | grown by MiB | KiB per socket | ` +
              "connections admitted per CPU second | wall s to open |");
  console.log("|---|---|---|---|---|---|");
  for (const r of rows) {
    console.log(`| ${r.name} | ${r.total.toFixed(1)} | ${r.grown.toFixed(1)} | ${r.perSocket.toFixed(2)} | ` +
                `${r.perCore.toFixed(0)} | ${r.secs.toFixed(1)} |`);
  }
}

const IDLE = Number(args.idle ?? 0), IDLE_AGENTS = Math.min(IDLE, Number(args["idle-agents"] ?? IDLE));
if (IDLE) {
  await idleFigures();
  process.exit(0);
}
const server = await startVornServer();
const baseline = args.baseline ? await startVornServer([], "", args.baseline) : null;
const node = await startNodeRelay();
const direct = await startDirect();
const twoNodes = await startTwoNodes();
const systems = [["direct", direct], ["vorn-server", server], ["node ws relay", node]];
if (baseline) systems.splice(2, 0, ["vorn-server (baseline)", baseline]);
if (twoNodes) systems.push(["two nodes + redis", twoNodes]);
const best = {};
for (let round = 0; round < ROUNDS; round++) {
  for (const [name, sys] of systems) {
    const v = await throughput(sys, `t${round}`);
    best[name] = Math.max(best[name] ?? 0, v);
  }
}
const echoes = {};
for (const [name, sys] of systems) echoes[name] = await echo(sys, "e");
for (const n of twoNodes?.nodes ?? []) n.child.kill("SIGTERM");
// Memory on fresh processes: a heap that carried the throughput figure has room to spare.
server.child.kill("SIGTERM");
baseline?.child.kill("SIGTERM");
node.child.kill("SIGTERM");
const freshServer = await startVornServer();
const freshNode = await startNodeRelay();
const mem = { "vorn-server": await memory(freshServer), "node ws relay": await memory(freshNode) };
freshServer.child.kill("SIGTERM");
if (baseline) {
  const b = await startVornServer([], "", args.baseline);
  mem["vorn-server (baseline)"] = await memory(b);
  b.child.kill("SIGTERM");
}

console.log(`| path | throughput MiB/s (best of ${ROUNDS}, ${MIB} MiB) | vs direct | echo p50 µs | echo p99 µs | memory per idle pair (${PAIRS} pairs) |`);
console.log("|---|---|---|---|---|---|");
for (const [name] of systems) {
  const m = mem[name] === undefined ? "-" : `${(mem[name] / 1024).toFixed(1)} KiB`;
  console.log(`| ${name} | ${best[name].toFixed(0)} | ${(best[name] / best.direct).toFixed(2)}x | ` +
              `${echoes[name].p50.toFixed(0)} | ${echoes[name].p99.toFixed(0)} | ${m} |`);
}
if (twoNodes) {
  const hop = echoes["two nodes + redis"].p50 - echoes["vorn-server"].p50;
  console.log(`\nTwo nodes and Redis against one node: ${best["two nodes + redis"].toFixed(0)} against ` +
              `${best["vorn-server"].toFixed(0)} MiB/s; the extra hop adds ${hop.toFixed(0)} µs to the echo p50.`);
}
freshNode.child.kill("SIGTERM");
direct.wss.close();
process.exit(0);

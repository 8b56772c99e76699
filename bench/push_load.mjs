// Push delivery under load, against the real binary (from $PYLON_BIN, else
// build/pylon) with ALLOW_PRIVATE_NETWORK=1 and a callback server on
// loopback. Run from the repository root after `make build`:
//
//   node bench/push_load.mjs [events=2000] [hung=1000] [subscribers=1]
//
// Phase 1: `subscribers` members subscribe to kind 1, each with a callback
// URL of its own (/hook/<n> on one server, which runs on a thread of its
// own), another publishes `events` kind 1 events (at most 256 awaiting
// their OK); the figure is notices received per second, from the first
// EVENT sent to the last notice in.
// With one subscriber the stream of events is the bound (the store's
// commits) or that callback's share of delivery; more subscribers show the
// delivery's own rate.
// Phase 2: the callback holds every answer for 10 seconds while `hung`
// matching events are published; the server's VmRSS and thread count are
// sampled from /proc every 250 ms, before, during and after.
import fs from 'node:fs';
import { Worker } from 'node:worker_threads';
import { finalizeEvent, generateSecretKey, getPublicKey } from '../tests/node_modules/nostr-tools/lib/esm/pure.js';
import { Server, sleep } from '../tests/e2e/lib.mjs';

const events = Number(process.argv[2] || 2000);
const hung = Number(process.argv[3] || 1000);
const subscribers = Number(process.argv[4] || 1);
const HOST = 'push.bench';
const now = () => Math.floor(Date.now() / 1000);
const person = () => {
  const sk = generateSecretKey();
  return { sk, pk: getPublicKey(sk) };
};

// The callback server runs on a thread of its own, so that the
// publisher's work on this one never delays its answers. It counts notices
// and the time of the last in shared memory; `hold` makes it keep each
// answer for 10 seconds.
const shared = new SharedArrayBuffer(16);
const counts = new Int32Array(shared, 0, 2); // [received, hold]
const last = new Float64Array(shared, 8, 1); // ms since the epoch
const server = new Worker(
  `const http = require('node:http');
  const { workerData, parentPort } = require('node:worker_threads');
  const counts = new Int32Array(workerData, 0, 2);
  const last = new Float64Array(workerData, 8, 1);
  const held = [];
  const cb = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      Atomics.add(counts, 0, 1);
      last[0] = performance.timeOrigin + performance.now();
      if (Atomics.load(counts, 1)) {
        held.push(res);
        setTimeout(() => res.end(), 10000);
      } else {
        res.end();
      }
    });
  });
  cb.keepAliveTimeout = 1;
  cb.listen(0, '127.0.0.1', () => parentPort.postMessage(cb.address().port));
  parentPort.on('message', () => {
        cb.closeAllConnections();
    cb.close();
  });`,
  { eval: true, workerData: shared },
);
const port = await new Promise((r) => server.once('message', r));
const nowMs = () => performance.timeOrigin + performance.now();
const cbURL = (n) => `http://127.0.0.1:${port}/hook/${n}`;

const s = new Server({ env: { ALLOW_PRIVATE_NETWORK: '1' } });
s.writeTenant(
  'bench.toml',
  `host = "${HOST}"\nschema = "bench"\nsecret = "${Buffer.from(generateSecretKey()).toString('hex')}"\n\n[policy]\npublic_join = true\n\n[push]\nenabled = true\n`,
);
await s.start();
await s.waitForLog(/: Loaded bench\.toml$/);
const pid = s.proc.pid;

const author = person();
const b = await s.login(HOST, author.sk);
const join = async (c, who) => {
  const ok = await c.publish(finalizeEvent({ kind: 28934, created_at: now(), tags: [['-']], content: '' }, who.sk));
  if (!ok[0]) throw new Error(`join: ${ok}`);
};
await join(b, author);
for (let i = 0; i < subscribers; i++) {
  const sub = person();
  const a = await s.login(HOST, sub.sk);
  await join(a, sub);
  const subscription = finalizeEvent(
    { kind: 30390, created_at: now(), content: '', tags: [['d', 'bench'], ['relay', `wss://${HOST}/`], ['filter', '{"kinds":[1]}'], ['callback', cbURL(i)]] },
    sub.sk,
  );
  if (!(await a.publish(subscription))[0]) throw new Error('subscription refused');
  a.close();
}

// Publishes n kind 1 events with at most `window` awaiting their OK.
async function publishMany(n, window = 256) {
  const evs = [];
  for (let i = 0; i < n; i++) evs.push(finalizeEvent({ kind: 1, created_at: now(), tags: [], content: `bench ${i} ${Math.random()}` }, author.sk));
  let acked = 0;
  let sent = 0;
  await new Promise((resolve) => {
    const pump = () => {
      while (sent < n && sent - acked < window) b.send(['EVENT', evs[sent++]]);
    };
    b.ws.on('message', (data) => {
      if (data.toString().startsWith('["OK"')) {
        acked++;
        if (acked === n) resolve();
        else pump();
      }
    });
    pump();
  });
}

function sample() {
  const st = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const rss = Number(/VmRSS:\s+(\d+)/.exec(st)[1]);
  const threads = Number(/Threads:\s+(\d+)/.exec(st)[1]);
  return { rss, threads };
}

// Phase 1.
const t0 = nowMs();
await publishMany(events);
const published = nowMs();
for (let i = 0; i < 1200 && Atomics.load(counts, 0) < events * subscribers; i++) await sleep(50);
await sleep(200);
const received = Atomics.load(counts, 0);
const secs = (last[0] - t0) / 1000;
const dropped = s.lines.filter((l) => l.includes('Dropping push notice')).length;
console.log(`phase 1: ${subscribers} subscriber(s), ${events} events published in ${((published - t0) / 1000).toFixed(2)} s; ${received} notices in ${secs.toFixed(2)} s = ${(received / secs).toFixed(0)} notices/s; drop log lines: ${dropped}`);

// Phase 2.
await sleep(500);
Atomics.store(counts, 1, 1);
Atomics.store(counts, 0, 0);
const samples = [];
const timer = setInterval(() => samples.push({ t: performance.now(), ...sample() }), 250);
await sleep(1000);
const before = sample();
const p0 = performance.now();
await publishMany(hung);
const p1 = performance.now();
await sleep(12000);
clearInterval(timer);
const during = samples.filter((x) => x.t >= p0);
const peak = during.reduce((m, x) => ({ rss: Math.max(m.rss, x.rss), threads: Math.max(m.threads, x.threads) }), { rss: 0, threads: 0 });
const after = sample();
console.log(`phase 2: ${hung} events published in ${((p1 - p0) / 1000).toFixed(2)} s while the callback holds answers for 10 s; notices received: ${Atomics.load(counts, 0)}`);
console.log(`  before: VmRSS ${before.rss} KiB, ${before.threads} threads`);
console.log(`  peak over the next 12 s: VmRSS ${peak.rss} KiB, ${peak.threads} threads`);
console.log(`  after: VmRSS ${after.rss} KiB, ${after.threads} threads`);
console.log(`  samples (s, KiB, threads): ${during.filter((_, i) => i % 8 === 0).map((x) => `${((x.t - p0) / 1000).toFixed(1)}:${x.rss}:${x.threads}`).join(' ')}`);
const dropped2 = s.lines.filter((l) => l.includes('Dropping push notice')).length - dropped;
console.log(`  drop log lines: ${dropped2}`);

await s.stop('SIGKILL');
s.cleanup();
server.postMessage('close');
await server.terminate();

// How long a fast push callback waits while another callback is slow,
// against the real binary (from $PYLON_BIN, else build/pylon) with
// ALLOW_PRIVATE_NETWORK=1 and two callback servers on loopback. Run from the
// repository root after `make build`:
//
//   node bench/push_slow_callback.mjs [events=150] [slowSeconds=9] [slow=1]
//
// Members subscribe to kind 1: `slow` of them with a callback (one URL
// each) that answers every notice after `slowSeconds`, one with a callback
// that answers at once. A third member publishes
// `events` kind 1 events (at most 256 awaiting their OK). The figure is the
// fast callback's delay per notice, from sending the EVENT to the notice's
// arrival: median and worst, and how many of them arrived before the slow
// callback had answered once.
import http from 'node:http';
import { finalizeEvent, generateSecretKey, getPublicKey } from '../tests/node_modules/nostr-tools/lib/esm/pure.js';
import { Server, sleep } from '../tests/e2e/lib.mjs';

const events = Number(process.argv[2] || 150);
const slowSeconds = Number(process.argv[3] || 9);
const slowCallbacks = Number(process.argv[4] || 1);
const HOST = 'push.bench';
const now = () => Math.floor(Date.now() / 1000);
const person = () => {
  const sk = generateSecretKey();
  return { sk, pk: getPublicKey(sk) };
};

// The notice's event id -> when it arrived, per callback.
const fastAt = new Map();
let slowHits = 0;
let firstSlowAnswer = Infinity;
const pending = new Set();
const cb = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const at = performance.now();
    const { id } = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    if (req.url === '/fast') {
      if (!fastAt.has(id)) fastAt.set(id, at);
      res.end();
      return;
    }
    slowHits++;
    const t = setTimeout(() => {
      pending.delete(t);
      firstSlowAnswer = Math.min(firstSlowAnswer, performance.now());
      res.end();
    }, slowSeconds * 1000);
    pending.add(t);
  });
});
cb.keepAliveTimeout = 1;
await new Promise((r) => cb.listen(0, '127.0.0.1', r));
const url = (p) => `http://127.0.0.1:${cb.address().port}${p}`;

const s = new Server({ env: { ALLOW_PRIVATE_NETWORK: '1' } });
s.writeTenant(
  'bench.toml',
  `host = "${HOST}"\nschema = "bench"\nsecret = "${Buffer.from(generateSecretKey()).toString('hex')}"\n\n[policy]\npublic_join = true\n\n[push]\nenabled = true\n`,
);
await s.start();
await s.waitForLog(/: Loaded bench\.toml$/);

const join = async (c, who) => {
  const ok = await c.publish(finalizeEvent({ kind: 28934, created_at: now(), tags: [['-']], content: '' }, who.sk));
  if (!ok[0]) throw new Error(`join: ${ok}`);
};
const author = person();
const b = await s.login(HOST, author.sk);
await join(b, author);
for (const p of [...Array.from({ length: slowCallbacks }, (_, i) => `/slow/${i}`), '/fast']) {
  const sub = person();
  const a = await s.login(HOST, sub.sk);
  await join(a, sub);
  const ev = finalizeEvent(
    { kind: 30390, created_at: now(), content: '', tags: [['d', 'bench'], ['relay', `wss://${HOST}/`], ['filter', '{"kinds":[1]}'], ['callback', url(p)]] },
    sub.sk,
  );
  if (!(await a.publish(ev))[0]) throw new Error('subscription refused');
  a.close();
}

const sentAt = new Map();
const evs = [];
for (let i = 0; i < events; i++) evs.push(finalizeEvent({ kind: 1, created_at: now(), tags: [], content: `slow bench ${i} ${Math.random()}` }, author.sk));
let acked = 0;
let sent = 0;
const t0 = performance.now();
await new Promise((resolve) => {
  const pump = () => {
    while (sent < events && sent - acked < 256) {
      const ev = evs[sent++];
      sentAt.set(ev.id, performance.now());
      b.send(['EVENT', ev]);
    }
  };
  b.ws.on('message', (data) => {
    if (!data.toString().startsWith('["OK"')) return;
    if (++acked === events) resolve();
    else pump();
  });
  pump();
});
const published = performance.now();

// Every fast notice, or give up after three slow rounds past the last EVENT.
const limit = published + 3 * (slowSeconds + 11) * 1000;
while (fastAt.size < events && performance.now() < limit) await sleep(20);

const delays = [...fastAt].map(([id, at]) => at - sentAt.get(id)).sort((x, y) => x - y);
const median = delays.length ? delays[Math.floor((delays.length - 1) / 2)] : NaN;
const worst = delays.length ? delays[delays.length - 1] : NaN;
const beforeSlow = [...fastAt.values()].filter((at) => at < firstSlowAnswer).length;
const dropped = s.lines.filter((l) => l.includes('Dropping push notice')).length;
console.log(`${events} events published in ${((published - t0) / 1000).toFixed(2)} s; ${slowCallbacks} slow callback(s) answer after ${slowSeconds} s`);
console.log(`fast callback: ${fastAt.size} of ${events} notices; delay median ${median.toFixed(1)} ms, worst ${worst.toFixed(1)} ms; ${beforeSlow} arrived before a slow callback's first answer`);
console.log(`slow callbacks: ${slowHits} notices reached them by the end; drop log lines: ${dropped}`);

for (const t of pending) clearTimeout(t);
await s.stop('SIGKILL');
s.cleanup();
cb.closeAllConnections();
cb.close();

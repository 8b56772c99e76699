// Cross-node fan-out: live subscriptions on node B, a publisher on node A,
// both real pylon processes on separate data folders serving one tenant
// file, passing events over one throwaway nats-server.
//
//   node bench/cluster_fanout.mjs [subs=10000] [conns=1000] [rounds=20]
//
// `subs` subscriptions spread over `conns` logged-in connections on B; the
// publisher sends one event per round on A, waiting for its OK and for
// every subscription to receive it before the next. Reports, over every
// delivery, the latency from the send on A to the frame on B: p50, p99 and
// p100 in milliseconds. The binary is $PYLON_BIN, else build/pylon.
// Loopback only; servers stopped and folders removed at the end.
import path from 'node:path';
import { finalizeEvent, generateSecretKey } from '../tests/node_modules/nostr-tools/lib/esm/pure.js';
import { hex, now, person, Server, startNats, tenantToml } from '../tests/e2e/lib.mjs';

const SUBS = Number(process.argv[2] || 10000);
const CONNS = Number(process.argv[3] || 1000);
const ROUNDS = Number(process.argv[4] || 20);
process.env.PYLON_BIN ||= path.resolve('build/pylon');

const H = 'fanout.test';
const owner = person();
const member = person();
const toml = tenantToml({
  host: H, schema: 'fanout', secret: hex(generateSecretKey()), owner: owner.pk,
  extra: `\n[roles.people]\npubkeys = ["${member.pk}"]\n`,
});

const nats = await startNats();
const env = { NATS_URL: nats.url };
const a = new Server({ env });
const b = new Server({ env });
for (const s of [a, b]) {
  s.writeTenant('fanout.toml', toml);
  await s.start();
  await s.waitForLog(/: Loaded fanout\.toml$/);
}

// Delivery times per event id, counted down to zero.
const pending = new Map();
const latencies = [];
const conns = [];
for (let i = 0; i < CONNS; i++) {
  const c = await b.login(H, member.sk);
  const subs = Math.floor(SUBS / CONNS) + (i < SUBS % CONNS ? 1 : 0);
  for (let k = 0; k < subs; k++) c.send(['REQ', `s${k}`, { kinds: [1], '#t': ['fanout'], since: now() }]);
  for (let k = 0; k < subs; k++) await c.next((m) => m[0] === 'EOSE', 30000);
  c.frames.length = 0;
  c.route = (raw) => {
    if (!raw.startsWith('["EVENT"')) return false;
    const id = JSON.parse(raw)[2].id;
    const p = pending.get(id);
    if (!p) return true;
    latencies.push(performance.now() - p.sent);
    if (--p.left === 0) p.done();
    return true;
  };
  conns.push(c);
}

const publisher = await a.login(H, member.sk);
for (let r = 0; r < ROUNDS; r++) {
  const ev = finalizeEvent({ kind: 1, created_at: now(), tags: [['t', 'fanout']], content: `round ${r}` }, member.sk);
  const all = new Promise((done) => pending.set(ev.id, { sent: performance.now(), left: SUBS, done }));
  const [ok] = await publisher.publish(ev);
  if (!ok) throw new Error('publish refused');
  await all;
  pending.delete(ev.id);
}

latencies.sort((x, y) => x - y);
const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))].toFixed(1);
console.log(`cross-node fan-out: ${SUBS} subscriptions on ${CONNS} connections, ${ROUNDS} rounds, ${latencies.length} deliveries`);
console.log(`latency ms: p50 ${at(0.5)}  p99 ${at(0.99)}  p100 ${latencies.at(-1).toFixed(1)}`);

for (const c of [...conns, publisher]) c.close();
for (const s of [a, b]) {
  await s.stop('SIGKILL');
  s.cleanup();
}
await nats.stop();
process.exit(0);

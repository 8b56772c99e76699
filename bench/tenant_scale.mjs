// How the host carries many tenants: the real pylon binary with N minimal
// tenant files (host, schema, secret, info) in a temporary CONFIG.
//
//   node bench/tenant_scale.mjs [tenants=1000] [created_while=100]
//
// Reports, in order: the first start (tables created) as tenants loaded per
// second; threads and resident memory with every tenant loaded, and per
// tenant above an empty host; the information document of an existing
// tenant (median and p99 over back-to-back requests) idle and while
// `created_while` more tenant files are added; one tenant's reload (file
// written until "Reloaded"); the restart (tables present) of all of them,
// and the idle host after it: 5 s after the start, when each database file
// keeps one connection, and 36 s after, when the quiet files keep none.
//
// The binary is $PYLON_BIN, else build/pylon; with $DATABASE_URL set, the
// tenants' stores are in that PostgreSQL database (an empty one). Loopback only; the server is
// stopped and the folders removed at the end.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Server, tenantToml } from '../tests/e2e/lib.mjs';
import { generateSecretKey, getPublicKey } from '../tests/node_modules/nostr-tools/lib/esm/pure.js';

const N = Number(process.argv[2] || 1000);
const CREATED_WHILE = Number(process.argv[3] || 100);
process.env.PYLON_BIN ||= path.resolve('build/pylon');

const hex = (b) => Buffer.from(b).toString('hex');
const owner = getPublicKey(generateSecretKey());
const name = (i) => `t${String(i).padStart(5, '0')}`;
const secret = hex(generateSecretKey());

function writeTenants(s, from, to) {
  for (let i = from; i < to; i++)
    s.writeTenant(`${name(i)}.toml`, tenantToml({ host: `${name(i)}.scale`, schema: name(i), secret, owner }));
}

const loadedCount = (s) => s.lines.filter((l) => /: (Loaded|Reloaded) t\d+\.toml$/.test(l)).length;

async function waitLoaded(s, count, timeoutMs = 3_600_000) {
  const t0 = Date.now();
  while (loadedCount(s) < count) {
    if (Date.now() - t0 > timeoutMs) throw new Error(`only ${loadedCount(s)} of ${count} loaded`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (k) => Number(text.match(new RegExp(`^${k}:\\s+(\\d+)`, 'm'))[1]);
  return { threads: field('Threads'), rssKiB: field('VmRSS') };
}

const agent = new http.Agent({ keepAlive: false });
function nip11(port, host) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const req = http.get({ host: '127.0.0.1', port, path: '/', agent, headers: { Host: host, Accept: 'application/nostr+json' } }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve(Number(process.hrtime.bigint() - t0) / 1e6) : reject(new Error(`status ${res.statusCode}`))));
    });
    req.on('error', reject);
  });
}

const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];

async function latencies(s, until) {
  const out = [];
  while (!until(out)) out.push(await nip11(s.port, `${name(0)}.scale`));
  return out;
}

const fmt = (xs) => `median ${quantile(xs, 0.5).toFixed(2)} ms, p99 ${quantile(xs, 0.99).toFixed(2)} ms (${xs.length} requests)`;

const serverEnv = process.env.DATABASE_URL ? { DATABASE_URL: process.env.DATABASE_URL } : {};
const empty = await new Server().start();
await new Promise((r) => setTimeout(r, 500));
const base = status(empty.proc.pid);
await empty.stop('SIGTERM');
empty.cleanup();

const s = new Server({ env: serverEnv });
fs.mkdirSync(s.config, { recursive: true });
writeTenants(s, 0, N);
let t0 = Date.now();
await s.start();
await waitLoaded(s, N);
let secs = (Date.now() - t0) / 1000;
console.log(`first start: ${N} tenants in ${secs.toFixed(1)} s (${(N / secs).toFixed(0)} tenants/s)`);

// Idle: a database file sheds its caches 2 s after its last use (checked
// once a second), its writer ends 2 s after its last write.
await new Promise((r) => setTimeout(r, 5000));
const st = status(s.proc.pid);
console.log(`loaded: ${st.threads} threads (empty host ${base.threads}), ${(st.rssKiB / 1024).toFixed(1)} MiB resident, ${((st.rssKiB - base.rssKiB) / N).toFixed(1)} KiB per tenant`);

console.log(`nip11 idle: ${fmt(await latencies(s, (xs) => xs.length >= 500))}`);
const before = loadedCount(s);
writeTenants(s, N, N + CREATED_WHILE);
const during = await latencies(s, () => loadedCount(s) >= before + CREATED_WHILE);
console.log(`nip11 while ${CREATED_WHILE} tenants are created: ${fmt(during)}`);

const reloads = [];
for (let r = 0; r < 5; r++) {
  const n = loadedCount(s);
  t0 = process.hrtime.bigint();
  s.writeTenant(`${name(1)}.toml`, tenantToml({ host: `${name(1)}.scale`, schema: name(1), secret, owner, extra: `description = "round ${r}"\n` }));
  await waitLoaded(s, n + 1);
  reloads.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
console.log(`reload of one tenant: median ${quantile(reloads, 0.5).toFixed(1)} ms, worst ${Math.max(...reloads).toFixed(1)} ms (file written until "Reloaded", watcher included)`);

await s.stop('SIGTERM');
s.lines.length = 0;
t0 = Date.now();
await s.start();
await waitLoaded(s, N + CREATED_WHILE);
secs = (Date.now() - t0) / 1000;
console.log(`restart: ${N + CREATED_WHILE} tenants in ${secs.toFixed(1)} s`);
await new Promise((r) => setTimeout(r, 5000));
const again = status(s.proc.pid);
console.log(`after the restart, idle: ${again.threads} threads, ${(again.rssKiB / 1024).toFixed(1)} MiB resident, ${((again.rssKiB - base.rssKiB) / (N + CREATED_WHILE)).toFixed(1)} KiB per tenant`);
// A file unused for 30 s closes its last connection too.
await new Promise((r) => setTimeout(r, 31000));
const quiet = status(s.proc.pid);
console.log(`quiet for 36 s: ${quiet.threads} threads, ${(quiet.rssKiB / 1024).toFixed(1)} MiB resident, ${((quiet.rssKiB - base.rssKiB) / (N + CREATED_WHILE)).toFixed(1)} KiB per tenant`);
await s.stop('SIGTERM');
s.cleanup();

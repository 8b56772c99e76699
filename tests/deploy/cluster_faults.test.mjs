// deploy/haproxy-cluster.cfg as shipped, round-robin in front of two nodes
// on one PostgreSQL and one nats-server. One node is killed (SIGKILL) while
// publishers write through the proxy: every event that was acknowledged is
// stored, and the publishers it cut reconnect through the proxy, land on
// the other node and carry on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import https from 'node:https';
import { spawnSync } from 'node:child_process';
import WebSocket from 'ws';
import { finalizeEvent, generateSecretKey } from 'nostr-tools/pure';
import { startHaproxy } from './haproxy_lib.mjs';
import { BIN, Client, freePort, hex, now, person, Server, sleep, startNats, tempDir, tenantToml } from '../e2e/lib.mjs';
import { postgresMissing, startPostgres } from '../e2e/postgres.mjs';

const missing = ['haproxy', 'openssl'].filter((cmd) => spawnSync(cmd, ['-v']).error);
const skip = postgresMissing() || (missing.length ? `${missing.join(' and ')} not installed (scripts/setup installs haproxy)` : false);

const H = 'faults.test';
const owner = person();
const writers = [person(), person(), person(), person()];
const PER_WRITER = 60;

let dir, pg, nats, proxy, httpsPort;
let nodes = [];

function healthz() {
  return new Promise((resolve) => {
    const req = https.request(
      { host: '127.0.0.1', port: httpsPort, path: '/healthz', headers: { host: H }, servername: H, rejectUnauthorized: false, agent: false },
      (res) => {
        res.resume();
        resolve(res.statusCode);
      },
    );
    req.on('error', () => resolve(0));
    req.end();
  });
}

before(async () => {
  if (skip) return;
  dir = tempDir('pylon-cluster-faults-');
  const pem = path.join(dir, 'proxy.pem');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'), '-days', '1', '-subj', '/CN=pylon.test'], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  fs.writeFileSync(pem, fs.readFileSync(path.join(dir, 'cert.pem'), 'utf8') + fs.readFileSync(path.join(dir, 'key.pem'), 'utf8'));

  pg = await startPostgres();
  nats = await startNats();
  const files = path.join(dir, 'tenants');
  fs.mkdirSync(files);
  fs.writeFileSync(path.join(files, 'faults.toml'), tenantToml({
    host: H, schema: 'faults', secret: hex(generateSecretKey()), owner: owner.pk,
    extra: `\n[roles.people]\npubkeys = [${writers.map((w) => `"${w.pk}"`).join(', ')}]\n`,
  }));
  const imported = spawnSync(BIN, ['catalog', 'import', files], { env: { PATH: process.env.PATH, DATABASE_URL: pg.url }, encoding: 'utf8' });
  assert.equal(imported.status, 0, imported.stderr);

  const env = { DATABASE_URL: pg.url, NATS_URL: nats.url, TRUSTED_PROXIES: '127.0.0.1' };
  nodes = [new Server({ env }), new Server({ env })];
  for (const n of nodes) {
    await n.start();
    await n.waitForLog(/: Loaded faults\.toml$/);
  }

  httpsPort = await freePort();
  proxy = await startHaproxy('deploy/haproxy-cluster.cfg', {
    PYLON_HTTPS_BIND: `127.0.0.1:${httpsPort}`,
    PYLON_HTTP_BIND: `127.0.0.1:${await freePort()}`,
    PYLON_CERT: pem,
    PYLON_NODE1: `127.0.0.1:${nodes[0].port}`,
    PYLON_NODE2: `127.0.0.1:${nodes[1].port}`,
    PYLON_MAXCONN: '1000',
    PYLON_OPERATOR_NETS: '127.0.0.2/32',
  }, async () => (await healthz()) === 200);
});

after(async () => {
  await proxy?.stop();
  for (const n of nodes) {
    await n.stop('SIGKILL');
    n.cleanup();
  }
  await nats?.stop();
  await pg?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// A logged-in connection of `who` through the proxy, as an app makes it
// with wss://faults.test/.
function viaProxy(who) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`wss://127.0.0.1:${httpsPort}/`, { headers: { host: H }, servername: H, rejectUnauthorized: false, perMessageDeflate: false });
    const c = new Client(ws);
    ws.on('open', () => c.login(`wss://${H}/`, who.sk).then((ok) => (ok[2] ? resolve(c) : reject(new Error(JSON.stringify(ok)))), reject));
    ws.on('error', reject);
    ws.on('unexpected-response', (req, res) => reject(new Error(`unexpected response ${res.statusCode}`)));
  });
}

// Publishes PER_WRITER notes of `who` one after the other, reconnecting
// through the proxy whenever the connection goes; a note whose OK did not
// come is sent again on the next connection. Gives the acknowledged ids
// and how many connections were lost.
async function write(who, progress) {
  const acked = [];
  let lost = 0;
  let c;
  for (let i = 0; i < PER_WRITER;) {
    if (!c) {
      try {
        c = await viaProxy(who);
      } catch {
        lost++;
        await sleep(50);
        continue;
      }
    }
    const ev = finalizeEvent({ kind: 1, created_at: now(), tags: [], content: `${who.pk.slice(0, 8)} ${i}` }, who.sk);
    const ok = await Promise.race([c.publish(ev, 'EVENT', 10000).catch(() => null), c.closed.then(() => null)]);
    if (!ok) {
      lost++;
      c.close();
      c = undefined;
      continue;
    }
    // A note stored just before its node died is a duplicate on the next.
    assert.equal(ok[0], true, JSON.stringify(ok));
    acked.push(ev.id);
    progress();
    i++;
  }
  c.close();
  return { acked, lost };
}

test('a node killed mid-publish loses no acknowledged event, and its clients carry on through the proxy', { skip }, async () => {
  let total = 0;
  let killed;
  const killAt = (writers.length * PER_WRITER) / 4;
  const progress = () => {
    if (++total === killAt) killed = nodes[0].stop('SIGKILL');
  };
  const results = await Promise.all(writers.map((w) => write(w, progress)));
  assert.equal((await killed).signal, 'SIGKILL');

  // Round-robin put some writers on the killed node: they were cut, and
  // finished on the other.
  assert.ok(results.some((r) => r.lost > 0), JSON.stringify(results.map((r) => r.lost)));
  for (const r of results) assert.equal(r.acked.length, PER_WRITER);

  const reader = await nodes[1].login(H, owner.sk);
  const wanted = results.flatMap((r) => r.acked);
  const stored = new Set(await reader.ids({ ids: wanted }));
  assert.deepEqual(wanted.filter((id) => !stored.has(id)), []);
  reader.close();
  assert.equal(await healthz(), 200);
});

// Two nodes on one PostgreSQL and one nats-server share their tenant files
// through the catalog: a change made through either node's administrative
// API reaches the other within a second, hosts and schemas stay unique
// across both, and `pylon catalog import/export` move a folder in and out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { finalizeEvent, generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { BIN, hex, now, Server, sha, sleep, startNats, tempDir, tenantToml } from './lib.mjs';
import { postgresBin, postgresMissing, startPostgres } from './postgres.mjs';

const API = 'admin.test';
const NIP11 = { headers: { accept: 'application/nostr+json' } };
const operatorSk = generateSecretKey();
const operator = getPublicKey(operatorSk);

let pg, nats, a, b;
const skip = postgresMissing();

before(async () => {
  if (skip) return;
  pg = await startPostgres();
  nats = await startNats();
  const env = { DATABASE_URL: pg.url, NATS_URL: nats.url, API_HOST: API, API_WHITELIST: operator };
  a = new Server({ env });
  b = new Server({ env });
  for (const s of [a, b]) await s.start();
});
after(async () => {
  for (const s of [a, b]) {
    if (!s) continue;
    await s.stop('SIGKILL');
    s.cleanup();
  }
  await nats?.stop();
  await pg?.stop();
});

function api(s, method, p, body = '') {
  const ev = finalizeEvent({ kind: 27235, created_at: now(), tags: [['u', `http://${API}${p}`], ['method', method]], content: '' }, operatorSk);
  return s
    .request(API, { method, path: p, body, headers: { authorization: `Nostr ${Buffer.from(JSON.stringify(ev)).toString('base64')}` } })
    .then((r) => `${r.status} ${r.body}`);
}

const config = (host, schema, extra = {}) =>
  JSON.stringify({ host, schema, secret: hex(generateSecretKey()), info: { name: schema }, ...extra });

async function nameOf(s, host) {
  const res = await s.request(host, NIP11);
  return res.status === 200 ? JSON.parse(res.body).name ?? '' : res.status;
}

// Polls until `get` gives `want`, for at most `bound` ms from now.
async function within(bound, what, get, want) {
  const end = Date.now() + bound;
  let got;
  for (;;) {
    got = await get();
    if (got === want || Date.now() > end) break;
    await sleep(10);
  }
  assert.equal(got, want, `${what} within ${bound} ms`);
}

function catalog(...args) {
  return spawnSync(BIN, ['catalog', ...args], { env: { PATH: process.env.PATH, DATABASE_URL: pg.url }, encoding: 'utf8' });
}
const message = (line) => line.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \S+\.cpp:\d+: /, '');
const messages = (out) => out.trim().split('\n').map(message);

test('a change made through one node is served by the other within a second', { skip }, async () => {
  const markB = b.mark();
  assert.equal(await api(a, 'POST', '/relay/one', config('one.test', 'one')), '201 {"message":"relay created successfully"}\n');
  await within(1000, 'created on A, served by B', () => nameOf(b, 'one.test'), 'one');
  await b.waitForLog(/: Loaded one\.toml$/, { from: markB });

  const markA = a.mark();
  assert.equal(await api(b, 'PATCH', '/relay/one', '{"info":{"name":"Patched on B"}}'), '200 {"message":"relay patched successfully"}\n');
  await within(1000, 'patched on B, served by A', () => nameOf(a, 'one.test'), 'Patched on B');
  await a.waitForLog(/: Reloaded one\.toml$/, { from: markA });

  assert.equal(await api(b, 'PUT', '/relay/one', config('one.test', 'one', { info: { name: 'Replaced on B' } })),
    '200 {"message":"relay updated successfully"}\n');
  await within(1000, 'replaced on B, served by A', () => nameOf(a, 'one.test'), 'Replaced on B');

  assert.equal(await api(b, 'DELETE', '/relay/one'), '200 {"message":"relay deleted successfully"}\n');
  await within(1000, 'deleted on B, gone from A', () => nameOf(a, 'one.test'), 404);
  await a.waitForLog(/: Unloaded one\.toml$/, { from: markA });
  assert.equal(await api(a, 'DELETE', '/relay/one'), '404 {"error":"relay not found"}\n');
  assert.equal(await api(a, 'PATCH', '/relay/one', '{}'), '404 {"error":"relay not found"}\n');
});

test('hosts, schemas and ids are unique across the nodes', { skip }, async () => {
  assert.equal(await api(a, 'POST', '/relay/first', config('first.test', 'First')), '201 {"message":"relay created successfully"}\n');
  const cases = [
    ['/relay/first', config('other.test', 'other'), '409 {"error":"relay with this id already exists"}\n'],
    ['/relay/second', config('second.test', 'first'), '409 {"error":"schema \\"first\\" is already in use"}\n'],
    ['/relay/second', config('first.test', 'second'), '409 {"error":"host \\"first.test\\" is already in use"}\n'],
  ];
  for (const [p, body, want] of cases) assert.equal(await api(b, 'POST', p, body), want, body);
  assert.equal(await api(b, 'PATCH', '/relay/first', '{"host":"first.test","info":{"name":"kept"}}'), '200 {"message":"relay patched successfully"}\n');
  assert.equal(await api(b, 'POST', '/relay/second', config('second.test', 'second')), '201 {"message":"relay created successfully"}\n');
  assert.equal(await api(a, 'PATCH', '/relay/second', '{"host":"first.test"}'), '409 {"error":"host \\"first.test\\" is already in use"}\n');
  await within(1000, 'second served by A', () => nameOf(a, 'second.test'), 'second');
  assert.equal(await nameOf(a, 'first.test'), 'kept');
});

// A write that announces nothing (triggers off for its session) is found
// by the version check every node makes every two seconds.
test('a change whose notice is lost is applied all the same', { skip }, async () => {
  const marks = [a.mark(), b.mark()];
  const sql = `SET session_replication_role = replica;
    UPDATE tenant_files SET toml = replace(toml, 'name = "second"', 'name = "quiet"'),
      version = nextval('tenant_files_version') WHERE name = 'second.toml';`;
  const r = spawnSync(path.join(postgresBin(), 'psql'), [pg.url, '-v', 'ON_ERROR_STOP=1', '-q', '-c', sql], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  for (const [i, s] of [a, b].entries()) {
    await within(5000, 'the quiet change', () => nameOf(s, 'second.test'), 'quiet');
    await s.waitForLog(/: Reloaded second\.toml$/, { from: marks[i] });
  }
});

// The relay's name set through the management RPC on one node is written
// to the catalog, so the other node serves it too, and a change the API
// made meanwhile to the same file is kept.
test('a management edit on one node reaches the other', { skip }, async () => {
  const host = 'managed.test';
  assert.equal(await api(a, 'POST', '/relay/managed', config(host, 'managed', { info: { name: 'managed', pubkey: operator }, management: { enabled: true } })),
    '201 {"message":"relay created successfully"}\n');
  await within(1000, 'managed served by B', () => nameOf(b, host), 'managed');
  assert.equal(await api(a, 'PATCH', '/relay/managed', '{"info":{"description":"by the API"}}'), '200 {"message":"relay patched successfully"}\n');
  const body = JSON.stringify({ method: 'changerelayname', params: ['Named on B'] });
  const ev = finalizeEvent({ kind: 27235, created_at: now(), tags: [['u', `https://${host}/`], ['method', 'POST'], ['payload', sha(body)]], content: '' }, operatorSk);
  const res = await b.request(host, {
    method: 'POST',
    body,
    headers: { 'content-type': 'application/nostr+json+rpc', authorization: `Nostr ${Buffer.from(JSON.stringify(ev)).toString('base64')}` },
  });
  assert.equal(res.body, '{"result":true}\n');
  await within(1000, 'renamed on B, served by A', () => nameOf(a, host), 'Named on B');
  const doc = JSON.parse((await a.request(host, NIP11)).body);
  assert.equal(doc.description, 'by the API');
  assert.equal(await api(a, 'DELETE', '/relay/managed'), '200 {"message":"relay deleted successfully"}\n');
});

test('a folder of tenant files goes into the catalog and comes back byte for byte', { skip }, async () => {
  const dir = tempDir();
  const out = tempDir();
  try {
    const text = tenantToml({ host: 'imported.test', schema: 'imported', secret: hex(generateSecretKey()), owner: operator });
    fs.writeFileSync(path.join(dir, 'imported.toml'), text);
    // Its host is the catalog's already.
    fs.writeFileSync(path.join(dir, 'taken.toml'), tenantToml({ host: 'first.test', schema: 'taken', secret: hex(generateSecretKey()), owner: operator }));
    const markA = a.mark();
    const markB = b.mark();
    const imported = catalog('import', dir);
    assert.equal(imported.status, 1, imported.stderr);
    assert.deepEqual(messages(imported.stderr), [
      'Imported imported.toml',
      'Failed to import taken.toml: host is already in use',
      'Imported 1 of 2 tenant files into the catalog',
    ]);
    // Both nodes, each in its own time (within a second).
    await a.waitForLog(/: Loaded imported\.toml$/, { from: markA });
    await b.waitForLog(/: Loaded imported\.toml$/, { from: markB });
    assert.equal((await a.request('imported.test', NIP11)).status, 200);
    assert.equal((await b.request('imported.test', NIP11)).status, 200);

    const exported = catalog('export', out);
    assert.equal(exported.status, 0, exported.stderr);
    assert.deepEqual(fs.readdirSync(out).sort(), ['first.toml', 'imported.toml', 'second.toml']);
    assert.equal(fs.readFileSync(path.join(out, 'imported.toml'), 'utf8'), text);
    assert.equal(fs.statSync(path.join(out, 'imported.toml')).mode & 0o777, 0o600);
    assert.equal(messages(exported.stderr).at(-1), `Exported 3 of 3 tenant files to ${out}`);

    // The exported files go back in as they are: each one replaces itself.
    fs.rmSync(path.join(dir, 'taken.toml'));
    const again = catalog('import', out);
    assert.equal(again.status, 0, again.stderr);
    assert.equal(messages(again.stderr).at(-1), 'Imported 3 of 3 tenant files into the catalog');

    assert.equal(catalog('import').status, 2);
    assert.deepEqual(messages(catalog('import').stderr), ['usage: pylon catalog import DIR', '       pylon catalog export DIR']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(out, { recursive: true, force: true });
  }
});

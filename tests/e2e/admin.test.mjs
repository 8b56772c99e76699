// The administrative API against the real binary: tenants created,
// replaced, patched and deleted over HTTP, picked up by the watcher; and a
// host that two files name.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { finalizeEvent, generateSecretKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { hex, now, Server, sleep, tempDir, tenantToml } from './lib.mjs';

const KEYGEN = path.join(process.env.PYLON_BUILD || path.resolve('build'), 'keygen');
const SCRIPT = path.resolve('scripts/admin-request.mjs');
const API = 'admin.test';
const NIP11 = { headers: { accept: 'application/nostr+json' } };
const message = (line) => line.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \S+\.cpp:\d+: /, '');

// The operator's key, from the key tool as the README shows it.
const keys = spawnSync(KEYGEN, [], { encoding: 'utf8' }).stdout;
const operatorSecret = /secret: ([0-9a-f]{64})/.exec(keys)[1];
const operator = /pubkey: ([0-9a-f]{64})/.exec(keys)[1];
const operatorSk = Buffer.from(operatorSecret, 'hex');

const servers = [];
after(async () => {
  for (const s of servers) {
    await s.stop('SIGKILL');
    s.cleanup();
  }
});

async function start(env = { API_HOST: API, API_WHITELIST: ` ${operator} , ` }) {
  const s = new Server({ env });
  servers.push(s);
  await s.start();
  return s;
}

function signed(s, method, p, body = '', { createdAt = now(), sk = operatorSk } = {}) {
  const ev = finalizeEvent({ kind: 27235, created_at: createdAt, tags: [['u', `http://${API}${p}`], ['method', method]], content: '' }, sk);
  return s.request(API, { method, path: p, body, headers: { authorization: `Nostr ${Buffer.from(JSON.stringify(ev)).toString('base64')}` } });
}

function script(s, method, p, body) {
  const r = spawnSync('node', [SCRIPT, method, `http://${API}${p}`, ...(body === undefined ? [] : [body])], {
    env: { PATH: process.env.PATH, ADMIN_CONNECT: `127.0.0.1:${s.port}` },
    input: keys,
    encoding: 'utf8',
  });
  return r.stdout;
}

// Every tenant secret handed to the API, to show that none reaches the log.
const secrets = [];
const config = (host, schema, extra = {}) => {
  const secret = hex(generateSecretKey());
  secrets.push(secret);
  return JSON.stringify({ host, schema, secret, info: { name: schema, pubkey: operator }, ...extra });
};

async function nameOf(s, host) {
  const res = await s.request(host, NIP11);
  return res.status === 200 ? JSON.parse(res.body).name ?? '' : res.status;
}
async function eventually(what, get, want) {
  let got;
  for (let i = 0; i < 200; i++) {
    got = await get();
    if (got === want) return;
    await sleep(25);
  }
  assert.equal(got, want, what);
}

test('create, replace, patch and delete a tenant over the API', async () => {
  const s = await start();
  assert.equal(script(s, 'POST', '/relay/one', config('one.test', 'one')), '201 {"message":"relay created successfully"}\n');
  await eventually('created', () => nameOf(s, 'one.test'), 'one');
  await s.waitForLog(/: Loaded one\.toml$/);

  assert.equal(script(s, 'POST', '/relay/one', 'not json'), '409 {"error":"relay with this id already exists"}\n');
  assert.equal(script(s, 'PUT', '/relay/one', config('one.test', 'one', { info: { name: 'Replaced' } })),
    '200 {"message":"relay updated successfully"}\n');
  await eventually('replaced', () => nameOf(s, 'one.test'), 'Replaced');

  assert.equal(script(s, 'PATCH', '/relay/one', '{"info":{"name":"Patched","description":"d"}}'), '200 {"message":"relay patched successfully"}\n');
  await eventually('patched', () => nameOf(s, 'one.test'), 'Patched');
  assert.equal(script(s, 'PATCH', '/relay/one', '{"info":{"description":null}}'), '200 {"message":"relay patched successfully"}\n');
  await eventually('description removed', async () => JSON.parse((await s.request('one.test', NIP11)).body).description, undefined);
  assert.equal(await nameOf(s, 'one.test'), 'Patched');

  // Slugs, not texts, must differ; hosts byte for byte.
  assert.equal(script(s, 'POST', '/relay/two', config('two.test', 'One')), '409 {"error":"schema \\"One\\" is already in use"}\n');
  assert.equal(script(s, 'POST', '/relay/two', config('one.test', 'two')), '409 {"error":"host \\"one.test\\" is already in use"}\n');

  assert.equal(script(s, 'DELETE', '/relay/one'), '200 {"message":"relay deleted successfully"}\n');
  await eventually('deleted', () => nameOf(s, 'one.test'), 404);
  await s.waitForLog(/: Unloaded one\.toml$/);
  assert.equal(script(s, 'DELETE', '/relay/one'), '404 {"error":"relay not found"}\n');

  // One audit line per change made, naming who, which relay and what;
  // refused requests changed nothing and leave none.
  await s.waitForLog(/: Admin API: [0-9a-f]{64} deleted relay one$/);
  const audit = s.lines.filter((l) => l.includes('Admin API: ')).map(message);
  assert.deepEqual(audit, [
    `Admin API: ${operator} created relay one (host "one.test")`,
    `Admin API: ${operator} replaced relay one (host "one.test")`,
    `Admin API: ${operator} patched relay one: info.name, info.description`,
    `Admin API: ${operator} patched relay one: info.description removed`,
    `Admin API: ${operator} deleted relay one`,
  ]);
  for (const secret of secrets) assert.ok(!s.lines.some((l) => l.includes(secret)), 'a secret was logged');
});

test('keys a request body does not know are named in the log', async () => {
  const s = await start();
  const typo = JSON.parse(config('typo.test', 'typo'));
  typo.hots = typo.host;
  delete typo.host;
  typo.polcy = { public_join: true };
  let from = s.mark();
  assert.equal(script(s, 'POST', '/relay/typo', JSON.stringify(typo)), '400 {"error":"host is required"}\n');
  assert.equal(message(await s.waitForLog(/Ignoring unknown keys/, { from })), 'Ignoring unknown keys in POST /relay/typo: hots, polcy');

  assert.equal(script(s, 'POST', '/relay/typo', config('typo.test', 'typo')), '201 {"message":"relay created successfully"}\n');
  from = s.mark();
  assert.equal(script(s, 'PATCH', '/relay/typo', '{"policy":{"public_jion":true},"Info":{"name":"T"}}'), '200 {"message":"relay patched successfully"}\n');
  assert.equal(message(await s.waitForLog(/Ignoring unknown keys/, { from })), 'Ignoring unknown keys in PATCH /relay/typo: policy.public_jion');
  from = s.mark();
  assert.equal(script(s, 'PUT', '/relay/typo', config('typo.test', 'typo', { blossom: { enable: true } })), '200 {"message":"relay updated successfully"}\n');
  assert.equal(message(await s.waitForLog(/Ignoring unknown keys/, { from })), 'Ignoring unknown keys in PUT /relay/typo: blossom.enable');
});

test('the request script says what to install when the test clients are missing', () => {
  // A copy of the tree's scripts folder with no tests/node_modules beside it.
  const root = tempDir('pylon-script-');
  try {
    fs.mkdirSync(path.join(root, 'scripts'));
    fs.copyFileSync(SCRIPT, path.join(root, 'scripts', 'admin-request.mjs'));
    const r = spawnSync('node', [path.join(root, 'scripts', 'admin-request.mjs'), 'DELETE', `http://${API}/relay/x`], {
      input: keys,
      encoding: 'utf8',
    });
    assert.deepEqual([r.status, r.stdout, r.stderr], [
      2,
      '',
      'admin-request.mjs signs with nostr-tools from tests/node_modules, which is not installed:\n' +
        'run `npm ci` in the tests folder (or `make test`) first\n',
    ]);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('authentication, routes and refusals', async () => {
  const s = await start();
  const cases = [
    ['no header', () => s.request(API, { method: 'GET', path: '/relay/abc' }), 401, '{"error":"missing authorization header"}'],
    ['GET', () => signed(s, 'GET', '/relay/abc'), 405, '{"error":"method not allowed"}'],
    ['root', () => signed(s, 'POST', '/relay'), 404, '{"error":"not found"}'],
    ['empty id', () => signed(s, 'POST', '/relay/'), 400, '{"error":"relay id is required"}'],
    ['dated ahead', () => signed(s, 'DELETE', '/relay/abc', '', { createdAt: now() + 120 }), 401, '{"error":"auth event is too far in the future"}'],
    ['31 seconds old', () => signed(s, 'DELETE', '/relay/abc', '', { createdAt: now() - 31 }), 401, '{"error":"auth event is too old"}'],
    ['stranger', () => signed(s, 'DELETE', '/relay/abc', '', { sk: generateSecretKey() }), 403, '{"error":"pubkey not in whitelist"}'],
    ['too long', () => signed(s, 'POST', '/relay/big', 'x'.repeat(1048577)), 400, '{"error":"failed to read body: request body too large"}'],
  ];
  for (const [name, run, status, body] of cases) {
    const res = await run();
    assert.equal(res.status, status, name);
    assert.equal(res.headers['content-type'], 'application/json', name);
    assert.equal(res.body, `${body}\n`, name);
  }

  // Without a whitelist there is no API: the host is routed like any other.
  const off = await start({ API_HOST: API, API_WHITELIST: '' });
  const res = await signed(off, 'POST', '/relay/abc', config('a.test', 'a'));
  assert.equal(res.status, 404);
  assert.equal(res.body, 'Not Found\n');
});

test('a host named by two files passes to the other when one goes', async () => {
  const s = await start();
  const file = (name) => tenantToml({ host: 'shared.test', schema: name, secret: hex(generateSecretKey()), owner: operator });
  s.writeTenant('a.toml', file('first'));
  await s.waitForLog(/: Loaded a\.toml$/);
  const mark = s.mark();
  s.writeTenant('b.toml', file('second'));
  await s.waitForLog(/: Loaded b\.toml$/, { from: mark });
  const lines = s.lines.slice(mark).map(message);
  assert.deepEqual(lines.filter((l) => l.startsWith('Host ')), ['Host shared.test is named by both a.toml and b.toml; b.toml serves it']);
  assert.equal(await nameOf(s, 'shared.test'), 'second');

  assert.equal(script(s, 'DELETE', '/relay/b'), '200 {"message":"relay deleted successfully"}\n');
  await s.waitForLog(/: Unloaded b\.toml$/, { from: mark });
  assert.equal(await nameOf(s, 'shared.test'), 'first');
});

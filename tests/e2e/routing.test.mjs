// Host routing, the tenant loader and the configuration watcher.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { BIN, freePort, hex, Server, tenantToml } from './lib.mjs';

const owner = getPublicKey(generateSecretKey());
const tenant = (host, schema) => tenantToml({ host, schema, secret: hex(generateSecretKey()), owner });

const servers = [];
after(async () => {
  for (const s of servers) {
    await s.stop('SIGKILL');
    s.cleanup();
  }
});

async function startServer(files = {}, env = {}) {
  const s = new Server({ env });
  servers.push(s);
  for (const [name, text] of Object.entries(files)) s.writeTenant(name, text);
  await s.start();
  return s;
}

test('routes by exact Host and answers 404 otherwise', async () => {
  const s = await startServer({
    'one.toml': tenant('one.test', 'one'),
    'two.toml': tenant('two.test', 'two'),
    'three.toml': tenant('three.test:8443', 'three'),
  });
  await s.waitForLog(/loader\.cpp:\d+: Loaded one\.toml$|: Loaded one\.toml$/);
  await s.waitForLog(/: Loaded two\.toml$/);

  const one = await s.request('one.test', { headers: { accept: 'application/nostr+json' } });
  assert.equal(one.status, 200);
  const two = await s.request('two.test', { headers: { accept: 'application/nostr+json' } });
  assert.equal(two.status, 200);
  // Each host gets its own tenant's document.
  assert.equal(JSON.parse(one.body).name, 'one');
  assert.equal(JSON.parse(two.body).name, 'two');

  // The first load names what it serves, as the relay URLs logins are
  // signed for: a host with a port is taken to be plain.
  await s.waitForLog(/: Serving 3 tenants: wss:\/\/one\.test, ws:\/\/three\.test:8443, wss:\/\/two\.test$/);

  for (const host of ['nobody.test', 'one.test:' + s.port, 'ONE.test']) {
    const res = await s.request(host);
    assert.equal(res.status, 404, host);
    assert.equal(res.body, 'Not Found\n', host);
  }
});

test('creates its folders and logs the port', async () => {
  const s = await startServer();
  for (const d of [s.config, s.data, s.media]) assert.ok(fs.statSync(d).isDirectory(), d);
  assert.ok(s.lines.some((l) => l.endsWith(`: running on 127.0.0.1:${s.port}`)), s.lines.join('\n'));
  assert.match(s.lines[0], /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \S+\.cpp:\d+: /);
  await s.waitForLog(/: Serving no tenant yet: add a tenant file to the configuration folder$/);
});

test('the start says whether the administrative API is on, and where', async () => {
  const cases = [
    [{}, 'Administrative API off: set API_HOST and API_WHITELIST to turn it on'],
    [{ API_HOST: 'admin.test' }, 'Administrative API off: API_WHITELIST is empty, so host admin.test is routed like any other'],
    [{ API_HOST: 'admin.test', API_WHITELIST: owner }, 'Administrative API and /metrics on host admin.test'],
  ];
  for (const [env, line] of cases) {
    const s = await startServer({}, env);
    assert.ok(s.lines.some((l) => l.match(/ main\.cpp:\d+: (.*)$/)?.[1] === line), s.lines.join('\n'));
    assert.ok(!s.lines.some((l) => l.includes('trusted proxy')), s.lines.join('\n'));
  }
  // Behind a proxy, its X-Forwarded-Proto decides the scheme.
  const p = await startServer({}, { TRUSTED_PROXIES: '127.0.0.1' });
  assert.ok(
    p.lines.some((l) => /main\.cpp:\d+: Logins through a trusted proxy are signed for the scheme its X-Forwarded-Proto names \(wss:\/\/ for https\)$/.test(l)),
    p.lines.join('\n'),
  );
});

test('a broken file is logged and skipped while the others load', async () => {
  const s = await startServer({
    'a-broken.toml': 'host = "broken.test"\nschema = [oops\n',
    'b-nohost.toml': 'schema = "x"\nsecret = "01"\n',
    'c-good.toml': tenant('good.test', 'good'),
  });
  await s.waitForLog(/: Loaded c-good\.toml$/);
  assert.ok(s.lines.some((l) => /Failed to make instance for a-broken\.toml: Failed to parse config file .*a-broken\.toml: /.test(l)));
  assert.ok(s.lines.some((l) => l.endsWith('Failed to make instance for b-nohost.toml: host is required')));
  assert.equal((await s.request('good.test', { headers: { accept: 'application/nostr+json' } })).status, 200);
  assert.equal((await s.request('broken.test')).status, 404);
});

test('unknown keys in a tenant file are named once per load and the tenant loads', async () => {
  const s = await startServer({
    'typo.toml': `${tenant('typo.test', 'typo')}enabeld = true\n\n[polcy]\npublic_join = true\n`,
  });
  await s.waitForLog(/: Loaded typo\.toml$/);
  const named = s.lines.filter((l) => l.includes('unknown keys'));
  assert.equal(named.length, 1, named.join('\n'));
  assert.match(named[0], / instance\.cpp:\d+: Ignoring unknown keys in typo\.toml: polcy, info\.enabeld$/);
  assert.equal((await s.request('typo.test', { headers: { accept: 'application/nostr+json' } })).status, 200);
});

test('the watcher loads, reloads and unloads as the folder changes', async () => {
  const s = await startServer();
  const file = path.join(s.config, 'live.toml');

  let m = s.mark();
  fs.writeFileSync(file, tenant('live.test', 'live'));
  await s.waitForLog(/: Loaded live\.toml$/, { from: m });
  assert.equal((await s.request('live.test', { headers: { accept: 'application/nostr+json' } })).status, 200);

  m = s.mark();
  fs.writeFileSync(file, tenant('moved.test', 'live'));
  await s.waitForLog(/: Reloaded live\.toml$/, { from: m });
  assert.equal((await s.request('live.test')).status, 404);
  assert.equal((await s.request('moved.test', { headers: { accept: 'application/nostr+json' } })).status, 200);

  // Renaming away counts as a removal; renaming in as a creation.
  m = s.mark();
  fs.renameSync(file, path.join(s.root, 'outside.toml'));
  await s.waitForLog(/: Unloaded live\.toml$/, { from: m });
  assert.equal((await s.request('moved.test')).status, 404);

  m = s.mark();
  fs.renameSync(path.join(s.root, 'outside.toml'), path.join(s.config, 'back.toml'));
  await s.waitForLog(/: Loaded back\.toml$/, { from: m });
  assert.equal((await s.request('moved.test', { headers: { accept: 'application/nostr+json' } })).status, 200);

  m = s.mark();
  fs.unlinkSync(path.join(s.config, 'back.toml'));
  await s.waitForLog(/: Unloaded back\.toml$/, { from: m });
  assert.equal((await s.request('moved.test')).status, 404);

  // Hidden (temporary) files are never loaded.
  m = s.mark();
  fs.writeFileSync(path.join(s.config, '.hidden.toml'), tenant('hidden.test', 'hidden'));
  fs.writeFileSync(path.join(s.config, 'marker.toml'), tenant('marker.test', 'marker'));
  await s.waitForLog(/: Loaded marker\.toml$/, { from: m });
  assert.ok(!s.lines.slice(m).some((l) => l.includes('hidden')));
  assert.equal((await s.request('hidden.test')).status, 404);

  // A file rewritten into something broken leaves the tenant unloaded.
  m = s.mark();
  fs.writeFileSync(path.join(s.config, 'marker.toml'), 'host = ""\n');
  await s.waitForLog(/: Failed to reload marker\.toml: host is required$/, { from: m });
  assert.equal((await s.request('marker.test')).status, 404);
});

test('SIGTERM shuts down gracefully with status 0', async () => {
  const s = await startServer();
  const res = await s.stop('SIGTERM');
  assert.equal(res.code, 0);
  assert.ok(s.lines.some((l) => l === 'Shutting down gracefully...'), s.lines.join('\n'));
});

test('PORT picks the port', async () => {
  const port = await freePort();
  const s = new Server({ port, env: { LISTEN: '', PORT: String(port) } });
  servers.push(s);
  await s.start();
  assert.equal((await s.request('x')).status, 404);
});

test('a port already in use ends the process with status 1 and says why', async () => {
  const { spawn } = await import('node:child_process');
  const net = await import('node:net');
  const holder = net.createServer();
  await new Promise((resolve) => holder.listen(0, resolve));
  const port = holder.address().port;
  const root = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'pylon-port-'));
  try {
    const proc = spawn(BIN, [], {
      env: { PATH: process.env.PATH, PORT: String(port), CONFIG: path.join(root, 'config'), DATA: path.join(root, 'data'), MEDIA: path.join(root, 'media') },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let err = '';
    proc.stderr.on('data', (c) => (err += c));
    const code = await new Promise((resolve) => proc.on('exit', resolve));
    assert.equal(code, 1, err);
    assert.match(err, /HTTP server error: .*Address already in use/);
  } finally {
    holder.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

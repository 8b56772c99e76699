// The process as an operator meets it: started from any folder, alone on
// its data folder, on the address it is told, and leaving small files when
// it stops.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { BIN, freePort, hex, httpRequest, Server, sign, sqliteOnly, tempDir, tenantToml } from './lib.mjs';

const ownerSk = generateSecretKey();
const owner = getPublicKey(ownerSk);
const tenant = (host, schema) => tenantToml({ host, schema, secret: hex(generateSecretKey()), owner });

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

async function startServer(opts = {}, files = { 'one.toml': tenant('one.test', 'one') }) {
  const s = new Server(opts);
  cleanups.push(async () => {
    await s.stop('SIGKILL');
    s.cleanup();
  });
  for (const [name, text] of Object.entries(files)) s.writeTenant(name, text);
  await s.start();
  for (const name of Object.keys(files)) await s.waitForLog(new RegExp(`: Loaded ${name.replace('.', '\\.')}$`));
  return s;
}

// Runs the binary to its end with `env`; gives its exit code and log. One
// that is still running after ten seconds is killed (code null).
function runToExit(env) {
  const proc = spawn(BIN, [], { env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (c) => (log += c));
  const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
  return new Promise((resolve) =>
    proc.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, log });
    }),
  );
}

// Whether a TCP connection to address:port is taken.
function reachable(address, port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: address, port }, () => {
      sock.destroy();
      resolve(true);
    });
    sock.on('error', () => resolve(false));
  });
}

test('the home page and its files are served when the working folder has neither', async () => {
  const elsewhere = tempDir('pylon-cwd-');
  cleanups.push(() => fs.rmSync(elsewhere, { recursive: true, force: true }));
  assert.deepEqual(fs.readdirSync(elsewhere), []);
  const s = await startServer({ cwd: elsewhere });

  const cases = [
    { path: '/', file: 'templates/index.html', type: 'text/html; charset=utf-8' },
    { path: '/static/app.js', file: 'static/app.js', type: 'text/javascript; charset=utf-8' },
    { path: '/static/style.css', file: 'static/style.css', type: 'text/css; charset=utf-8' },
    { path: '/static/icon.svg', file: 'static/icon.svg', type: 'image/svg+xml' },
    { path: '/static/missing.png', status: 404, body: '404 page not found\n' },
    { path: '/static/../templates/index.html', status: 404, body: '404 page not found\n' },
    { path: '/static/', status: 404, body: '404 page not found\n' },
  ];
  for (const c of cases) {
    const r = await s.request('one.test', { path: c.path });
    if (c.file) {
      assert.equal(r.status, 200, c.path);
      assert.equal(r.body, fs.readFileSync(c.file, 'utf8'), c.path);
      assert.equal(r.headers['content-type'], c.type, c.path);
      assert.match(r.headers.etag, /^"[0-9a-f]{16}"$/, c.path);
      const again = await s.request('one.test', { path: c.path, headers: { 'if-none-match': r.headers.etag } });
      assert.deepEqual([again.status, again.body], [304, ''], c.path);
    } else {
      assert.deepEqual([r.status, r.body], [c.status, c.body], c.path);
    }
  }
  const range = await s.request('one.test', { path: '/static/icon.svg', headers: { range: 'bytes=0-3' } });
  assert.deepEqual([range.status, range.body], [206, fs.readFileSync('static/icon.svg', 'utf8').slice(0, 4)]);
});

test('a second process on the same data folder ends with status 1 and names the holder', async () => {
  const first = await startServer();
  const env = { LISTEN: `127.0.0.1:${await freePort()}`, CONFIG: first.config, DATA: first.data, MEDIA: first.media };
  const second = await runToExit(env);
  assert.equal(second.code, 1, second.log);
  assert.match(second.log, new RegExp(`^\\S+ \\S+ main\\.cpp:\\d+: Data folder ${first.data} is in use by process ${first.proc.pid}\\n$`));

  // The lock goes with its holder, however it ends.
  await first.stop('SIGKILL');
  const third = new Server({ root: first.root });
  await third.start();
  assert.ok(third.lines.some((l) => l.endsWith(': Loaded one.toml')), third.lines.join('\n'));
  await third.stop('SIGKILL');
});

test('LISTEN picks the address and port; PORT alone listens on every interface', async () => {
  const port = await freePort();
  const s = await startServer({ port, env: { PORT: '1' } });
  assert.ok(s.lines.some((l) => l.endsWith(`: running on 127.0.0.1:${port}`)), s.lines.join('\n'));
  assert.equal((await s.request('one.test', { path: '/healthz' })).status, 200);
  assert.equal(await reachable('127.0.0.2', port), false, 'bound to 127.0.0.1 alone');

  // An empty port takes a free one, and the log says which.
  const free = new Server({ env: { LISTEN: '127.0.0.1:' } });
  cleanups.push(async () => {
    await free.stop('SIGKILL');
    free.cleanup();
  });
  await free.start();
  const line = free.lines.find((l) => /: running on 127\.0\.0\.1:\d+$/.test(l));
  assert.ok(line, free.lines.join('\n'));
  const picked = Number(line.split(':').at(-1));
  assert.equal((await httpRequest(picked, 'x.test', { path: '/healthz' })).status, 200);

  const allPort = await freePort();
  const all = new Server({ port: allPort, env: { LISTEN: '', PORT: String(allPort) } });
  cleanups.push(async () => {
    await all.stop('SIGKILL');
    all.cleanup();
  });
  await all.start();
  assert.ok(all.lines.some((l) => l.endsWith(`: running on :${all.port}`)), all.lines.join('\n'));
  assert.equal(await reachable('127.0.0.2', all.port), true, 'every interface');

  const bad = await runToExit({ LISTEN: '127.0.0.1', ...dirsIn(tempDir()) });
  assert.equal(bad.code, 1, bad.log);
  assert.match(bad.log, /HTTP server error: listen tcp 127\.0\.0\.1: missing port in address\n$/);
});

function dirsIn(root) {
  cleanups.push(() => fs.rmSync(root, { recursive: true, force: true }));
  return { CONFIG: path.join(root, 'config'), DATA: path.join(root, 'data'), MEDIA: path.join(root, 'media') };
}

test('a clean stop leaves every write-ahead log empty', { skip: sqliteOnly('the files of DATA') }, async () => {
  const s = await startServer();
  const c = await s.login('one.test', ownerSk);
  for (let i = 0; i < 20; i++) {
    const ev = sign({ kind: 1, content: `note ${i}` }, ownerSk);
    assert.deepEqual(await c.publish(ev), [true, '']);
  }
  c.close();
  const wal = path.join(s.data, 'db-wal');
  assert.ok(fs.statSync(wal).size > 0, 'the log holds the new events while the server runs');

  const res = await s.stop('SIGTERM');
  assert.equal(res.code, 0, s.lines.join('\n'));
  assert.equal(fs.existsSync(wal) ? fs.statSync(wal).size : 0, 0, s.lines.join('\n'));
  // The events are in the file itself.
  const again = new Server({ root: s.root });
  await again.start();
  const r = await again.login('one.test', ownerSk);
  r.send(['REQ', 'n', { kinds: [1], authors: [owner] }]);
  const got = [];
  for (;;) {
    const { msg } = await r.next((m) => m[1] === 'n');
    if (msg[0] === 'EOSE') break;
    got.push(msg[2].content);
  }
  assert.equal(got.length, 20);
  r.close();
  await again.stop('SIGKILL');
});

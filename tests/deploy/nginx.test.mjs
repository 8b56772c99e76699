// deploy/nginx.conf as shipped, with only its addresses and certificate
// paths pointed at this run: nginx accepts it, plain requests reach the
// node over kept-alive upstream connections, and an app logs in through it
// over wss:// and is answered.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import http from 'node:http';
import https from 'node:https';
import { spawn, spawnSync } from 'node:child_process';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { freePort, hex, now, Server, sleep, tempDir } from '../e2e/lib.mjs';

const CONF = path.resolve('deploy/nginx.conf');
const HOST = 'relay-a.example.com';

const missing = ['nginx', 'openssl'].filter((cmd) => spawnSync(cmd, ['-v']).error);
const skip = missing.length ? `${missing.join(' and ')} not installed (scripts/setup installs nginx)` : false;

let dir;
let pem;
const running = [];

before(() => {
  if (skip) return;
  dir = tempDir('pylon-nginx-');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'), '-days', '1', '-subj', `/CN=${HOST}`], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  pem = { cert: path.join(dir, 'cert.pem'), key: path.join(dir, 'key.pem') };
});

after(async () => {
  for (const stop of running.reverse()) await stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// The shipped file with its addresses on loopback and the run's
// certificate, inside a main configuration of the run's own.
async function writeConfig(name, upstreamPort) {
  const ports = { http: await freePort(), https: await freePort() };
  const shipped = fs.readFileSync(CONF, 'utf8');
  const site = shipped
    .replace(/^\s*listen \[::\]:\d+.*\n/gm, '')
    .replace(/listen 80;/, `listen 127.0.0.1:${ports.http};`)
    .replace(/listen 443 ssl http2;/, `listen 127.0.0.1:${ports.https} ssl http2;`)
    .replace(/ssl_certificate +\S+;/, `ssl_certificate ${pem.cert};`)
    .replace(/ssl_certificate_key +\S+;/, `ssl_certificate_key ${pem.key};`)
    .replace(/server 127\.0\.0\.1:3334;/, `server 127.0.0.1:${upstreamPort};`);
  assert.equal(site.match(/127\.0\.0\.1:\d+/g).length, 3, site);
  const root = path.join(dir, name);
  fs.mkdirSync(root);
  fs.writeFileSync(path.join(root, 'site.conf'), site);
  const temp = (what) => `${what}_temp_path ${path.join(root, what)};`;
  fs.writeFileSync(
    path.join(root, 'nginx.conf'),
    [
      'daemon off;',
      'worker_processes 1;',
      ...(process.getuid?.() === 0 ? ['user root;'] : []),
      `pid ${path.join(root, 'nginx.pid')};`,
      `error_log ${path.join(root, 'error.log')} warn;`,
      'events {}',
      'http {',
      '  access_log off;',
      `  ${temp('client_body')} ${temp('proxy')} ${temp('fastcgi')} ${temp('uwsgi')} ${temp('scgi')}`,
      `  include ${path.join(root, 'site.conf')};`,
      '}',
      '',
    ].join('\n'),
  );
  return { file: path.join(root, 'nginx.conf'), root, ports };
}

async function startNginx(name, upstreamPort) {
  const conf = await writeConfig(name, upstreamPort);
  const proc = spawn('nginx', ['-c', conf.file, '-p', conf.root], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.on('data', (c) => (log += c));
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  running.push(async () => {
    if (proc.exitCode === null) {
      proc.kill('SIGTERM');
      await exited;
    }
  });
  for (let i = 0; ; i++) {
    const up = await get(conf.ports.https, HOST, '/').then(() => true, () => false);
    if (up) break;
    const code = await Promise.race([exited, sleep(100).then(() => undefined)]);
    assert.ok(code === undefined && i < 100, `nginx did not come up (exit ${code}):\n${log}`);
  }
  return conf;
}

function get(port, host, p, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(
      { host: '127.0.0.1', port, path: p, headers: { ...headers, host }, servername: host, rejectUnauthorized: false, agent: false },
      (res) => {
        let body = '';
        res.on('data', (c) => (body += c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
      },
    );
    req.on('error', reject);
    req.end();
  });
}

test('nginx accepts the file', { skip }, async () => {
  const conf = await writeConfig('check', 3334);
  const r = spawnSync('nginx', ['-t', '-c', conf.file, '-p', conf.root], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stderr, /test is successful/);
});

test('plain requests share kept-alive upstream connections, without Connection: close', { skip }, async () => {
  // A stand-in node that notes each request's connection and fields.
  const seen = [];
  let sockets = 0;
  const upstream = http.createServer((req, res) => {
    seen.push({ socket: req.socket.id, connection: req.headers.connection, version: req.httpVersion });
    res.end('ok\n');
  });
  upstream.on('connection', (sock) => (sock.id = ++sockets));
  const upstreamPort = await freePort();
  await new Promise((resolve) => upstream.listen(upstreamPort, '127.0.0.1', resolve));
  running.push(() => new Promise((resolve) => upstream.close(resolve)));
  const conf = await startNginx('keepalive', upstreamPort);
  seen.length = 0;

  for (let i = 0; i < 5; i++) {
    const r = await get(conf.ports.https, HOST, `/req${i}`);
    assert.deepEqual([r.status, r.body], [200, 'ok\n']);
  }
  assert.deepEqual(seen.map((s) => s.connection), [undefined, undefined, undefined, undefined, undefined]);
  assert.deepEqual(seen.map((s) => s.version), ['1.1', '1.1', '1.1', '1.1', '1.1']);
  assert.equal(new Set(seen.map((s) => s.socket)).size, 1, JSON.stringify(seen));
});

test('an app logs in through it with its wss:// URL, publishes and reads back', { skip }, async () => {
  const memberSk = generateSecretKey();
  const node = new Server({ env: { TRUSTED_PROXIES: '127.0.0.1' } });
  node.writeTenant(
    'a.toml',
    `host = "${HOST}"\nschema = "a"\nsecret = "${hex(generateSecretKey())}"\n\n[info]\nname = "a"\npubkey = "${getPublicKey(memberSk)}"\n`,
  );
  running.push(async () => {
    await node.stop('SIGKILL');
    node.cleanup();
  });
  await node.start();
  await node.waitForLog(/: Loaded a\.toml$/);
  const conf = await startNginx('relay', node.port);

  const doc = await get(conf.ports.https, HOST, '/', { accept: 'application/nostr+json' });
  assert.equal(doc.status, 200);
  assert.equal(JSON.parse(doc.body).name, 'a');

  class ViaNginx extends WebSocket {
    constructor(url) {
      const u = new URL(url);
      super(`wss://127.0.0.1:${conf.ports.https}${u.pathname}`, {
        headers: { host: u.host },
        servername: u.hostname,
        rejectUnauthorized: false,
        perMessageDeflate: false,
      });
    }
  }
  useWebSocketImplementation(ViaNginx);
  const relay = await Relay.connect(`wss://${HOST}`);
  for (let i = 0; !relay.challenge && i < 250; i++) await sleep(20);
  await relay.auth(async (tmpl) => finalizeEvent(tmpl, memberSk));
  const note = finalizeEvent({ kind: 1, created_at: now(), tags: [], content: 'through nginx' }, memberSk);
  await relay.publish(note);
  const got = await new Promise((resolve, reject) => {
    const events = [];
    relay.subscribe([{ ids: [note.id] }], {
      onevent: (e) => events.push(e),
      oneose: () => resolve(events),
      onclose: (reason) => reject(new Error(reason)),
    });
  });
  assert.deepEqual(got.map((e) => e.content), ['through nginx']);
  relay.close();
});

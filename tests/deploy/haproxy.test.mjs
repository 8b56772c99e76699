// deploy/haproxy.cfg as shipped, in front of two pylon nodes on loopback:
// TLS ends at the proxy, hosts.map sends each tenant's Host to its node,
// and an app logs in, publishes and reads through it with the wss:// URL
// it knows, which the nodes see through X-Forwarded-Proto. The operators'
// API and figures answer only the operators' network (127.0.0.2 here), and
// the map changes through the runtime socket without a reload.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import https from 'node:https';
import http from 'node:http';
import net from 'node:net';
import { spawnSync } from 'node:child_process';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { freePort, hex, now, Server, sleep, tempDir } from '../e2e/lib.mjs';
import { startHaproxy } from './haproxy_lib.mjs';

// Forwarded fields a client sends itself, which the proxy must replace: the
// nodes believe whatever comes from it.
const SPOOFED = { 'x-forwarded-for': '8.8.8.8', 'x-forwarded-host': 'evil.test', 'x-forwarded-proto': 'http' };

const missing = ['haproxy', 'openssl'].filter((cmd) => spawnSync(cmd, ['-v']).error);
const skip = missing.length ? `${missing.join(' and ')} not installed (scripts/setup installs haproxy)` : false;

const ownerSk = generateSecretKey();
const memberSk = generateSecretKey();
const operatorPk = getPublicKey(generateSecretKey());
const ADMIN = 'admin.test';
// The operators' network; every other client speaks from 127.0.0.1.
const OPERATOR = '127.0.0.2';
const tenants = [
  { host: 'alpha.test', schema: 'alpha', node: 0 },
  // With a port, the node's own guess of the scheme would be http: the
  // login works only when the proxy says https.
  { host: 'beta.test:8443', schema: 'beta', node: 1 },
];
// On the second node, in no line of the map until the live update.
const later = { host: 'gamma.test', schema: 'gamma', node: 1 };

let dir;
let nodes = [];
let proxy;
let httpsPort;
let httpPort;
let statsSocket;
let map;

// What an app's WebSocket does for wss://<host>/, with the name resolved to
// the proxy on loopback.
class ViaProxy extends WebSocket {
  constructor(url) {
    const u = new URL(url);
    super(`wss://127.0.0.1:${httpsPort}${u.pathname}`, {
      headers: { host: u.host, ...SPOOFED },
      servername: u.hostname,
      rejectUnauthorized: false,
      perMessageDeflate: false,
    });
  }
}
useWebSocketImplementation(ViaProxy);

function get(mod, port, host, p, headers = {}, localAddress = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const req = mod.request(
      { host: '127.0.0.1', port, path: p, headers: { ...headers, host }, servername: host.split(':')[0], rejectUnauthorized: false, agent: false, localAddress },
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

before(async () => {
  if (skip) return;
  dir = tempDir('pylon-haproxy-');
  const pem = path.join(dir, 'proxy.pem');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', path.join(dir, 'key.pem'), '-out', path.join(dir, 'cert.pem'), '-days', '1', '-subj', '/CN=pylon.test'], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  fs.writeFileSync(pem, fs.readFileSync(path.join(dir, 'cert.pem'), 'utf8') + fs.readFileSync(path.join(dir, 'key.pem'), 'utf8'));

  nodes = [
    new Server({ env: { TRUSTED_PROXIES: '127.0.0.1', API_HOST: ADMIN, API_WHITELIST: operatorPk } }),
    new Server({ env: { TRUSTED_PROXIES: '127.0.0.1' } }),
  ];
  for (const t of [...tenants, later]) {
    nodes[t.node].writeTenant(
      `${t.schema}.toml`,
      `host = "${t.host}"\nschema = "${t.schema}"\nsecret = "${hex(generateSecretKey())}"\n\n[info]\nname = "${t.schema}"\npubkey = "${getPublicKey(ownerSk)}"\n\n[roles.members]\npubkeys = ["${getPublicKey(memberSk)}"]\n`,
    );
  }
  for (const n of nodes) await n.start();
  for (const t of [...tenants, later]) await nodes[t.node].waitForLog(new RegExp(`: Loaded ${t.schema}\\.toml$`));

  map = path.join(dir, 'hosts.map');
  statsSocket = path.join(dir, 'admin.sock');
  fs.writeFileSync(map, [...tenants.map((t) => `${t.host} node${t.node + 1}\n`), `${ADMIN} node1\n`].join(''));
  httpsPort = await freePort();
  httpPort = await freePort();
  proxy = await startHaproxy('deploy/haproxy.cfg', {
    PYLON_HTTPS_BIND: `127.0.0.1:${httpsPort}`,
    PYLON_HTTP_BIND: `127.0.0.1:${httpPort}`,
    PYLON_CERT: pem,
    PYLON_HOSTS_MAP: map,
    PYLON_NODE1: `127.0.0.1:${nodes[0].port}`,
    PYLON_NODE2: `127.0.0.1:${nodes[1].port}`,
    PYLON_MAXCONN: '1000',
    PYLON_ADMIN_HOST: ADMIN,
    // Two entries: the list is split into words.
    PYLON_OPERATOR_NETS: `192.0.2.0/24 ${OPERATOR}/32`,
    PYLON_STATS_SOCKET: statsSocket,
  }, async () => {
    // Ready once both nodes answer through it.
    const up = await Promise.all(
      tenants.map((t) => get(https, httpsPort, t.host, '/healthz').then((r) => r.status === 200, () => false)),
    );
    return up.every(Boolean);
  });
});

after(async () => {
  await proxy?.stop();
  for (const n of nodes) {
    await n.stop('SIGKILL');
    n.cleanup();
  }
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('each tenant is served by its own node through the proxy', { skip }, async () => {
  for (const t of tenants) {
    const doc = await get(https, httpsPort, t.host, '/', { accept: 'application/nostr+json' });
    assert.equal(doc.status, 200, t.host);
    assert.equal(JSON.parse(doc.body).name, t.schema);
  }
  const cases = [
    // Plain HTTP is sent to https, so that logins are signed for wss://.
    { mod: http, port: () => httpPort, host: 'alpha.test', path: '/x?y=1', status: 301, location: 'https://alpha.test/x?y=1' },
    // A host in no map line goes to the first node, which knows no tenant of that name.
    { mod: https, port: () => httpsPort, host: 'nobody.test', path: '/', status: 404, body: 'Not Found\n' },
    { mod: https, port: () => httpsPort, host: 'beta.test:8443', path: '/healthz', status: 200, body: 'ok\n' },
  ];
  for (const c of cases) {
    const r = await get(c.mod, c.port(), c.host, c.path);
    assert.equal(r.status, c.status, JSON.stringify(c));
    if (c.location) assert.equal(r.headers.location, c.location);
    if (c.body) assert.equal(r.body, c.body);
  }
});

test('an app logs in with its wss:// URL, publishes and reads back on each node', { skip }, async () => {
  for (const t of tenants) {
    const node = nodes[t.node];
    const from = node.mark();
    const relay = await Relay.connect(`wss://${t.host}`);
    // The challenge comes right after the upgrade, not with it.
    for (let i = 0; !relay.challenge && i < 250; i++) await sleep(20);
    await relay.auth(async (tmpl) => finalizeEvent(tmpl, memberSk));
    const note = finalizeEvent({ kind: 1, created_at: now(), tags: [], content: `hello ${t.host}` }, memberSk);
    await relay.publish(note);
    const got = await new Promise((resolve, reject) => {
      const events = [];
      relay.subscribe([{ ids: [note.id] }], {
        onevent: (e) => events.push(e),
        oneose: () => resolve(events),
        onclose: (reason) => reject(new Error(reason)),
      });
    });
    assert.deepEqual(got.map((e) => e.content), [`hello ${t.host}`]);
    relay.close();
    // The node sees the proxy's address, not the one the client claimed.
    const line = await node.waitForLog(/connection from .* closed after/, { from });
    assert.match(line, new RegExp(`connection from 127\\.0\\.0\\.1 to ${t.host.replace(/\./g, '\\.')} closed after [0-9.]+ s, key ${getPublicKey(memberSk).slice(0, 8)}$`));
    // The other node never saw this tenant's traffic.
    assert.deepEqual(nodes[1 - t.node].lines.filter((l) => l.includes(` to ${t.host} `)), []);
  }
});

// One command on haproxy's runtime socket; gives its answer.
function runtime(command) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(statsSocket);
    let out = '';
    sock.on('connect', () => sock.end(`${command}\n`));
    sock.on('data', (c) => (out += c));
    sock.on('end', () => resolve(out));
    sock.on('error', reject);
  });
}

test('the administrative host and the figures answer the operators\' network only', { skip }, async () => {
  const cases = [
    { host: ADMIN, path: '/metrics', from: OPERATOR, status: 200 },
    { host: ADMIN, path: '/metrics', from: '127.0.0.1', status: 403 },
    // The whole host, whatever the case or port of its name.
    { host: ADMIN, path: '/relay/x', from: '127.0.0.1', status: 403 },
    { host: 'Admin.Test:443', path: '/healthz', from: '127.0.0.1', status: 403 },
    { host: ADMIN, path: '/relay/x', from: OPERATOR, status: 401 },
    // The figures on any host, in any spelling the node decodes.
    { host: 'alpha.test', path: '/metrics', from: '127.0.0.1', status: 403 },
    { host: 'alpha.test', path: '/%6detrics', from: '127.0.0.1', status: 403 },
    { host: 'alpha.test', path: '/healthz', from: '127.0.0.1', status: 200 },
  ];
  for (const c of cases) {
    const r = await get(https, httpsPort, c.host, c.path, {}, c.from);
    assert.equal(r.status, c.status, JSON.stringify(c));
  }
  const figures = await get(https, httpsPort, ADMIN, '/metrics', {}, OPERATOR);
  assert.match(figures.body, /^pylon_tenants 1$/m);
});

test('a host moves to another node by a live map change, without a reload', { skip }, async () => {
  const pid = proxy.proc.pid;
  const before = await get(https, httpsPort, later.host, '/', { accept: 'application/nostr+json' });
  assert.equal(before.status, 404, 'not in the map: the first node, which does not have it');

  assert.equal(await runtime(`add map ${map} ${later.host} node2`), '\n');
  const after = await get(https, httpsPort, later.host, '/', { accept: 'application/nostr+json' });
  assert.equal(after.status, 200);
  assert.equal(JSON.parse(after.body).name, later.schema);
  assert.match(await runtime(`show map ${map}`), new RegExp(`^0x[0-9a-f]+ ${later.host} node2$`, 'm'));

  // And back: set replaces the entry's node.
  assert.equal(await runtime(`set map ${map} ${later.host} node1`), '\n');
  assert.equal((await get(https, httpsPort, later.host, '/')).status, 404);
  assert.equal(proxy.proc.pid, pid);
  assert.equal(proxy.proc.exitCode, null, 'the same process serves on');
});

// What one client or one tenant can make the host hold or wait for: a
// client that pings without reading, requests with more filters or
// subscriptions than allowed, messages that must take effect in the order
// sent, a REQ that replaces its own id, a disconnect in the middle of big
// queries, and a database locked by another process.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import { generateSecretKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { hex, now, person, Server, signAs, sleep, sqliteOnly, tenantToml } from './lib.mjs';

const owner = person();
const sign = signAs(owner.sk);

let s;
before(async () => {
  s = new Server();
  for (const name of ['busy', 'quiet', 'third'])
    s.writeTenant(`${name}.toml`, tenantToml({ host: `${name}.test`, schema: name, secret: hex(generateSecretKey()), owner: owner.pk }));
  await s.start();
  for (const name of ['busy', 'quiet', 'third']) await s.waitForLog(new RegExp(`: Loaded ${name}\\.toml$`));
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

const member = (host) => s.login(host, owner.sk);

async function publish(c, ev) {
  c.send(['EVENT', ev]);
  return (await c.next((m) => m[0] === 'OK' && m[1] === ev.id)).msg;
}

function rssKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/);
  return Number(m[1]);
}

// Another process takes the database's write lock and keeps it; gives back
// the function that lets it go (once, however often it is called).
async function lockDatabase() {
  const locker = spawn('sqlite3', [path.join(s.data, 'db')], { stdio: ['pipe', 'pipe', 'pipe'] });
  locker.stdin.write("BEGIN IMMEDIATE;\nSELECT 'locked';\n");
  await new Promise((resolve, reject) => {
    locker.stdout.on('data', (d) => d.toString().includes('locked') && resolve());
    locker.on('error', reject);
  });
  let released;
  return () => {
    released ??= new Promise((r) => {
      locker.on('exit', r);
      locker.stdin.end('ROLLBACK;\n');
    });
    return released;
  };
}

// The quiet tenant's information document, and how long it took.
async function quietInfo() {
  const t0 = Date.now();
  const res = await s.request('quiet.test', { headers: { Accept: 'application/nostr+json' } });
  assert.equal(res.status, 200);
  return { ms: Date.now() - t0, doc: JSON.parse(res.body) };
}

test('the information document advertises the bounds', async () => {
  const { doc } = await quietInfo();
  assert.deepEqual(doc.limitation, {
    max_message_length: 512000,
    max_subscriptions: 50,
    max_filters: 20,
    max_limit: 1000,
    created_at_lower_limit: 0,
    created_at_upper_limit: 9007199254740991,
    auth_required: true,
    payment_required: false,
    restricted_writes: true,
  });
});

test('a client that pings and never reads costs no memory', async () => {
  const sock = net.connect(s.port, '127.0.0.1');
  await new Promise((r) => sock.on('connect', r));
  const key = crypto.randomBytes(16).toString('base64');
  sock.write(`GET / HTTP/1.1\r\nHost: busy.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  await new Promise((r) => sock.once('data', r));
  sock.pause(); // from here on nothing is read

  const before = rssKiB(s.proc.pid);
  // Empty masked pings: 6 bytes each, 64 MiB of them in all.
  const ping = Buffer.from([0x89, 0x80, 1, 2, 3, 4]);
  const chunk = Buffer.concat(Array(1 << 16).fill(ping));
  let sent = 0;
  const deadline = Date.now() + 20000;
  while (sent < 64 << 20 && Date.now() < deadline) {
    if (!sock.write(chunk)) await Promise.race([new Promise((r) => sock.once('drain', r)), sleep(500)]);
    sent += chunk.length;
  }
  await sleep(300);
  const grown = rssKiB(s.proc.pid) - before;
  assert.ok(grown < 32 * 1024, `server grew by ${grown} KiB after ${sent} bytes of pings`);
  const { ms } = await quietInfo();
  assert.ok(ms < 2500, `information document took ${ms} ms`);
  sock.destroy();
});

test('too many filters or subscriptions are refused with CLOSED', async () => {
  const c = await member('busy.test');
  c.send(['REQ', 'wide', ...Array(21).fill({})]);
  assert.equal((await c.label('CLOSED')).raw, '["CLOSED","wide","blocked: too many filters in one request (at most 20)"]\n');
  for (let i = 0; i < 50; i++) c.send(['REQ', `s${i}`, { kinds: [1], limit: 1 }]);
  for (let i = 0; i < 50; i++) await c.next((m) => m[0] === 'EOSE' && m[1] === `s${i}`);
  c.send(['REQ', 's50', { kinds: [1] }]);
  assert.equal((await c.label('CLOSED')).raw, '["CLOSED","s50","blocked: too many open subscriptions (at most 50)"]\n');
  // Reusing an open id replaces that subscription, within the bound.
  c.send(['REQ', 's0', { kinds: [1], limit: 1 }]);
  await c.next((m) => m[0] === 'EOSE' && m[1] === 's0');
  // And a closed one frees its place.
  c.send(['CLOSE', 's1']);
  c.send(['REQ', 'again', { kinds: [1], limit: 1 }]);
  await c.next((m) => m[0] === 'EOSE' && m[1] === 'again');
  c.close();
});

test('messages take effect in the order sent, and a reused id replaces its subscription', async () => {
  const c = await member('busy.test');
  for (let i = 0; i < 20; i++) {
    c.send(['REQ', `gone${i}`, { kinds: [7] }]);
    c.send(['CLOSE', `gone${i}`]);
  }
  c.send(['REQ', 'twice', { kinds: [7] }]);
  c.send(['REQ', 'twice', { kinds: [7] }]);
  await c.next((m) => m[0] === 'EOSE' && m[1] === 'twice');
  await c.next((m) => m[0] === 'EOSE' && m[1] === 'twice');

  const w = await member('busy.test');
  const ev = sign({ kind: 7, content: '+' });
  assert.deepEqual(await publish(w, ev), ['OK', ev.id, true, '']);
  await c.next((m) => m[0] === 'EVENT' && m[1] === 'twice');
  await sleep(300);
  const extra = c.frames.filter((f) => f.startsWith('["EVENT"'));
  assert.deepEqual(extra, [], 'a closed or replaced subscription still delivered');
  c.close();
  w.close();
});

// CPU seconds the server has used so far.
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime, stime in clock ticks
}

test('big queries end with their connection and do not hold up another tenant', async () => {
  const w = await member('busy.test');
  const evs = Array.from({ length: 1000 }, (_, i) => sign({ kind: 1, content: `note ${i} ${'x'.repeat(300)}` }));
  for (const ev of evs) w.send(['EVENT', ev]);
  for (const ev of evs) await w.next((m) => m[0] === 'OK' && m[1] === ev.id, 20000);
  w.close();

  // Each connection asks for 16 x 20 x 1000 events, then goes away.
  const conns = [];
  for (let i = 0; i < 8; i++) conns.push(await member('busy.test'));
  for (const c of conns) {
    for (let i = 0; i < 16; i++) c.send(['REQ', `q${i}`, ...Array.from({ length: 20 }, (_, k) => ({ kinds: [1], since: k }))]);
  }
  await Promise.all(conns.map((c) => c.label('EVENT')));
  for (const c of conns) c.ws.terminate();
  await sleep(100);

  // Nothing is left running for them...
  const cpu0 = cpuSeconds(s.proc.pid);
  await sleep(1000);
  const used = cpuSeconds(s.proc.pid) - cpu0;
  assert.ok(used < 1.0, `the server used ${used} s of CPU after its clients left`);

  // ...and another tenant is answered at once.
  const { ms } = await quietInfo();
  assert.ok(ms < 2500, `information document took ${ms} ms`);
  const q = await member('quiet.test');
  const t0 = Date.now();
  q.send(['REQ', 'r', { kinds: [1] }]);
  await q.next((m) => m[0] === 'EOSE' && m[1] === 'r');
  assert.ok(Date.now() - t0 < 2500);
  q.close();
});

test('events pipelined while the store is stuck are read no further than the in-flight bound', { skip: sqliteOnly('another process holds the file\'s write lock') }, async () => {
  // 600 events of 100 KB, sent at once by a member that reads nothing back,
  // while another process holds the write lock: the server takes in a
  // bounded number and leaves the rest with the client (what the client
  // could not hand to its socket yet; the kernel's buffers hold a few MB).
  const c = await member('busy.test');
  const big = 'x'.repeat(100 << 10);
  const events = Array.from({ length: 600 }, (_, i) => sign({ kind: 1, content: `${i} ${big}` }));
  const release = await lockDatabase();
  try {
    const oks = [];
    c.ws.on('message', (d) => {
      const m = JSON.parse(d.toString('utf8'));
      if (m[0] === 'OK') oks.push(m[1]);
    });
    for (const ev of events) c.send(['EVENT', ev]);
    await sleep(1500);
    const unsent = c.ws.bufferedAmount;
    assert.ok(unsent > 30 << 20, `the server took in all but ${unsent} bytes while the store was stuck`);
    // Once the lock goes, every event is answered, in the order sent.
    await release();
    for (let i = 0; i < 600 && oks.length < events.length; i++) await sleep(50);
    assert.deepEqual(oks, events.map((ev) => ev.id));
  } finally {
    await release();
    c.close();
  }
});

test('a database locked by another process stalls neither HTTP nor other tenants', async () => {
  // Writers of two tenants, more of them than the pool has threads.
  const writers = [];
  for (let i = 0; i < 96; i++) writers.push(await member(i % 2 ? 'busy.test' : 'third.test'));
  const reader = await member('quiet.test');

  const release = await lockDatabase();
  try {
    writers.forEach((c, i) => c.send(['EVENT', sign({ kind: 1, content: `while locked ${i}` })]));
    await sleep(300);
    const { ms } = await quietInfo();
    assert.ok(ms < 2500, `information document took ${ms} ms`);
    const t0 = Date.now();
    reader.send(['REQ', 'r', { kinds: [1], limit: 5 }]);
    await reader.next((m) => m[0] === 'EOSE' && m[1] === 'r');
    assert.ok(Date.now() - t0 < 2500, `a read took ${Date.now() - t0} ms`);
  } finally {
    await release();
    for (const c of [...writers, reader]) c.close();
  }
});

// The relay engine over real WebSocket connections: message dispatch, the
// exact NOTICE/OK/CLOSED texts, subscriptions, limits and authentication.
// Runs against a server built for the test, with an in-memory store and a
// few recognisable policy answers (tests/hearth_server).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { generateSecretKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { Client, now, signAs, sleep, WebSocket } from './lib.mjs';

const BIN = process.env.HEARTH_TEST_SERVER || 'build/hearth_test_server';

async function startEngine(env = {}) {
  const proc = spawn(BIN, [], { env: { PATH: process.env.PATH, PORT: '', ...env }, stdio: ['ignore', 'ignore', 'pipe'] });
  const lines = [];
  const port = await new Promise((resolve, reject) => {
    let buf = '';
    const t = setTimeout(() => reject(new Error('server did not start: ' + lines.join('\n'))), 10000);
    proc.stderr.on('data', (c) => {
      buf += c.toString();
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        lines.push(line);
        const m = line.match(/running on :(\d+)/);
        if (m) {
          clearTimeout(t);
          resolve(Number(m[1]));
        }
      }
    });
  });
  return { proc, port, lines, stop: () => proc.kill('SIGKILL') };
}

let engine;
before(async () => {
  engine = await startEngine();
});
after(() => engine.stop());

function connect(opts = {}, port = engine.port) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/`, { perMessageDeflate: false, ...opts });
    const c = new Client(ws);
    ws.on('open', () => resolve(c));
    ws.on('error', reject);
  });
}

const sk = generateSecretKey();
const sign = signAs(sk);

test('unparsable frames get the parse-failure notice', async () => {
  const c = await connect();
  c.send('hello');
  assert.equal((await c.label('NOTICE')).raw, '["NOTICE","failed to parse envelope: invalid json envelope"]\n');
  c.send('["FOO"]');
  assert.equal((await c.label('NOTICE')).raw, '["NOTICE","failed to parse envelope: unknown envelope label"]\n');
  c.send('["EVENT"]');
  assert.equal((await c.label('NOTICE')).raw, '["NOTICE","failed to parse envelope: failed to decode EVENT envelope"]\n');
  c.close();
});

test('EVENT checks answer with exact OK texts', async () => {
  const c = await connect();
  const good = sign({ kind: 1, content: 'hi' });
  const flipped = good.sig.slice(0, 127) + (good.sig[127] === '0' ? '1' : '0');
  const cases = [
    [{ ...good, id: '0'.repeat(64), sig: '1'.repeat(128) }, false, 'invalid: id is computed incorrectly'],
    [{ ...good, sig: flipped }, false, 'invalid: signature is invalid'],
    [sign({ kind: 1, content: 'reject me' }), false, 'blocked: nope'],
    [sign({ kind: 1, content: 'restricted me' }), false, 'restricted: not you'],
    [good, true, ''],
    [good, true, ''], // a duplicate is accepted again
    [sign({ kind: 6, content: '{"tags":[["-"],["p","x"]]}' }), false, "blocked: can't repost nip70 protected"],
  ];
  for (const [ev, ok, reason] of cases) {
    c.send(['EVENT', ev]);
    const { raw } = await c.next((m) => m[0] === 'OK' && m[1] === ev.id);
    assert.equal(raw, JSON.stringify(['OK', ev.id, ok, reason]) + '\n');
  }
  c.close();
});

test('a protected event needs its author authenticated', async () => {
  const c = await connect();
  const ev = sign({ kind: 1, tags: [['-']], content: 'mine' });
  c.send(['EVENT', ev]);
  const auth = await c.label('AUTH');
  assert.match(auth.msg[1], /^[0-9a-f]{16}$/);
  assert.deepEqual((await c.label('OK')).msg, ['OK', ev.id, false, 'auth-required: must be published by authenticated event author']);

  const url = `ws://127.0.0.1:${engine.port}/`;
  const other = sign({ kind: 22242, tags: [['relay', url], ['challenge', auth.msg[1]]] }, generateSecretKey());
  c.send(['AUTH', other]);
  assert.deepEqual((await c.label('OK')).msg, ['OK', other.id, true, '']);
  c.send(['EVENT', ev]);
  assert.deepEqual((await c.label('OK')).msg, ['OK', ev.id, false, 'blocked: must be published by event author']);

  // The URL compares case-insensitively and without its trailing slash.
  const mine = sign({ kind: 22242, tags: [['relay', `WS://127.0.0.1:${engine.port}`], ['challenge', auth.msg[1]]] });
  c.send(['AUTH', mine]);
  assert.deepEqual((await c.label('OK')).msg, ['OK', mine.id, true, '']);
  c.send(['EVENT', ev]);
  assert.deepEqual((await c.label('OK')).msg, ['OK', ev.id, true, '']);
  c.close();
});

test('AUTH refusals carry the validation error', async () => {
  const c = await connect();
  c.send(['REQ', 'x', { search: 'auth' }]);
  const challenge = (await c.label('AUTH')).msg[1];
  assert.deepEqual((await c.label('CLOSED')).msg, ['CLOSED', 'x', 'auth-required: log in']);
  const url = `ws://127.0.0.1:${engine.port}/`;
  const cases = [
    [sign({ kind: 1, tags: [['relay', url], ['challenge', challenge]] }), 'wanted kind 22242, got 1'],
    [sign({ kind: 22242, tags: [['relay', url], ['challenge', 'nope']] }), `expected challenge '${challenge}', got 'nope'`],
    [sign({ kind: 22242, tags: [['relay', url]] }), 'missing challenge'],
    [sign({ kind: 22242, tags: [['challenge', challenge]] }), "missing 'relay' tag"],
    [
      sign({ kind: 22242, tags: [['relay', `ws://127.0.0.1:${engine.port}/other`], ['challenge', challenge]] }),
      `expected relay URL 'ws://127.0.0.1:${engine.port}', got 'ws://127.0.0.1:${engine.port}/other'`,
    ],
    [sign({ kind: 22242, created_at: now() - 601, tags: [['relay', url], ['challenge', challenge]] }), 'auth event too much in the past'],
    [sign({ kind: 22242, created_at: now() + 700, tags: [['relay', url], ['challenge', challenge]] }), 'auth event too much in the future'],
  ];
  for (const [ev, reason] of cases) {
    c.send(['AUTH', ev]);
    const { msg } = await c.next((m) => m[0] === 'OK' && m[1] === ev.id);
    assert.deepEqual(msg, ['OK', ev.id, false, 'error: failed to authenticate: ' + reason]);
  }
  const two = sign({ kind: 22242, tags: [['relay', url], ['challenge', 'wrong'], ['challenge', challenge]] });
  c.send(['AUTH', two]);
  assert.deepEqual((await c.label('OK')).msg, ['OK', two.id, true, '']);
  const wrongId = { ...sign({ kind: 22242, created_at: now() + 599, tags: [['relay', url], ['challenge', challenge]] }), id: 'ab'.repeat(32) };
  c.send(['AUTH', wrongId]);
  assert.deepEqual((await c.label('OK')).msg, ['OK', wrongId.id, true, '']);
  c.send(['AUTH', 'just a string']);
  assert.deepEqual((await c.label('OK')).msg, ['OK', '0'.repeat(64), false, 'error: failed to authenticate: wanted kind 22242, got 0']);
  c.close();
});

test('ephemeral events: mute, then broadcast count, never stored', async () => {
  const c = await connect();
  const lonely = sign({ kind: 20001, content: 'anyone?' });
  c.send(['EVENT', lonely]);
  assert.deepEqual((await c.label('OK')).msg, ['OK', lonely.id, false, 'mute: no one was listening for this']);

  const l1 = await connect();
  const l2 = await connect();
  for (const l of [l1, l2]) {
    l.send(['REQ', 'eph', { kinds: [20001] }]);
    await l.label('EOSE');
  }
  const heard = sign({ kind: 20001, content: 'hello' });
  c.send(['EVENT', heard]);
  assert.deepEqual((await c.label('OK')).msg, ['OK', heard.id, true, 'broadcasted to 2']);
  for (const l of [l1, l2]) assert.equal((await l.label('EVENT')).msg[2].id, heard.id);
  c.send(['REQ', 'stored', { kinds: [20001] }]);
  assert.deepEqual((await c.label('EOSE')).msg, ['EOSE', 'stored']);
  assert.equal(c.frames.length, 0);
  for (const x of [c, l1, l2]) x.close();
});

test('ephemeral events with the hook set are handled internally', async () => {
  const e = await startEngine({ EPHEMERAL_HOOK: '1' });
  try {
    const c = await connect({}, e.port);
    const ev = sign({ kind: 20002 });
    c.send(['EVENT', ev]);
    assert.deepEqual((await c.label('OK')).msg, ['OK', ev.id, true, 'handled internally']);
    c.close();
  } finally {
    e.stop();
  }
});

test('REQ streams stored events, EOSE, then live events until CLOSE', async () => {
  const pub = await connect();
  const sub = await connect();
  const tag = 't' + Math.random();
  const old = sign({ kind: 1, content: 'old', tags: [['t', tag]] });
  pub.send(['EVENT', old]);
  await pub.label('OK');

  sub.send(['REQ', 's"q', { '#t': [tag] }]);
  const stored = await sub.label('EVENT');
  assert.equal(stored.msg[1], 's"q');
  assert.deepEqual(stored.msg[2], JSON.parse(JSON.stringify(old)));
  assert.ok(stored.raw.startsWith('["EVENT","s\\"q",{"kind":1,"id":"'), stored.raw);
  assert.equal((await sub.label('EOSE')).raw, '["EOSE","s\\"q"]\n');

  const live = sign({ kind: 1, content: 'new <b>&amp; \u2028\u2029', tags: [['t', tag]] });
  pub.send(['EVENT', live]);
  const got = await sub.label('EVENT');
  assert.equal(got.msg[2].content, live.content);
  assert.ok(got.raw.includes('"new \\u003cb\\u003e\\u0026amp; \\u2028\\u2029"'), got.raw);

  // Live frames carry the event's shared JSON after their own head: the
  // frame length covers both, in the 16-bit and the 64-bit length form.
  for (const size of [200, 70000]) {
    const big = sign({ kind: 1, content: 'x'.repeat(size), tags: [['t', tag]] });
    pub.send(['EVENT', big]);
    const frame = await sub.label('EVENT');
    assert.deepEqual(frame.msg, ['EVENT', 's"q', JSON.parse(JSON.stringify(big))]);
    assert.ok(frame.raw.startsWith('["EVENT","s\\"q",{') && frame.raw.endsWith('}]\n'), frame.raw.slice(0, 40));
  }

  sub.send(['CLOSE', 's"q']);
  await sleep(100);
  const later = sign({ kind: 1, content: 'after', tags: [['t', tag]] });
  pub.send(['EVENT', later]);
  await pub.label('OK');
  await sleep(100);
  assert.equal(sub.frames.length, 0);
  pub.close();
  sub.close();
});

test('a refused second filter closes the request without EOSE', async () => {
  const c = await connect();
  const tag = 'r' + Math.random();
  const ev = sign({ kind: 1, tags: [['t', tag]] });
  c.send(['EVENT', ev]);
  await c.label('OK');
  c.send(['REQ', 'two', { '#t': [tag] }, { search: 'reject' }]);
  assert.equal((await c.label('EVENT')).msg[2].id, ev.id);
  assert.deepEqual((await c.label('CLOSED')).msg, ['CLOSED', 'two', 'restricted: no such thing']);
  await sleep(100);
  assert.ok(!c.frames.some((f) => f.startsWith('["EOSE"')));
  c.send(['REQ', 'zero', { '#t': [tag], limit: 0 }]);
  assert.deepEqual((await c.label('EOSE')).msg, ['EOSE', 'zero']);
  assert.equal(c.frames.length, 0);
  c.send(['COUNT', 'n', {}]);
  assert.equal((await c.label('CLOSED')).raw, '["CLOSED","n","unsupported: this relay does not support NIP-45"]\n');
  c.close();
});

test('a message over 512000 bytes closes with 1009', async () => {
  const c = await connect();
  c.send('x'.repeat(512000));
  assert.equal((await c.label('NOTICE')).msg[1], 'failed to parse envelope: invalid json envelope');
  c.send('x'.repeat(512001));
  const { code } = await c.closed;
  assert.equal(code, 1009);
});

test('a client that never answers pings is dropped after the pong wait', async () => {
  const e = await startEngine({ PING_PERIOD_MS: '200', PONG_WAIT_MS: '600' });
  try {
    const start = Date.now();
    const silent = await connect({ autoPong: false }, e.port);
    const answering = await connect({}, e.port);
    const chatter = setInterval(() => silent.send('["NOTICE","data does not move the deadline"]'), 100);
    await silent.closed;
    clearInterval(chatter);
    const took = Date.now() - start;
    assert.ok(took >= 500 && took < 3000, `closed after ${took} ms`);
    await sleep(800);
    assert.equal(answering.ws.readyState, WebSocket.OPEN);
    answering.close();
  } finally {
    e.stop();
  }
});

test('COUNT with counting hooks: plain counts and sketches of authors', async () => {
  const e = await startEngine({ COUNT_HOOKS: '1' });
  try {
    const c = await connect({}, e.port);
    const target = 'ab'.repeat(32);
    const followers = [generateSecretKey(), generateSecretKey(), generateSecretKey()];
    for (const k of followers) {
      const ev = sign({ kind: 3, tags: [['p', target]] }, k);
      c.send(['EVENT', ev]);
      await c.label('OK');
    }
    c.send(['COUNT', 'plain', { kinds: [3] }]);
    assert.equal((await c.label('COUNT')).raw, '["COUNT","plain",{"count":3}]\n');
    c.send(['COUNT', 'hll', { kinds: [3], '#p': [target] }]);
    const { msg } = await c.label('COUNT');
    assert.equal(msg[1], 'hll');
    assert.equal(msg[2].count, 3);
    assert.match(msg[2].hll, /^[0-9a-f]{512}$/);
    // Three distinct authors touch at most three registers.
    const nonZero = msg[2].hll.match(/../g).filter((b) => b !== '00').length;
    assert.ok(nonZero >= 1 && nonZero <= 3, msg[2].hll);
    c.close();
  } finally {
    e.stop();
  }
});

test('a client that stops reading is disconnected, others are served', async () => {
  // Room for a reading client to fall a few frames behind on a busy machine;
  // the paused one passes it once the socket buffers are full.
  const e = await startEngine({ MAX_QUEUED_BYTES: '1048576' });
  try {
    const slow = await connect({}, e.port);
    const fast = await connect({}, e.port);
    for (const x of [slow, fast]) {
      x.send(['REQ', 'all', { kinds: [1] }]);
      await x.label('EOSE');
    }
    slow.ws._socket.pause(); // stop reading: the server's queue for it fills
    const pub = await connect({}, e.port);
    const big = 'x'.repeat(60000);
    for (let i = 0; i < 300; i++) {
      pub.send(['EVENT', sign({ kind: 1, content: big + i })]);
      await pub.label('OK');
    }
    slow.ws._socket.resume();
    await slow.closed; // the server dropped it instead of buffering without end
    // The reading client gets every event, however loaded the machine is.
    const delivered = () => fast.frames.filter((f) => f.startsWith('["EVENT","all",')).length;
    for (let i = 0; i < 200 && delivered() < 300; i++) await sleep(50);
    assert.equal(delivered(), 300);
    pub.close();
    fast.close();
  } finally {
    e.stop();
  }
});

test('reconciliations hold at most the connection budget of items', async () => {
  const e = await startEngine({ MAX_RECONCILE_ITEMS: '5' });
  try {
    const c = await connect({}, e.port);
    for (let i = 0; i < 6; i++) {
      c.send(['EVENT', sign({ kind: i < 3 ? 1 : 2, content: `item ${i}` })]);
      await c.label('OK');
    }
    const EMPTY = '6100000200';
    const neg = (id) => c.next((m) => (m[0] === 'NEG-MSG' || m[0] === 'NEG-ERR') && m[1] === id);
    // A set bigger than the whole budget is refused, not cut.
    c.send(['NEG-OPEN', 'all', { kinds: [1, 2] }, EMPTY]);
    assert.deepEqual((await neg('all')).msg, ['NEG-ERR', 'all', 'blocked: too many events to reconcile, narrow the filter']);
    // Three items held by one session leave room for two.
    c.send(['NEG-OPEN', 'a', { kinds: [1] }, EMPTY]);
    assert.equal((await neg('a')).msg[0], 'NEG-MSG');
    c.send(['NEG-OPEN', 'b', { kinds: [2] }, EMPTY]);
    assert.deepEqual((await neg('b')).msg, ['NEG-ERR', 'b', 'blocked: too many events in open reconciliations, close one first']);
    // Reopening under the same id gives the old session's items back first.
    c.send(['NEG-OPEN', 'a', { kinds: [1] }, EMPTY]);
    assert.equal((await neg('a')).msg[0], 'NEG-MSG');
    c.send(['NEG-CLOSE', 'a']);
    c.send(['NEG-OPEN', 'b', { kinds: [2] }, EMPTY]);
    assert.equal((await neg('b')).msg[0], 'NEG-MSG');
    // Another connection has a budget of its own.
    const d = await connect({}, e.port);
    d.send(['NEG-OPEN', 'x', { kinds: [1, 2], limit: 5 }, EMPTY]);
    assert.equal((await d.next((m) => m[1] === 'x')).msg[0], 'NEG-MSG');
    c.close();
    d.close();
  } finally {
    e.stop();
  }
});

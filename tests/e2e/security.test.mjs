// Hostile input against the real server: a login signed for another relay
// replayed through forged proxy fields, the proxy list itself, and kinds
// or times out of range.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { finalizeEvent, generateSecretKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { BIN, hex, now, person, Server, tempDir, tenantToml } from './lib.mjs';

const owner = person();
const tenantSecret = hex(generateSecretKey());
const HOST = 'closed.test';

function writeTenant(s) {
  s.writeTenant('closed.toml', tenantToml({ host: HOST, schema: 'closed', secret: tenantSecret, owner: owner.pk }));
}

// Logs in with an AUTH signed for `relayURL`; gives back the OK frame.
const authFor = async (c, relayURL) => JSON.stringify(await c.login(relayURL, owner.sk));

let s;
before(async () => {
  s = new Server();
  writeTenant(s);
  await s.start();
  await s.waitForLog(/: Loaded closed\.toml$/);
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

test('a login signed for another relay does not pass through forged proxy fields', async () => {
  const c = await s.ws(HOST, { headers: { 'X-Forwarded-Host': 'evil.example', 'X-Forwarded-Proto': 'https' } });
  const ok = JSON.parse(await authFor(c, 'wss://evil.example/'));
  assert.equal(ok[2], false);
  assert.equal(ok[3], "error: failed to authenticate: expected relay URL 'wss://closed.test', got 'wss://evil.example'");
  c.send(['REQ', 'r', {}]);
  const { raw } = await c.label('CLOSED');
  assert.equal(raw, '["CLOSED","r","auth-required: authentication is required for access"]\n');
  c.close();

  // The relay's own URL still works from the same peer.
  const d = await s.ws(HOST, { headers: { 'X-Forwarded-Host': 'evil.example' } });
  assert.equal(JSON.parse(await authFor(d, `wss://${HOST}/`))[2], true);
  d.close();
});

test('a listed proxy speaks for its clients', async () => {
  const p = new Server({ env: { TRUSTED_PROXIES: '10.0.0.0/8, 127.0.0.1' } });
  writeTenant(p);
  await p.start();
  try {
    await p.waitForLog(/: Loaded closed\.toml$/);
    const c = await p.ws(HOST, { headers: { 'X-Forwarded-Host': 'public.example', 'X-Forwarded-Proto': 'https' } });
    assert.equal(JSON.parse(await authFor(c, 'wss://public.example/'))[2], true);
    c.close();
  } finally {
    await p.stop('SIGKILL');
    p.cleanup();
  }
});

test('a proxy list that does not parse stops the start', async () => {
  const root = tempDir();
  const dir = (n) => path.join(root, n);
  const proc = spawn(BIN, [], {
    env: { PATH: process.env.PATH, LISTEN: '127.0.0.1:', CONFIG: dir('config'), DATA: dir('data'), MEDIA: dir('media'), TRUSTED_PROXIES: '127.0.0.1, 10.0.0.0/40' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  proc.stderr.on('data', (b) => (err += b));
  const code = await new Promise((r) => proc.on('exit', r));
  assert.equal(code, 1);
  assert.match(err, /main\.cpp:\d+: TRUSTED_PROXIES: "10\.0\.0\.0\/40" is not an address or CIDR range\n$/);
  fs.rmSync(root, { recursive: true, force: true });
});

test('a kind or time out of range is refused, not folded into range', async () => {
  const c = await s.ws(HOST);
  assert.equal(JSON.parse(await authFor(c, `wss://${HOST}/`))[2], true);

  // Signed over kind 1, sent as 65537: it must not pass for kind 1.
  const ev = finalizeEvent({ created_at: now(), kind: 1, tags: [], content: 'folded' }, owner.sk);
  const forged = JSON.stringify(['EVENT', { ...ev, kind: 65537 }]);
  c.send(forged);
  const notice = await c.label('NOTICE');
  // The offset counts from the start of the event object.
  const at = forged.indexOf('65537');
  const reason = `kind must be an integer from 0 to 65535 near offset ${at - '["EVENT",'.length} of '${forged.slice(at, at + 32)}'`;
  assert.equal(notice.raw, JSON.stringify(['NOTICE', `failed to parse envelope: parse error: ${reason}`]) + '\n');

  c.send(['REQ', 'k', { kinds: [1] }]);
  const got = await c.next((m) => m[0] === 'EVENT' || m[0] === 'EOSE');
  assert.equal(got.msg[0], 'EOSE', got.raw);

  c.send(['REQ', 'k2', { kinds: [65537] }]);
  assert.equal(
    (await c.label('NOTICE')).raw,
    `["NOTICE","failed to parse envelope: on filter: parse error: kind must be an integer from 0 to 65535 near offset 10 of '65537]}'"]\n`,
  );
  c.send(['REQ', 'k3', { since: -9007199254740992 }]);
  assert.equal(
    (await c.label('NOTICE')).raw,
    '["NOTICE","failed to parse envelope: on filter: parse error: since must be an integer from -9007199254740991 ' +
      `to 9007199254740991 near offset 9 of '-9007199254740992}'"]\n`,
  );

  // Signed over a time one past the earliest a client reads exactly.
  const early = finalizeEvent({ created_at: -9007199254740992, kind: 1, tags: [], content: 'early' }, owner.sk);
  const sent = JSON.stringify(['EVENT', early]);
  c.send(sent);
  const t = sent.indexOf('-9007199254740992');
  const why = `created_at must be an integer from -9007199254740991 to 9007199254740991 near offset ${t - '["EVENT",'.length} of '${sent.slice(t, t + 32)}'`;
  assert.equal((await c.label('NOTICE')).raw, JSON.stringify(['NOTICE', `failed to parse envelope: parse error: ${why}`]) + '\n');
  c.close();
});

test('a binary message is read as text, and must be UTF-8 like text', async () => {
  const c = await s.ws(HOST);
  await c.label('AUTH');
  c.ws.send(Buffer.from('["REQ","bin",{}]'), { binary: true });
  assert.equal((await c.label('CLOSED')).raw, '["CLOSED","bin","auth-required: authentication is required for access"]\n');
  // Its bytes could come back in a text frame (the subscription id here).
  c.ws.send(Buffer.from([...Buffer.from('["REQ","'), 0xff, ...Buffer.from('",{}]')]), { binary: true });
  const { code } = await c.closed;
  assert.equal(code, 1007);
});

test('a refused login is logged with its reason and address, and a flood only trickles into the log', async () => {
  const t = new Server();
  writeTenant(t);
  await t.start();
  try {
    await t.waitForLog(/: Loaded closed\.toml$/);
    const logins = (from) => t.lines.slice(from).filter((l) => l.startsWith('[hearth-relay] ') && l.includes(' login from '));
    // One login per call on a connection that has read its challenge.
    const refused = async (c, relayURL, challenge = c.challenge) => {
      const ev = finalizeEvent({ kind: 22242, created_at: now(), tags: [['relay', relayURL], ['challenge', challenge]], content: '' }, owner.sk);
      c.send(['AUTH', ev]);
      const ok = (await c.next((m) => m[0] === 'OK' && m[1] === ev.id)).msg;
      assert.equal(ok[2], false, JSON.stringify(ok));
    };

    // The reason is the client's answer; a tag that tries to start a line
    // of its own stays on this one.
    let from = t.mark();
    const c = await t.ws(HOST);
    await c.login(`wss://${HOST}/`);
    await refused(c, 'wss://other.test/');
    await refused(c, 'wss://x\nFAKE line');
    const line = (i) => logins(from)[i]?.replace(/^\[hearth-relay\] \d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, '');
    await t.waitForLog(/ login from .*FAKE/, { from });
    assert.equal(line(0), "login from 127.0.0.1 to closed.test refused: expected relay URL 'wss://closed.test', got 'wss://other.test'");
    assert.equal(line(1), "login from 127.0.0.1 to closed.test refused: invalid 'relay' tag 'wss://x\\x0aFAKE line'");
    assert.ok(!t.lines.some((l) => l.startsWith('FAKE')));

    // A flood: every refusal is answered, the log takes a burst, then one
    // line a second, each saying how many it left out.
    from = t.mark();
    const started = Date.now();
    const flood = 300;
    await Promise.all(
      Array.from({ length: 6 }, async () => {
        const f = await t.ws(HOST);
        await f.login(`wss://${HOST}/`);
        for (let i = 0; i < flood / 6; i++) await refused(f, `wss://${HOST}/`, 'wrong');
        f.close();
      }),
    );
    const seconds = Math.ceil((Date.now() - started) / 1000);
    // Once the limiter has room again, the next refusal reports the rest.
    await new Promise((r) => setTimeout(r, 1100));
    await refused(c, 'wss://other.test/');
    await t.waitForLog(/ login from .* \(\d+ more refused logins not logged\)$/, { from: from + 1 });
    const lines = logins(from);
    assert.ok(lines.length <= 20 + seconds + 1, `${lines.length} lines for ${seconds} s`);
    const held = lines.reduce((n, l) => n + Number(/\((\d+) more refused logins not logged\)$/.exec(l)?.[1] ?? 0), 0);
    assert.equal(lines.length + held, flood + 1);
    c.close();
  } finally {
    await t.stop('SIGKILL');
    t.cleanup();
  }
});

// The management RPC against the real binary: every check's text, the
// access hook, the installed methods, and bans that reach a connected
// client at once.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { finalizeEvent, generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { hex, now, Server, sha, sleep, tenantToml } from './lib.mjs';


const ownerSk = generateSecretKey();
const owner = getPublicKey(ownerSk);
const memberSk = generateSecretKey();
const member = getPublicKey(memberSk);
const mgmtHost = 'managed.test';
const plainHost = 'plain.test';

const servers = [];
after(async () => {
  for (const s of servers) {
    await s.stop('SIGKILL');
    s.cleanup();
  }
});

let server;
async function start() {
  if (server) return server;
  server = new Server();
  servers.push(server);
  server.writeTenant('managed.toml', tenantToml({
    host: mgmtHost, schema: 'managed', secret: hex(generateSecretKey()), owner,
    extra: `\n[management]\nenabled = true\n\n[roles.member]\npubkeys = ["${member}"]\n`,
  }));
  server.writeTenant('plain.toml', tenantToml({ host: plainHost, schema: 'plain', secret: hex(generateSecretKey()), owner }));
  await server.start();
  await server.waitForLog(/: Loaded managed\.toml$/);
  await server.waitForLog(/: Loaded plain\.toml$/);
  return server;
}

// A NIP-98 header for `body`, with fields that a case may change.
function auth(sk, body, { u = `https://${mgmtHost}/`, payload = sha(body), createdAt = now(), kind = 27235 } = {}) {
  const tags = [['u', u], ['method', 'POST']];
  if (payload !== null) tags.push(['payload', payload]);
  const ev = finalizeEvent({ kind, created_at: createdAt, tags, content: '' }, sk);
  return `Nostr ${Buffer.from(JSON.stringify(ev)).toString('base64')}`;
}

async function rpc(host, body, authorization) {
  const headers = { 'content-type': 'application/nostr+json+rpc' };
  if (authorization !== undefined) headers.authorization = authorization;
  const res = await server.request(host, { method: 'POST', headers, body });
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'application/nostr+json+rpc');
  assert.ok(res.body.endsWith('\n'), res.body);
  return res.body.slice(0, -1);
}

const call = (method, params) => JSON.stringify(params === undefined ? { method } : { method, params });
const asOwner = (body, opts) => rpc(mgmtHost, body, auth(ownerSk, body, opts));

test('each check of the endpoint answers its exact text', async () => {
  await start();
  const ban = call('banpubkey', [hex(generateSecretKey().slice(0, 32))]);
  const stranger = generateSecretKey();
  const cases = [
    ['no header', () => rpc(mgmtHost, ban), '{"error":"missing auth"}'],
    ['two tokens', () => rpc(mgmtHost, ban, `${auth(ownerSk, ban)} Nostr x`), '{"error":"missing auth"}'],
    ['bad base64', () => rpc(mgmtHost, ban, 'Nostr %%%'), '{"error":"invalid base64 auth"}'],
    ['not an event', () => rpc(mgmtHost, ban, `Nostr ${Buffer.from('{"kind":"x"}').toString('base64')}`), '{"error":"invalid auth event json"}'],
    ['no u tag match', () => asOwner(ban, { u: 'https://other.test' }),
      `{"error":"invalid \\"u\\" tag, expected 'wss://${mgmtHost}', got 'wss://other.test'"}`],
    ['upper-case payload', () => asOwner(ban, { payload: sha(ban).toUpperCase() }), '{"error":"invalid auth event payload hash"}'],
    ['no payload', () => asOwner(ban, { payload: null }), '{"error":"invalid auth event payload hash"}'],
    ['31 seconds old', () => asOwner(ban, { createdAt: now() - 31 }), '{"error":"auth event is too old"}'],
    ['two minutes ahead', () => asOwner(ban, { createdAt: now() + 120 }), '{"error":"auth event is too far in the future"}'],
    ['not json', () => asOwner('{"method":'), '{"error":"invalid json body"}'],
    ['no params', () => asOwner(call('banpubkey', [])), `{"error":"invalid params: invalid number of params for 'banpubkey'"}`],
    ['number for a key', () => asOwner(call('banpubkey', [5])), `{"error":"invalid params: missing pubkey param for 'banpubkey'"}`],
    ['fractional kind', () => asOwner(call('allowkind', [1.5])), `{"error":"invalid params: invalid kind '1.5' for 'allowkind'"}`],
    ['unknown method, not an admin', () => rpc(mgmtHost, call('nosuch'), auth(stranger, call('nosuch'))),
      `{"error":"invalid params: unknown method 'nosuch'"}`],
    ['not an admin', () => rpc(mgmtHost, call('stats'), auth(stranger, call('stats'))),
      '{"error":"blocked: only relay admins can manage this relay."}'],
    ['a member without can_manage', () => rpc(mgmtHost, call('supportedmethods'), auth(memberSk, call('supportedmethods'))),
      '{"error":"blocked: only relay admins can manage this relay."}'],
    ['not installed', () => asOwner(call('listallowedkinds')), '{"error":"method listallowedkinds not supported"}'],
    ['granting is not installed', () => asOwner(call('grantadmin', [member, ['stats']])), '{"error":"method grantadmin not supported"}'],
    ['empty ban list', () => asOwner(call('listbannedevents')), '{"result":[]}'],
    ['supported methods', () => asOwner(call('supportedmethods')),
      '{"result":["banpubkey","listbannedpubkeys","allowpubkey","listallowedpubkeys","allowevent","banevent","listbannedevents","changerelayname","changerelaydescription","changerelayicon"]}'],
    ['management off', () => rpc(plainHost, call('supportedmethods'), auth(ownerSk, call('supportedmethods'), { u: `https://${plainHost}` })),
      '{"result":[]}'],
    ['management off, a method', () => rpc(plainHost, call('listbannedpubkeys'), auth(ownerSk, call('listbannedpubkeys'), { u: `wss://${plainHost}/` })),
      '{"error":"method listbannedpubkeys not supported"}'],
  ];
  for (const [name, run, want] of cases) assert.equal(await run(), want, name);
});

test('a ban reaches the connected client at once, and allowing lets it back', async () => {
  await start();
  const c = await server.login(mgmtHost, memberSk);
  const note = (content) => finalizeEvent({ kind: 1, created_at: now(), tags: [], content }, memberSk);
  assert.deepEqual(await c.publish(note('before')), [true, '']);

  assert.equal(await asOwner(call('banpubkey', [member])), '{"result":true}');
  assert.equal(await asOwner(call('listbannedpubkeys')), `{"result":[{"pubkey":"${member}","reason":""}]}`);
  assert.deepEqual(await c.publish(note('after')), [false, 'invalid: you have been banned from this relay']);
  c.send(['REQ', 'r1', { kinds: [1] }]);
  assert.deepEqual((await c.label('CLOSED')).msg, ['CLOSED', 'r1', 'restricted: you are not a member of this relay']);

  assert.equal(await asOwner(call('allowpubkey', [member, 'ignored'])), '{"result":true}');
  assert.equal(await asOwner(call('listbannedpubkeys')), '{"result":[]}');
  assert.ok(JSON.parse(await asOwner(call('listallowedpubkeys'))).result.some((r) => r.pubkey === member && r.reason === 'relay member'));
  assert.deepEqual(await c.publish(note('again')), [true, '']);
  c.send(['REQ', 'r2', { kinds: [1], authors: [member] }]);
  // The ban deleted the member's stored events; only the new one is back.
  const got = await c.next((m) => m[0] === 'EVENT' && m[1] === 'r2');
  assert.equal(got.msg[2].content, 'again');
  await c.label('EOSE');
  c.close();

  const id = note('banned').id;
  assert.equal(await asOwner(call('banevent', [id, 'spam <b>'])), '{"result":true}');
  assert.equal(await asOwner(call('listbannedevents')), `{"result":[{"id":"${id}","reason":"spam \\u003cb\\u003e"}]}`);
  assert.equal(await asOwner(call('allowevent', [id])), '{"result":true}');
  assert.equal(await asOwner(call('listbannedevents')), '{"result":[]}');
});

test('renaming saves the file and the reloaded tenant answers with it', async () => {
  await start();
  const info = async () => JSON.parse((await server.request(mgmtHost, { headers: { accept: 'application/nostr+json' } })).body);
  const waitFor = async (pred) => {
    for (let i = 0; i < 200; i++) {
      const doc = await info();
      if (pred(doc)) return doc;
      await sleep(25);
    }
    assert.fail('the tenant was not reloaded');
  };
  assert.equal(await asOwner(call('changerelayname', ['New & <Name>'])), '{"result":true}');
  assert.equal(await asOwner(call('changerelaydescription', ['about'])), '{"result":true}');
  const doc = await waitFor((d) => d.name === 'New & <Name>' && d.description === 'about');
  assert.equal(doc.description, 'about');
  // A number for the name sets the empty name, which the document leaves out.
  assert.equal(await asOwner(call('changerelayname', [7])), '{"result":true}');
  await waitFor((d) => d.name === undefined && d.description === 'about');
  // The membership survived the reloads: the file kept every other setting.
  assert.equal(await asOwner(call('supportedmethods')).then((b) => JSON.parse(b).result.length), 10);
});

test('a banned key writes nothing, the kinds a non-member may send to a member included', async () => {
  await start();
  const BANNED = 'invalid: you have been banned from this relay';
  const bannedSk = generateSecretKey();
  const banned = getPublicKey(bannedSk);
  assert.equal(await asOwner(call('banpubkey', [banned, 'spam'])), '{"result":true}');
  const toOwner = (kind, sk) => finalizeEvent({ kind, created_at: now(), tags: [['p', owner]], content: 'sealed' }, sk);
  const push = finalizeEvent({
    kind: 30390, created_at: now(), content: '',
    tags: [['d', 'phone'], ['relay', `wss://${mgmtHost}/`], ['filter', '{"kinds":[1]}'], ['callback', 'https://push.invalid/cb']],
  }, bannedSk);

  const anon = await server.login(mgmtHost);
  const asBanned = await server.login(mgmtHost, bannedSk);
  const asMember = await server.login(mgmtHost, memberSk);
  const cases = [
    ['its gift wrap, no login', anon, toOwner(1059, bannedSk), [false, BANNED]],
    ['its zap, no login', anon, toOwner(9735, bannedSk), [false, BANNED]],
    ['its gift wrap, logged in', asBanned, toOwner(1059, bannedSk), [false, BANNED]],
    ['a throwaway gift wrap sent under its login', asBanned, toOwner(1059, generateSecretKey()), [false, BANNED]],
    ['its gift wrap sent under a member\'s login', asMember, toOwner(1059, bannedSk), [false, BANNED]],
    ['its push subscription', asBanned, push, [false, BANNED]],
    ['its note', asBanned, finalizeEvent({ kind: 1, created_at: now(), tags: [], content: 'hi' }, bannedSk), [false, BANNED]],
    ['its join request', asBanned, finalizeEvent({ kind: 28934, created_at: now(), tags: [['claim', 'x']], content: '' }, bannedSk), [false, BANNED]],
    // Nobody else is touched.
    ['a throwaway gift wrap, no login', anon, toOwner(1059, generateSecretKey()), [true, '']],
    ['a member\'s gift wrap', asMember, toOwner(1059, generateSecretKey()), [true, '']],
  ];
  for (const [name, c, ev, want] of cases) assert.deepEqual(await c.publish(ev), want, name);

  // A banned event stays banned when it is one a non-member may send.
  const wrap = toOwner(1059, generateSecretKey());
  assert.deepEqual(await anon.publish(wrap), [true, '']);
  assert.equal(await asOwner(call('banevent', [wrap.id, 'abuse'])), '{"result":true}');
  for (const c of [anon, asMember])
    assert.deepEqual(await c.publish(wrap), [false, 'restricted: this event has been banned from this relay']);
  for (const c of [anon, asBanned, asMember]) c.close();
});

test('a rename writes the secret in its full 64-character form', async () => {
  await start();
  const shortHost = 'short.test';
  // A key whose hex form has two leading zeros, written without them.
  const secret = '00' + hex(generateSecretKey()).slice(2);
  const file = path.join(server.config, 'short.toml');
  const from = server.mark();
  server.writeTenant('short.toml', tenantToml({
    host: shortHost, schema: 'short', secret: secret.slice(2), owner, extra: '\n[management]\nenabled = true\n',
  }));
  await server.waitForLog(/: Loaded short\.toml$/, { from });
  const self = getPublicKey(Buffer.from(secret, 'hex'));

  const reloaded = server.mark();
  const body = call('changerelayname', ['Short']);
  assert.equal(await rpc(shortHost, body, auth(ownerSk, body, { u: `https://${shortHost}/` })), '{"result":true}');
  await server.waitForLog(/: Reloaded short\.toml$/, { from: reloaded });
  const text = fs.readFileSync(file, 'utf8');
  assert.match(text, new RegExp(`^secret = "${secret}"$`, 'm'));
  assert.match(text, /^ {2}name = "Short"$/m);
  const doc = JSON.parse((await server.request(shortHost, { headers: { accept: 'application/nostr+json' } })).body);
  assert.equal(doc.self, self);
  assert.equal(doc.name, 'Short');
});

// What a sender who is not a logged-in member may write (gift wraps and zaps
// to members, push subscriptions) is bounded in size and in rate per client
// address and tenant; members writing under their own login are not. Every
// connection here comes from 127.0.0.1, so each tenant has one bucket for
// this file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { finalizeEvent, generateSecretKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { hex, now, person, Server, sign, tenantToml } from './lib.mjs';

const owner = person();
const member = person();
const MAX_BYTES = 64 * 1024;
const BURST = 10;
const TOO_LARGE = `blocked: events from non-members may be at most ${MAX_BYTES} bytes`;
const RATE_LIMITED = 'rate-limited: too many events from your address, slow down';
const TENANTS = ['sizes', 'burst', 'pushes'];

let s;
before(async () => {
  s = new Server();
  for (const name of TENANTS) {
    s.writeTenant(
      `${name}.toml`,
      tenantToml({
        host: `${name}.test`,
        schema: name,
        secret: hex(generateSecretKey()),
        owner: owner.pk,
        extra: `\n[push]\nenabled = ${name === 'pushes'}\n\n[roles.friends]\npubkeys = ["${member.pk}"]\n`,
      }),
    );
  }
  await s.start();
  for (const name of TENANTS) await s.waitForLog(new RegExp(`: Loaded ${name}\\.toml$`));
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

// Connects to host and, given someone, logs in as them.
const connect = (host, who) => s.login(host, who?.sk);

// Sends EVENT and gives back [accepted, reason].
const publish = (c, ev) => c.publish(ev);

// A gift wrap or zap to the member from a throwaway key, its JSON padded to
// exactly `bytes` when given.
function toMember(kind, bytes) {
  const fields = { kind, created_at: now(), tags: [['p', member.pk]], content: 'sealed' };
  const sk = generateSecretKey();
  if (bytes === undefined) return finalizeEvent(fields, sk);
  const base = JSON.stringify(finalizeEvent({ ...fields, content: '' }, sk)).length;
  const ev = finalizeEvent({ ...fields, content: 'x'.repeat(bytes - base) }, sk);
  assert.equal(JSON.stringify(ev).length, bytes);
  return ev;
}

test('events to a member from non-members are limited in size; a member writing is not', async () => {
  const anon = await connect('sizes.test');
  const stranger = await connect('sizes.test', person());
  const friend = await connect('sizes.test', member);
  const cases = [
    ['no login, small gift wrap', anon, toMember(1059), [true, '']],
    ['no login, gift wrap at the limit', anon, toMember(1059, MAX_BYTES), [true, '']],
    ['no login, gift wrap one byte over', anon, toMember(1059, MAX_BYTES + 1), [false, TOO_LARGE]],
    ['no login, zap one byte over', anon, toMember(9735, MAX_BYTES + 1), [false, TOO_LARGE]],
    ['non-member login, gift wrap one byte over', stranger, toMember(1059, MAX_BYTES + 1), [false, TOO_LARGE]],
    ['member login, gift wrap far over', friend, toMember(1059, 4 * MAX_BYTES), [true, '']],
  ];
  for (const [name, c, ev, want] of cases) assert.deepEqual(await publish(c, ev), want, name);

  // What was accepted is stored for the member to read.
  const accepted = cases.filter(([, , , [ok]]) => ok).map(([, , ev]) => ev.id);
  friend.send(['REQ', 'r', { ids: accepted }]);
  const got = [];
  for (;;) {
    const { msg } = await friend.next((m) => m[1] === 'r');
    if (msg[0] !== 'EVENT') break;
    got.push(msg[2].id);
  }
  assert.deepEqual(got.sort(), [...accepted].sort());
  for (const c of [anon, stranger, friend]) c.close();
});

test('past a burst, non-members are refused per address and tenant; members are not', async () => {
  // The burst goes out far faster than one token comes back (six seconds).
  const anon = await connect('burst.test');
  for (let i = 0; i < BURST; i++) assert.deepEqual(await publish(anon, toMember(1059)), [true, ''], `event ${i + 1}`);
  assert.deepEqual(await publish(anon, toMember(1059)), [false, RATE_LIMITED]);

  // The bucket belongs to the address, not the connection or the login.
  const again = await connect('burst.test');
  assert.deepEqual(await publish(again, toMember(9735)), [false, RATE_LIMITED]);
  const stranger = await connect('burst.test', person());
  assert.deepEqual(await publish(stranger, toMember(1059)), [false, RATE_LIMITED]);

  // A member from the same address writes as before, gift wraps included.
  const friend = await connect('burst.test', member);
  assert.deepEqual(await publish(friend, sign({ kind: 1, content: 'still here' }, member.sk)), [true, '']);
  for (let i = 0; i < 3; i++) assert.deepEqual(await publish(friend, toMember(1059)), [true, '']);

  // Another tenant keeps its own buckets.
  const elsewhere = await connect('sizes.test');
  assert.deepEqual(await publish(elsewhere, toMember(1059)), [true, '']);
  for (const c of [anon, again, stranger, friend, elsewhere]) c.close();
});

// A push subscription of `who` for host, its JSON padded to exactly `bytes`
// when given.
function pushSubscription(host, who, bytes) {
  const fields = {
    kind: 30390, created_at: now(), content: '',
    tags: [['d', 'phone'], ['relay', `wss://${host}/`], ['filter', '{"kinds":[1]}'], ['callback', 'https://push.invalid/cb']],
  };
  if (bytes === undefined) return finalizeEvent(fields, who.sk);
  const base = JSON.stringify(finalizeEvent(fields, who.sk)).length;
  const ev = finalizeEvent({ ...fields, content: 'x'.repeat(bytes - base) }, who.sk);
  assert.equal(JSON.stringify(ev).length, bytes);
  return ev;
}

test('push subscriptions of non-members meet the same bounds; a member\'s do not', async () => {
  const H = 'pushes.test';
  const fresh = async () => {
    const who = person();
    return [who, await connect(H, who)];
  };
  const conns = [];
  const sendAsFresh = async (bytes) => {
    const [who, c] = await fresh();
    conns.push(c);
    return publish(c, pushSubscription(H, who, bytes));
  };
  assert.deepEqual(await sendAsFresh(MAX_BYTES + 1), [false, TOO_LARGE]);
  assert.deepEqual(await sendAsFresh(MAX_BYTES), [true, '']);
  for (let i = 1; i < BURST; i++) assert.deepEqual(await sendAsFresh(), [true, ''], `subscription ${i + 1}`);
  // Fresh keys cost nothing, the address pays.
  assert.deepEqual(await sendAsFresh(), [false, RATE_LIMITED]);
  // The same bucket as the gift wraps'.
  const anon = await connect(H);
  assert.deepEqual(await publish(anon, toMember(1059)), [false, RATE_LIMITED]);

  const friend = await connect(H, member);
  assert.deepEqual(await publish(friend, pushSubscription(H, member, 4 * MAX_BYTES)), [true, '']);
  assert.deepEqual(await publish(friend, pushSubscription(H, member)), [true, '']);
  for (const c of [...conns, anon, friend]) c.close();
});

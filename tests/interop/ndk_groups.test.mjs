// A NIP-29 client built on NDK (NDKSimpleGroup) against a tenant with
// groups on: the administrator creates a group, names it and adds a user;
// the tenant's signed state is what NDK reads back as the group's
// metadata and members; the member posts, and a key outside the group is
// kept out of the closed group.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import NDK, { NDKEvent, NDKPrivateKeySigner, NDKRelayAuthPolicies, NDKRelaySet, NDKSimpleGroup } from '@nostr-dev-kit/ndk';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { hex, startLocalTenant } from '../e2e/lib.mjs';

globalThis.WebSocket ??= WebSocket; // NDK uses the global, which Node.js 20 lacks

const ownerSk = generateSecretKey();
const memberSk = generateSecretKey();
const outsiderSk = generateSecretKey();

let s;
let url;
before(async () => {
  ({ s, url } = await startLocalTenant(
    'ndkgroups',
    getPublicKey(ownerSk),
    `\n[groups]\nenabled = true\n\n[roles.people]\npubkeys = ["${getPublicKey(memberSk)}", "${getPublicKey(outsiderSk)}"]\n`,
  ));
});

const clients = [];
after(async () => {
  for (const ndk of clients) for (const r of ndk.pool.relays.values()) r.disconnect();
  await s.stop('SIGKILL');
  s.cleanup();
  // NDK leaves timers behind after its relays are disconnected; once they
  // are all that is left, end with the results as they are.
  setTimeout(() => process.exit(), 1000).unref();
});

// An NDK client signed in as sk, with the tenant as its only relay.
async function client(sk) {
  const signer = new NDKPrivateKeySigner(hex(sk));
  const ndk = new NDK({ explicitRelayUrls: [url], signer });
  ndk.relayAuthDefaultPolicy = NDKRelayAuthPolicies.signIn({ ndk, signer });
  clients.push(ndk);
  // Ready once logged in: the tenant answers nothing before that, and the
  // members list is readable by every member after it.
  const authed = new Promise((resolve) => ndk.pool.on('relay:authed', () => resolve()));
  ndk.connect();
  await authed;
  const set = NDKRelaySet.fromRelayUrls([url], ndk);
  for (let i = 0; i < 100; i++) {
    if (await ndk.fetchEvent({ kinds: [13534] }, { groupable: false }, set)) return ndk;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error('no login');
}

async function publish(ndk, kind, tags, content = '') {
  const ev = new NDKEvent(ndk, { kind, tags, content });
  await ev.sign();
  await ev.publish(NDKRelaySet.fromRelayUrls([url], ndk));
  return ev;
}

// The relay's reason for refusing what `publishing` sends; NDK keeps it per
// relay on the error it throws.
async function refusal(publishing) {
  try {
    await publishing;
  } catch (e) {
    return [...(e.errors?.values() ?? [])].map((x) => x.message ?? String(x)).join('; ') || e.message;
  }
  return 'accepted';
}

test('NDKSimpleGroup creates, names and fills a group that the tenant keeps', async () => {
  const admin = await client(ownerSk);
  const set = NDKRelaySet.fromRelayUrls([url], admin);
  const group = new NDKSimpleGroup(admin, set, 'ndk-club');
  await group.createGroup();
  await group.setMetadata({ name: 'NDK club', about: 'made with NDK' });
  const add = await group.addUser(admin.getUser({ pubkey: getPublicKey(memberSk) }));
  await add.sign();
  await add.publish(set);

  const member = await client(memberSk);
  const seen = new NDKSimpleGroup(member, NDKRelaySet.fromRelayUrls([url], member), 'ndk-club');
  const meta = await seen.getMetadata();
  assert.equal(meta.name, 'NDK club');
  assert.equal(meta.about, 'made with NDK');
  assert.deepEqual(
    (await seen.getMembers()).map((u) => u.pubkey),
    [getPublicKey(memberSk)],
  );
  await publish(member, 9, [['h', 'ndk-club']], 'hello from NDK');
  assert.match(await refusal(seen.requestToJoin(getPublicKey(memberSk))), /duplicate: already a member/);

  // Closed by the administrator: the outsider's post is refused, its join
  // request taken.
  await publish(admin, 9002, [['h', 'ndk-club'], ['name', 'NDK club'], ['closed']]);
  const outsider = await client(outsiderSk);
  assert.match(await refusal(publish(outsider, 9, [['h', 'ndk-club']], 'let me in')), /restricted: you are not a member of that group/);
  const asked = new NDKSimpleGroup(outsider, NDKRelaySet.fromRelayUrls([url], outsider), 'ndk-club');
  assert.equal((await asked.getMetadata()).access, 'closed');
  await asked.requestToJoin(getPublicKey(outsiderSk));
});

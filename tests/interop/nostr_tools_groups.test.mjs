// Which key signs a tenant's group state, as nostr-tools' NIP-29 helpers
// meet it: the state is by the document's `self` (the tenant's own key),
// not by its `pubkey` (the owner), so `loadGroup` finds the group once it
// is given the document with `pubkey` set to `self`, as the README says.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { SimplePool, useWebSocketImplementation } from 'nostr-tools/pool';
import { fetchRelayInformation } from 'nostr-tools/nip11';
import { loadGroup } from 'nostr-tools/nip29';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { now, startLocalTenant } from '../e2e/lib.mjs';

useWebSocketImplementation(WebSocket);

const ownerSk = generateSecretKey();
const owner = getPublicKey(ownerSk);
const member = getPublicKey(generateSecretKey());

let s;
let url;
before(async () => {
  ({ s, url } = await startLocalTenant('ntgroups', owner, '\n[groups]\nenabled = true\n'));
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

test('group state is signed by self; loadGroup finds it given self as the key', async () => {
  const c = await s.ws(new URL(url).host);
  assert.equal((await c.login(`${url}/`, ownerSk))[2], true);
  const create = finalizeEvent({ kind: 9007, created_at: now(), tags: [['h', 'garden']], content: '' }, ownerSk);
  assert.deepEqual(await c.publish(create), [true, '']);
  const name = finalizeEvent({ kind: 9002, created_at: now(), tags: [['h', 'garden'], ['name', 'Garden']], content: '' }, ownerSk);
  assert.deepEqual(await c.publish(name), [true, '']);
  // The members list is published with the first change of members.
  const put = finalizeEvent({ kind: 9000, created_at: now(), tags: [['h', 'garden'], ['p', member]], content: '' }, ownerSk);
  assert.deepEqual(await c.publish(put), [true, '']);
  c.close();

  const info = await fetchRelayInformation(url);
  assert.notEqual(info.self, info.pubkey);
  assert.equal(info.pubkey, owner);

  const pool = new SimplePool({ automaticallyAuth: () => async (t) => finalizeEvent(t, ownerSk) });
  try {
    const groupReference = { host: url, id: 'garden' };
    // By the owner's key, as loadGroup asks by default, there is no state.
    await assert.rejects(
      loadGroup({ pool, groupReference, normalizedRelayURL: url, relayInformation: info }),
      /group 'garden' not found/,
    );
    // By self, the whole state.
    const group = await loadGroup({ pool, groupReference, normalizedRelayURL: url, relayInformation: { ...info, pubkey: info.self } });
    assert.equal(group.metadata.name, 'Garden');
    assert.equal(group.metadata.pubkey, info.self);
    assert.ok(group.admins.some((a) => a.pubkey === owner), JSON.stringify(group.admins));
    assert.deepEqual(group.members.map((m) => m.pubkey), [member]);
  } finally {
    pool.destroy();
  }
});

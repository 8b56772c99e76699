// The information document through @nostrify/nostrify's strict reader (its
// NRelay1 parses the document with its relay-info schema and drops a field
// that does not fit): the NIP list survives with push on, and a search
// through the same client finds what a member wrote.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { NRelay1, NSchema } from '@nostrify/nostrify';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { now, startLocalTenant } from '../e2e/lib.mjs';

globalThis.WebSocket ??= WebSocket; // its socket library uses the global, which Node.js 20 lacks

const ownerSk = generateSecretKey();

let s;
let url;
before(async () => {
  ({ s, url } = await startLocalTenant('nostrify', getPublicKey(ownerSk), '\n[groups]\nenabled = true\n\n[push]\nenabled = true\n'));
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

test('nostrify reads every NIP of a tenant with push on, and searches it', async () => {
  const relay = new NRelay1(url, {
    auth: async (challenge) =>
      finalizeEvent({ kind: 22242, created_at: now(), tags: [['relay', url], ['challenge', challenge]], content: '' }, ownerSk),
  });
  try {
    const info = await relay.getRelayInfo();
    assert.ok(info, 'the document passed the schema');
    assert.deepEqual(info.supported_nips, [1, 11, 42, 70, 86, 43, 40, 29, 9, 77, 50]);
    // The fields beyond NIP-11's own pass through as they are.
    assert.equal(info.push_nip, '9a');
    assert.equal(info.negentropy, 1);
    assert.equal(info.limitation.auth_required, true);
    // The schema on its own agrees.
    assert.deepEqual(NSchema.relayInfo().parse(info).supported_nips, info.supported_nips);

    const fox = finalizeEvent({ kind: 1, created_at: now(), tags: [], content: 'the quick brown fox' }, ownerSk);
    const other = finalizeEvent({ kind: 1, created_at: now(), tags: [], content: 'a slow green turtle' }, ownerSk);
    await relay.event(fox);
    await relay.event(other);
    const found = await relay.query([{ kinds: [1], search: 'fox' }]);
    assert.deepEqual(found.map((e) => e.id), [fox.id]);
  } finally {
    await relay.close();
  }
});

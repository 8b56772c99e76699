// Reconciliation through nostr-tools' NIP-77 client: a member's app that
// holds part of the relay's events and some of its own learns exactly which
// ids each side lacks, over enough events that ranges split into
// fingerprints.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { NegentropyStorageVector, NegentropySync } from '../node_modules/nostr-tools/lib/esm/nip77.js'; // not among the package's exports
import { now, startLocalTenant } from '../e2e/lib.mjs';

useWebSocketImplementation(WebSocket);

const ownerSk = generateSecretKey();

let s;
let url;
before(async () => {
  ({ s, url } = await startLocalTenant('sync', getPublicKey(ownerSk)));
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

test('a client learns what it has and what it needs', async () => {
  const relay = await Relay.connect(url);
  const base = now() - 1000;
  const note = (i) => finalizeEvent({ kind: 1, created_at: base + (i % 7), tags: [], content: `n${i}` }, ownerSk);
  const first = note(0);
  await assert.rejects(relay.publish(first), /auth-required/);
  await relay.auth(async (t) => finalizeEvent(t, ownerSk));

  const onRelay = [first];
  for (let i = 1; i < 80; i++) onRelay.push(note(i));
  for (const ev of onRelay) await relay.publish(ev);
  const clientOnly = [];
  for (let i = 100; i < 110; i++) clientOnly.push(note(i));

  const storage = new NegentropyStorageVector();
  const shared = onRelay.filter((_, i) => i % 2 === 0);
  for (const ev of [...shared, ...clientOnly]) storage.insert(ev.created_at, ev.id);
  storage.seal();

  const have = [];
  const need = [];
  const reason = await new Promise((resolve) => {
    const sync = new NegentropySync(relay, storage, { kinds: [1] }, {
      onhave: (id) => have.push(id),
      onneed: (id) => need.push(id),
      onclose: resolve,
    });
    sync.start();
  });
  assert.equal(reason, undefined);
  assert.deepEqual(new Set(have), new Set(clientOnly.map((e) => e.id)));
  assert.deepEqual(new Set(need), new Set(onRelay.filter((_, i) => i % 2 === 1).map((e) => e.id)));
  relay.close();
});

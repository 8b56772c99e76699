// The page modules that compute what the server checks, against Node's own
// digest and nostr-tools: SHA-256 (the management RPC's payload tag) and
// bech32 keys and ids (what a person pastes into the forms).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { noteEncode, npubEncode } from 'nostr-tools/nip19';

// Each module stands alone, as the browser loads it.
const load = (file) =>
  import('data:text/javascript,' + encodeURIComponent(fs.readFileSync(new URL(`../../static/${file}`, import.meta.url), 'utf8')));
const { sha256Hex } = await load('admin/sha256.js');
const bech32 = await load('lib/bech32.js');

test('sha256Hex matches the digest at every padding boundary and for UTF-8 text', () => {
  const lengths = [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 1000, 70000];
  for (const n of lengths) {
    const text = 'a'.repeat(n);
    assert.equal(sha256Hex(text), crypto.createHash('sha256').update(text).digest('hex'), `${n} bytes`);
  }
  const body = JSON.stringify({ method: 'changerelayname', params: ['Café 🌱 <b>&</b>'] });
  assert.equal(sha256Hex(body), crypto.createHash('sha256').update(body, 'utf8').digest('hex'));
  const bytes = crypto.randomBytes(4099);
  assert.equal(sha256Hex(new Uint8Array(bytes)), crypto.createHash('sha256').update(bytes).digest('hex'));
});

test('keys and ids read from hex or bech32, and nothing else', () => {
  const key = getPublicKey(generateSecretKey());
  const id = crypto.randomBytes(32).toString('hex');
  assert.equal(bech32.encode('npub', key), npubEncode(key));
  assert.equal(bech32.encode('note', id), noteEncode(id));
  const npub = npubEncode(key);
  const cases = [
    ['npub', npub, key],
    ['npub', `  ${npub}\n`, key],
    ['npub', npub.toUpperCase(), key],
    ['npub', key.toUpperCase(), key],
    ['note', noteEncode(id), id],
    ['npub', npub.slice(0, -1) + (npub.endsWith('q') ? 'p' : 'q'), null], // checksum
    ['npub', npub[0].toUpperCase() + npub.slice(1), null], // mixed case
    ['note', npub, null], // another prefix
    ['npub', noteEncode(id), null],
    ['npub', key.slice(1), null],
    ['npub', '', null],
    ['npub', 'npub1', null],
  ];
  for (const [prefix, text, want] of cases) assert.equal(bech32.readKey(prefix, text), want, `${prefix} ${text}`);
});

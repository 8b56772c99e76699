// The operator key tool: fresh key pairs, public keys of given secrets, and
// refusals of bad arguments.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { npubEncode, nsecEncode } from '../node_modules/nostr-tools/lib/esm/nip19.js';

const KEYGEN = path.join(process.env.PYLON_BUILD || path.resolve('build'), 'keygen');

function keygen(args, input) {
  const r = spawnSync(KEYGEN, args, { input, encoding: 'utf8' });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const USAGE =
  'usage: keygen | keygen --pubkey [SECRET]  (SECRET in hex or as nsec1...; without it the secret is read from standard input)\n';

test('prints a fresh key pair whose public key belongs to its secret', () => {
  const seen = new Set();
  for (let i = 0; i < 3; i++) {
    const r = keygen([]);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr, '');
    const m = /^secret: ([0-9a-f]{64})\npubkey: ([0-9a-f]{64})\nnsec: (nsec1[0-9a-z]{58})\nnpub: (npub1[0-9a-z]{58})\n$/.exec(r.stdout);
    assert.ok(m, `unexpected output: ${JSON.stringify(r.stdout)}`);
    const [, secret, pubkey, nsec, npub] = m;
    assert.equal(pubkey, getPublicKey(fromHex(secret)));
    assert.equal(nsec, nsecEncode(fromHex(secret)));
    assert.equal(npub, npubEncode(pubkey));
    assert.ok(!seen.has(secret), 'the same secret came out twice');
    seen.add(secret);

    // --pubkey gives back the same key, from an argument and from stdin,
    // in hex and as nsec.
    const want = { status: 0, stdout: `pubkey: ${pubkey}\nnpub: ${npub}\n`, stderr: '' };
    assert.deepEqual(keygen(['--pubkey', secret]), want);
    assert.deepEqual(keygen(['--pubkey'], `${secret}\n`), want);
    assert.deepEqual(keygen(['--pubkey', nsec]), want);
    assert.deepEqual(keygen(['--pubkey'], `${nsec}\n`), want);
  }
});

test('derives the public keys of known secrets', () => {
  const cases = [
    // 1 and 3 times the generator: the x coordinates are well known.
    ['0000000000000000000000000000000000000000000000000000000000000001',
      '79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798'],
    ['0000000000000000000000000000000000000000000000000000000000000003',
      'f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9'],
    // Uppercase and surrounding white space are accepted.
    ['  B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF\r\n',
      getPublicKey(fromHex('b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef'))],
  ];
  for (const [secret, pubkey] of cases) {
    const r = keygen(['--pubkey'], secret);
    assert.deepEqual(r, { status: 0, stdout: `pubkey: ${pubkey}\nnpub: ${npubEncode(pubkey)}\n`, stderr: '' }, JSON.stringify(secret));
  }
});

test('refuses bad arguments with status 2 and a usage line, never echoing the secret', () => {
  const secretish = 'c0ffee' + 'e'.repeat(57) + 'z';
  const order = 'fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141';
  const cases = [
    { args: ['--bogus'], error: 'unknown argument: --bogus' },
    { args: ['--pubkey', 'a', 'b'], error: 'too many arguments' },
    { args: ['--pubkey', secretish], error: 'the secret key is not hex' },
    { args: ['--pubkey'], input: secretish, error: 'the secret key is not hex' },
    { args: ['--pubkey'], input: '', error: 'no secret key given' },
    { args: ['--pubkey', '0'.repeat(64)], error: 'invalid secret key' },
    { args: ['--pubkey', order], error: 'invalid secret key' }, // n itself is 0 modulo the order
    { args: ['--pubkey', 'a'.repeat(65)], error: 'secret key should be at most 64-char hex' },
    // A checksum error, and an nsec of the order itself.
    { args: ['--pubkey', nsecEncode(fromHex('c0ffee' + 'e'.repeat(58))).slice(0, -1) + 'q'], error: 'the nsec key is not valid' },
    { args: ['--pubkey', nsecEncode(fromHex(order))], error: 'the nsec key is not valid' },
  ];
  for (const c of cases) {
    const r = keygen(c.args, c.input ?? '');
    const what = JSON.stringify(c);
    assert.equal(r.status, 2, what);
    assert.equal(r.stdout, '', what);
    assert.equal(r.stderr, `keygen: ${c.error}\n${USAGE}`, what);
    assert.ok(!r.stderr.includes('c0ffee'), `stderr repeats the secret: ${r.stderr}`);
  }
});

test('--help prints the usage on stdout', () => {
  assert.deepEqual(keygen(['--help']), { status: 0, stdout: USAGE, stderr: '' });
});

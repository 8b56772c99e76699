// What each member keeps on the tenant's blob server: its Blossom listing
// (GET /list/<pubkey>), read with one list token signed by the signer.

import { base64Event, now } from './signer.js';

const TOKEN_LIFETIME_S = 300;
// The server lists at most this many blobs of one key.
export const LIST_CAP = 1000;

export async function listAuthorization(signer) {
  const token = await signer.sign({
    kind: 24242,
    tags: [['t', 'list'], ['expiration', String(now() + TOKEN_LIFETIME_S)]],
    content: 'List blobs',
  });
  return 'Nostr ' + base64Event(token);
}

// { count, bytes } of the blobs `pubkey` keeps here.
export async function usageOf(pubkey, authorization) {
  const res = await fetch('/list/' + pubkey, { headers: { Authorization: authorization }, cache: 'no-store' });
  if (!res.ok) {
    const reason = res.headers.get('X-Reason');
    throw new Error(`the blob server answered HTTP ${res.status}${reason ? ': ' + reason : ''}`);
  }
  const list = await res.json();
  if (!Array.isArray(list)) throw new Error('the blob server gave no list');
  let bytes = 0;
  for (const d of list) if (d && Number.isSafeInteger(d.size) && d.size > 0) bytes += d.size;
  return { count: list.length, bytes };
}

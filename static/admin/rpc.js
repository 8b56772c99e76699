// The tenant's management RPC (NIP-86): one POST to the relay's own URL per
// call, with an HTTP authorization (NIP-98, kind 27235) signed for that URL,
// method and body.

import { sha256Hex } from './sha256.js';
import { base64Event } from './signer.js';

const CONTENT_TYPE = 'application/nostr+json+rpc';

// The relay's answer {"error": text}: the text is the relay's own.
export class RpcError extends Error {}

export const rpcURL = () => location.origin + '/';

export async function call(signer, method, params = []) {
  const url = rpcURL();
  const body = JSON.stringify({ method, params });
  let token;
  try {
    token = await signer.sign({
      kind: 27235,
      tags: [['u', url], ['method', 'POST'], ['payload', sha256Hex(body)]],
    });
  } catch (e) {
    throw new Error(`the signer did not sign the request (${e && e.message ? e.message : e})`);
  }
  let res;
  try {
    res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': CONTENT_TYPE, Authorization: 'Nostr ' + base64Event(token) },
      body,
      cache: 'no-store',
    });
  } catch {
    throw new Error('the relay could not be reached');
  }
  if (!res.ok) throw new Error(`the relay answered HTTP ${res.status}`);
  const answer = await res.json();
  if (answer !== null && typeof answer === 'object' && typeof answer.error === 'string') {
    throw new RpcError(answer.error);
  }
  if (answer === null || typeof answer !== 'object' || !('result' in answer)) {
    throw new Error('the relay gave no result');
  }
  return answer.result;
}

// The browser's Nostr signer (NIP-07, window.nostr): the page asks it for
// the public key and for a signature on each event it needs, and never
// holds a secret key itself.

import { isHex64 } from '/static/lib/bech32.js';

export function hasSigner() {
  const n = window.nostr;
  return n !== null && typeof n === 'object' &&
    typeof n.getPublicKey === 'function' && typeof n.signEvent === 'function';
}

export const now = () => Math.floor(Date.now() / 1000);

// The signer's key and a function that signs an event template with it.
// Fails when the signer gives no key or signs with another one (a switch
// of accounts in the extension after login).
export async function connectSigner() {
  const pubkey = await window.nostr.getPublicKey();
  if (!isHex64(pubkey)) throw new Error('the signer gave no public key');
  async function sign(template) {
    const signed = await window.nostr.signEvent({ created_at: now(), content: '', ...template });
    if (signed === null || typeof signed !== 'object' || typeof signed.sig !== 'string') {
      throw new Error('the signer gave back no signed event');
    }
    if (signed.pubkey !== pubkey) throw new Error('the signer signed with another key; log in again');
    return signed;
  }
  return { pubkey, sign };
}

// The Base64 form of an event's JSON, as Authorization headers carry it.
export function base64Event(event) {
  const bytes = new TextEncoder().encode(JSON.stringify(event));
  let text = '';
  for (const b of bytes) text += String.fromCharCode(b);
  return btoa(text);
}

// Which URLs from the server a page may load: absolute http(s) URLs or
// paths on this host; null for anything else (javascript:, data:, junk).
export function safeURL(text) {
  if (typeof text !== 'string' || text === '') return null;
  try {
    const url = new URL(text, location.href);
    return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : null;
  } catch {
    return null;
  }
}

// A module resolve hook for packages whose ES modules import files without
// their extension, as bundlers accept and Node.js does not (@snort/system):
// a relative import that finds nothing is tried again as "<name>.js" and as
// "<name>/index.js". Registered with `module.register` before such a
// package is imported.
const retried = new Set(['ERR_MODULE_NOT_FOUND', 'ERR_UNSUPPORTED_DIR_IMPORT']);

export async function resolve(specifier, context, next) {
  try {
    return await next(specifier, context);
  } catch (err) {
    if (!retried.has(err?.code) || !/^\.\.?(\/|$)/.test(specifier)) throw err;
    for (const suffix of ['.js', '/index.js']) {
      try {
        return await next(specifier + suffix, context);
      } catch {
        // the next form, or the first error
      }
    }
    throw err;
  }
}

// Replaced by build.mjs with the digests of the in-browser host's files; the
// sources alone hold none, so the page offers no in-window computation.
export const COMPUTE_PINS = { browserSha256: null, praatSha256: null };

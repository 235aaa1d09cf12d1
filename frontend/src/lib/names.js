// The name rule the service applies to every name a user gives (project
// names, stored files' display names, input file names), checked on the page
// before a name is sent: no controls (Cc), format characters (Cf: zero-width
// space and joiners, byte order mark, bidirectional controls, tags), line or
// paragraph separators (Zl, Zp), surrogates, or other default-ignorable code
// points (combining grapheme joiner, variation selectors, Hangul fillers).

const REFUSED = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cs}\p{Default_Ignorable_Code_Point}\p{Variation_Selector}]/u;
const REFUSED_ALL = new RegExp(REFUSED.source, "gu");

// Whether `name` holds no refused character.
export function isCleanName(name) {
  return typeof name === "string" && !REFUSED.test(name);
}

// The name with each refused character written as U+XXXX, so that a message
// shows what it holds.
export function visibleName(name) {
  return String(name).replace(REFUSED_ALL, (c) => `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, "0")}`);
}

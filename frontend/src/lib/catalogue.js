// Lookup in the desktop's native message catalogue (zh-CN, en, ja).
//
// The catalogue data is generated at build time from the desktop's own
// catalogue file, so the page and the shell always show the same texts.
// A Catalogue answers:
//   text(key, values, locale)   a catalogue text with {placeholders} filled
//   keyOfErrorText(text)        the errors.* key whose text (in any locale)
//                               equals the given text, or null
//   replyText(reply, locale)    what to show for a failure reply of the
//                               desktop channel ({ok:false, error, display})

export const DEFAULT_LOCALE = "zh-CN";
const DISPLAY_PREFIX = "native.";
const PLACEHOLDER = /\{([A-Za-z_][A-Za-z0-9_]*)\}/g;

export class Catalogue {
  // data: {locales: [...], messages: [[key, text per locale...], ...]}
  constructor(data) {
    if (!data || !Array.isArray(data.locales) || !Array.isArray(data.messages)) {
      throw new TypeError("catalogue data must hold locales and messages");
    }
    this.locales = data.locales.slice();
    this.tables = new Map(this.locales.map((code) => [code, new Map()]));
    this.order = [];
    for (const row of data.messages) {
      const key = row[0];
      this.order.push(key);
      this.locales.forEach((code, i) => this.tables.get(code).set(key, row[i + 1]));
    }
    // Error-text index: zh-CN beats en beats ja; within one locale the key
    // that stands first in catalogue order wins.
    this.errorIndex = new Map();
    for (const code of this.locales) {
      const table = this.tables.get(code);
      for (const key of this.order) {
        if (!key.startsWith("errors.")) continue;
        const text = table.get(key);
        if (typeof text === "string" && !this.errorIndex.has(text)) this.errorIndex.set(text, key);
      }
    }
    // Error texts that end in their one placeholder ("…：{key}"): a failure
    // text that fills it in is that key with the filled-in value. zh-CN
    // only, longest prefix first.
    this.trailing = [];
    const zh = this.tables.get(this.locales[0]);
    for (const key of this.order) {
      const text = zh.get(key);
      if (!key.startsWith("errors.") || typeof text !== "string") continue;
      const names = [...new Set([...text.matchAll(PLACEHOLDER)].map((m) => m[1]))];
      if (names.length !== 1 || !text.endsWith(`{${names[0]}}`)) continue;
      const prefix = text.slice(0, -(names[0].length + 2));
      if (prefix && !prefix.includes(`{${names[0]}}`)) this.trailing.push({ prefix, name: names[0], key });
    }
    this.trailing.sort((a, b) => b.prefix.length - a.prefix.length);
  }

  has(key) {
    return this.tables.get(this.locales[0]).has(key);
  }

  supports(locale) {
    return this.tables.has(locale);
  }

  // The key's text in the locale, else the zh-CN text, else the key itself;
  // placeholders with a value are replaced in one pass, the rest stay.
  text(key, values = {}, locale = DEFAULT_LOCALE) {
    const table = this.tables.get(locale) || this.tables.get(DEFAULT_LOCALE);
    // a text not written yet (null) falls back to zh-CN, then to the key
    let raw = table ? table.get(key) : undefined;
    if (typeof raw !== "string") raw = this.tables.get(DEFAULT_LOCALE)?.get(key);
    if (typeof raw !== "string") return key;
    return raw.replace(PLACEHOLDER, (whole, name) =>
      Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined
        ? String(values[name])
        : whole,
    );
  }

  keyOfErrorText(text) {
    return typeof text === "string" ? this.errorIndex.get(text) ?? null : null;
  }

  // {key, values} of a failure text: a catalogue error text with no values,
  // or a zh-CN text ending in a placeholder with that placeholder's value;
  // else null.
  displayOfErrorText(text) {
    const key = this.keyOfErrorText(text);
    if (key) return { key, values: {} };
    if (typeof text !== "string") return null;
    const found = this.trailing.find((t) => text.length > t.prefix.length && text.startsWith(t.prefix));
    return found ? { key: found.key, values: { [found.name]: text.slice(found.prefix.length) } } : null;
  }

  // Text of a failure reply: the display descriptor when it names a catalogue
  // key, else the error text when it is a catalogue error text (in any of the
  // three languages), else a catalogue key given as the error itself
  // ("manual.pack.installBusy" or "native.xyz"), else null: the caller then
  // uses its own wording for codes the catalogue does not hold.
  replyText(reply, locale = DEFAULT_LOCALE) {
    if (!reply || typeof reply !== "object") return null;
    const display = reply.display;
    if (display && typeof display === "object" && typeof display.key === "string" &&
        display.key.startsWith(DISPLAY_PREFIX)) {
      const key = display.key.slice(DISPLAY_PREFIX.length);
      if (this.has(key)) {
        const values = display.values && typeof display.values === "object" ? display.values : {};
        return this.text(key, values, locale);
      }
    }
    const error = reply.error;
    if (typeof error !== "string") return null;
    const shown = this.displayOfErrorText(error);
    if (shown) return this.text(shown.key, shown.values, locale);
    const bare = error.startsWith(DISPLAY_PREFIX) ? error.slice(DISPLAY_PREFIX.length) : error;
    if (this.has(bare)) return this.text(bare, {}, locale);
    return null;
  }
}

// The start fragment of the page's address: "#" and a module name ("#M07",
// any letter case) asks the page to open that module. The desktop window
// writes it from its start module; a user may type it or change it later.

const FRAGMENT = /^#(M\d{2})$/i;

// The module `hash` names among `modules` (the page's module codes), or
// null for any other fragment (none, an account link, an unknown module).
export function moduleOfFragment(hash, modules) {
  const found = FRAGMENT.exec(typeof hash === "string" ? hash.trim() : "");
  if (!found) return null;
  const code = found[1].toUpperCase();
  return [...modules].includes(code) ? code : null;
}

// The page's banners: each module keeps its own last banner, which shows
// only while that module is open; the shell's own banners (the channel,
// the local store, the language, the settings dialog) show everywhere.
//
// A banner belongs to the module whose view raised it. The views report
// through showBanner/showError without naming their module, so the owner is
// read from where the call came from: the first frame of the call's stack
// in a view file. A view file that serves several modules (the jobs list of
// M01 and M03) gives its banner to the open module when that is one of
// them, else to its first.

export const SHELL = "shell";

// The module (or modules) each view file serves.
const VIEW_MODULES = new Map(Object.entries({
  "recordings.js": ["M01"], "settings.js": ["M01"], "jobs.js": ["M01", "M03"], "result.js": ["M01"],
  "spectrogram.js": ["M01"], "research.js": ["M01"], "storage.js": ["M01"],
  // panels of the acoustic analysis' settings tab
  "caches.js": ["M01"], "manual_packs.js": ["M01"], "app_icon.js": ["M01"],
  "parameters_view.js": ["M02"],
  "egg.js": ["M03"], "egg_preview.js": ["M03"],
  "lpc.js": ["M04"],
  "lip.js": ["M05"],
  "klatt.js": ["M06"],
  "phonation.js": ["M07"],
  "m08.js": ["M08"],
  "spectrogram_audio.js": ["M09"],
  "vocal.js": ["M10"], "vocal_panels.js": ["M10"], "vocal_controls.js": ["M10"], "vocal_pitch_view.js": ["M10"],
  "aligner.js": ["M11"],
  "annotation.js": ["M12"],
  "phonology.js": ["M14"],
  "recording.js": ["M16"],
  "papers.js": ["M18"],
}));

// The banner module itself and the element helpers it is called through.
const PASSING = new Set(["dom.js"]);
const VIEW_FRAME = /\/views\/([A-Za-z0-9_]+\.js)\b/;

// The owner of a banner raised with this call stack (an Error's `stack`
// text) while `open` is the module on screen: a module code, or SHELL.
export function ownerOfStack(stack, open = null) {
  for (const line of String(stack ?? "").split("\n")) {
    const match = VIEW_FRAME.exec(line);
    if (!match || PASSING.has(match[1])) continue;
    const modules = VIEW_MODULES.get(match[1]);
    if (!modules) return SHELL;
    return modules.includes(open) ? open : modules[0];
  }
  return SHELL;
}

export class BannerBoard {
  constructor() {
    this.banners = new Map(); // owner -> {text, kind, order}
    this.order = 0;
  }

  show(owner, text, kind = "error") {
    this.banners.set(owner, { text: String(text), kind, order: ++this.order });
  }

  clear(owner) {
    this.banners.delete(owner);
  }

  // What shows with `module` open (null on the shell's own panes): the
  // module's banner or the shell's, whichever came last; null for none.
  visible(module) {
    const own = module ? this.banners.get(module) : undefined;
    const shell = this.banners.get(SHELL);
    const shown = own && (!shell || own.order > shell.order) ? own : shell;
    return shown ? { ...shown, owner: shown === own ? module : SHELL } : null;
  }

  // The user dismissed what shows with `module` open.
  dismiss(module) {
    const shown = this.visible(module);
    if (shown) this.clear(shown.owner);
  }
}

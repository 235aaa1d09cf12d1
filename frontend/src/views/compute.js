// The header's "compute in this window" setting and its status line: on, it
// starts the in-browser host's Worker (lib/compute.js); the EGG preview then
// runs there when its recording fits the browser's bounds, with the local
// service as the fallback, and the LPC view's envelope follows a dragged
// selection there.

import { COMPUTE_PINS } from "../lib/compute_pins.js";
import { ComputeHost, computeSetting, handFigureFonts, keepComputeSetting, statusFacts } from "../lib/compute.js";
import { $, state, t } from "./state.js";

export const compute = { host: null };

export function computeAvailable() { return Boolean(COMPUTE_PINS.browserSha256 && COMPUTE_PINS.praatSha256); }

// The Worker when it is on and loaded, else null.
export function readyCompute() { return compute.host && compute.host.ready ? compute.host : null; }

// Makes the Worker's figures drawable with a figure-font snapshot: the
// local service checks the fonts natively, and the files it found are handed
// to the Worker pinned by the digests it reported. Answers the check.
export async function figureFontsInWindow(font) {
  const host = readyCompute();
  if (!host) throw new Error("compute.off");
  const check = await state.client.task({ op: "lpc_fonts", font });
  await handFigureFonts(host, check);
  return check;
}

export function renderCompute() {
  const box = $("compute-here");
  if (!box) return;
  $("compute-label").textContent = t("compute.here");
  box.checked = Boolean(compute.host);
  box.disabled = !computeAvailable();
  box.parentElement.hidden = !computeAvailable();
  // A page built without the host says what is missing and how to get it.
  const facts = computeAvailable() ? statusFacts(compute.host ? compute.host.status : null)
    : { key: "compute.notBuilt", values: {} };
  $("compute-status").textContent = t(facts.key, facts.values);
}

function turn(on) {
  keepComputeSetting(on);
  if (on && !compute.host && computeAvailable()) {
    compute.host = new ComputeHost(() => renderCompute());
  } else if (!on && compute.host) {
    compute.host.stop();
    compute.host = null;
  }
  renderCompute();
}

export function startCompute() {
  const box = $("compute-here");
  if (!box) return;
  box.addEventListener("change", (ev) => turn(ev.target.checked));
  turn(computeSetting() && computeAvailable());
}

// The acoustic parameter catalogue as the page shows it: the 80 selectable
// keys in catalogue order with their stored labels, the groups the
// catalogue lists them in, and the unit of each result column.

import { hasPageText, pageText } from "./messages.js";

const STEMS = [
  ["H1", "H1"], ["H2", "H2"], ["H4", "H4"], ["A1", "A1"], ["A2", "A2"], ["A3", "A3"],
  ["H1H2u", "H1-H2"], ["H2H4u", "H2-H4"], ["H1A1u", "H1-A1"], ["H1A2u", "H1-A2"],
  ["H1A3u", "H1-A3"], ["H1A1c", "H1*-A1*"], ["H1A2c", "H1*-A2*"], ["H1A3c", "H1*-A3*"],
  ["H1H2c", "H1*-H2*"], ["H2H4c", "H2*-H4*"], ["H2K", "2K"], ["H5K", "5K"],
  ["H42Ku", "H4-2K"], ["H2KH5Ku", "2K-5K"], ["H42Kc", "H4*-2K*"], ["H2KH5Kc", "2K*-5K*"],
  ["CPP", "CPP"],
];

function build() {
  const groups = [];
  const add = (id, entries) => groups.push({ id, keys: entries.map(([key]) => key), entries });
  add("f0", [["pF0", "F0 - Praat"], ["rF0", "F0 - REAPER"]]);
  const formants = [];
  for (let i = 1; i <= 4; i++) formants.push([`pF${i}`, `F${i} - Praat`]);
  for (let i = 1; i <= 4; i++) formants.push([`pB${i}`, `B${i} - Praat`]);
  add("formants", formants);
  const spectral = [];
  for (const [stem, label] of STEMS) {
    spectral.push([`${stem}_pF0`, `${label} (pF0)`], [`${stem}_rF0`, `${label} (rF0)`]);
  }
  add("spectral", spectral);
  add("intensity", [["Intensity", "Intensity"]]);
  const hnr = [];
  for (const track of ["pF0", "rF0"]) {
    for (const band of ["05", "15", "25", "35"]) hnr.push([`HNR${band}_${track}`, `HNR${band} (${track})`]);
  }
  add("hnr", hnr);
  add("shrSlope", [["SHR_pF0", "SHR (pF0)"], ["SHR_rF0", "SHR (rF0)"],
    ["SpectralSlope_pF0", "Slope (pF0)"], ["SpectralSlope_rF0", "Slope (rF0)"]]);
  add("jitter", [["Jitter_Local", "Jitter (Local)"], ["Jitter_RAP", "Jitter (RAP)"], ["Jitter_PPQ5", "Jitter (PPQ5)"]]);
  add("shimmer", [["Shimmer_Local", "Shimmer (Local)"], ["Shimmer_APQ3", "Shimmer (APQ3)"],
    ["Shimmer_APQ5", "Shimmer (APQ5)"], ["Shimmer_APQ11", "Shimmer (APQ11)"]]);
  add("lip", [["LipArea", "唇面积"], ["LipWidth", "唇宽度"], ["LipOpen", "唇开度"], ["LipCirc", "唇圆度"]]);
  return groups;
}

export const PARAMETER_GROUPS = build();
export const PARAMETER_KEYS = PARAMETER_GROUPS.flatMap((g) => g.keys);
export const PARAMETER_LABELS = new Map(PARAMETER_GROUPS.flatMap((g) => g.entries));
export const LIP_KEYS = new Set(PARAMETER_GROUPS.find((g) => g.id === "lip").keys);

// Result columns that carry an F0 track: Praat, REAPER and, when an EGG
// channel was analysed, the glottal-closure F0 (stored as "F0 - GCI").
export const F0_SOURCES = ["pF0", "rF0", "gF0"];
export const FORMANT_KEYS = ["pF1", "pF2", "pF3", "pF4"];

const LABEL_TO_KEY = new Map([...PARAMETER_LABELS].map(([k, l]) => [l, k]));
LABEL_TO_KEY.set("F0 - GCI", "gF0");

// The key of a stored column name: tables and bundles store labels, the
// result document stores keys; "Time_s" and text columns stay as they are.
// A "(gF0)" label maps back through its "(pF0)" twin.
export function keyOfColumn(name) {
  if (LABEL_TO_KEY.has(name)) return LABEL_TO_KEY.get(name);
  if (typeof name === "string" && name.endsWith("(gF0)")) {
    const twin = LABEL_TO_KEY.get(name.slice(0, -"(gF0)".length) + "(pF0)");
    if (twin) return twin.slice(0, -"_pF0".length) + "_gF0";
  }
  return name;
}

// The label a user reads: the stored label, except where the page words it
// per language (the lip measures, stored under Chinese labels).
export function displayLabel(key, locale, stored = labelOf(key)) {
  const own = `measure.${key}`;
  return hasPageText(own) ? pageText(own, {}, locale) : stored;
}

export function labelOf(key) {
  if (PARAMETER_LABELS.has(key)) return PARAMETER_LABELS.get(key);
  if (key === "gF0") return "F0 - GCI";
  if (typeof key === "string" && key.endsWith("_gF0")) {
    const twin = PARAMETER_LABELS.get(key.slice(0, -4) + "_pF0");
    if (twin) return twin.replace("(pF0)", "(gF0)");
  }
  return key;
}

// Unit of a result column, first match wins (as the result document writes it).
export function unitOf(key) {
  if (/^(pF0|rF0|gF0|pF[1-4]|pB[1-4])$/.test(key)) return "Hz";
  if (key.startsWith("CPP_") || key.startsWith("HNR")) return "dB";
  if (key === "Intensity") return "dB";
  if (key.startsWith("SHR_")) return "ratio";
  if (key.startsWith("SpectralSlope_")) return "dB/decade";
  if (key.startsWith("Jitter_") || key.startsWith("Shimmer_")) return "%";
  if (key.startsWith("Lip")) return "";
  if (key === "SOE_pF0" || key === "SOE_rF0") return "";
  return "dB";
}

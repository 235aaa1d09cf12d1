// Pairs each recording of a folder listing with the TextGrid of the same
// name (the stem compared without regard to letter case), and sorts the
// listing into what the page shows.

export function stemOf(name) {
  const dot = name.lastIndexOf(".");
  return (dot > 0 ? name.slice(0, dot) : name).toLocaleLowerCase("en");
}

// entries: the folder listing ({id, name, kind, size}). Returns
// {audio: [{...entry, textgrid: entry|null}], textgrids, parameters}.
export function organizeListing(entries) {
  const textgrids = entries.filter((e) => e.kind === "textgrid");
  const byStem = new Map();
  for (const tg of textgrids) {
    const stem = stemOf(tg.name);
    // two TextGrids whose names differ only in case: no pairing, ambiguous
    byStem.set(stem, byStem.has(stem) ? null : tg);
  }
  const audio = entries
    .filter((e) => e.kind === "audio" && /\.wav$/i.test(e.name))
    .map((e) => ({ ...e, textgrid: byStem.get(stemOf(e.name)) ?? null }));
  const parameters = entries.filter((e) => e.kind === "parameter");
  return { audio, textgrids, parameters };
}

// The saved parameter results of a recording in a listing: "a.zav.sqlite"
// first (it opens without conversion), then "a.xlsx"; the paired names a
// save may give ("a (2).xlsx") count too, newest number first.
export function savedResultsOf(audioName, entries) {
  const stem = stemOf(audioName);
  const matches = [];
  for (const e of entries) {
    if (e.kind !== "parameter") continue;
    const m = /^(.*?)(?: \((\d+)\))?(\.zav\.sqlite3?|\.xlsx)$/i.exec(e.name);
    if (!m || m[1].toLocaleLowerCase("en") !== stem) continue;
    matches.push({ entry: e, number: m[2] ? Number(m[2]) : 1, sqlite: !/\.xlsx$/i.test(e.name) });
  }
  matches.sort((a, b) => b.number - a.number || Number(b.sqlite) - Number(a.sqlite));
  return matches.map((m) => m.entry);
}

// The recording of a listing that a result was analysed from, by the name
// the analysis kept: the entry of that very name, else (a listing that
// takes in subfolders names its entries by their path) the one entry whose
// last path part is that name. Two such entries in different subfolders
// are not told apart by a name: none is taken (recordingsNamed lists them,
// for a caller that can tell them apart by their content).
export function recordingNamed(audio, name) {
  if (!name || !Array.isArray(audio)) return null;
  const exact = audio.find((e) => e.name === name);
  if (exact) return exact;
  const inFolders = recordingsNamed(audio, name);
  return inFolders.length === 1 ? inFolders[0] : null;
}

// Every entry in a subfolder whose last path part is `name`.
export function recordingsNamed(audio, name) {
  if (!name || !Array.isArray(audio)) return [];
  return audio.filter((e) => e.name.endsWith(`/${name}`));
}

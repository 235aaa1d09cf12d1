// A stand-in for the desktop's `files` channel object, for render tests and
// benchmarks in plain Chromium (which has no cvnapp scheme and no web
// channel). Injected before the page loads; it offers the same surface as
// Qt's web channel script: window.qt.webChannelTransport and a QWebChannel
// constructor whose objects hold `files` with invoke/task and taskReady.
// The scenario comes from window.__fakeScenario (set by the test); the EGG
// module's keys: capabilities (the service's task operations) and eggSteps
// ("job" calls an EGG job takes to succeed); the LPC module's: lpcSteps, and
// a recording's wav.vowel (its samples a vowel-like sum of harmonics),
// lpcEarlier (finished LPC jobs of an earlier session: {name, rate, config}),
// lpcGainDb (dB added to every envelope: a loud vowel).
(function () {
  "use strict";
  const scenario = Object.assign({
    locale: "en",
    files: [],            // {name, kind, size?, wav?: {rate, channels, bits, frames} | "garbage", removed?: bool, sha?: the content's digest}
    failFirst: {},        // audio name -> error code of its first attempt
    resultOp: "allow",    // "allow" | "refuse" | "busy": whether "job_parameters" reads a finished job's table where the store keeps it
    failGets: 0,          // how many "get" calls fail as if the service were restarting
    longRows: 360000,     // rows of the large parameter bundle
    delayMs: 3,
    previewDelayMs: 30,   // how long a spectrogram takes
    previewBusyFirst: 0,  // how many spectrogram requests are answered busy first
    previewFail: null,    // a failure code every spectrogram request gets
    octaveError: false,   // one frame of the Praat F0 an octave and more too high (479 Hz at 0.2 s)
    pageSettings: null,   // the settings an earlier session kept (hello's page_settings)
    resultExtraKeys: [],  // more numeric columns of each result document (signed, slow waves)
    previewPlain: false,  // spectrograms as plain bands, cheap to make (benchmarks time the page, not the stand-in)
    windowsApart: false,  // the bundle's windows read in a worker, off the page's thread, as the service does
    updates: null,        // {operation: [answers in turn]}: the `updates` object answers the updater's requests
    failOps: null,        // {op: error text}: every task call of that op is refused with the text
    earlier: [],          // batches of an earlier session, newest first, every item succeeded: {id, operation?, names, extended?, digests?: each item's input digest}
    parents: false,       // "parent" names the newest analysis of a file's content, as the shell does (else it finds none)
  }, window.__fakeScenario || {});
  const calls = [];
  const fake = { calls, busy: 0, scenario, serviceMs: [],
    // the local store's retention: policy, and what a sweep would remove
    retention: { enabled: true, days: 30, exported_cache_days: 1, clean_unused_inputs: false }, retentionCount: 3, retentionBytes: 3 * 1048576 };
  window.__fake = fake;

  const enc = new TextEncoder();
  function b64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 32768) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
    return btoa(s);
  }
  function wavHeader(w, withData) {
    const block = w.channels * (w.bits / 8);
    const dataBytes = w.frames * block;
    const out = new Uint8Array(44 + (withData ? dataBytes : 0));
    const v = new DataView(out.buffer);
    const tag = (at, s) => { for (let i = 0; i < 4; i++) out[at + i] = s.charCodeAt(i); };
    tag(0, "RIFF"); v.setUint32(4, 36 + dataBytes, true); tag(8, "WAVE");
    tag(12, "fmt "); v.setUint32(16, 16, true); v.setUint16(20, w.bits === 32 && w.float ? 3 : 1, true);
    v.setUint16(22, w.channels, true); v.setUint32(24, w.rate, true); v.setUint32(28, w.rate * block, true);
    v.setUint16(32, block, true); v.setUint16(34, w.bits, true);
    tag(36, "data"); v.setUint32(40, dataBytes, true);
    if (withData && w.vowel && w.bits === 16) {
      // 120 Hz harmonics shaped by resonances near 700, 1220 and 2600 Hz
      const gain = (f) => [[700, 90], [1220, 110], [2600, 160]].reduce((g, [fc, bw]) => g + 1 / (1 + ((f - fc) / bw) ** 2), 0);
      const harmonics = [];
      for (let f = 120; f < Math.min(5000, w.rate / 2); f += 120) harmonics.push([f, gain(f) / Math.sqrt(f / 120)]);
      for (let i = 0; i < w.frames; i++) {
        let x = 0;
        for (const [f, a] of harmonics) x += a * Math.sin((2 * Math.PI * f * i) / w.rate);
        const y = Math.max(-32768, Math.min(32767, Math.round(4000 * x)));
        for (let c = 0; c < w.channels; c++) v.setInt16(44 + (i * w.channels + c) * 2, y, true);
      }
    }
    return out;
  }

  const entries = scenario.files.map((f, i) => {
    const size = f.size != null ? f.size : (f.wav && f.wav !== "garbage" ? 44 + f.wav.frames * f.wav.channels * f.wav.bits / 8 : 1000);
    return Object.assign({ id: `F${i}`, size }, f);
  });
  const byId = new Map(entries.map((e) => [e.id, e]));
  // what the shell's hash of a file's content gives
  const digestOf = (entry) => (entry && entry.sha) || "d".repeat(64);
  const listing = () => entries.filter((e) => !e.hidden).map((e) => ({ id: e.id, name: e.name, kind: e.kind, size: e.size }));

  let seq = 0;
  const batches = new Map();
  const jobs = new Map();
  const uuid = () => `00000000-0000-4000-8000-${String(++seq).padStart(12, "0")}`;

  function summaryOf(b) {
    const counts = { not_started: 0, queued: 0, running: 0, cancel_requested: 0, succeeded: 0, failed: 0, cancelled: 0, interrupted: 0 };
    const items = b.items.map((it, index) => {
      const job = it.jobId ? jobs.get(it.jobId) : null;
      const state = job ? job.state : "not_started";
      counts[state]++;
      return { progress: job ? job.progress : 0, index, audio_asset_id: `A${index}`, job_id: it.jobId, state, error_code: job ? job.error_code : null };
    });
    const active = items.some((i) => ["queued", "running", "cancel_requested"].includes(i.state));
    const pending = items.some((i) => i.state === "not_started");
    const closed = !active && (!pending || b.cancel_requested);
    return { kind: "acoustic_batch", schema_version: "m01/1", batch_id: b.id, total: items.length, closed,
      complete: closed && items.every((i) => i.state === "succeeded"), counts, items };
  }
  function viewOf(b) {
    return { id: b.id, project_id: "00000000-0000-4000-8000-000000000001", operation: b.operation, created_at: 1, updated_at: 2,
      cancel_requested: b.cancel_requested, request_sha256: "0".repeat(64), audio_names: b.items.map((i) => i.name), summary: summaryOf(b) };
  }
  function startJob(b, index) {
    const it = b.items[index];
    const id = uuid();
    const failing = it.attempt === 0 && scenario.failFirst[it.name];
    jobs.set(id, { id, batch: b.id, index, state: "queued", progress: 0, error_code: null, fail: failing || null, operation: b.operation, name: it.name, audioId: it.audio,
      digest: it.digest || digestOf(byId.get(it.audio)) });
    it.jobId = id;
  }
  // The service's store after a restart: batches an earlier window made,
  // ended, that "list" answers.
  for (const e of scenario.earlier) {
    const b = { id: e.id, operation: e.operation || "acoustic_analysis", cancel_requested: false, config: { extended: Boolean(e.extended) },
      layer: null, earlier: true, items: e.names.map((name, i) => ({ name, audio: (entries.find((f) => f.name === name) || {}).id, jobId: null, attempt: 0,
        digest: e.digests ? e.digests[i] : null })) };
    batches.set(b.id, b);
    b.items.forEach((it, index) => {
      startJob(b, index);
      Object.assign(jobs.get(it.jobId), { state: "succeeded", progress: 1 });
    });
  }

  // each "get" moves the batch one step: queued -> running -> ended -> next item
  function advance(b) {
    const active = b.items.map((it) => it.jobId && jobs.get(it.jobId)).find((j) => j && ["queued", "running", "cancel_requested"].includes(j.state));
    if (active) {
      if (active.state === "queued") { active.state = "running"; active.progress = 0.5; }
      else if (active.state === "cancel_requested") { active.state = "cancelled"; active.error_code = "cancelled"; }
      else if (active.fail) { active.state = "failed"; active.error_code = active.fail; }
      else { active.state = "succeeded"; active.progress = 1; }
      return;
    }
    if (b.cancel_requested) return;
    const next = b.items.findIndex((it) => !it.jobId);
    if (next >= 0) startJob(b, next);
  }

  function resultDocument(name) {
    const entry = entries.find((e) => e.name === name);
    const w = entry && entry.wav && entry.wav !== "garbage" ? entry.wav : { rate: 16000, frames: 32000, channels: 1 };
    const rows = Math.floor(w.frames / (w.rate * 0.005));
    const times = [], col = (fn) => { const v = []; for (let i = 0; i < rows; i++) v.push(fn(i * 0.005, i)); return v; };
    for (let i = 0; i < rows; i++) times.push(Math.round(i * 5) / 1000);
    const voiced = (t) => (t % 0.8) < 0.55;
    const f0 = (t) => 120 + 30 * Math.sin(t * 3);
    const numeric = [
      ["pF0", "F0 - Praat", "Hz", (t) => voiced(t) ? (scenario.octaveError && Math.abs(t - 0.2) < 0.003 ? 479 : f0(t)) : null],
      ["rF0", "F0 - REAPER", "Hz", (t) => voiced(t) ? f0(t) + 2 : null],
      ["pF1", "F1 - Praat", "Hz", (t) => 500 + 80 * Math.sin(t * 5)],
      ["pF2", "F2 - Praat", "Hz", (t) => 1500 + 200 * Math.cos(t * 4)],
      ["pF3", "F3 - Praat", "Hz", () => 2500],
      ["pF4", "F4 - Praat", "Hz", () => 3500],
      ["CPP_pF0", "CPP (pF0)", "dB", (t) => voiced(t) ? 18 + 3 * Math.sin(t * 7) : null],
      ...scenario.resultExtraKeys.map((key, k) => [key, key, "dB", (t) => voiced(t) ? 8 * Math.sin(t * (1 + k % 7)) + (k % 5) : null]),
    ].map(([key, label, unit, fn]) => {
      const values = col(fn);
      return { key, label, unit, scope: "catalog", values, nonfinite: values.map((x) => x === null ? 1 : 0), reason: values.map((x) => x === null ? "legacy_nonfinite_unknown" : null) };
    });
    const words = col((t) => t < 0.3 ? "" : t < 1.0 ? "ba" : t < 1.6 ? "da" : "");
    return JSON.stringify({ schema_version: "m01/1",
      metadata: { decoded: { sample_rate_hz: w.rate, channels: w.channels, sample_count: w.frames, sample_dtype: "int16" } },
      times_s: times, numeric, text: [{ key: "text_words", values: words }], column_order: ["Time_s", ...numeric.map((c) => c.key), "text_words"] });
  }

  // The one-file table the shell answers for a result document's frames:
  // labelled columns, one row per frame.
  function tableOf(text) {
    const doc = JSON.parse(text);
    const columns = ["Time_s", ...doc.numeric.map((c) => c.label), ...doc.text.map((c) => c.key)];
    const kinds = ["number", ...doc.numeric.map(() => "number"), ...doc.text.map(() => "text")];
    const rows = doc.times_s.map((t, i) => [t, ...doc.numeric.map((c) => c.values[i]), ...doc.text.map((c) => c.values[i])]);
    return { schema_version: "m02/1", sha256: "d".repeat(64), columns, kinds, rows };
  }

  // A large bundle: 30 minutes at 5 ms, served as decimated windows.
  let big = null;
  const BIG = [["F0 - Praat", (t) => 110 + 25 * Math.sin(t / 3) + 5 * Math.sin(t * 11)], ["F0 - REAPER", (t) => 112 + 25 * Math.sin(t / 3)],
    ["F1 - Praat", (t) => 520 + 90 * Math.sin(t * 2.1)], ["F2 - Praat", (t) => 1480 + 260 * Math.cos(t * 1.3)],
    ["F3 - Praat", (t) => 2480 + 60 * Math.sin(t)], ["F4 - Praat", (t) => 3520], ["CPP (pF0)", (t) => 17 + 4 * Math.sin(t * 0.7)]];
  function bigData() {
    if (big) return big;
    const n = scenario.longRows;
    const times = new Float64Array(n);
    for (let i = 0; i < n; i++) times[i] = i * 0.005;
    const columns = {};
    for (const [name, fn] of BIG) {
      const v = new Float64Array(n);
      for (let i = 0; i < n; i++) v[i] = (i % 160) < 110 ? fn(times[i]) : NaN;
      columns[name] = v;
    }
    big = { times, columns, duration: n * 0.005 };
    return big;
  }
  function bigWindow(view) {
    const d = bigData();
    const doc = { schema_version: "m02/1", sha256: "b".repeat(64), columns: ["Time_s", ...BIG.map((x) => x[0])], kinds: ["number", ...BIG.map(() => "number")],
      rows: [], tracks: {}, stats: {}, streamed: true, duration_s: d.duration, metadata: { format_revision: "m01-bundle/2" } };
    if (!view) return doc;
    const start = view.start, end = view.end, width = view.width;
    let i0 = 0, i1 = d.times.length;
    { let top = i1; while (i0 < top) { const m = (i0 + top) >> 1; if (d.times[m] < start) i0 = m + 1; else top = m; } }
    let hi = i0;
    { let lo = i0, top = d.times.length; while (lo < top) { const m = (lo + top) >> 1; if (d.times[m] <= end) lo = m + 1; else top = m; } hi = lo; }
    for (const name of view.parameters) {
      const v = d.columns[name];
      const points = [];
      let pix = -1, lo = -1, hiI = -1, first = -1, last = -1, count = 0, sum = 0, mn = Infinity, mx = -Infinity;
      const flush = () => { if (first < 0) return; [...new Set([first, lo, hiI, last].filter((x) => x >= 0))].sort((a, b) => a - b).forEach((k) => points.push([d.times[k], Number.isNaN(v[k]) ? null : v[k]])); };
      for (let i = i0; i < hi; i++) {
        const p = Math.floor((d.times[i] - start) / (end - start) * width + 1e-9);
        if (p !== pix) { flush(); pix = p; first = i; lo = -1; hiI = -1; }
        last = i;
        const x = v[i];
        if (x === x) { count++; sum += Math.abs(x); if (x < mn) mn = x; if (x > mx) mx = x; if (lo < 0 || x < v[lo]) lo = i; if (hiI < 0 || x > v[hiI]) hiI = i; }
      }
      flush();
      doc.tracks[name] = points;
      doc.stats[name] = { count, mean: count ? sum / count : 0, min: count ? mn : null, max: count ? mx : null };
    }
    return doc;
  }

  // The bundle's windows in a worker of their own: the same functions, so
  // the page's thread only receives the answer's text, as from the shell.
  let worker = null;
  function windowWorker() {
    if (!worker) {
      const source = `"use strict";
        const scenario = ${JSON.stringify({ longRows: scenario.longRows })};
        const BIG = [${BIG.map(([name, fn]) => `[${JSON.stringify(name)}, ${fn.toString()}]`).join(", ")}];
        let big = null;
        ${bigData.toString()}
        ${bigWindow.toString()}
        onmessage = (ev) => {
          const began = performance.now();
          const text = JSON.stringify({ ok: true, value: bigWindow(ev.data) });
          postMessage({ text, ms: performance.now() - began });
        };`;
      worker = new Worker(URL.createObjectURL(new Blob([source], { type: "text/javascript" })));
    }
    return Promise.resolve(worker);
  }

  // The files a save writes for a batch: an analysis's pair beside its
  // recording, a segmentation's files in a folder named after it.
  function savedNames(b) {
    const names = [];
    for (const it of b.items) {
      const j = jobs.get(it.jobId);
      if (!j || j.state !== "succeeded") continue;
      const stem = it.name.replace(/\.wav$/i, "");
      if (b.operation === "textgrid_segment") {
        for (const [i, label] of ["ba", "da"].entries()) {
          const base = `${stem}/${stem}_${b.layer}_${label}_${String(i + 1).padStart(4, "0")}`;
          names.push(`${base}.wav`, `${base}.xlsx`);
        }
      } else {
        names.push(`${stem}.xlsx`, `${stem}.zav.sqlite`);
      }
    }
    return names;
  }

  const refuse = (error, display) => ({ ok: false, error, ...(display ? { display } : {}) });
  function runTask(env) {
    // scenario.failOps: {op: error text}, a refusal for every call of that op
    if (scenario.failOps && Object.hasOwn(scenario.failOps, env.op)) return refuse(scenario.failOps[env.op]);
    const entry = env.id ? byId.get(env.id) : null;
    const lpcReply = lpcTask(env, entry);
    if (lpcReply) return lpcReply;
    const s2wReply = spectrogramAudioTask(env, entry);
    if (s2wReply) return s2wReply;
    const egg = eggTask(env, entry);
    if (egg) return egg;
    switch (env.op) {
      case "file_list":
        return { ok: true, value: listing() };
      case "file_read":
        if (!entry || entry.removed) return refuse("文件授权已失效，请刷新列表。");
        if (entry.wav === "garbage") return { ok: true, value: { base64: b64(enc.encode("this is not audio at all, just text")), sha256: "c".repeat(64) } };
        return { ok: true, value: { base64: b64(wavHeader(entry.wav, entry.size < 200000)), sha256: digestOf(entry) } };
      case "file_probe": {
        if (!entry || entry.removed) return refuse("文件授权已失效，请刷新列表。");
        const none = { sample_rate: null, channels: null, frames: null, duration: null };
        if (entry.wav === "garbage") return { ok: true, value: { ...none, problem: { code: "unreadable_audio", text: "Only little-endian RIFF WAVE is supported" } } };
        if (entry.wav.truncated) return { ok: true, value: { ...none, problem: { code: "truncated_audio", text: "Truncated WAV payload" } } };
        const w = entry.wav;
        return { ok: true, value: { sample_rate: w.rate, channels: w.channels, frames: w.frames, duration: w.frames / w.rate, problem: null } };
      }
      // The annotation editor's corpus and listening copy (module M12).
      case "annotation_scan":
        return { ok: true, value: listing() };
      case "annotation_audio":
        if (!entry || entry.removed || !entry.wav || entry.wav === "garbage") return refuse("文件授权已失效，请刷新列表。");
        return { ok: true, value: { base64: b64(wavHeader(entry.wav, true)), sha256: digestOf(entry), sourceDuration: entry.wav.frames / entry.wav.rate, previewNote: "" } };
      case "file_textgrid":
        return { ok: true, value: { sha256: "e".repeat(64), tiers: [
          { name: "words", intervals: [{ xmin: 0, xmax: 0.3, text: "" }, { xmin: 0.3, xmax: 1.0, text: "ba" }, { xmin: 1.0, xmax: 1.6, text: "da" }, { xmin: 1.6, xmax: 2.0, text: "" }] },
          { name: "phones", intervals: [{ xmin: 0, xmax: 2.0, text: "x" }] }] } };
      case "submit": {
        const b = { id: uuid(), operation: env.operation, cancel_requested: false, config: env.config, layer: env.layer,
          items: env.inputs.map((inp) => ({ name: byId.get(inp.audio).name, audio: inp.audio, jobId: null, attempt: 0 })) };
        batches.set(b.id, b);
        startJob(b, 0);
        return { ok: true, value: viewOf(b) };
      }
      case "get": {
        if (fake.scenario.failGets > 0) { fake.scenario.failGets--; return refuse("任务操作失败，请检查文件关联、目录权限或任务服务。"); }
        const b = batches.get(env.id);
        if (!b) return refuse("任务操作失败，请检查文件关联、目录权限或任务服务。");
        advance(b);
        return { ok: true, value: viewOf(b) };
      }
      case "cancel": {
        const b = batches.get(env.id);
        b.cancel_requested = true;
        for (const it of b.items) { const j = it.jobId && jobs.get(it.jobId); if (j && j.state === "queued") { j.state = "cancelled"; } else if (j && j.state === "running") j.state = "cancel_requested"; }
        return { ok: true, value: viewOf(b) };
      }
      case "retry": {
        const old = jobs.get(env.id);
        const b = batches.get(old.batch);
        const it = b.items[old.index];
        it.attempt++;
        startJob(b, old.index);
        return { ok: true, value: { id: it.jobId, state: "queued" } };
      }
      case "list":
        return { ok: true, value: [...batches.values()].filter((b) => b.earlier).map(viewOf) };
      case "job": {
        const j = jobs.get(env.id);
        return { ok: true, value: { id: j.id, state: j.state, operation: j.operation, progress: j.progress, error_code: j.error_code,
          result_manifest: j.state === "succeeded" ? { kind: "managed_acoustic_files", operation: j.operation, files: [
            { id: `R${j.id.slice(-4)}`, name: "result.zav.json", kind: "result", size_bytes: 10, sha256: "f".repeat(64), expires_at: null },
            { id: `X${j.id.slice(-4)}`, name: "result.xlsx", kind: "result", size_bytes: 10, sha256: "f".repeat(64), expires_at: null }] } : null } };
      }
      case "result": {
        // as the shell: an acoustic analysis's files are not handed out whole
        const j = jobs.get(env.job);
        if (!j || j.operation === "acoustic_analysis" || j.operation === "textgrid_segment") return refuse("分析结果尚不可用。");
        return { ok: true, value: { base64: b64(enc.encode(resultDocument(j.name))), sha256: "f".repeat(64) } };
      }
      case "job_parameters": {
        // a finished analysis's parameter database, read where the store keeps it
        const j = jobs.get(env.job);
        if (!j || j.state !== "succeeded" || j.operation !== "acoustic_analysis") return refuse("分析结果尚不可用。");
        if (scenario.resultOp === "busy") return refuse("已有预览正在读取，请稍后重试。");
        if (scenario.resultOp !== "allow") return refuse("分析结果尚不可用。");
        if (batches.get(j.batch).config && batches.get(j.batch).config.extended) return { ok: true, value: bigWindow(env.view) };
        return { ok: true, value: tableOf(resultDocument(j.name)) };
      }
      case "save_plan": {
        // what the save would write, written nowhere
        const b = batches.get(env.id);
        const planned = savedNames(b).filter((n) => !entries.some((e) => e.name === n) && !b.savedOnce);
        const existing = savedNames(b).filter((n) => !planned.includes(n));
        const folders = [...new Set(planned.filter((n) => n.includes("/")).map((n) => n.split("/")[0]))];
        return { ok: true, value: { planned, count: planned.length, existing, folders, batch_id: b.id } };
      }
      case "save": {
        const b = batches.get(env.id);
        const saved = savedNames(b);
        b.savedOnce = true;
        for (const n of saved.filter((x) => !x.includes("/"))) {
          if (!entries.some((e) => e.name === n)) { const e = { id: `F${entries.length}`, name: n, kind: "parameter", size: 5000 }; entries.push(e); byId.set(e.id, e); }
        }
        return { ok: true, value: { saved, count: saved.length, batch_id: b.id } };
      }
      case "parameters": {
        if (!entry) return refuse("文件授权已失效，请刷新列表。");
        const began = performance.now();
        const value = bigWindow(env.view);
        const text = JSON.stringify(value); // the shell sends the window as text
        fake.serviceMs.push(performance.now() - began);
        return { ok: true, value: JSON.parse(text) };
      }
      case "parent": {
        // the newest succeeded analysis of the file's content: its result document
        if (!scenario.parents) return { ok: true, value: null };
        if (!entry || entry.removed) return refuse("文件授权已失效，请刷新列表。");
        const analysed = [...jobs.values()].filter((j) => j.operation === "acoustic_analysis" && j.state === "succeeded" && j.digest === digestOf(entry));
        const newest = analysed[analysed.length - 1];
        return { ok: true, value: newest ? { asset_id: `R${newest.id.slice(-4)}`, sha256: "f".repeat(64) } : null };
      }
      case "research_audio": {
        // the file itself; a recording over 1 MB as a 16-bit preview at
        // 16 kHz with the shell's note
        if (!entry || entry.removed || !entry.wav || entry.wav === "garbage") return refuse("音频不可读取，请刷新列表。");
        const w = entry.wav;
        // the stand-in's budget: 4,000,000 frames at 16 kHz (the shell's is
        // 64 MB); beyond it, the shell's refusal
        if (w.frames * 16000 / w.rate > 4000000) return refuse("录音过长，8 kHz 轻量预览仍超过当前内存预算，请分段打开。");
        const big = entry.size > 1000000;
        const sent = big ? { ...w, rate: 16000, bits: 16, float: false, frames: Math.ceil(w.frames * 16000 / w.rate), vowel: true } : { ...w, bits: 16, vowel: true };
        const note = big ? `轻量预览：16 kHz / 16 位 / ${w.channels} 声道；原文件 ${w.rate / 1000} kHz / ${w.channels} 声道，计算与切分仍使用原文件。` : "";
        if (big) listeningCopies.add(entry.id);
        return { ok: true, value: { base64: b64(wavHeader(sent, true)), sha256: "a".repeat(64), sourceDuration: w.frames / w.rate, previewNote: note } };
      }
      case "research_scan":
        // the folder and one subfolder, names relative to the folder
        return { ok: true, value: [...listing(), ...(scenario.subfolder || []).map((f, i) => ({ id: `S${i}`, name: f.name, kind: f.kind, size: f.size ?? 1000 }))] };
      case "local_storage_status":
        return { ok: true, value: { schema: 1, ...fake.retention, result_bytes: fake.retentionBytes, input_bytes: 2048, result_count: fake.retentionCount,
          diagnostic_days: 7, diagnostic_count: 0, diagnostic_bytes: 0, last_result: null } };
      case "local_storage_policy": {
        const p = env.policy;
        const days = (x) => Number.isInteger(x) && x >= 1 && x <= 3650;
        if (!p || typeof p.enabled !== "boolean" || !days(p.days) || !days(p.exported_cache_days) || typeof p.clean_unused_inputs !== "boolean") return refuse("任务操作失败，请检查文件关联、目录权限或任务服务。");
        fake.retention = { ...p };
        return runTask({ op: "local_storage_status" });
      }
      case "local_storage_cleanup": {
        if (!fake.retention.enabled) return { ok: true, value: { skipped: true, count: 0, bytes: 0 } };
        const swept = { skipped: false, count: fake.retentionCount, bytes: fake.retentionBytes, protected_count: 1, failed_count: 0 };
        fake.retentionCount = 0;
        fake.retentionBytes = 0;
        return { ok: true, value: swept };
      }
      // The cache panel: the default folder, nothing to clean.
      case "cache_location":
        return { ok: true, value: { path: "/home/researcher/.cache/zav", custom: false, exit_cleanup_supported: false, legacy_path: null } };
      case "cache_candidates":
        return { ok: true, value: { candidates: [] } };
      case "manual_packs": {
        // scenario.manualPacks: {packs: [metadata], files: {"<locale>/<path>": JSON value}}
        const packs = scenario.manualPacks || { packs: [], files: {} };
        if (env.action === "list") return { ok: true, value: packs.packs };
        if (env.action === "readJson") {
          const value = packs.files[`${env.locale}/${env.path}`];
          return value === undefined ? refuse("manual.pack.missingFile") : { ok: true, value };
        }
        if (env.action === "readAsset") return refuse("manual.pack.missingFile");
        return refuse("manual.pack.invalidSpec");
      }
      default:
        return refuse("不支持的任务操作。");
    }
  }

  // A synthetic broadband spectrogram of the fake result's voice: voiced 0
  // to 0.55 s of every 0.8 s (a voice bar, resonances at its formants,
  // striations at its glottal pulses), a fricative's noise above 3 kHz late
  // in each pause, silence white; bytes as the desktop sends them (50 dB
  // from black to white, 0 strongest, rows from the lowest frequency).
  const plainCache = new Map();
  function spectrogramOf(entry, request) {
    const w = entry.wav && entry.wav !== "garbage" ? entry.wav : { rate: 16000, frames: 32000, channels: 1 };
    const duration = w.frames / w.rate;
    if (!(request.start >= 0 && request.end <= duration + 1e-9 && request.end - request.start >= 0.01) || request.channel >= w.channels) {
      return refuse("invalid_spectrogram_input");
    }
    const top = Math.min(5000, w.rate / 2);
    const dy = Math.max(20, top / 250);
    const height = Math.floor(top / dy);
    const dx = Math.max(0.002, (request.end - request.start) / request.width);
    const width = Math.max(1, Math.floor((request.end - request.start) / dx));
    const x1 = request.start + dx / 2, y1 = dy / 2;
    const pixels = new Uint8Array(width * height);
    if (scenario.previewPlain) {
      for (let r = 0; r < height; r++) pixels.fill(r % 40 < 8 ? 40 : 230, r * width, (r + 1) * width);
    }
    const gains = [1, 0.6, 0.35, 0.25], widths = [110, 140, 180, 220];
    const noise = (a, b) => { const x = Math.sin(a * 12.9898 + b * 78.233) * 43758.5453; return x - Math.floor(x); };
    for (let c = 0; c < (scenario.previewPlain ? 0 : width); c++) {
      const t = x1 + c * dx;
      const phase = t % 0.8;
      const voiced = phase < 0.55;
      const fricative = phase > 0.62 && phase < 0.76;
      const f0 = 120 + 30 * Math.sin(t * 3);
      // the glottal pulse under this column, with the 5 ms window's smear
      const pulse = 0.06 + 0.94 * Math.cos(Math.PI * f0 * t) ** 8;
      const formants = [500 + 80 * Math.sin(t * 5), 1500 + 200 * Math.cos(t * 4), 2500, 3500];
      for (let r = 0; r < height; r++) {
        const f = y1 + r * dy;
        let db = -99;
        if (voiced) {
          let power = 0.5 / (1 + (f / 200) ** 6);
          formants.forEach((fk, k) => { power += gains[k] / (1 + ((f - fk) / widths[k]) ** 2) ** 2; });
          db = 10 * Math.log10(power * pulse) + 4 * (noise(c, r) - 0.5);
        } else if (fricative) {
          db = -16 - (f < 3200 ? (3200 - f) / 40 : 0) + 10 * (noise(c, r) - 0.5);
        }
        pixels[r * width + c] = Math.round(255 * Math.min(1, Math.max(0, -db / 50)));
      }
    }
    const plainKey = `${width}x${height}`;
    if (scenario.previewPlain && !plainCache.has(plainKey)) plainCache.set(plainKey, b64(pixels));
    return { ok: true, value: { start: request.start, end: request.end, frequency_max: top, x1, dx, y1, dy, width, height,
      pixels_base64: scenario.previewPlain ? plainCache.get(plainKey) : b64(pixels), backend: "praat", praat_version: "fake", binding_version: "fake", window_length: 0.005,
      dynamic_range: 50.0, preemphasis: 6.0, time_step: dx, sha256: "d".repeat(64) } };
  }

  // the recordings the shell holds a listening copy of (a budgeted preview)
  const listeningCopies = new Set();
  const previewListeners = [];
  let previewRunning = false;
  fake.previewBusy = 0;
  function answerPreview(id, reply) {
    previewListeners.forEach((cb) => cb(id, JSON.stringify(reply)));
  }

  let running = false;
  const listeners = [];
  const files = {
    taskReady: { connect(cb) { listeners.push(cb); } },
    previewReady: { connect(cb) { previewListeners.push(cb); } },
    // the desktop's preview slot: one at a time, a second one busy at once
    preview(id, text) {
      const request = JSON.parse(text);
      calls.push({ slot: "preview", op: "preview", request });
      if (previewRunning || scenario.previewBusyFirst > 0) {
        if (!previewRunning) scenario.previewBusyFirst--;
        fake.previewBusy++;
        setTimeout(() => answerPreview(id, { ok: false, error: "preview_busy" }), 0);
        return;
      }
      const keys = Object.keys(request).sort().join(",");
      previewRunning = true;
      setTimeout(() => {
        previewRunning = false;
        const entry = byId.get(request.id);
        let reply;
        if (keys !== "channel,end,id,start,width") reply = refuse("preview_failed");
        else if (scenario.previewFail) reply = refuse(scenario.previewFail);
        else if (!entry || entry.kind !== "audio") reply = refuse("preview_failed");
        // the shell reads a recording over 64 MB only through its listening copy
        else if (entry.size > 64000000 && !listeningCopies.has(entry.id)) reply = refuse("preview_failed");
        else reply = spectrogramOf(entry, request);
        answerPreview(id, reply);
      }, scenario.previewDelayMs);
    },
    invoke(text, cb) {
      const req = JSON.parse(text);
      calls.push({ slot: "invoke", op: req.op, request: req });
      let reply;
      if (req.op === "hello") reply = { ok: true, value: { kind: "desktop", session: "s".repeat(32), api_version: "1.1.0", tasks: true, integrated_titlebar: false, window_maximized: false, ui_locale: scenario.locale, page_settings: scenario.pageSettings || {} } };
      // scenario.chooseHeld: the folder dialog stays open until the test
      // answers it with window.__fake.answerChoose(grant or null).
      else if (req.op === "choose" && scenario.chooseHeld) {
        fake.answerChoose = (value) => { delete fake.answerChoose; cb(JSON.stringify({ ok: true, value })); };
        return;
      }
      else if (req.op === "choose") reply = { ok: true, value: { id: "G1", label: "corpus", purpose: req.purpose } };
      // scenario.reopen: the folder the shell kept from an earlier session
      else if (req.op === "reopen") reply = { ok: true, value: scenario.reopen ?? null };
      else if (req.op === "locale") reply = { ok: true, value: { locale: req.purpose, saved: true } };
      else if (req.op === "page_settings") { scenario.pageSettings = req.value; reply = { ok: true, value: { saved: true } }; }
      else reply = { ok: false, error: "不支持的操作。" };
      setTimeout(() => cb(JSON.stringify(reply)), req.op === "hello" ? scenario.helloDelayMs || 0 : 0);
    },
    task(id, text) {
      const env = JSON.parse(text);
      calls.push({ slot: "task", op: env.op, request: env });
      if (running) {
        fake.busy++;
        setTimeout(() => listeners.forEach((cb) => cb(id, JSON.stringify({ ok: false, error: "任务操作正在进行，请稍候。" }))), 0);
        return;
      }
      running = true;
      if (scenario.windowsApart && env.op === "parameters" && byId.get(env.id)) {
        windowWorker().then((worker) => {
          worker.onmessage = (ev) => {
            fake.serviceMs.push(ev.data.ms);
            running = false;
            listeners.forEach((cb) => cb(id, ev.data.text));
          };
          worker.postMessage(env.view);
        });
        return;
      }
      setTimeout(() => {
        let reply;
        try { reply = runTask(env); } catch (e) { reply = { ok: false, error: "任务操作失败，请检查文件关联、目录权限或任务服务。" }; console.error(e); }
        running = false;
        listeners.forEach((cb) => cb(id, JSON.stringify(reply)));
      }, scenario.delayMs);
    },
  };
  // the updates object's close handshake: prepareClose(token) -> closeReply(token, allowed, message)
  const closeListeners = [];
  const updates = {
    prepareClose: { connect(cb) { closeListeners.push(cb); } },
    closeCancelled: { connect() {} },
    closeReply(token, allowed, message) { fake.closeReplies.push({ token, allowed, message }); },
  };
  fake.closeReplies = [];
  fake.askClose = (token) => closeListeners.forEach((cb) => cb(token));
  // With scenario.updates ({operation: [answers in turn]}), the object also
  // answers the updater's requests: {operation, args} are kept in
  // fake.updateRequests, and an answer {ok, value | error} is sent on `ready`.
  fake.updateRequests = [];
  if (scenario.updates) {
    const readyListeners = [];
    updates.ready = { connect(cb) { readyListeners.push(cb); } };
    updates.progress = { connect() {} };
    updates.cancel = () => {};
    updates.request = (id, text) => {
      const { operation, args } = JSON.parse(text);
      fake.updateRequests.push({ operation, args });
      const answers = scenario.updates[operation] || [];
      const answer = answers.length > 1 ? answers.shift() : answers[0] || { ok: false, error: { code: "UPDATE_FAILED", message: operation } };
      setTimeout(() => readyListeners.forEach((cb) => cb(id, JSON.stringify(answer))), 5);
    };
  }
  window.qt = { webChannelTransport: {} };
  window.QWebChannel = function (transport, ready) { setTimeout(() => ready({ objects: { files, updates } }), 0); };

  // EGG jobs: queued, then running, then succeeded with the five files of a
  // single analysis; the figures are real PNGs drawn on a canvas.
  const eggJobs = new Map();
  const EGG_NAMES = ["egg.zav.json", "egg_DATA.csv", "egg_CQ_SQ.png", "egg_SPEC_F0.png", "egg_WAVEFORMS.png"];
  // An inverse analysis publishes the metadata and two FLOAT64 WAVs.
  const EGG_INVERSE_NAMES = ["egg.zav.json", "egg_ORIG.wav", "egg_IF.wav"];
  const eggNames = (job) => (job.config.mode === "inverse" ? EGG_INVERSE_NAMES : EGG_NAMES);
  // The comparison an inverse job writes: three spectra and three excerpts.
  function eggInverseView() {
    const frequencies_hz = Array.from({ length: 200 }, (_, i) => i * 25);
    const times = Array.from({ length: 240 }, (_, i) => (i - 120) / 16000);
    const spectrum = (tilt, ripple) => frequencies_hz.map((f) => -20 - tilt * f / 1000 + ripple * Math.cos(f / 180));
    const wave = (phase, scale) => times.map((t) => scale * Math.sin(2 * Math.PI * 120 * t + phase));
    return { schema_version: "m03/1", frequencies_hz, audio_db: spectrum(6, 8), inverse_db: spectrum(1, 2), egg_db: spectrum(12, 4),
      relative_times_s: times, audio_values: wave(0, 0.6), inverse_values: wave(1, 0.3), egg_values: wave(2, 0.8),
      full_egg_values: null, sample_rate_hz: 16000, lp_order: 22, gci_count: 118, fixed_window_crossings: 0,
      spectral_policy: "pad-44100-periodic-hamming-fft-80db-floor" };
  }
  function eggFigure(name, width, height) {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext("2d");
    g.fillStyle = "#fff"; g.fillRect(0, 0, width, height);
    g.strokeStyle = "#000"; g.strokeRect(90, 60, width - 180, height - 150);
    g.font = "28px sans-serif"; g.fillStyle = "#000"; g.fillText(name, 100, 45);
    g.strokeStyle = name.includes("CQ") ? "#1f77b4" : "#000";
    g.beginPath();
    for (let x = 0; x < width - 180; x += 2) {
      const y = 60 + (height - 150) * (0.5 - 0.35 * Math.sin(x / 17) * Math.cos(x / 113));
      if (x === 0) g.moveTo(90 + x, y); else g.lineTo(90 + x, y);
    }
    g.stroke();
    return canvas.toDataURL("image/png").split(",")[1];
  }
  function eggExportNames(job) {
    const stem = job.name.replace(/\.[^.]*$/, "");
    const c = job.config;
    const start = c.roi_start, end = c.roi_end ?? job.duration;
    const part = (x) => x.toFixed(2).replace(".", "_") + "s";
    const full = c.mode === "batch" ? stem : `${stem}_${part(start)}_${part(end)}`;
    return Object.fromEntries(eggNames(job).map((n) => [n, full + n.slice(3)]));
  }
  function eggFile(job, name) {
    if (name === "egg.zav.json") {
      return b64(enc.encode(JSON.stringify({ schema_version: "m03/1", method_version: job.long ? "egg-bounded/2" : "egg-legacy/1",
        config: job.config, channel_roles: job.config.flip_channels ? ["audio", "egg"] : ["egg", "audio"], csv_masked_rows: 0,
        selection: { start_s: job.config.roi_start, end_s: job.config.roi_end ?? job.duration, interval: "half-open" },
        f0_analysis: { revision: job.config.f0_policy, praat: { method: "autocorrelation", floor_hz: job.config.f0_min_hz ?? 75,
          ceiling_hz: job.config.f0_max_hz ?? 600, time_step_s: 0.01 }, reaper: null },
        bounded: job.long ? { revision: "egg-bounded/2" } : null, input_name: job.name, export_names: eggExportNames(job),
        inverse_view: job.config.mode === "inverse" ? eggInverseView() : undefined })));
    }
    if (name.endsWith(".wav")) return b64(enc.encode(`RIFF stand-in ${name}`));
    if (name === "egg_DATA.csv") {
      let text = "Time (s),CQ,SQ,F0_Praat (Hz),F0_GCI (Hz)\r\n";
      for (let i = 0; i < 240; i++) text += `${(i / 120).toFixed(6)},${(0.45 + 0.05 * Math.sin(i / 9)).toFixed(6)},${(0.2 * Math.cos(i / 7)).toFixed(6)},${i % 30 < 3 ? "NaN" : (120 + 3 * Math.sin(i / 5)).toFixed(6)},120.000000\r\n`;
      return b64(enc.encode(text));
    }
    return eggFigure(name, 1500, 900);
  }
  function eggView(job) {
    return { id: job.id, state: job.state, operation: "egg_analysis", progress: job.progress, error_code: job.error_code,
      result_manifest: job.state === "succeeded" ? { kind: "managed_egg_files", format_revision: "m03/2", operation: "egg_analysis",
        complete: true, files: eggNames(job).map((name, i) => ({ id: `E${job.id.slice(-4)}${i}`, name, kind: "result",
          size_bytes: 1000 + i, sha256: "a".repeat(64), expires_at: null })) } : null };
  }

  // The EGG module's operations, and "job" and "result" for EGG jobs;
  // null for any other envelope.
  function eggTask(env, entry) {
    if (env.op === "job" && eggJobs.has(env.id)) {
      const job = eggJobs.get(env.id);
      if (job.state === "queued") { job.state = "running"; job.progress = 0.4; }
      else if (job.state === "running" && ++job.steps >= (scenario.eggSteps ?? 2)) { job.state = "succeeded"; job.progress = 1; }
      return { ok: true, value: eggView(job) };
    }
    if (env.op === "result" && eggJobs.has(env.job)) {
      const job = eggJobs.get(env.job);
      const file = eggView(job).result_manifest.files.find((f) => f.id === env.id);
      return { ok: true, value: { base64: eggFile(job, file.name), sha256: "a".repeat(64) } };
    }
    switch (env.op) {
      case "capabilities":
        return { ok: true, value: { api_version: "1.1.0", stage: "P02", algorithms: [], storage_operations: [], limitations: [],
          task_operations: scenario.capabilities || ["acoustic_analysis", "textgrid_segment"] } };
      case "egg_jobs":
        return { ok: true, value: [] };
      case "egg_fonts": {
        const font = env.font;
        const fonts = ["zh", "latin", "ipa"].map((role) => ({ role, requested: font[role], available: font[role] !== "Missing Font",
          family: font[role] !== "Missing Font" ? font[role] : null, sha256: font[role] !== "Missing Font" ? "b".repeat(64) : null }));
        return { ok: true, value: { available: fonts.every((f) => f.available), fonts } };
      }
      case "egg": {
        if (!entry || entry.removed) return refuse("文件授权已失效，请刷新列表。");
        const w = entry.wav;
        const job = { id: uuid(), state: "queued", progress: 0, error_code: null, name: entry.name, config: env.config, steps: 0,
          duration: w.frames / w.rate, long: w.frames / w.rate > 120 };
        eggJobs.set(job.id, job);
        return { ok: true, value: eggView(job) };
      }
      case "save_job": {
        const job = eggJobs.get(env.id);
        if (!job || job.state !== "succeeded") return refuse("分析结果尚不可用。");
        const saved = Object.values(eggExportNames(job));
        for (const n of saved) {
          if (!entries.some((e) => e.name === n)) { const e = { id: `F${entries.length}`, name: n, kind: "other", size: 5000 }; entries.push(e); byId.set(e.id, e); }
        }
        return { ok: true, value: { saved, count: saved.length, batch_id: job.id } };
      }
      default:
        return null;
    }
  }
  // LPC jobs: queued, running, then succeeded with the three files: the
  // metadata with a 1,024-point envelope (resonances at 700, 1220 and 2600
  // Hz) and a rippled FFT reference, a real PNG figure and the samples.
  const lpcJobs = new Map();
  const LPC_NAMES = ["lpc.zav.json", "lpc_SPECTRUM.png", "lpc_AUDIO.wav"];
  const GRID_TIERS = () => runTask({ op: "file_textgrid" }).value.tiers;
  function lpcLabel(config) {
    if (!config.tier_name) return "";
    const tier = GRID_TIERS().find((x) => x.name === config.tier_name);
    if (!tier) return "";
    const seen = [];
    for (const it of tier.intervals) {
      const text = it.text.trim();
      if (text && it.xmin < config.roi_end && it.xmax > config.roi_start && !seen.includes(text)) seen.push(text);
    }
    return seen.join("+");
  }
  function lpcExportNames(job) {
    const stem = [job.name.replace(/\.[^.]*$/, ""), job.label].filter(Boolean).join("_");
    const base = `LPC_${stem}_${job.config.roi_start.toFixed(6)}-${job.config.roi_end.toFixed(6)}s`;
    return Object.fromEntries(LPC_NAMES.map((n) => [n, base + n.slice(3)]));
  }
  function lpcMetadata(job) {
    const fs = job.rate, c = job.config;
    const freqs = Array.from({ length: 1024 }, (_, k) => (k * fs) / 2048);
    const envelope = freqs.map((f) => 10 + (scenario.lpcGainDb ?? 0) + [[700, 90, 22], [1220, 110, 18], [2600, 160, 12]]
      .reduce((g, [fc, bw, a]) => g + a / (1 + ((f - fc) / bw) ** 2), 0) - f / 400);
    const reference = freqs.map((f, k) => envelope[k] - 6 + 8 * Math.abs(Math.sin((Math.PI * f) / 120)) - 4);
    // the fitted axis looks at the envelope up to the frequency ceiling only
    const shown = envelope.filter((_, k) => freqs[k] <= c.freq_max_hz);
    const lo = c.dynamic_y ? Math.min(...shown) - 5 : c.amp_min_db, hi = c.dynamic_y ? Math.max(...shown) + 5 : c.amp_max_db;
    const first = Math.trunc(c.roi_start * fs), last = Math.trunc(c.roi_end * fs);
    return { schema_version: "m04/1", method_version: "lpc-autocorrelation/1", config: c, input_name: job.name, sample_rate_hz: fs,
      sample_count: job.frames, channels: job.channels, channel_policy: c.analysis_channel === null ? "mean" : `channel_${c.analysis_channel}`,
      selection: { start_sample: first, end_sample: last, start_s: first / fs, end_s: last / fs, interval: "half-open" },
      label: job.label, tier_name: c.tier_name, spectrum: { frequencies_hz: freqs, magnitude_db: envelope, amp_min_db: lo, amp_max_db: hi },
      reference_spectrum: { frequencies_hz: freqs, magnitude_db: reference, pre_emphasis: 0.97, window: "hamming", normalization: "fake" },
      export_names: lpcExportNames(job) };
  }
  // the figure as the child draws it: the envelope in black over its
  // display range, up to freq_max_hz, the label as the title
  function lpcFigure(job) {
    const meta = lpcMetadata(job), sp = meta.spectrum;
    const canvas = document.createElement("canvas");
    canvas.width = 2400; canvas.height = 1350;
    const g = canvas.getContext("2d");
    const left = 260, top = 150, w = 2040, hgt = 1000;
    g.fillStyle = "#fff"; g.fillRect(0, 0, 2400, 1350);
    g.strokeStyle = "#000"; g.lineWidth = 3; g.strokeRect(left, top, w, hgt);
    g.fillStyle = "#000"; g.font = "60px serif"; g.textAlign = "center"; g.fillText(job.label, left + w / 2, 100);
    g.font = "44px sans-serif"; g.fillText("Frequency (Hz)", left + w / 2, 1310);
    g.lineWidth = 4; g.beginPath();
    sp.frequencies_hz.forEach((f, k) => {
      if (f > job.config.freq_max_hz) return;
      const x = left + (f / job.config.freq_max_hz) * w;
      const y = top + hgt - ((sp.magnitude_db[k] - sp.amp_min_db) / (sp.amp_max_db - sp.amp_min_db)) * hgt;
      if (k === 0) g.moveTo(x, y); else g.lineTo(x, Math.min(top + hgt, Math.max(top, y)));
    });
    g.stroke();
    return canvas.toDataURL("image/png").split(",")[1];
  }
  function lpcView(job) {
    return { id: job.id, state: job.state, operation: "lpc_analysis", progress: job.progress, error_code: job.error_code,
      result_manifest: job.state === "succeeded" ? { kind: "managed_lpc_files", files: LPC_NAMES.map((name, i) => ({ id: `L${job.id.slice(-4)}${i}`,
        name, format: name.slice(name.lastIndexOf(".") + 1), size_bytes: 2000 + i, sha256: "a".repeat(64) })) } : null };
  }
  for (const earlier of scenario.lpcEarlier || []) {
    const job = { id: uuid(), state: "succeeded", progress: 1, error_code: null, steps: 0, frames: earlier.rate * 2, channels: 1, label: "",
      ...earlier };
    job.label = lpcLabel(job.config);
    lpcJobs.set(job.id, job);
  }
  function lpcTask(env, entry) {
    if (env.op === "job" && lpcJobs.has(env.id)) {
      const job = lpcJobs.get(env.id);
      if (job.state === "queued") { job.state = "running"; job.progress = 0.5; }
      else if (job.state === "running" && ++job.steps >= (scenario.lpcSteps ?? 2)) { job.state = "succeeded"; job.progress = 1; }
      return { ok: true, value: lpcView(job) };
    }
    if (env.op === "result" && lpcJobs.has(env.job)) {
      const job = lpcJobs.get(env.job);
      const file = lpcView(job).result_manifest.files.find((f) => f.id === env.id);
      if (file.name === "lpc.zav.json") return { ok: true, value: { base64: b64(enc.encode(JSON.stringify(lpcMetadata(job)))), sha256: "a".repeat(64) } };
      if (file.name === "lpc_SPECTRUM.png") return { ok: true, value: { base64: lpcFigure(job), sha256: "a".repeat(64) } };
      return { ok: true, value: { base64: b64(new Uint8Array(64)), sha256: "a".repeat(64) } };
    }
    if (env.op === "save_job" && lpcJobs.has(env.id)) {
      const job = lpcJobs.get(env.id);
      if (job.state !== "succeeded") return refuse("分析结果尚不可用。");
      const saved = Object.values(lpcExportNames(job));
      for (const n of saved) {
        if (!entries.some((e) => e.name === n)) { const e = { id: `F${entries.length}`, name: n, kind: "other", size: 5000 }; entries.push(e); byId.set(e.id, e); }
      }
      return { ok: true, value: { saved, count: saved.length } };
    }
    switch (env.op) {
      case "lpc_jobs":
        return { ok: true, value: [...lpcJobs.values()].map(lpcView) };
      case "lpc_fonts":
        return eggTask({ ...env, op: "egg_fonts" }, entry);
      case "lpc": {
        if (!entry || entry.removed || entry.kind !== "audio") return refuse("文件授权已失效，请刷新列表。");
        if (env.textgrid !== null && !(byId.get(env.textgrid) || {}).kind) return refuse("文件授权已失效，请刷新列表。");
        if (env.config.tier_name && env.textgrid === null) return refuse("Tier selection requires TextGrid");
        const w = entry.wav;
        const job = { id: uuid(), state: "queued", progress: 0, error_code: null, name: entry.name, config: env.config, steps: 0,
          rate: w.rate, frames: w.frames, channels: w.channels, label: "" };
        job.label = lpcLabel(env.config);
        if (Math.trunc(env.config.roi_end * w.rate) - Math.trunc(env.config.roi_start * w.rate) > 48000) {
          job.state = "failed"; job.error_code = "lpc_roi_budget";
        }
        lpcJobs.set(job.id, job);
        return { ok: true, value: lpcView(job) };
      }
      default:
        return null;
    }
  }

  // Spectrogram to audio: a picture entry ({kind: "image", picture: {width,
  // height}}) reads as a drawn PNG; the preview answers a grey PNG of the
  // marked share of it; reconstructions run queued, running, then
  // succeeded (or failed with scenario.spectrogramAudioFailCode) with a WAV of
  // config.time_end seconds at config.target_sr, the spectrogram PNG and
  // the metadata.
  const s2wJobs = new Map();
  const S2W_NAMES = ["calibrated.png", "reconstructed.png", "reconstructed.wav", "reconstruction.zav.json"];
  function s2wPicture(width, height, shade) {
    const canvas = document.createElement("canvas");
    canvas.width = width; canvas.height = height;
    const g = canvas.getContext("2d");
    g.fillStyle = shade; g.fillRect(0, 0, width, height);
    g.strokeStyle = "#000"; g.lineWidth = 2;
    g.beginPath(); g.moveTo(0, height * 0.7); g.lineTo(width, height * 0.7); g.moveTo(0, height); g.lineTo(width, 0); g.stroke();
    return canvas.toDataURL("image/png").split(",")[1];
  }
  // A figure as analysis programs save it: white paper, a 2-pixel black
  // frame with its outer edge at `frame` ({left, top, right, bottom}), the
  // plot grey inside it, and tick labels in the margins.
  function s2wFramedPicture(width, height, frame) {
    const canvas = document.createElement("canvas");
    canvas.width = width; canvas.height = height;
    const g = canvas.getContext("2d");
    g.fillStyle = "#fff"; g.fillRect(0, 0, width, height);
    g.fillStyle = "#000";
    g.fillRect(frame.left, frame.top, frame.right - frame.left + 1, frame.bottom - frame.top + 1);
    g.fillStyle = "#bbb"; g.fillRect(frame.left + 2, frame.top + 2, frame.right - frame.left - 3, frame.bottom - frame.top - 3);
    g.fillStyle = "#000";
    g.fillRect(Math.max(0, frame.left - 30), frame.top, 20, 8);
    g.fillRect(frame.left, Math.min(height - 9, frame.bottom + 8), 12, 8);
    return canvas.toDataURL("image/png").split(",")[1];
  }
  function s2wPictureOf(entry) {
    if (entry.picture.base64) return entry.picture.base64;
    return entry.picture.frame ? s2wFramedPicture(entry.picture.width, entry.picture.height, entry.picture.frame)
      : s2wPicture(entry.picture.width, entry.picture.height, "#e6e6e6");
  }
  function s2wRate(job) { return job.config.target_sr || 22050; }
  function s2wView(job) {
    return { id: job.id, state: job.state, operation: "spectrogram_to_audio", progress: job.progress, error_code: job.error_code,
      result_manifest: job.state === "succeeded" ? { kind: "prepared_spec2wav", files: S2W_NAMES.map((name, i) => ({ id: `W${job.id.slice(-4)}${i}`,
        name, size_bytes: 3000 + i, sha256: "a".repeat(64) })) } : null };
  }
  function spectrogramAudioTask(env, entry) {
    if (env.op === "job" && s2wJobs.has(env.id)) {
      const job = s2wJobs.get(env.id);
      if (job.state === "queued") { job.state = "running"; job.progress = 0.5; }
      else if (job.state === "running") {
        if (scenario.spectrogramAudioFailCode) { job.state = "failed"; job.error_code = scenario.spectrogramAudioFailCode; }
        else { job.state = "succeeded"; job.progress = 1; }
      }
      return { ok: true, value: s2wView(job) };
    }
    if (env.op === "result" && s2wJobs.has(env.job)) {
      const job = s2wJobs.get(env.job);
      const file = s2wView(job).result_manifest.files.find((f) => f.id === env.id);
      const rate = s2wRate(job), samples = Math.round((job.config.time_end - job.config.time_start) * rate);
      if (file.name === "reconstruction.zav.json") {
        return { ok: true, value: { base64: b64(enc.encode(JSON.stringify({ schema_version: "m09/1", samples, sample_rate: rate, seed: job.config.seed }))), sha256: "a".repeat(64) } };
      }
      if (file.name === "reconstructed.wav") return { ok: true, value: { base64: b64(wavHeader({ rate, channels: 1, bits: 16, frames: samples, vowel: true }, true)), sha256: "a".repeat(64) } };
      return { ok: true, value: { base64: s2wPicture(400, 200, "#333"), sha256: "a".repeat(64) } };
    }
    if (env.op === "save_job" && s2wJobs.has(env.id)) {
      const saved = S2W_NAMES.slice();
      return { ok: true, value: { saved, count: saved.length } };
    }
    if (env.op === "file_read" && entry && entry.picture) {
      return { ok: true, value: { base64: s2wPictureOf(entry), sha256: "e".repeat(64) } };
    }
    switch (env.op) {
      case "reconstruction_preview": {
        if (!entry || entry.kind !== "image") return refuse("源文件已失效，请重新选择。");
        if (scenario.spectrogramAudioPreviewRefusal) return refuse(scenario.spectrogramAudioPreviewRefusal);
        const c = env.config.corners;
        const share = c ? [Math.max(c[1].x, c[2].x) - Math.min(c[0].x, c[3].x), Math.max(c[2].y, c[3].y) - Math.min(c[0].y, c[1].y)] : [1, 1];
        const width = Math.max(1, Math.round(entry.picture.width * share[0])), height = Math.max(1, Math.round(entry.picture.height * share[1]));
        return { ok: true, value: { image_base64: s2wPicture(width, height, "#e6e6e6"), width, height, source_sha256: "e".repeat(64) } };
      }
      case "picture_copy": {
        // A scaled copy the page made: kept as a picture of its own, its
        // size read from the PNG's header.
        if (!entry || entry.kind !== "image") return refuse("源文件已失效，请重新选择。");
        const bytes = Uint8Array.from(atob(env.base64), (c) => c.charCodeAt(0));
        const view = new DataView(bytes.buffer);
        const copy = { id: `C${byId.size}`, name: `${entry.name.replace(/\.[^.]*$/, "")} (${env.percent}%).png`, kind: "image", size: bytes.length,
          picture: { width: view.getUint32(16), height: view.getUint32(20), base64: env.base64 } };
        byId.set(copy.id, copy);
        return { ok: true, value: { id: copy.id, name: copy.name, kind: copy.kind, size: copy.size } };
      }
      case "reconstruct": {
        if (!entry || entry.kind !== "image") return refuse("源文件已失效，请重新选择。");
        const job = { id: uuid(), state: "queued", progress: 0, error_code: null, config: env.config };
        s2wJobs.set(job.id, job);
        return { ok: true, value: s2wView(job) };
      }
      default:
        return null;
    }
  }
})();

// Lip video analysis on the page: the request, the chunked upload through
// the desktop bridge, and what the view draws from a finished job (the
// preview rows, the audio envelope, the lip contours). No computation of
// measures happens here: they come from the job's preview.

export const LIP_PROJECT = "00000000-0000-4000-8000-000000000001";
export const LIP_VIDEO = /\.(mp4|mov|avi|mkv|wmv|m4v|webm)$/iu;
// The fifteen measures, in the order of the results.
export const LIP_KEYS = ["area", "face_width", "face_height", "height_px", "outer_width_px", "inner_width_px",
  "total_width_px", "open_px", "length", "height", "outer_width", "inner_width", "total_width", "open", "circularity"];
// The outer and inner lip landmarks the measures are taken from, around
// each contour.
export const OUTER_LIP = [61, 146, 91, 181, 84, 17, 314, 405, 321, 375, 291, 409, 270, 269, 267, 0];
export const INNER_LIP = [78, 95, 88, 178, 87, 14, 317, 402, 318, 324, 308, 415, 310, 311, 312, 13];
// The tracker that stands in for a face-mesh runtime on this build.
export const STAND_IN_BACKEND = /^zav-synthetic-face\//u;

export const LIP_ANIMATIONS = ["none", "mp4", "gif"];
export const LIP_QUALITIES = ["high", "standard", "small"];

export function lipConfig({ filter = true, cutoff = 15, offset = 0, animation = "none", quality = "standard" } = {}) {
  return { filter_enabled: Boolean(filter), cutoff_hz: Number(cutoff),
    animation: LIP_ANIMATIONS.includes(animation) ? animation : "none",
    quality: LIP_QUALITIES.includes(quality) ? quality : "standard", offset: Number(offset) };
}

// The page's words (a key of lip_messages.js) for how a lip job ended
// without a result: its public error code, or its state when it has none.
// The code itself stays visible beside the words for a report.
const FAILURE_RULES = [
  [/^worker_interrupted$/u, "lip.failure.interrupted"],
  [/^(deadline_exceeded|resource_queue_timeout|m05_timeout|m05_media_timeout)$/u, "lip.failure.timeout"],
  [/^(cancelled|m05_cancelled)$/u, "lip.failure.cancelled"],
  [/^(interrupted)$/u, "lip.failure.interrupted"],
  [/^(input_unavailable|m05_input_changed|m05_upload_incomplete|m05_upload_state)$/u, "lip.failure.input"],
  [/^(m05_disk_space|m05_disk_budget|disk_space_low|quota_exceeded)$/u, "lip.failure.disk"],
  [/^m05_[a-z_]*(budget|limit)[a-z_]*$/u, "lip.failure.limit"],
  [/^m05_(invalid_video|incomplete_input|unsupported_display_[a-z]+|missing_decoded_pts|nonmonotonic_decoded_pts|audio_[a-z_]+)$/u, "lip.failure.video"],
  [/^m05_runtime_not_admitted$/u, "lip.failure.runtime"],
];

export function lipFailureKey(code) {
  for (const [rule, key] of FAILURE_RULES) if (rule.test(String(code ?? ""))) return key;
  return "lip.failure.other";
}

// A problem with the settings before anything is sent, or null.
export function configProblem(config) {
  if (!(config.cutoff_hz >= 1 && config.cutoff_hz <= 240)) return "cutoff";
  if (!(config.offset >= -2 && config.offset <= 2)) return "offset";
  return null;
}

export function lipRequest(key, video, config) {
  return { schema_version: "m05/1", project_id: LIP_PROJECT, idempotency_key: key,
    video: { asset_id: video.asset_id, sha256: video.sha256 }, config };
}

// Sends a granted video to the service block by block; `progress(sent,
// size)` after each. Answers {asset_id, sha256, name}; an aborted upload is
// given back to the service before the failure is passed on.
export async function uploadVideo(task, fileId, progress = () => {}) {
  const begun = await task({ op: "m05_upload_begin", id: fileId });
  let sent = begun.sent;
  progress(sent, begun.size);
  try {
    while (sent < begun.size) {
      const step = await task({ op: "m05_upload_block", upload: begun.upload });
      if (!(step.sent > sent)) throw new Error("m05_upload_stalled");
      sent = step.sent;
      progress(sent, begun.size);
    }
    return await task({ op: "m05_upload_finish", upload: begun.upload });
  } catch (e) {
    try { await task({ op: "m05_upload_abort", upload: begun.upload }); } catch { /* the service marks it stale */ }
    throw e;
  }
}

// The 16-bit PCM samples of a WAV (the lip job's own export), mixed to one
// channel, with their rate.
export function wavMono(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const tag = (at) => String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
  if (bytes.length < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") throw new Error("not_wav");
  let at = 12, channels = 0, rate = 0, bits = 0;
  while (at + 8 <= bytes.length) {
    const id = tag(at), size = view.getUint32(at + 4, true), body = at + 8;
    if (id === "fmt ") {
      channels = view.getUint16(body + 2, true);
      rate = view.getUint32(body + 4, true);
      bits = view.getUint16(body + 14, true);
    } else if (id === "data") {
      if (bits !== 16 || channels < 1) throw new Error("unsupported_wav");
      const frames = Math.floor(Math.min(size, bytes.length - body) / (2 * channels));
      const out = new Float32Array(frames);
      for (let i = 0; i < frames; i += 1) {
        let sum = 0;
        for (let c = 0; c < channels; c += 1) sum += view.getInt16(body + 2 * (i * channels + c), true);
        out[i] = sum / channels / 32768;
      }
      return { samples: out, rate };
    }
    at = body + size + (size & 1);
  }
  throw new Error("not_wav");
}

// RMS in windows of `seconds`, as [time of the window's middle, value];
// `start` is the time of sample 0 on the frame clock.
export function envelope(samples, rate, seconds = 0.01, start = 0) {
  const width = Math.max(1, Math.round(rate * seconds));
  const out = [];
  for (let at = 0; at + width <= samples.length; at += width) {
    let sum = 0;
    for (let i = at; i < at + width; i += 1) sum += samples[i] * samples[i];
    out.push([start + (at + width / 2) / rate, Math.sqrt(sum / width)]);
  }
  return out;
}

// One measure of the preview rows as [time, value] with null where the
// frame had no face or no value: a gap, never bridged.
export function track(rows, key, shift = 0) {
  return rows.map((r) => [r.time_s + shift, r.detected && r.metrics && Number.isFinite(r.metrics[key]) ? r.metrics[key] : null]);
}

// The runs of a track between its gaps, each at least one point long.
export function segments(points) {
  const out = [];
  let run = [];
  for (const p of points) {
    if (p[1] === null) { if (run.length) out.push(run); run = []; } else run.push(p);
  }
  if (run.length) out.push(run);
  return out;
}

// A contour's points in the frame's pixels (landmarks may be normalised).
export function contour(points, indices, width, height) {
  if (!Array.isArray(points) || points.length < 478) return [];
  const normalised = points.every((p) => Math.abs(p[0]) <= 1.5 && Math.abs(p[1]) <= 1.5);
  return indices.map((i) => (normalised ? [points[i][0] * width, points[i][1] * height] : [points[i][0], points[i][1]]));
}

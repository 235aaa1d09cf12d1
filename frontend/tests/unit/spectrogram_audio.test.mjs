import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { Catalogue } from "../../src/lib/catalogue.js";
import { pageText, PAGE_LOCALES } from "../../src/lib/messages.js";
import { applyPrediction, boundsCorners, cornerAt, cornersProblem, defaultSpectrogramAudioForm, MAX_REGION_PIXELS, plotFrame,
  reconstructionErrorKey, reconstructionFacts, regionSize, regionTooLarge, rgbaGray,
  spectrogramAudioConfig, spectrogramAudioProblems, strokeRoom } from "../../src/lib/spectrogram_audio.js";
import { SPECTROGRAM_AUDIO_TEXTS } from "../../src/lib/spectrogram_audio_messages.js";
import { pngGray } from "./png_gray.mjs";

const form = (changes) => ({ ...defaultSpectrogramAudioForm(), ...changes });
const fields = (f) => spectrogramAudioProblems(f).map((p) => p.field).sort();

test("the calibration form is held to the job configuration's limits and its cross-field rules", () => {
  assert.deepEqual(spectrogramAudioProblems(defaultSpectrogramAudioForm()), [], "the defaults are sendable");
  const cases = [
    // [changes, fields named]
    [{ time_start: "1", time_end: "1" }, ["time_end"]],
    [{ time_start: "100", time_end: "131" }, ["time_end"]],          // over 30 s
    [{ time_start: "100", time_end: "130" }, []],                    // exactly 30 s
    [{ freq_start: "4000", freq_end: "4000" }, ["freq_end"]],
    [{ freq_start: "48000" }, ["freq_start"]],                      // below 48000 only
    [{ frequency_axis: "log", freq_start: "0" }, ["freq_start"]],
    [{ frequency_axis: "log", freq_start: "50" }, []],
    [{ min_db: "0", max_db: "0" }, ["max_db"]],
    [{ min_db: "-161" }, ["min_db"]],
    [{ win_length_ms: "0" }, ["win_length_ms"]],
    [{ win_length_ms: "160" }, []],
    [{ win_length_ms: "160.5" }, ["win_length_ms"]],
    [{ n_iter: "0" }, ["n_iter"]],
    [{ n_iter: "257" }, ["n_iter"]],
    [{ n_iter: "12.5" }, ["n_iter"]],
    [{ seed: "4294967295" }, []],
    [{ seed: "4294967296" }, ["seed"]],
    [{ seed: "-1" }, ["seed"]],
    [{ time_end: "" }, ["time_end"]],
    [{ time_end: "1x" }, ["time_end"]],
    [{ time_end: "NaN" }, ["time_end"]],
    [{ target_sr: "11025" }, ["target_sr"]],
    [{ target_sr: "0" }, []],
  ];
  for (const [changes, named] of cases) assert.deepEqual(fields(form(changes)), named, JSON.stringify(changes));
});

test("the configuration carries the form as numbers, Griffin-Lim without a vocoder, and the corners only when four", () => {
  const corners = [{ x: 0.1, y: 0.1 }, { x: 0.9, y: 0.1 }, { x: 0.9, y: 0.9 }, { x: 0.1, y: 0.9 }];
  const config = spectrogramAudioConfig(form({ time_end: "2.5", freq_end: "4000", n_iter: "8", seed: "7", target_sr: "0",
    frequency_axis: "log", freq_start: "50", reconstruction_profile: "legacy", invert_image: true }), corners);
  assert.deepEqual(config, {
    mode: "image", algorithm: "griffin_lim", vocoder: "none", reconstruction_profile: "legacy", frequency_axis: "log",
    invert_image: true, target_sr: 0, time_start: 0, time_end: 2.5, freq_start: 50, freq_end: 4000, min_db: -30, max_db: 0,
    win_length_ms: 10, n_iter: 8, seed: 7, corners,
  });
  assert.equal("corners" in spectrogramAudioConfig(form({}), corners.slice(0, 3)), false);
  assert.equal("corners" in spectrogramAudioConfig(form({}), null), false);
});

test("four corners must run top left, top right, bottom right, bottom left around a region of some size", () => {
  const square = [{ x: 0, y: 0 }, { x: 1, y: 0 }, { x: 1, y: 1 }, { x: 0, y: 1 }];
  const cases = [
    [square, null],
    [[{ x: 0.1, y: 0.2 }, { x: 0.8, y: 0.1 }, { x: 0.9, y: 0.95 }, { x: 0.05, y: 0.8 }], null],       // a tilted photograph
    [[square[0], square[3], square[2], square[1]], "errors.reconstruction.crossedCorners"],         // counter-clockwise
    [[square[0], square[1], square[3], square[2]], "errors.reconstruction.crossedCorners"],         // crossing
    [[square[0], square[1], { x: 0.5, y: 0.5 }, square[3]], "errors.reconstruction.crossedCorners"], // not convex
    [[square[0], { x: 0.005, y: 0 }, { x: 0.005, y: 0.005 }, { x: 0, y: 0.005 }], "errors.reconstruction.regionTooSmall"],
    [[square[0], square[1], { x: NaN, y: 1 }, square[3]], "errors.reconstruction.crossedCorners"],
    [square.slice(0, 3), "errors.reconstruction.selectFourCorners"],
  ];
  for (const [corners, key] of cases) assert.equal(cornersProblem(corners), key, JSON.stringify(corners));
  assert.deepEqual(cornerAt(50, 25, 200, 100), { x: 0.25, y: 0.25 });
  assert.deepEqual(cornerAt(-3, 140, 200, 100), { x: 0, y: 1 }, "a click on the border is clamped to the picture");
});

test("refusal codes show the catalogue's reconstruction texts, and every page text is worded in the three languages", () => {
  const catalogue = new Catalogue(JSON.parse(readFileSync(new URL("../../../desktop/src/zav_desktop/native_messages.json", import.meta.url), "utf8")));
  for (const code of ["invalid_image_corners", "spectrogram_budget", "input_unavailable", "no_such_code"]) {
    const key = reconstructionErrorKey(code);
    assert.match(key, /^errors\.reconstruction\./);
    assert.notEqual(catalogue.text(key, {}, "en"), key, `${key} is in the catalogue`);
  }
  assert.equal(reconstructionErrorKey("spectrogram_budget"), "errors.reconstruction.inputBudget");
  assert.equal(reconstructionErrorKey("no_such_code"), "errors.reconstruction.invalidInput");
  for (const [key, row] of Object.entries(SPECTROGRAM_AUDIO_TEXTS)) {
    assert.equal(row.length, PAGE_LOCALES.length, key);
    for (const text of row) assert.ok(typeof text === "string" && text.length > 0, key);
  }
  assert.equal(pageText("spectrogramAudio.problem.timeRange", { max: 30 }, "en"), "The end must come after the start, at most 30 s later.");
});

test("the result's facts come from its metadata and refuse metadata without rate or length", () => {
  assert.deepEqual(reconstructionFacts({ samples: 22050, sample_rate: 44100, seed: 3 }), { rate: 44100, samples: 22050, seconds: 0.5, seed: 3 });
  assert.throws(() => reconstructionFacts({ samples: 10 }), TypeError);
  assert.throws(() => reconstructionFacts({ samples: -1, sample_rate: 44100 }), TypeError);
});

test("painted strokes make an image-draw job within the stroke budget", () => {
  const stroke = (points, extra = {}) => ({ color: 0, size: 12, opacity: 1, canvasWidth: 480, canvasHeight: 320,
    points: Array.from({ length: points }, (_, i) => ({ x: (i % 100) / 100, y: 0.5 })), ...extra });
  assert.equal(spectrogramAudioConfig(defaultSpectrogramAudioForm(), null, []).mode, "image");
  assert.equal("strokes" in spectrogramAudioConfig(defaultSpectrogramAudioForm(), null, []), false);
  // A stroke of opacity 0 paints nothing and is not sent.
  assert.equal(spectrogramAudioConfig(defaultSpectrogramAudioForm(), null, [stroke(3, { opacity: 0 })]).mode, "image");
  const config = spectrogramAudioConfig(defaultSpectrogramAudioForm(), null, [stroke(2), stroke(1, { color: 255, opacity: 0.5, size: 40 })]);
  assert.equal(config.mode, "image_draw");
  assert.deepEqual(config.strokes[1], { color: 255, size: 40, size_unit: "px", canvas_width: 480, canvas_height: 320,
    opacity: 0.5, points: [{ x: 0, y: 0.5 }] });
  assert.equal(config.strokes[0].points.length, 2);

  // 256 strokes and 8192 points in all; 4096 points in one stroke.
  assert.equal(strokeRoom([], true), null);
  assert.equal(strokeRoom(Array.from({ length: 255 }, () => stroke(1)), true), null);
  assert.equal(strokeRoom(Array.from({ length: 256 }, () => stroke(1)), true), "spectrogramAudio.paint.tooManyStrokes");
  assert.equal(strokeRoom([stroke(4095)], false), null);
  assert.equal(strokeRoom([stroke(4096)], false), "spectrogramAudio.paint.strokeTooLong");
  assert.equal(strokeRoom([stroke(4096)], true), null);
  assert.equal(strokeRoom([stroke(4096), stroke(4095)], false), null);
  assert.equal(strokeRoom([stroke(4096), stroke(4096)], true), "spectrogramAudio.paint.tooManyPoints");
});

test("a suggestion puts the predicted window and dB range into the form", () => {
  const prediction = { predicted_window_ms: 23.4, win_length_ms: 23, hop_ms: 5.75, dynamic_range_db: 71.5,
    min_db: -71.5, max_db: 0, phase_initialization: "random", absolute_db_predicted: false };
  const form = applyPrediction(defaultSpectrogramAudioForm(), prediction);
  assert.equal(form.win_length_ms, "23");
  assert.equal(form.min_db, "-71.5");
  assert.equal(form.max_db, "0");
  assert.deepEqual(spectrogramAudioProblems(form), []);
  // Fields the record lacks (or holds as other than numbers) stay as they were.
  assert.equal(applyPrediction(defaultSpectrogramAudioForm(), { win_length_ms: "9" }).win_length_ms, "10");
  assert.equal(reconstructionErrorKey("m09_parameter_model_invalid"), "errors.reconstruction.predictionUnavailable");
  assert.equal(reconstructionErrorKey("m09_prediction_out_of_range"), "errors.reconstruction.predictionOutOfRange");
});

test("strokes on a recording make an audio-draw job that keeps the recording's phase", () => {
  const stroke = { color: 255, size: 8, opacity: 1, canvasWidth: 400, canvasHeight: 200, points: [{ x: 0.2, y: 0.5 }, { x: 0.4, y: 0.5 }] };
  const corners = [{ x: 0, y: 0 }, { x: 1, y: 0 }, { x: 1, y: 1 }, { x: 0, y: 1 }];
  const config = spectrogramAudioConfig(form({ invert_image: true, frequency_axis: "log", freq_start: "50" }), corners, [stroke], true);
  assert.equal(config.mode, "audio_draw");
  assert.equal(config.frequency_axis, "linear");
  assert.equal(config.invert_image, false);
  assert.equal("corners" in config, false);
  assert.deepEqual([config.channel, config.audio_fft, config.dynamic_range], [0, 1024, 60]);
  assert.equal(config.strokes.length, 1);
  assert.equal(config.vocoder, "none");
  assert.equal(config.algorithm, "griffin_lim");
  // Without strokes the recording is still the audio-draw source, with an empty list.
  assert.deepEqual(spectrogramAudioConfig(defaultSpectrogramAudioForm(), null, [], true).strokes, []);
});

test("a region above the pixel bound is measured as the service straightens it and names the scale that fits", () => {
  const full = [{ x: 0, y: 0 }, { x: 1, y: 0 }, { x: 1, y: 1 }, { x: 0, y: 1 }];
  // Corners on the picture's edges: 1001 by 1001 gives 1000 by 1000 and fits.
  assert.deepEqual(regionSize(full, 1001, 1001), { width: 1000, height: 1000, pixels: 1000000 });
  assert.equal(regionTooLarge(full, 1001, 1001), null);
  const cases = [
    // [corners, picture width, height, expected width, height, percent]
    [full, 2000, 2000, 1999, 1999, 50],
    [full, 1002, 1001, 1001, 1000, 99],
    [null, 1200, 1000, 1200, 1000, 91],  // no corners: the whole picture
    // A tilted quadrilateral: the longer of each pair of opposite edges.
    [[{ x: 0.1, y: 0.2 }, { x: 0.9, y: 0.1 }, { x: 0.95, y: 0.9 }, { x: 0.05, y: 0.8 }], 3000, 2000, 2706, 1606, 47],
  ];
  for (const [corners, w, h, width, height, percent] of cases) {
    const large = regionTooLarge(corners, w, h);
    assert.deepEqual(large, { width, height, pixels: width * height, percent }, `${w}x${h}`);
    // The named scale brings the same region within the bound.
    const scaled = regionSize(corners, Math.round(w * percent / 100), Math.round(h * percent / 100));
    assert.ok(scaled.pixels <= MAX_REGION_PIXELS, `${w}x${h} at ${percent}%: ${scaled.pixels}`);
  }
  assert.equal(regionTooLarge(null, 1000, 1000), null);
  assert.equal(regionTooLarge(full, 0, 0), null);  // size not known yet
});

// A grey picture of width by height on `paper`, with filled boxes
// [left, top, right, bottom (inclusive), level] drawn in order.
function drawn(width, height, paper, boxes) {
  const gray = new Uint8Array(width * height).fill(paper);
  for (const [l, t, r, b, v] of boxes) for (let y = t; y <= b; y++) gray.fill(v, y * width + l, y * width + r + 1);
  return gray;
}
// A 2-pixel frame around columns 22..179 and rows 12..99 of a 200 by 120
// picture, in `ink`.
const frameBoxes = (ink) => [[20, 10, 181, 11, ink], [20, 100, 181, 101, ink], [20, 10, 21, 101, ink], [180, 10, 181, 101, ink]];

test("a plot's frame is found inside the paper margins, its lines left out; pictures without one have none", () => {
  const inside = { left: 22, top: 12, right: 179, bottom: 99 };
  const labels = [[30, 104, 33, 112, 0], [60, 104, 66, 112, 0], [2, 40, 12, 46, 0], [80, 1, 120, 6, 0]];
  const cases = [
    // [what, gray, expected bounds or null]
    ["frame with labels in the margins", drawn(200, 120, 255, [...frameBoxes(0), ...labels]), inside],
    ["content touching the frame and a tone across the plot",
      drawn(200, 120, 255, [...frameBoxes(0), [50, 12, 60, 40, 0], [22, 60, 179, 61, 30], [170, 12, 179, 99, 20]]), inside],
    ["light lines on dark paper", drawn(200, 120, 0, frameBoxes(255)), inside],
    ["grey lines on off-white paper", drawn(200, 120, 240, frameBoxes(90)), inside],
    ["no frame: content in margins", drawn(200, 120, 255, [[22, 12, 179, 99, 128], [22, 60, 179, 61, 0], ...labels]), null],
    ["only two axes (an L)", drawn(200, 120, 255, [[20, 100, 181, 101, 0], [20, 10, 21, 101, 0]]), null],
    ["a filled block, not a frame", drawn(200, 120, 255, [[20, 10, 181, 101, 0]]), null],
    ["a frame too thick to be a line", drawn(200, 120, 255, [[20, 10, 181, 30, 0], [20, 90, 181, 101, 0], [20, 10, 40, 101, 0], [160, 10, 181, 101, 0]]), null],
    ["a spectrogram to the picture's edges", drawn(200, 120, 200, [[0, 0, 199, 119, 90], [0, 30, 199, 31, 0], [100, 0, 101, 119, 255]]), null],
    ["margins crowded with marks", drawn(200, 120, 255, [...frameBoxes(0), [0, 0, 199, 9, 0], [0, 102, 199, 119, 0]]), null],
    ["a tiny frame", drawn(200, 120, 255, [[50, 50, 60, 50, 0], [50, 56, 60, 56, 0], [50, 50, 50, 56, 0], [60, 50, 60, 56, 0]]), null],
  ];
  for (const [what, gray, expected] of cases) assert.deepEqual(plotFrame(gray, 200, 120), expected, what);
  assert.equal(plotFrame(new Uint8Array(4 * 4), 4, 4), null, "too small to have margins");
  // The corners of the bounds straighten to exactly the inside.
  const corners = boundsCorners(inside, 200, 120);
  assert.equal(cornersProblem(corners), null);
  assert.deepEqual(regionSize(corners, 200, 120), { width: 157, height: 87, pixels: 157 * 87 });
  // Colour pixels become grey with the weights the service decodes with.
  assert.deepEqual([...rgbaGray(Uint8Array.from([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 0, 10, 10, 10, 255]), 4, 1)], [76, 150, 29, 10]);
});

// Praat's picture of a spectrogram in its default 6 by 4 inch viewport,
// saved at 300 dpi (1800 by 1200 pixels), with and without its garnish
// (frame, axes and labels); made by the praat program when it is installed.
function praatPictures() {
  const dir = mkdtempSync(join(tmpdir(), "zav-s2w-praat-"));
  try {
    const script = join(dir, "picture.praat");
    writeFileSync(script, `form picture
  sentence folder
endform
Create Sound from formula: "syllables", 1, 0, 1.5, 16000, "if (x mod 0.5) < 0.3 then 0.5 * sin(2*pi*(150 + 200*(x mod 0.5))*x) * (1 + sin(2*pi*700*x)) else 0 fi"
To Spectrogram: 0.005, 5000, 0.002, 20, "Gaussian"
for garnish to 2
  Erase all
  Select outer viewport: 0, 6, 0, 4
  Paint: 0, 0, 0, 0, 100, "yes", 50, 6, 0, if garnish = 1 then "yes" else "no" fi
  Save as 300-dpi PNG file: folder$ + "/picture" + string$(garnish) + ".png"
endfor
`);
    const run = spawnSync("praat", ["--run", script, dir], { env: { ...process.env, HOME: dir }, encoding: "utf8" });
    if (run.error || run.status !== 0) return null;
    return [1, 2].map((n) => pngGray(readFileSync(join(dir, `picture${n}.png`))));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test("a Praat picture's plot area is found within its frame, and its size is named against the pixel bound", (t) => {
  const pictures = praatPictures();
  if (!pictures) { t.skip("the praat program is not installed"); return; }
  const [framed, bare] = pictures;
  assert.deepEqual([framed.width, framed.height], [1800, 1200]);
  const inside = plotFrame(framed.gray, framed.width, framed.height);
  assert.ok(inside, "Praat's garnished picture has a frame");
  // Just outside the bounds lie the frame's lines, inked across the whole
  // plot; the bounds' own rows and columns are not lines.
  const { width, gray } = framed;
  const inked = (x, y) => gray[y * width + x] < 128;
  const rowShare = (y) => { let n = 0; for (let x = inside.left; x <= inside.right; x++) n += inked(x, y); return n / (inside.right - inside.left + 1); };
  const colShare = (x) => { let n = 0; for (let y = inside.top; y <= inside.bottom; y++) n += inked(x, y); return n / (inside.bottom - inside.top + 1); };
  for (const [line, share] of [["top", rowShare(inside.top - 1)], ["bottom", rowShare(inside.bottom + 1)],
    ["left", colShare(inside.left - 1)], ["right", colShare(inside.right + 1)]]) assert.ok(share > 0.99, `${line} line: ${share}`);
  for (const share of [rowShare(inside.top), rowShare(inside.bottom), colShare(inside.left), colShare(inside.right)]) assert.ok(share < 0.9);
  // The margins hold the axes' numbers and titles: the picture's first
  // column of ink lies left of the frame.
  let firstInk = width;
  for (let y = 0; y < framed.height; y++) for (let x = 0; x < firstInk; x++) if (inked(x, y)) firstInk = x;
  assert.ok(firstInk < inside.left - 20, `labels from column ${firstInk}, plot from ${inside.left}`);
  // Whole, the picture is 2,160,000 pixels; its plot area is still above
  // the bound, and the page names that size and the scale that fits.
  assert.deepEqual(regionTooLarge(null, 1800, 1200), { width: 1800, height: 1200, pixels: 2160000, percent: 68 });
  const plot = regionTooLarge(boundsCorners(inside, 1800, 1200), 1800, 1200);
  assert.deepEqual([plot.width, plot.height], [inside.right - inside.left, inside.bottom - inside.top]);
  assert.ok(plot.pixels > MAX_REGION_PIXELS && plot.percent < 100, JSON.stringify(plot));
  // Without its garnish the picture has no frame to find.
  assert.equal(plotFrame(bare.gray, bare.width, bare.height), null);
});

// Recording in the browser: the chosen input through an AudioWorklet at the
// chosen rate (the browser resamples when the device runs at another), raw
// samples kept in the page until the capture stops, the last seconds kept
// for the live view. The browser's echo cancellation, noise suppression and
// automatic gain are switched off.

import { LIVE_SECONDS } from "./recording_web.js";

// The browser's audio inputs as the view lists devices.
export async function browserInputs(media = globalThis.navigator?.mediaDevices) {
  const listed = media && typeof media.enumerateDevices === "function" ? await media.enumerateDevices() : [];
  const inputs = listed.filter((d) => d.kind === "audioinput" && d.deviceId && d.deviceId !== "default").map((d, i) => ({
    id: d.deviceId, name: d.label || `${i + 1}`, hostapi: "browser", inputs: 8, outputs: 0 }));
  // The browser's default input first: before the page may record, the
  // browser names no device.
  return [{ id: "default", name: "default", hostapi: "browser", inputs: 8, outputs: 0 }, ...inputs];
}

// The browser's audio outputs the player can choose between, the default
// first; none where the browser cannot route a page's audio to a chosen
// output.
export async function browserOutputs(media = globalThis.navigator?.mediaDevices, Context = globalThis.AudioContext) {
  if (!Context || typeof Context.prototype.setSinkId !== "function") return [];
  const listed = media && typeof media.enumerateDevices === "function" ? await media.enumerateDevices() : [];
  const outputs = listed.filter((d) => d.kind === "audiooutput" && d.deviceId && d.deviceId !== "default").map((d, i) => ({
    id: d.deviceId, name: d.label || `${i + 1}`, hostapi: "browser", inputs: 0, outputs: 2 }));
  return [{ id: "default", name: "default", hostapi: "browser", inputs: 0, outputs: 2 }, ...outputs];
}

export class BrowserCapture {
  constructor({ media = globalThis.navigator?.mediaDevices, Context = globalThis.AudioContext } = {}) {
    this.media = media;
    this.Context = Context;
    this.lanes = [];
    this.frames = 0;
    this.error = "";
  }

  async start({ device, sample_rate: rate, channels, limit }) {
    if (!this.media || typeof this.media.getUserMedia !== "function" || typeof this.Context !== "function") {
      throw Object.assign(new Error("rec.web.noBrowserCapture"), { code: "rec.web.noBrowserCapture" });
    }
    const audio = { channelCount: { ideal: channels }, sampleRate: { ideal: rate }, echoCancellation: false,
      noiseSuppression: false, autoGainControl: false };
    if (device && device !== "default") audio.deviceId = { exact: device };
    this.stream = await this.media.getUserMedia({ audio, video: false });
    const track = this.stream.getAudioTracks()[0];
    const settings = track && typeof track.getSettings === "function" ? track.getSettings() : {};
    if (Number.isInteger(settings.channelCount) && settings.channelCount < channels) {
      for (const t of this.stream.getTracks()) t.stop();
      throw Object.assign(new Error("rec.web.channelsUnavailable"), { code: "rec.web.channelsUnavailable" });
    }
    this.context = new this.Context({ sampleRate: rate });
    await this.context.audioWorklet.addModule(new URL("./recording_worklet.js", import.meta.url));
    this.rate = this.context.sampleRate;
    this.channels = channels;
    this.limit = limit;
    this.lanes = Array.from({ length: channels }, () => []);
    this.window = Array.from({ length: channels }, () => []);
    this.windowFrames = 0;
    this.source = this.context.createMediaStreamSource(this.stream);
    this.node = new AudioWorkletNode(this.context, "zav-recording-capture", {
      numberOfInputs: 1, numberOfOutputs: 0, channelCount: channels, channelCountMode: "explicit",
      channelInterpretation: "discrete", processorOptions: { channels } });
    this.node.port.onmessage = (event) => this.take(event.data);
    this.source.connect(this.node);
  }

  take(block) {
    if (this.frames >= this.limit) return;
    let n = block[0].length;
    if (this.frames + n > this.limit) {
      n = this.limit - this.frames;
      block = block.map((lane) => lane.subarray(0, n));
      this.error ||= "rec.web.budgetReached";
    }
    for (let c = 0; c < this.channels; c++) {
      this.lanes[c].push(block[c]);
      this.window[c].push(block[c]);
    }
    this.frames += n;
    this.windowFrames += n;
    const keep = LIVE_SECONDS * this.rate;
    while (this.windowFrames - this.window[0][0].length >= keep) {
      this.windowFrames -= this.window[0][0].length;
      for (const lane of this.window) lane.shift();
    }
  }

  snapshot() {
    return { frames: this.frames, rate: this.rate, error: this.error, window: this.window.map(join) };
  }

  async stop() {
    if (this.source) this.source.disconnect();
    if (this.node) {
      // The frames the audio thread still holds, then nothing more.
      await new Promise((done) => {
        const timer = setTimeout(done, 500);
        this.node.port.onmessage = (event) => {
          if (event.data === "flushed") {
            clearTimeout(timer);
            done();
          } else {
            this.take(event.data);
          }
        };
        this.node.port.postMessage("flush");
      });
      this.node.port.onmessage = null;
    }
    if (this.stream) for (const track of this.stream.getTracks()) track.stop();
    if (this.context) await this.context.close();
    return { frames: this.frames, rate: this.rate, error: this.error, data: this.lanes.map(join) };
  }
}

function join(parts) {
  const out = new Float32Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

// Plays one channel's samples through the browser's output.
export class BrowserPlayer {
  constructor(Context = globalThis.AudioContext) {
    this.Context = Context;
    this.node = null;
  }

  // Plays through `sink` (an output's device id; "" or "default" for the
  // browser's default output).
  async play(samples, rate, sink = "") {
    this.stop();
    this.context ??= new this.Context();
    const wanted = sink && sink !== "default" ? sink : "";
    if (typeof this.context.setSinkId === "function" && (this.context.sinkId || "") !== wanted) {
      try {
        await this.context.setSinkId(wanted);
      } catch {
        throw Object.assign(new Error("rec.web.outputUnavailable"), { code: "rec.web.outputUnavailable" });
      }
    }
    const buffer = this.context.createBuffer(1, Math.max(1, samples.length), rate);
    buffer.copyToChannel(samples, 0);
    const node = this.context.createBufferSource();
    node.buffer = buffer;
    node.connect(this.context.destination);
    node.onended = () => { if (this.node === node) this.node = null; };
    node.start();
    this.node = node;
  }

  playing() {
    return this.node !== null;
  }

  stop() {
    if (this.node) {
      try { this.node.stop(); } catch { /* already ended */ }
      this.node = null;
    }
  }
}

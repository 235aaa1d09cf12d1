// The vocal-tract studio on the in-browser runtime: each operation goes to
// the compute Worker's `vocal_tract` row, the checkpoint pieces of the
// answers are kept (and in the session's storage, so a reloaded page builds
// its runtime again with the same voice, library, keyframes, audio settings
// and configuration), and the sound is pulled and played with Web Audio,
// each pull acknowledging what was heard.
//
//   const studio = new BrowserVocal(host);             // host: the compute Worker (lib/compute.js)
//   const meta = await studio.call("meta");            // value, or throws Error(text) with .reply {error}
//   await studio.call("live", { active: true });       // starts pulling and playing

const STORAGE_KEY = "zav.vocalCheckpoint";
// How far ahead the player keeps sound scheduled, and how often it looks.
const AHEAD_SECONDS = 0.4;
const PUMP_MS = 60;
const STARTS = new Set(["live", "preview", "animation/play", "audio/test"]);
const STOPS = new Set(["deactivate", "animation/stop", "shutdown"]);

export function decodePcm(base64) {
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return new Float32Array(bytes.buffer, 0, bytes.length >> 2);
}

export class BrowserVocal {
  constructor(host, { storage = globalThis.sessionStorage, makeContext = (rate) => new AudioContext({ sampleRate: rate }) } = {}) {
    this.host = host;
    this.storage = storage;
    this.makeContext = makeContext;
    this.held = null;
    this.opened = null;
    this.player = null;
  }

  // The pieces kept so far: a whole checkpoint once `meta` has answered.
  checkpoint() { return this.held; }

  async _row(op, body) {
    const answer = await this.host.call("vocal_tract", null, { op, body });
    if (answer && typeof answer.error === "string") {
      const error = new Error(answer.error);
      error.reply = { error: answer.error };
      throw error;
    }
    if (answer.checkpoint) {
      this.held = { ...(this.held || {}), ...answer.checkpoint };
      try { this.storage?.setItem(STORAGE_KEY, JSON.stringify(this.held)); } catch { /* kept in memory only */ }
    }
    return answer.value;
  }

  // The first call builds the runtime, from the stored checkpoint when there is one.
  _open() {
    if (!this.opened) {
      let stored = null;
      try { stored = JSON.parse(this.storage?.getItem(STORAGE_KEY) || "null"); } catch { stored = null; }
      this.opened = this.host.call("vocal_tract", null, { op: "open", checkpoint: stored })
        .catch(() => this.host.call("vocal_tract", null, { op: "open" }))
        .then((answer) => { this.held = answer.checkpoint || null; });
    }
    return this.opened;
  }

  async call(op, body = {}) {
    await this._open();
    if (STOPS.has(op) || (op === "live" && !body.active)) this._stopPlayer();
    const value = await this._row(op, body);
    if (op === "shutdown") this.opened = null;
    if (STARTS.has(op) && !(op === "live" && !body.active) && value && value.playback_generation !== undefined) {
      this._startPlayer(value.playback_generation);
    }
    return value;
  }

  // ------------------------------------------------------------- playback

  _startPlayer(generation) {
    this._stopPlayer();
    const player = { generation, context: null, next: 0, began: 0, received: 0, eof: false, timer: null, busy: false };
    this.player = player;
    const tick = async () => {
      if (this.player !== player || player.busy) return;
      player.busy = true;
      try {
        await this._pump(player);
      } catch (e) {
        // a full buffer waits for the next tick; anything else ends the playback
        if (!String(e && e.message).includes("音频缓冲已满")) this._stopPlayer();
      } finally {
        player.busy = false;
      }
    };
    player.timer = setInterval(tick, PUMP_MS);
    tick();
  }

  // Seconds of this playback the speakers have played.
  _heard(player) {
    if (!player.context) return 0;
    const rate = player.context.sampleRate;
    return Math.max(0, Math.min(player.received / rate, player.context.currentTime - player.began));
  }

  async _pump(player) {
    const position = this._heard(player);
    if (player.eof) {
      if (!player.context) {
        this._stopPlayer();
        return;
      }
      if (player.context && player.context.currentTime >= player.next) {
        clearInterval(player.timer);
        await this._row("status", { completed: true, position: player.received / player.context.sampleRate,
          playback_generation: player.generation });
        if (this.player === player) this._stopPlayer();
      }
      return;
    }
    if (player.context && player.next - player.context.currentTime > AHEAD_SECONDS) return;
    const packet = await this._row("audio/pull", { playback_generation: player.generation, position });
    if (this.player !== player) return;
    if (packet.samples > 0) {
      if (!player.context) {
        player.context = this.makeContext(packet.sample_rate);
        // A context made outside the click that started the sound may wait
        // for a resume (the page has been interacted with by then).
        if (player.context.state === "suspended" && player.context.resume) player.context.resume().catch(() => {});
        player.began = player.context.currentTime + 0.05;
        player.next = player.began;
      }
      const ctx = player.context;
      const samples = decodePcm(packet.base64);
      const buffer = ctx.createBuffer(1, samples.length, packet.sample_rate);
      buffer.copyToChannel(samples, 0);
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      source.connect(ctx.destination);
      const at = Math.max(player.next, ctx.currentTime);
      source.start(at);
      player.next = at + samples.length / packet.sample_rate;
      player.received += samples.length;
    }
    if (packet.eof) player.eof = true;
  }

  _stopPlayer() {
    const player = this.player;
    this.player = null;
    if (!player) return;
    clearInterval(player.timer);
    if (player.context) player.context.close().catch(() => {});
  }
}

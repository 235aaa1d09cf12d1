// The audio thread's half of a browser capture: hands each block of the
// input's channels to the page in batches of about 2,048 frames.

const BATCH_FRAMES = 2048;

class CaptureProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.channels = options.processorOptions.channels;
    this.blocks = [];
    this.frames = 0;
    // At the end of a capture the page asks for the frames still held here.
    this.port.onmessage = (event) => {
      if (event.data !== "flush") return;
      this.send();
      this.port.postMessage("flushed");
    };
  }

  send() {
    if (!this.frames) return;
    const joined = [];
    for (let c = 0; c < this.channels; c++) {
      const lane = new Float32Array(this.frames);
      let at = 0;
      for (const b of this.blocks) { lane.set(b[c], at); at += b[c].length; }
      joined.push(lane);
    }
    this.port.postMessage(joined, joined.map((lane) => lane.buffer));
    this.blocks = [];
    this.frames = 0;
  }

  process(inputs) {
    const input = inputs[0];
    if (input && input.length) {
      const frames = input[0].length;
      const block = [];
      for (let c = 0; c < this.channels; c++) block.push(input[c] ? input[c].slice() : new Float32Array(frames));
      this.blocks.push(block);
      this.frames += frames;
      if (this.frames >= BATCH_FRAMES) this.send();
    }
    return true;
  }
}

registerProcessor("zav-recording-capture", CaptureProcessor);

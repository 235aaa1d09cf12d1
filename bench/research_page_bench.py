#!/usr/bin/python3
"""Where the page's side of "research_audio" spends its time, in the real
desktop window under Xvfb, run by hand after a build:

    /usr/bin/python3 bench/research_page_bench.py BUILD_DIR [--seconds 120] [--rounds 2]

The recording is the research audio benchmark's largest case: 48 kHz,
6 channels, 16-bit, 120 s (69 MB, just above the 64,000,000-byte budget),
so the shell sends a 44.1 kHz preview keeping all six channels. The folder
is granted through the real folder dialog; then, in the page:

  end_to_end   the waveform lane's own call (views/research.js
               recordingAudio): from the request to the decoded channels
               and their overviews, what a user waits for;
  arrival      the same operation sent on the channel with a request id of
               the bench's own: from the call to the answer's arrival in
               the page (the shell's work, the channel's encoding, the
               transfer into the page and its message parse);
  parse, bytes, decode, overviews
               the page's steps on that answer, one by one: the reply's
               JSON, the payload's bytes, the WAV's samples per channel,
               the waveform overviews.

Each round uses a fresh copy of the file (a new file id), so nothing is
served from the page's cache of the last recording. Figures are
milliseconds; the answer's size is reported with them.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROAD = os.path.join(HERE, "..", "frontend", "tests", "window_slow")
sys.path.insert(0, ROAD)

import window_road_test as road  # noqa: E402  (folder dialog, Page, window start)

wt = road.wt
LISTING_TIMEOUT = 120.0
ROUND_TIMEOUT = 600.0

# Runs in the page: one round on the recording `name`; leaves its figures
# in window.__researchBench.
ROUND = r"""
(async (name) => {
  const out = window.__researchBench = { done: false };
  try {
    const { state } = await import("./views/state.js");
    const { recordingAudio } = await import("./views/research.js");
    const research = await import("./lib/research.js");
    const wav = await import("./lib/wav.js");
    const entry = state.listing.audio.find((e) => e.name === name);
    if (!entry) throw new Error("no listing entry " + name);
    let t = performance.now();
    const record = await recordingAudio(entry);
    out.end_to_end = performance.now() - t;
    out.channels = record.audio.channels;
    out.frames = record.audio.frames;
    out.rate = record.audio.rate;

    // The same answer again, step by step, beside the client's queue.
    const files = state.client.files;
    const id = "bench-" + Math.random().toString(36).slice(2);
    const arrived = new Promise((resolve) => {
      files.taskReady.connect((answerId, text) => { if (answerId === id) resolve([performance.now(), text]); });
    });
    t = performance.now();
    files.task(id, JSON.stringify({ op: "research_audio", id: entry.id }));
    const [when, text] = await arrived;
    out.arrival = when - t;
    out.answer_chars = text.length;
    t = performance.now();
    const reply = JSON.parse(text);
    out.parse = performance.now() - t;
    if (!reply.ok) throw new Error("refused: " + reply.error);
    t = performance.now();
    const bytes = wav.base64ToBytes(reply.value.base64);
    out.bytes = performance.now() - t;
    out.payload_bytes = bytes.length;
    t = performance.now();
    const audio = research.decodeWav(bytes);
    out.decode = performance.now() - t;
    t = performance.now();
    audio.data.map((samples) => research.waveformOverview(samples));
    out.overviews = performance.now() - t;
  } catch (e) {
    out.error = String(e && e.stack ? e.stack : e);
  }
  out.done = true;
  return true;
})
"""


def make_recording(path, seconds):
    subprocess.run(["sox", "-n", "-r", "48000", "-b", "16", "-c", "6", path, "synth", str(seconds),
                    "sine", "220", "sine", "330", "sine", "440", "sine", "550", "pinknoise", "brownnoise",
                    "gain", "-6"], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=120.0)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    xvfb, display_name = wt.start_xvfb()
    temp = tempfile.mkdtemp(prefix="zav-research-page-bench-", dir="/tmp")
    shell = None
    try:
        folder = os.path.join(temp, "recordings")
        os.makedirs(folder)
        first = os.path.join(folder, "six-0.wav")
        make_recording(first, args.seconds)
        for k in range(1, args.rounds):
            shutil.copyfile(first, os.path.join(folder, "six-%d.wav" % k))
        size = os.path.getsize(first)
        shell, lines, page = road.start_window(build, temp, display_name, os.path.join(temp, "artifacts"))
        page.tools.ws.settimeout(ROUND_TIMEOUT)
        page.wait("document.querySelector('#choose-folder') && !document.querySelector('#choose-folder').disabled",
                  "the channel's files object", road.START_TIMEOUT)
        page.js("setTimeout(() => document.querySelector('#choose-folder').click(), 0); true")
        road.answer_folder_dialog(display_name, folder)
        page.wait("document.querySelectorAll('#filerows .filerow').length === %d" % args.rounds, "the listing",
                  LISTING_TIMEOUT)
        hold = os.environ.get("RESEARCH_BENCH_HOLD")
        if hold:  # a profiler attaches to the window's processes meanwhile
            print("holding until %s exists; window pid %d" % (hold, shell.pid), flush=True)
            while not os.path.exists(hold):
                time.sleep(0.2)
        print("recording: %d bytes, %g s, 48 kHz, 6 channels, 16-bit" % (size, args.seconds))
        keys = ("end_to_end", "arrival", "parse", "bytes", "decode", "overviews")
        print("%-6s %s" % ("round", " ".join("%11s" % k for k in keys)))
        for k in range(args.rounds):
            page.js("(%s)(%s)" % (ROUND, json.dumps("six-%d.wav" % k)))
            deadline = time.monotonic() + ROUND_TIMEOUT
            while not page.js("window.__researchBench && window.__researchBench.done"):
                if time.monotonic() > deadline:
                    wt.fail("round %d did not finish" % k)
                time.sleep(0.2)
            figures = page.js("window.__researchBench")
            if figures.get("error"):
                wt.fail("round %d: %s" % (k, figures["error"]))
            print("%-6d %s" % (k, " ".join("%11.0f" % figures[key] for key in keys)))
            print("       answer %d characters, payload %d bytes, %d channels x %d frames at %d Hz"
                  % (figures["answer_chars"], figures["payload_bytes"], figures["channels"], figures["frames"],
                     figures["rate"]))
    finally:
        road.end_window_test(shell, xvfb, temp)


if __name__ == "__main__":
    main()

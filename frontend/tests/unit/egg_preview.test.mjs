import assert from "node:assert/strict";
import { test } from "node:test";
import { dbRange, marksIn, microView, PreviewRequests } from "../../src/lib/egg_preview.js";

// Timers the test advances by hand.
function manualTimers() {
  let now = 0;
  let next = 1;
  const pending = new Map();
  return {
    setTimeout(fn, ms) {
      pending.set(next, { fn, at: now + ms });
      return next++;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    advance(ms) {
      now += ms;
      for (const [id, { fn, at }] of [...pending]) {
        if (at <= now) {
          pending.delete(id);
          fn();
        }
      }
    },
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("a burst of changes sends one request; a newer change waits for the one in flight and supersedes it", async () => {
  const timers = manualTimers();
  const sent = [];
  const shown = [];
  const answers = [];
  const requests = new PreviewRequests({
    send: (config) => {
      sent.push(config);
      return new Promise((resolve) => answers.push(() => resolve(`view ${config.n}`)));
    },
    onResult: (result) => shown.push(result),
    delayMs: 100,
    timers,
  });
  for (let n = 1; n <= 5; n++) requests.schedule({ n });
  timers.advance(99);
  assert.equal(sent.length, 0, "nothing before the debounce delay");
  timers.advance(1);
  await settle();
  assert.deepEqual(sent, [{ n: 5 }], "only the last of the burst");

  // Two more changes while the first is out: only the newest goes, after it.
  requests.schedule({ n: 6 });
  requests.schedule({ n: 7 });
  timers.advance(100);
  await settle();
  assert.equal(sent.length, 1, "one request in flight at a time");
  answers[0]();
  await settle();
  await settle();
  assert.deepEqual(shown, [], "the answer to a superseded view is dropped");
  assert.deepEqual(sent, [{ n: 5 }, { n: 7 }]);
  answers[1]();
  await settle();
  assert.deepEqual(shown, ["view 7"]);

  // After cancel nothing waiting is sent and a late answer is dropped.
  requests.schedule({ n: 8 });
  timers.advance(100);
  await settle();
  requests.cancel();
  answers[2]();
  await settle();
  assert.deepEqual(shown, ["view 7"]);
});

test("the micro window zooms about its centre, scrolls by half a window and stays in bounds", () => {
  const durationS = 10;
  const v = { centerS: 5, widthMs: 50 };
  assert.deepEqual(microView(v, "in", { durationS }), { centerS: 5, widthMs: 25 });
  assert.deepEqual(microView(v, "out", { durationS, factor: 4 }), { centerS: 5, widthMs: 200 });
  assert.deepEqual(microView(v, "right", { durationS }), { centerS: 5.025, widthMs: 50 });
  assert.deepEqual(microView({ centerS: 0.01, widthMs: 50 }, "left", { durationS }), { centerS: 0, widthMs: 50 });
  assert.deepEqual(microView({ centerS: 5, widthMs: 6 }, "in", { durationS }), { centerS: 5, widthMs: 5 });
  assert.deepEqual(microView({ centerS: 5, widthMs: 4000 }, "out", { durationS }), { centerS: 5, widthMs: 5000 });
  assert.deepEqual(microView(v, "at", { durationS, time: 12 }), { centerS: 10, widthMs: 50 });
});

test("marks of the window as fractions of its width; dB sliders stay ordered", () => {
  const view = { centerS: 1, widthMs: 100 };
  const fractions = marksIn([0.94, 0.95, 1.0, 1.049, 1.05], view);
  assert.equal(fractions.length, 3);
  assert.ok(Math.abs(fractions[0]) < 1e-9 && Math.abs(fractions[1] - 0.5) < 1e-9 && Math.abs(fractions[2] - 0.99) < 1e-9);
  assert.deepEqual(dbRange({ vmin: -70, vmax: -10 }, "vmin"), { vmin: -70, vmax: -10 });
  assert.deepEqual(dbRange({ vmin: -5, vmax: -10 }, "vmin"), { vmin: -11, vmax: -10 });
  assert.deepEqual(dbRange({ vmin: -70, vmax: -80 }, "vmax"), { vmin: -70, vmax: -69 });
  assert.deepEqual(dbRange({ vmin: -500, vmax: 90 }, "vmax"), { vmin: -160, vmax: 20 });
  assert.deepEqual(dbRange({ vmin: 20, vmax: 20 }, "vmin"), { vmin: 19, vmax: 20 });
});

// Per-pixel reduction of a time series for drawing: a range of rows is cut
// into `width` pixel columns and each column keeps at most five of its
// points, in time order: the first, the last, the first gap (NaN) and the
// smallest and largest value. Lines drawn through the kept points look the
// same as through all of them, and gaps stay visible.

// First index with times[i] >= t (times sorted ascending).
export function lowerBound(times, t) {
  let lo = 0, hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (times[mid] < t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// First index with times[i] > t.
export function upperBound(times, t) {
  let lo = 0, hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (times[mid] <= t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// times, values: equally long arrays (values NaN where there is none).
// Returns {t, v} (Float64Array) of the kept points of start <= time <= end.
export function decimate(times, values, start, end, width) {
  if (!(end > start) || !(width >= 1)) throw new RangeError("empty window");
  const i0 = lowerBound(times, start);
  const i1 = upperBound(times, end);
  const n = i1 - i0;
  if (n <= 0) return { t: new Float64Array(0), v: new Float64Array(0) };
  if (n <= width * 2) {
    return { t: Float64Array.from(times.subarray ? times.subarray(i0, i1) : times.slice(i0, i1)),
      v: Float64Array.from(values.subarray ? values.subarray(i0, i1) : values.slice(i0, i1)) };
  }
  const outT = new Float64Array(Math.min(n, (width + 1) * 5));
  const outV = new Float64Array(outT.length);
  const keep = new Int32Array(5);
  let o = 0;
  const scale = width / (end - start);
  let i = i0;
  while (i < i1) {
    // one pixel column: rows i .. j-1
    const pixel = Math.floor((times[i] - start) * scale + 1e-9);
    let gap = -1, lo = -1, hi = -1, loV = Infinity, hiV = -Infinity;
    let j = i;
    for (; j < i1; j++) {
      if (j > i && Math.floor((times[j] - start) * scale + 1e-9) !== pixel) break;
      const v = values[j];
      if (v !== v) {
        if (gap < 0) gap = j;
      } else {
        if (v < loV) { loV = v; lo = j; }
        if (v > hiV) { hiV = v; hi = j; }
      }
    }
    // first, last, first gap, minimum, maximum: in time order, each once
    let k = 0;
    keep[k++] = i;
    if (j - 1 !== i) keep[k++] = j - 1;
    if (gap >= 0) keep[k++] = gap;
    if (lo >= 0) keep[k++] = lo;
    if (hi >= 0) keep[k++] = hi;
    for (let a = 1; a < k; a++) {
      const x = keep[a];
      let b = a - 1;
      while (b >= 0 && keep[b] > x) { keep[b + 1] = keep[b]; b--; }
      keep[b + 1] = x;
    }
    let prev = -1;
    for (let a = 0; a < k; a++) {
      const idx = keep[a];
      if (idx === prev) continue;
      outT[o] = times[idx];
      outV[o] = values[idx];
      o++;
      prev = idx;
    }
    i = j;
  }
  return { t: outT.subarray(0, o), v: outV.subarray(0, o) };
}

// Count, mean, minimum and maximum of the finite values of
// start <= time <= end (the statistics the parameter table shows). The mean
// is the signed mean: for a measure that can be negative it lies between
// the minimum and the maximum.
export function rangeStats(times, values, start = -Infinity, end = Infinity) {
  const i0 = lowerBound(times, start);
  const i1 = upperBound(times, end);
  let count = 0, sum = 0, min = Infinity, max = -Infinity;
  for (let i = i0; i < i1; i++) {
    const v = values[i];
    if (!Number.isFinite(v)) continue;
    count++;
    sum += v;
    if (v < min) min = v;
    if (v > max) max = v;
  }
  return count === 0 ? { count, mean: null, min: null, max: null } : { count, mean: sum / count, min, max };
}

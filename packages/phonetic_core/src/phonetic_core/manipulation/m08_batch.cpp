#include "phonetic_core/manipulation/m08_batch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>

namespace phonetic_core::manipulation {

namespace {

// The batch script: a fixed head, then one block per combination with its
// PitchTier points written out as "Add point" lines (numbers only, in the
// shortest text that reads back exactly), then the store procedure. Points
// as lines cost Praat one command each; read from a table they cost it a
// loop of queries per point.
constexpr std::string_view BATCH_HEAD = R"(form Pitch manipulation continuum
    sentence Folder
    sentence Sound_path
    real Xmin 0
    real Xmax 1
endform
sound = Read from file: sound_path$
part = Extract part: xmin, xmax, "rectangular", 1, "yes"
)";

constexpr std::string_view COMBINATION_HEAD = R"(random_initializeWithSeedUnsafelyButPredictably: 8108
tier = Create PitchTier: "modified", xmin, xmax
)";

constexpr std::string_view COMBINATION_TAIL = R"(selectObject: part
manipulation = To Manipulation: 0.01, 75, 600
selectObject: manipulation, tier
Replace pitch tier
selectObject: manipulation
result = Get resynthesis (overlap-add)
)";

std::vector<double> sorted_values(const ControlPoint& p) {
    std::vector<double> v = p.freqs;
    if (p.mode == PointMode::order) std::sort(v.begin(), v.end());
    if (p.mode == PointMode::reverse) std::sort(v.begin(), v.end(), std::greater<>());
    return v;
}

std::vector<ControlPoint> all_points(const BatchInput& input) {
    std::vector<ControlPoint> points{input.first};
    points.insert(points.end(), input.knots.begin(), input.knots.end());
    points.push_back(input.last);
    return points;
}

}  // namespace

std::vector<std::vector<double>> combinations(const std::vector<ControlPoint>& points) {
    std::size_t diagonal = 1;
    for (const ControlPoint& p : points) {
        if (p.mode == PointMode::order || p.mode == PointMode::reverse) diagonal = p.freqs.size();
    }
    std::vector<std::vector<double>> lists;
    for (const ControlPoint& p : points) lists.push_back(sorted_values(p));
    // The crossed points: "full" points with more than one value, the last
    // varying fastest.
    std::vector<std::size_t> crossed;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (points[i].mode == PointMode::full && points[i].freqs.size() > 1) crossed.push_back(i);
    }
    std::vector<std::vector<double>> out;
    for (std::size_t k = 0; k < diagonal; ++k) {
        std::vector<std::size_t> at(crossed.size(), 0);
        while (true) {
            std::vector<double> combo;
            combo.reserve(points.size());
            std::size_t c = 0;
            for (std::size_t i = 0; i < points.size(); ++i) {
                const ControlPoint& p = points[i];
                if (p.mode == PointMode::order || p.mode == PointMode::reverse) {
                    combo.push_back(lists[i][k]);
                } else if (p.mode == PointMode::full && p.freqs.size() > 1) {
                    combo.push_back(lists[i][at[c++]]);
                } else {
                    combo.push_back(lists[i].front());
                }
            }
            out.push_back(std::move(combo));
            // Next product entry; past the last one the loop ends.
            bool carry = true;
            for (std::size_t d = crossed.size(); carry && d > 0;) {
                --d;
                if (++at[d] < points[crossed[d]].freqs.size()) {
                    carry = false;
                } else {
                    at[d] = 0;
                }
            }
            if (carry) break;
        }
    }
    return out;
}

std::vector<std::pair<double, double>> batch_points(const BatchInput& input, const std::vector<double>& values) {
    const std::vector<ControlPoint> points = all_points(input);
    if (values.size() != points.size()) throw std::invalid_argument("one control value per point required");
    const double t1 = points.front().time;
    const double t2 = points.back().time;
    const auto& times = input.times;
    const auto& f0 = input.original_f0;
    bool any_segment_frame = false;
    for (double t : times) any_segment_frame = any_segment_frame || (t >= t1 && t <= t2);
    if (!any_segment_frame) throw std::runtime_error("no pitch frame between the first and the last control point");

    std::vector<std::pair<double, double>> out;
    for (std::size_t i = 0; i < times.size() && i < f0.size(); ++i) {
        const double t = times[i];
        if (t < input.xmin || t > input.xmax) continue;
        double value = f0[i];
        if (t >= t1 && t <= t2) {
            double ramp = 0.0;
            for (std::size_t p = 0; p + 1 < points.size(); ++p) {
                const double ta = points[p].time;
                const double tb = points[p + 1].time;
                if (t >= ta && t <= tb) ramp = values[p] + (values[p + 1] - values[p]) * (t - ta) / (tb - ta);
            }
            value = input.offset_mode ? f0[i] + ramp : ramp;
        }
        if (value > 0.0) out.emplace_back(t, value);
    }
    for (std::size_t p = 0; p < points.size(); ++p) {
        double value = values[p];
        if (input.offset_mode && !times.empty()) {
            std::size_t nearest = 0;
            for (std::size_t i = 1; i < times.size(); ++i) {
                if (std::fabs(times[i] - points[p].time) < std::fabs(times[nearest] - points[p].time)) nearest = i;
            }
            value += f0[nearest];
        }
        if (value > 0.0) out.emplace_back(points[p].time, value);
    }
    return out;
}

std::string batch_name(const BatchInput& input, const std::vector<double>& values, std::size_t number) {
    const std::vector<ControlPoint> points = all_points(input);
    std::string path;
    for (std::size_t i = 0; i < values.size(); ++i) path += (i ? "-" : "") + fixed(values[i], 1);
    std::string knots;
    for (std::size_t k = 0; k < input.knots.size(); ++k) {
        knots += "_k" + fixed(input.knots[k].time, 2) + "_" + fixed(values[k + 1], 1) + "Hz";
    }
    const std::string base = name_prefix(input.stem, input.xmin, input.xmax);
    std::string tag = "seg_" + fixed(points.front().time, 2) + "-" + fixed(points.back().time, 2) + "_kn" +
                      std::to_string(input.knots.size()) + "_lin";
    if (input.offset_mode) tag += "_offset";
    tag += "_Fpath_" + path + knots + "_combo" + std::to_string(number);
    return base + "_" + tag + "_" + std::to_string(input.start_index + number) + ".wav";
}

namespace {

// The script of the combinations run, run + runs, run + 2 runs, ... (counted
// from 0); output c is stored as "out" c + 1.
PraatScript combination_script(const BatchInput& input, const std::vector<std::vector<double>>& combos,
                               std::size_t run, std::size_t runs) {
    PraatScript script{"m08_linear", std::string(BATCH_HEAD)};
    std::string& text = script.text;
    for (std::size_t c = run; c < combos.size(); c += runs) {
        text += COMBINATION_HEAD;
        for (const auto& [t, f] : batch_points(input, combos[c])) {
            text += "Add point: ";
            text += praat_number(t);
            text += ", ";
            text += praat_number(f);
            text += '\n';
        }
        text += COMBINATION_TAIL;
        text += "@store: result, folder$, \"out" + std::to_string(c + 1) + "\"\n";
        text += "removeObject: tier, manipulation, result\n";
    }
    text += store_procedure();
    return script;
}

}  // namespace

PraatScript batch_script(const BatchInput& input) {
    return combination_script(input, combinations(all_points(input)), 0, 1);
}

void generate_batch_linear(PraatRunner& runner, const BatchInput& input, const BatchEmit& emit) {
    const std::vector<std::vector<double>> combos = combinations(all_points(input));
    // The combinations are dealt out to the runs the program may make at
    // once, in turn; every combination's points are computed (and its
    // segment checked) before Praat starts.
    const std::size_t runs = std::max<std::size_t>(1, std::min(runner.parallel_runs(), combos.size()));
    std::vector<PraatJob> jobs;
    for (std::size_t r = 0; r < runs; ++r) {
        jobs.push_back({combination_script(input, combos, r, runs),
                        {{".wav", input.snd.file}},
                        {praat_number(input.xmin), praat_number(input.xmax)}});
    }
    // Outputs go to `emit` in combination order. One that comes before its
    // turn waits here until the runs behind it have caught up: with runs
    // doing equal work, that is about one output per run.
    std::vector<std::size_t> stored(runs, 0);
    std::map<std::size_t, Output> early;
    std::size_t next = 0;
    const auto hand_over = [&](std::size_t c, Output&& out) {
        emit(batch_name(input, combos[c], c + 1), std::move(out), combos[c]);
        next = c + 1;
    };
    const JobLineHandler on_line = [&](std::size_t run, std::string_view line, const TakeFile& take) {
        if (!line.starts_with("sound ")) return;
        const std::size_t c = run + stored[run] * runs;
        if (c >= combos.size()) throw PraatFailure("praat wrote more sounds than combinations");
        ++stored[run];
        Output out = take_output(line, take);
        if (c != next) {
            early.emplace(c, std::move(out));
            return;
        }
        hand_over(c, std::move(out));
        for (auto it = early.find(next); it != early.end(); it = early.find(next)) {
            Output waiting = std::move(it->second);
            early.erase(it);
            hand_over(next, std::move(waiting));
        }
    };
    if (runs == 1) {
        runner.run(jobs[0].script, jobs[0].inputs, jobs[0].values,
                   [&](std::string_view line, const TakeFile& take) { on_line(0, line, take); });
    } else {
        runner.run_each(jobs, on_line);
    }
    if (next != combos.size()) throw PraatFailure("praat wrote fewer sounds than combinations");
}

}  // namespace phonetic_core::manipulation

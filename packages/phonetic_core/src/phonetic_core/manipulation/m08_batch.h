#pragma once
// Linear pitch continua: the F0 between a first and a last control point
// redrawn as straight ramps through the control points, one resynthesised
// output per admitted combination of the points' candidate frequencies,
// each with a name that says what was done.
//
// The combinations and every PitchTier point are computed here and written
// into the scripts; the praat program then resynthesises the outputs, the
// combinations dealt out in turn to as many runs of it as the runner lets go
// at once, and each output is handed over, in combination order, as soon as
// it and those before it are stored, so the caller writes one output away
// before it takes the next. The program may store the next output in its
// private folder meanwhile; no batch is held in memory (an output that
// arrives before its turn waits only for the runs behind it).
//
//   generate_batch_linear(runner, {snd, "v", times, f0, 0.2, 1.0, first, last, knots, false, 0},
//                         [&](const std::string& name, Output&& out, const std::vector<double>& values) {
//                             writer(name, out);
//                         });
//
// Unlike the earlier generation, frames whose F0 (source or ramp) is 0 Hz
// or below add no point to the PitchTier: an unvoiced frame would pull the
// resynthesised F0 towards 0 at every voicing edge.
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "phonetic_core/manipulation/m08_rules.h"
#include "phonetic_core/manipulation/m08_synthesis.h"

namespace phonetic_core::manipulation {

struct BatchInput {
    const Sound& snd;
    std::string stem;
    const std::vector<double>& times;
    const std::vector<double>& original_f0;
    double xmin = 0.0;
    double xmax = 0.0;
    // First point, inner points (knots), last point, each with its mode.
    ControlPoint first;
    ControlPoint last;
    std::vector<ControlPoint> knots;
    bool offset_mode = false;
    std::size_t start_index = 0;
};

// Receives each output with its name and the control values (first point
// to last) it was made with.
using BatchEmit = std::function<void(const std::string& name, Output&& output, const std::vector<double>& values)>;

// The control values of every combination, in output order.
std::vector<std::vector<double>> combinations(const std::vector<ControlPoint>& points);

// The PitchTier points of one combination: the window frames [xmin, xmax]
// with the ramp (or source F0 plus ramp in offset mode) over the segment
// [first, last control time], then one point per control time; values of
// 0 Hz or below are left out. A segment without any frame fails
// (std::runtime_error) before anything is computed.
std::vector<std::pair<double, double>> batch_points(const BatchInput& input, const std::vector<double>& values);

// The output name of combination `number` (counted from 1).
std::string batch_name(const BatchInput& input, const std::vector<double>& values, std::size_t number);

// Runs the batch (the points already checked by validate_controls). `emit`
// is called for one output at a time, in combination order, though not
// always from the caller's thread.
void generate_batch_linear(PraatRunner& runner, const BatchInput& input, const BatchEmit& emit);

// The script of the batch: its points as "Add point" lines, numbers only.
PraatScript batch_script(const BatchInput& input);

}  // namespace phonetic_core::manipulation

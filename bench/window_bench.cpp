// The first-maximize cover against its floor, in a real window on a
// private Xvfb display: the time from the maximize request until the cover
// goes, beside the time the page alone needs to reach its layout barrier at
// the new size (polled every 16 ms in a window without the cover). Each
// run uses a fresh window, since only the first maximize is covered; the
// screen is grabbed every 16 ms in both, so the bad frames an uncovered
// maximize lets through are counted too.
//   build/bench/window_bench [RUNS] [--no-grab]
// (--no-grab: no screen grabs, to see the timings without their cost.)
#include <QImage>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "maximize_harness.h"

using namespace zav_desktop::harness;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const bool grab = !(argc > 2 && std::string(argv[2]) == "--no-grab");
    MaximizeHarness h;
    std::vector<double> covered_ms, barrier_ms;
    int covered_bad = 0, uncovered_bad = 0;
    for (int i = 0; i < runs; ++i) {
        {
            auto window = h.open();
            const MaximizeRun run = h.maximize(*window, grab);
            covered_ms.push_back(run.cover_removed_ms);
            covered_bad += run.black + run.old_size;
            std::printf("run %d  covered:   cover removed %7.1f ms  grabs %3d  black %d  old size %d\n", i,
                        run.cover_removed_ms, run.grabs_grown, run.black, run.old_size);
        }
        {
            auto window = h.open();
            window->presented = false;
            const MaximizeRun run = h.maximize(*window, grab);
            barrier_ms.push_back(run.barrier_ms);
            uncovered_bad += run.black + run.old_size;
            std::printf("run %d  uncovered: page barrier  %7.1f ms  grabs %3d  black %d  old size %d\n", i,
                        run.barrier_ms, run.grabs_grown, run.black, run.old_size);
        }
    }
    const double cover = median(covered_ms);
    const double floor = median(barrier_ms);
    std::printf("\nmedian over %d runs: cover removed %.1f ms, page barrier alone %.1f ms, ratio %.2f\n", runs, cover,
                floor, floor > 0 ? cover / floor : 0.0);
    std::printf("bad frames on screen: %d with the cover, %d without\n", covered_bad, uncovered_bad);
    return 0;
}

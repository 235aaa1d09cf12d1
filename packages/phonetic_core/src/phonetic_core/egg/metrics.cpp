/*
 * Assigns openings and peaks to GCI cycles in one forward pass over sorted copies, with one cursor
 * for each kind of event that never moves back. The three output vectors have one entry per cycle,
 * and undefined quotients stay NaN, so an index means the same cycle in each.
 */
#include "phonetic_core/egg/metrics.h"

#include <algorithm>
#include <limits>

namespace phonetic_core::egg {

CycleQuotients calculate_cq_sq(std::span<const double> gci_in, std::span<const double> goi_in,
                               std::span<const double> peaks_in) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    CycleQuotients out;
    if (gci_in.size() < 2) return out;
    const std::size_t cycles = gci_in.size() - 1;
    if (goi_in.empty() || peaks_in.empty()) {
        out.times.assign(gci_in.begin(), gci_in.begin() + static_cast<std::ptrdiff_t>(cycles));
        out.cq.assign(cycles, nan);
        out.sq.assign(cycles, nan);
        return out;
    }
    // The cursors need ascending times; sorting copies leaves the caller's data as it was.
    std::vector<double> gci(gci_in.begin(), gci_in.end());
    std::vector<double> goi(goi_in.begin(), goi_in.end());
    std::vector<double> peaks(peaks_in.begin(), peaks_in.end());
    std::sort(gci.begin(), gci.end());
    std::sort(goi.begin(), goi.end());
    std::sort(peaks.begin(), peaks.end());
    out.times.assign(gci.begin(), gci.end() - 1);
    out.cq.assign(cycles, nan);
    out.sq.assign(cycles, nan);

    std::size_t gi = 0;
    std::size_t pi = 0;
    for (std::size_t k = 0; k < cycles; ++k) {
        const double g0 = gci[k];
        const double g1 = gci[k + 1];
        const double period = g1 - g0;
        if (period <= MIN_DURATION_S) continue;
        while (gi < goi.size() && goi[gi] <= g0) ++gi;
        if (gi >= goi.size()) break;  // no opening left: this and later cycles stay NaN
        const double opening = goi[gi];
        // An opening at or past g1 is not consumed, so a later cycle can still claim it.
        if (!(g0 < opening && opening < g1)) continue;
        const double cq = (opening - g0) / period;
        // For GCIs at 0 and 10 ms and an opening at 4 ms, CQ is 0.4. A CQ out of range stays NaN,
        // but the SQ is still worked out.
        if (CQ_MIN < cq && cq < CQ_MAX) out.cq[k] = cq;

        while (pi < peaks.size() && peaks[pi] <= g0) ++pi;
        if (pi >= peaks.size() || !(peaks[pi] < opening)) continue;
        if (pi + 1 < peaks.size() && peaks[pi + 1] < opening) {
            ++pi;  // two peaks in the contact phase: no SQ
            continue;
        }
        const double peak = peaks[pi++];
        const double contacting = peak - g0;
        const double decontacting = opening - peak;
        const double contact = opening - g0;
        if (contacting >= 0.0 && decontacting >= 0.0 && contact > MIN_DURATION_S) {
            // With a peak at 1 ms in that cycle, SQ is (3 - 1) / 4 = 0.5; a late peak makes it
            // negative.
            out.sq[k] = (decontacting - contacting) / contact;
        }
    }
    return out;
}

}  // namespace phonetic_core::egg

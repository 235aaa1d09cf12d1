// A diagnostic run by hand, not a benchmark: where the tracker's voicing
// starts or ends at a different pulse than the REAPER program's on the
// reference recordings, it prints our residual pulses around the place next
// to the program's marks, with what decides the place (pulse value,
// quality, level features, the costs of the best ways through the pulse).
//
//   build/bench/reaper_onsets [reaper fixtures folder] [signal name] [hilbert|plain]
//
// Without arguments it sweeps every signal and both runs and prints only
// the summary lines; with a name it lists every differing onset and offset,
// then every stretch of frames whose voicing differs with our path there
// and, where the program voices frames that we do not, what its voiced chain
// would cost in our lattice against our own path, then every stretch voiced
// in both whose F0 differs by more than 1 %.
//
// With a name, three variables ask for more:
//   REAPER_DUMP=file      our path ("E sample voiced f0") and every candidate
//                         pulse ("P sample value quality") into the file;
//   REAPER_AROUND=sample  with REAPER_DUMP, also the normalised residual,
//                         residual and signal 30 samples either side
//                         ("R sample norm residual signal");
//   REAPER_EXPLAIN=a,b    the program's voiced chain against our path
//                         between a and b seconds, as for voicing stretches;
//   REAPER_MARGINS=a,b    for every pulse between a and b seconds, how much
//                         dearer the best path through it is when it leaves
//                         the pulse voiced and when unvoiced;
//   REAPER_CHAIN=file     with REAPER_EXPLAIN, the voiced chain of that pitch
//                         mark file instead (e.g. the other rate's run);
//   REAPER_FRAMES=a,b     every feature frame between a and b seconds: level,
//                         voicing probability, onset and offset probabilities;
//   REAPER_NCCF=a,b       for every pulse between a and b seconds, its
//                         candidate periods and the correlation two lags
//                         either side of each;
//   REAPER_WAYS=a,b       for every pulse between a and b seconds, each way
//                         into it: start pulse, voiced or not, period, local
//                         cost and best path cost, and its unvoiced ways out.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "phonetic_core/acoustic/pitch/reaper_codec.h"
#include "phonetic_core/acoustic/pitch/reaper_port.h"

using phonetic_core::acoustic::EpochTrackerPort;
using phonetic_core::acoustic::EstF0Track;
using phonetic_core::acoustic::parse_est_f0;

namespace {

constexpr double kFrameInterval = 0.005;  // s, as the fixtures were made
constexpr double kF0Tolerance = 0.01;   // relative, as the differential test counts F0 agreement
constexpr double kAround = 0.02;          // s; how far around a differing stretch to look

const std::vector<std::string> kSignals{"de_words_16000",    "de_words_44100",    "en_letters_16000",
                                        "en_letters_44100",  "esp_de_low_16000",  "esp_de_low_44100",
                                        "esp_fr_high_16000", "esp_fr_high_44100", "vowel_glide_16000",
                                        "vowel_glide_44100"};

// The stretch "a,b" (s) a variable names, when it is set and reads as two
// numbers.
std::optional<std::pair<double, double>> env_span(const char* name) {
    const char* text = std::getenv(name);
    double a = 0.0, b = 0.0;
    if (text == nullptr || std::sscanf(text, "%lf,%lf", &a, &b) != 2) return std::nullopt;
    return std::pair{a, b};
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 16-bit PCM mono WAV: the samples of its data chunk, and its rate.
bool read_wav(const std::string& path, std::vector<std::int16_t>& x, double& fs) {
    const std::string b = read_all(path);
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0) return false;
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
    };
    std::size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string id = b.substr(at, 4);
        const std::uint32_t size = u32(at + 4);
        if (id == "fmt ") fs = u32(at + 12);
        if (id == "data") {
            const std::size_t n = std::min<std::size_t>(size, b.size() - at - 8) / 2;
            x.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                x[i] = static_cast<std::int16_t>(static_cast<unsigned char>(b[at + 8 + 2 * i]) |
                                                 static_cast<unsigned char>(b[at + 9 + 2 * i]) << 8);
            }
            return fs > 0;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

struct Mark {
    std::int64_t sample;
    bool voiced;
};

struct Run {
    std::vector<Mark> theirs;  // the program's marks
    std::vector<Mark> ours;    // our best path, in time order
    std::size_t matched = 0, program_voiced = 0, in_candidates = 0;
};

// Onsets (first voiced after unvoiced) and offsets (last voiced before
// unvoiced) of a mark list, as sample indexes.
void transitions(const std::vector<Mark>& m, std::vector<std::int64_t>& on, std::vector<std::int64_t>& off) {
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (!m[i].voiced) continue;
        if (i == 0 || !m[i - 1].voiced) on.push_back(m[i].sample);
        if (i + 1 == m.size() || !m[i + 1].voiced) off.push_back(m[i].sample);
    }
}

bool near(const std::vector<std::int64_t>& sorted, std::int64_t s, std::int64_t tol) {
    const auto it = std::lower_bound(sorted.begin(), sorted.end(), s - tol);
    return it != sorted.end() && *it <= s + tol;
}

// Where the program voices frames that we leave unvoiced: the cost in our
// lattice of the program's voiced chain across the stretch from `from` to
// `to` (s) (its marks taken as our pulses, each stretch as local +
// transition cost) against the cost of our own path between the chain's
// first and last pulse. The chain reaches out, within the program's voiced
// run, to the nearest marks that are on our path too, so both sums cover the
// same pulses; the transitions into the first and out of the last stretch are
// left out on both sides.
void explain_voiced_chain(const EpochTrackerPort& et, const EstF0Track& pm, double fs, double from, double to) {
    const auto& P = et.pulses();
    const auto& H = et.hypotheses();
    auto pulse = [&](std::int64_t k) -> const EpochTrackerPort::Pulse& { return P[static_cast<std::size_t>(k)]; };
    auto pulse_at = [&](std::int64_t s) -> std::int64_t {
        auto before = [](const EpochTrackerPort::Pulse& p, std::int64_t v) { return p.resid_index < v; };
        const auto it = std::lower_bound(P.begin(), P.end(), s - 1, before);
        return it != P.end() && it->resid_index <= s + 1 ? it - P.begin() : -1;
    };
    std::set<std::int64_t> on_path;  // the voiced pulses of our path: the anchors
    for (const auto& e : et.epochs()) {
        if (e.voiced) on_path.insert(pulse_at(e.resid_index));
    }
    // A mark of another rate's run lies within half a sample of that rate;
    // the nearest of our pulses within that distance stands for it.
    const char* chain_file = std::getenv("REAPER_CHAIN");
    const std::int64_t reach =
        chain_file != nullptr && *chain_file != '\0' ? static_cast<std::int64_t>(std::ceil(fs / 16000.0)) : 1;
    auto mark_pulse = [&](std::size_t k) -> std::int64_t {
        const std::int64_t s = std::lround(pm.times[k] * fs);
        std::int64_t best = -1;
        for (std::int64_t d = 0; d <= reach && best < 0; ++d) {
            for (const std::int64_t at : {s - d, s + d}) {
                const std::int64_t q = pulse_at(at);
                if (q >= 0 && std::llabs(pulse(q).resid_index - s) <= d && best < 0) best = q;
            }
        }
        return best;
    };
    std::size_t first = 0;
    while (first < pm.times.size() && pm.times[first] < from) ++first;
    std::size_t last = first;
    while (last + 1 < pm.times.size() && pm.times[last + 1] <= to) ++last;
    while (first > 0 && pm.voiced[first - 1] == 1 && !on_path.contains(mark_pulse(first))) --first;
    while (last + 1 < pm.times.size() && pm.voiced[last + 1] == 1 && !on_path.contains(mark_pulse(last))) ++last;
    std::vector<std::int64_t> chain;  // our pulses at the program's voiced marks
    for (std::size_t k = first; k <= last && k < pm.times.size(); ++k) {
        if (pm.voiced[k] != 1) continue;
        const std::int64_t q = mark_pulse(k);
        if (q >= 0) chain.push_back(q);
    }
    if (chain.size() < 2) return;
    auto find = [&](std::int64_t a, std::int64_t b, bool voiced) -> const EpochTrackerPort::Hypothesis* {
        for (std::uint32_t id : pulse(a).future) {
            if (static_cast<std::int64_t>(H[id].end_peak) == b && H[id].voiced == voiced) return &H[id];
        }
        return nullptr;
    };
    auto period_change = [](std::int64_t period, std::int64_t prev) {
        return EpochTrackerPort::FREQ_TRANSITION_WEIGHT *
               std::abs(std::log(static_cast<double>(period) / static_cast<double>(prev)));
    };
    double cost = 0.0;
    std::int64_t prev_period = 0;
    std::printf("    program's chain:");
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
        const auto* h = find(chain[k], chain[k + 1], true);
        if (h == nullptr) {
            std::printf(" [no voiced way %lld-%lld]\n", static_cast<long long>(pulse(chain[k]).resid_index),
                        static_cast<long long>(pulse(chain[k + 1]).resid_index));
            return;
        }
        const double transition = prev_period > 0 ? period_change(h->period, prev_period) : 0.0;
        cost += h->local_cost + transition;
        prev_period = h->period;
        std::printf(" %lld(%.3f+%.3f)", static_cast<long long>(h->period), h->local_cost, transition);
    }
    std::printf("  sum %.3f\n    our path:", cost);
    double ours = 0.0;
    bool inside = false, ends = false, prev_voiced = true;
    std::int64_t prev = 0;
    const std::int64_t chain_end = pulse(chain.back()).resid_index;
    for (auto e = et.epochs().rbegin(); e != et.epochs().rend(); ++e) {
        const std::int64_t q = pulse_at(e->resid_index);
        if (e->resid_index >= chain_end - 1) {
            ends = q == chain.back();
            break;
        }
        if (q == chain.front()) inside = true;
        const auto next = std::next(e);
        if (!inside || next == et.epochs().rend()) continue;
        const auto* h = find(q, pulse_at(next->resid_index), e->voiced);
        if (h == nullptr) {
            std::printf(" [no way %lld-%lld]", static_cast<long long>(e->resid_index),
                        static_cast<long long>(next->resid_index));
            break;
        }
        double transition = 0.0;
        const auto f = static_cast<std::size_t>(pulse(q).frame_index);
        if (q != chain.front()) {
            if (h->voiced && prev_voiced) {
                transition = period_change(h->period, prev);
            } else if (h->voiced) {
                transition = EpochTrackerPort::VOICE_TRANSITION_FACTOR * (1.0 - et.voice_onset_prob()[f]);
            } else if (prev_voiced) {
                transition = EpochTrackerPort::VOICE_TRANSITION_FACTOR * (1.0 - et.voice_offset_prob()[f]);
            }
        }
        ours += h->local_cost + transition;
        prev_voiced = h->voiced;
        prev = h->period;
        std::printf(" %c%lld(%.3f+%.3f)", h->voiced ? 'V' : 'u', static_cast<long long>(h->period), h->local_cost,
                    transition);
    }
    std::printf("  sum %.3f%s\n", ours,
                !inside ? " (our path does not pass the chain's first pulse)"
                : !ends ? " (our path does not pass the chain's last pulse)"
                        : "");
}

// For every pulse between `from` and `to` (s): how much dearer than our best
// path the best path through it is when it leaves the pulse voiced and when
// it leaves it unvoiced (0 on our path). A best path ends in the last pulse
// with more than one way in, as the backtracking takes it.
void print_margins(const EpochTrackerPort& et, double fs, double from, double to) {
    const auto& P = et.pulses();
    const auto& H = et.hypotheses();
    std::size_t end = 0;
    for (std::size_t k = P.size(); k-- > 1;) {
        if (P[k].past.size() > 1) {
            end = k;
            break;
        }
    }
    auto transition = [&](const EpochTrackerPort::Hypothesis& prev, const EpochTrackerPort::Hypothesis& next) {
        const auto f = static_cast<std::size_t>(P[next.start_peak].frame_index);
        if (prev.voiced && next.voiced) {
            return EpochTrackerPort::FREQ_TRANSITION_WEIGHT *
                   std::abs(std::log(static_cast<double>(next.period) / static_cast<double>(prev.period)));
        }
        if (next.voiced) return EpochTrackerPort::VOICE_TRANSITION_FACTOR * (1.0 - et.voice_onset_prob()[f]);
        if (prev.voiced) return EpochTrackerPort::VOICE_TRANSITION_FACTOR * (1.0 - et.voice_offset_prob()[f]);
        return 0.0;
    };
    constexpr double kNone = 1e30;
    std::vector<double> to_end(H.size(), kNone);  // cheapest way on from a hypothesis's end
    for (std::size_t k = P.size(); k-- > 0;) {
        for (std::uint32_t id : P[k].future) {
            const auto& h = H[id];
            if (h.end_peak == end) {
                to_end[id] = 0.0;
                continue;
            }
            double best = kNone;
            for (std::uint32_t g : P[h.end_peak].future) {
                if (to_end[g] >= kNone) continue;
                best = std::min(best, transition(h, H[g]) + H[g].local_cost + to_end[g]);
            }
            to_end[id] = best;
        }
    }
    double global = kNone;
    for (std::uint32_t id : P[end].past) global = std::min(global, H[id].cost_sum);
    std::printf("margins %.4f-%.4f (best path %.3f):\n", from, to, global);
    for (const auto& p : P) {
        const double t = static_cast<double>(p.resid_index) / fs;
        if (t < from || t > to) continue;
        double v = kNone, u = kNone;
        std::int64_t v_period = 0;
        for (std::uint32_t id : p.future) {
            if (to_end[id] >= kNone || !(H[id].cost_sum > -kNone)) continue;
            const double total = H[id].cost_sum + to_end[id] - global;
            if (H[id].voiced && total < v) {
                v = total;
                v_period = H[id].period;
            }
            if (!H[id].voiced) u = std::min(u, total);
        }
        std::printf("  pulse %7lld %8.4f s  voiced out %+8.3f (period %4lld)  unvoiced out %+8.3f\n",
                    static_cast<long long>(p.resid_index), t, v, static_cast<long long>(v_period), u);
    }
}

void analyse(const std::string& dir, const std::string& name, bool hilbert, bool verbose) {
    std::vector<std::int16_t> x;
    double fs = 0.0;
    if (!read_wav(dir + "/" + name + ".wav", x, fs)) {
        std::printf("%s: cannot read\n", name.c_str());
        return;
    }
    const std::string run_name = hilbert ? "hilbert" : "plain";
    const EstF0Track pm = parse_est_f0(read_all(dir + "/" + name + "." + run_name + ".pm"));
    EpochTrackerPort et;
    if (!et.init(x, fs, 60.0, 880.0, true, hilbert) || !et.compute_features() || !et.track_epochs()) {
        std::printf("%s %s: tracker failed\n", name.c_str(), run_name.c_str());
        return;
    }
    const EstF0Track f0_ref = parse_est_f0(read_all(dir + "/" + name + "." + run_name + ".f0"));
    const auto frames = et.resample_and_return_results(kFrameInterval);
    double voicing = 0.0, f0_close = 0.0;
    if (frames) {
        const std::size_t n = std::min(frames->f0.size(), f0_ref.times.size());
        const std::size_t all = std::max(frames->f0.size(), f0_ref.times.size());
        std::size_t same = 0, both = 0, close = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const bool theirs = f0_ref.voiced[i] == 1;
            const bool mine = frames->f0[i] > 0.0;
            same += theirs == mine;
            if (theirs && mine) {
                ++both;
                close += std::abs(frames->f0[i] - f0_ref.values[i]) <= kF0Tolerance * f0_ref.values[i];
            }
        }
        voicing = 100.0 * static_cast<double>(same) / static_cast<double>(std::max<std::size_t>(all, 1));
        if (verbose) {
            // Every stretch of frames whose voicing differs, with who voices
            // it and our path around it.
            std::printf("frames: ours %zu, program's %zu\n", frames->f0.size(), f0_ref.times.size());
            for (std::size_t i = 0; i < n;) {
                const bool mine = frames->f0[i] > 0.0;
                if ((f0_ref.voiced[i] == 1) == mine) {
                    ++i;
                    continue;
                }
                std::size_t j = i;
                while (j < n && (f0_ref.voiced[j] == 1) != (frames->f0[j] > 0.0) && (frames->f0[j] > 0.0) == mine) ++j;
                std::printf("voicing differs on frames %zu-%zu (%.3f-%.3f s): %s voiced; our path there:", i, j - 1,
                            i * kFrameInterval, (j - 1) * kFrameInterval, mine ? "ours" : "program's");
                const double from = (static_cast<double>(i) - 0.5) * kFrameInterval;
                const double to = (static_cast<double>(j) - 0.5) * kFrameInterval;
                for (auto e = et.epochs().rbegin(); e != et.epochs().rend(); ++e) {
                    const double t = static_cast<double>(e->resid_index) / fs;
                    if (t >= from - kAround && t <= to + kAround) std::printf(" %.4f%c", t, e->voiced ? 'V' : 'u');
                }
                std::printf("\n");
                if (!mine) explain_voiced_chain(et, pm, fs, from, to);
                i = j;
            }
            if (const auto span = env_span("REAPER_EXPLAIN")) {
                const auto [a, b] = *span;
                std::printf("explain %.4f-%.4f:\n", a, b);
                // REAPER_CHAIN=file prices the marks of another run (another
                // rate of the same signal, say) instead of this run's.
                const char* chain = std::getenv("REAPER_CHAIN");
                const EstF0Track other =
                    chain != nullptr && *chain != '\0' ? parse_est_f0(read_all(chain)) : pm;
                explain_voiced_chain(et, other, fs, a, b);
            }
            if (const auto span = env_span("REAPER_FRAMES")) {
                const auto [a, b] = *span;
                for (std::size_t f = 0; f < et.level().size(); ++f) {
                    const double t = static_cast<double>(f) * EpochTrackerPort::INTERNAL_FRAME_INTERVAL;
                    if (t < a || t > b) continue;
                    std::printf("frame %5zu %.3f s  level %8.4f  vp %.4f  on %.4f  off %.4f\n", f, t, et.level()[f],
                                et.voiced_prob()[f], et.voice_onset_prob()[f], et.voice_offset_prob()[f]);
                }
            }
            if (const auto span = env_span("REAPER_NCCF")) {
                const auto [a, b] = *span;
                for (const auto& p : et.pulses()) {
                    const double t = static_cast<double>(p.resid_index) / fs;
                    if (t < a || t > b) continue;
                    const std::vector<double> c = et.nccf(p);
                    std::printf("nccf of %lld (window %u):", static_cast<long long>(p.resid_index), p.nccf_window);
                    for (const std::int64_t period : et.nccf_periods(p)) {
                        std::printf("  %lld [", static_cast<long long>(period));
                        for (std::int64_t l = period - 2; l <= period + 2; ++l) {
                            const std::int64_t i = l - et.first_nccf_lag();
                            if (i >= 0 && i < static_cast<std::int64_t>(c.size())) {
                                std::printf(" %.9g", c[static_cast<std::size_t>(i)]);
                            }
                        }
                        std::printf(" ]");
                    }
                    std::printf("\n");
                }
            }
            if (const auto span = env_span("REAPER_WAYS")) {
                const auto [a, b] = *span;
                for (const auto& p : et.pulses()) {
                    const double t = static_cast<double>(p.resid_index) / fs;
                    if (t < a || t > b) continue;
                    std::printf("ways into %lld (%.4f s, frame %lld):\n", static_cast<long long>(p.resid_index), t,
                                static_cast<long long>(p.frame_index));
                    for (std::uint32_t id : p.past) {
                        const auto& h = et.hypotheses()[id];
                        const auto& s0 = et.pulses()[h.start_peak];
                        const std::int64_t from_sample =
                            h.best_prev_cand >= 0
                                ? et.pulses()[et.hypotheses()[s0.past[static_cast<std::size_t>(h.best_prev_cand)]]
                                                  .start_peak]
                                      .resid_index
                                : -1;
                        std::printf("  from %7lld %c period %4lld local %8.4f sum %9.4f (after %lld%c)\n",
                                    static_cast<long long>(s0.resid_index), h.voiced ? 'V' : 'u',
                                    static_cast<long long>(h.period), h.local_cost, h.cost_sum,
                                    static_cast<long long>(from_sample),
                                    h.best_prev_cand >= 0 &&
                                            et.hypotheses()[s0.past[static_cast<std::size_t>(h.best_prev_cand)]].voiced
                                        ? 'V'
                                        : 'u');
                    }
                    for (std::uint32_t id : p.future) {
                        const auto& h = et.hypotheses()[id];
                        if (h.voiced) continue;
                        std::printf("  unvoiced out to %lld period %lld local %.4f sum %.4f\n",
                                    static_cast<long long>(et.pulses()[h.end_peak].resid_index),
                                    static_cast<long long>(h.period), h.local_cost, h.cost_sum);
                    }
                }
            }
            if (const auto span = env_span("REAPER_MARGINS")) {
                const auto [a, b] = *span;
                print_margins(et, fs, a, b);
            }
            // Every stretch voiced in both whose F0 differs by more than the
            // tolerance, with the two F0s at its start and their ratio (an
            // octave shows as 2 or 0.5).
            auto f0_differs = [&](std::size_t i) {
                return f0_ref.voiced[i] == 1 && frames->f0[i] > 0.0 &&
                       std::abs(frames->f0[i] - f0_ref.values[i]) > kF0Tolerance * f0_ref.values[i];
            };
            for (std::size_t i = 0; i < n;) {
                if (!f0_differs(i)) {
                    ++i;
                    continue;
                }
                std::size_t j = i;
                while (j < n && f0_differs(j)) ++j;
                std::printf("F0 differs on frames %zu-%zu (%.3f-%.3f s): ours %.1f Hz, program's %.1f Hz (ratio %.3f)\n",
                            i, j - 1, i * kFrameInterval, (j - 1) * kFrameInterval, frames->f0[i], f0_ref.values[i],
                            frames->f0[i] / f0_ref.values[i]);
                i = j;
            }
        }
        f0_close = 100.0 * static_cast<double>(close) / static_cast<double>(std::max<std::size_t>(both, 1));
    }
    if (const char* dump = std::getenv("REAPER_DUMP"); dump != nullptr && *dump != '\0') {
        // Our path and every candidate pulse, one per line, for analysis by hand.
        std::FILE* out = std::fopen(dump, "w");
        if (out != nullptr) {
            for (auto it = et.epochs().rbegin(); it != et.epochs().rend(); ++it) {
                std::fprintf(out, "E %lld %d %.3f\n", static_cast<long long>(it->resid_index), it->voiced ? 1 : 0,
                             it->f0);
            }
            if (const char* at = std::getenv("REAPER_AROUND"); at != nullptr) {
                const long c = std::atol(at);
                for (long i = c - 30; i <= c + 30; ++i) {
                    std::fprintf(out, "R %ld %.9g %.9g %.9g\n", i, et.norm_residual()[static_cast<std::size_t>(i)],
                                 et.residual()[static_cast<std::size_t>(i)], et.signal()[static_cast<std::size_t>(i)]);
                }
            }
            for (const auto& p : et.pulses()) {
                std::fprintf(out, "P %lld %.4f %.4f\n", static_cast<long long>(p.resid_index),
                             et.norm_residual()[static_cast<std::size_t>(p.resid_index)], p.peak_quality);
            }
            std::fclose(out);
        }
    }
    Run r;
    for (std::size_t k = 0; k < pm.times.size(); ++k) {
        r.theirs.push_back({static_cast<std::int64_t>(std::lround(pm.times[k] * fs)), pm.voiced[k] == 1});
    }
    for (auto it = et.epochs().rbegin(); it != et.epochs().rend(); ++it) r.ours.push_back({it->resid_index, it->voiced});

    const auto& pulses = et.pulses();
    std::vector<std::int64_t> cand;
    for (const auto& p : pulses) cand.push_back(p.resid_index);
    std::vector<std::int64_t> our_voiced;
    for (const Mark& m : r.ours) {
        if (m.voiced) our_voiced.push_back(m.sample);
    }
    std::vector<std::int64_t> their_voiced;
    for (const Mark& m : r.theirs) {
        if (m.voiced) their_voiced.push_back(m.sample);
    }
    for (std::int64_t s : their_voiced) {
        ++r.program_voiced;
        r.matched += near(our_voiced, s, 1);
        r.in_candidates += near(cand, s, 1);
    }
    std::vector<std::int64_t> on_t, off_t, on_o, off_o;
    transitions(r.theirs, on_t, off_t);
    transitions(r.ours, on_o, off_o);

    // Each program onset against our nearest onset, counted in pulses of our
    // candidate set (negative: ours earlier).
    auto pulse_pos = [&](std::int64_t s) {
        return static_cast<std::int64_t>(std::lower_bound(cand.begin(), cand.end(), s - 1) - cand.begin());
    };
    auto compare = [&](const std::vector<std::int64_t>& t, const std::vector<std::int64_t>& o, const char* what,
                       int& early, int& late, int& same, int& unmatched) {
        for (std::int64_t s : t) {
            // Ours nearest within 30 ms.
            std::int64_t best = -1;
            std::int64_t dist = static_cast<std::int64_t>(0.03 * fs);
            for (std::int64_t q : o) {
                if (std::llabs(q - s) <= dist) {
                    dist = std::llabs(q - s);
                    best = q;
                }
            }
            if (best < 0) {
                ++unmatched;
                continue;
            }
            const std::int64_t d = pulse_pos(best) - pulse_pos(s);
            if (std::llabs(best - s) <= 1) {
                ++same;
                continue;
            }
            (best < s ? early : late)++;
            if (!verbose) continue;
            std::printf("\n%s at %.4f s (sample %lld): ours %.4f s, %+lld candidate pulses, %s candidate\n", what,
                        s / fs, static_cast<long long>(s), best / fs, static_cast<long long>(d),
                        near(cand, s, 1) ? "program's mark is a" : "program's mark is NOT a");
            const std::int64_t lo = std::max<std::int64_t>(0, std::min(pulse_pos(s), pulse_pos(best)) - 3);
            const std::int64_t hi =
                std::min<std::int64_t>(static_cast<std::int64_t>(cand.size()), std::max(pulse_pos(s), pulse_pos(best)) + 4);
            for (std::int64_t k = lo; k < hi; ++k) {
                const auto& p = pulses[static_cast<std::size_t>(k)];
                const auto f = static_cast<std::size_t>(p.frame_index);
                const bool ov = near(our_voiced, p.resid_index, 0);
                const bool tv = near(their_voiced, p.resid_index, 1);
                // The cheapest voiced and unvoiced ways out of this pulse.
                double v_best = 1e30, u_best = 1e30;
                for (std::uint32_t id : p.future) {
                    const auto& h = et.hypotheses()[id];
                    (h.voiced ? v_best : u_best) = std::min(h.voiced ? v_best : u_best, h.cost_sum);
                }
                // The cheapest ways into it, and how many unvoiced ones there are.
                double v_in = 1e30, u_in = 1e30;
                int u_count = 0;
                for (std::uint32_t id : p.past) {
                    const auto& h = et.hypotheses()[id];
                    if (!h.voiced) ++u_count;
                    (h.voiced ? v_in : u_in) = std::min(h.voiced ? v_in : u_in, h.cost_sum);
                }
                std::printf("  pulse %6lld  %8.4f s  r %8.3f  q %6.3f  frame %5zu  vp %5.3f on %5.3f off %5.3f"
                            "  ours %c theirs %c  in V %8.3f U %8.3f (%d)  out V %8.3f U %8.3f\n",
                            static_cast<long long>(p.resid_index), p.resid_index / fs,
                            et.norm_residual()[static_cast<std::size_t>(p.resid_index)], p.peak_quality, f,
                            et.voiced_prob()[f], et.voice_onset_prob()[f], et.voice_offset_prob()[f], ov ? 'V' : '.',
                            tv ? 'V' : '.', v_in, u_in, u_count, v_best, u_best);
            }
        }
    };
    int on_early = 0, on_late = 0, on_same = 0, on_none = 0, off_early = 0, off_late = 0, off_same = 0, off_none = 0;
    compare(on_t, on_o, "onset", on_early, on_late, on_same, on_none);
    compare(off_t, off_o, "offset", off_early, off_late, off_same, off_none);
    std::printf("%-18s %-7s epochs %6.2f %%  voicing %6.2f %%  F0 %6.2f %%  in candidates %6.2f %%  pulses %zu  "
                "onsets same %d early %d late %d none %d  offsets same %d early %d late %d none %d\n",
                name.c_str(), run_name.c_str(), 100.0 * r.matched / std::max<std::size_t>(r.program_voiced, 1),
                voicing, f0_close,
                100.0 * r.in_candidates / std::max<std::size_t>(r.program_voiced, 1), cand.size(), on_same, on_early,
                on_late, on_none, off_same, off_early, off_late, off_none);
}

// The reference recordings kept in the source tree.
std::string fixtures_dir() { return (std::filesystem::path(ZAV_FIXTURES_DIR) / "reaper").string(); }

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : fixtures_dir();
    if (argc > 2) {
        const bool hilbert = argc <= 3 || std::string(argv[3]) != "plain";
        analyse(dir, argv[2], hilbert, true);
        return 0;
    }
    for (const std::string& name : kSignals) {
        for (const bool hilbert : {true, false}) analyse(dir, name, hilbert, false);
    }
    return 0;
}

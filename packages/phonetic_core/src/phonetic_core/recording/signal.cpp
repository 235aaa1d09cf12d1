/*
 * Holds interleaved audio in blocks and measures, denoises, amplifies and displays it. Denoising
 * takes two steps: noise_profile averages the power spectrum of a noise sample, and denoise lowers
 * the bins of a recording against that profile; both go through short_time, so their powers share
 * one scale. Long recordings pass through process_blockwise, which gives an operation extra
 * context and keeps just the core of its result. DisplayColumns collects the window of each
 * display column while a view is fed in order, and DisplaySpectrum transforms those windows once
 * the view is complete.
 */
#include "phonetic_core/recording/signal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <stdexcept>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/windows.h"

namespace phonetic_core::recording {

namespace {

// Built on first use and shared by all threads; initialisation of a local static is thread-safe.
// Its values sum to 512, which is WINDOW_SUM.
const std::vector<double>& hann_window() {
    static const std::vector<double> w = dsp::hann(NFFT, dsp::Symmetry::periodic);
    return w;
}

void check_gain(double gain_db) {
    // NaN needs the isfinite test, since both range comparisons are false for it. The limits
    // themselves are allowed.
    if (!std::isfinite(gain_db) || gain_db < MIN_GAIN_DB || gain_db > MAX_GAIN_DB)
        throw RecordingValueError(GAIN_INVALID);
}

std::size_t channel_index(std::int64_t c, const AudioBlock& block) {
    // The sign is tested before the cast, which would turn -1 into a huge index.
    if (c < 0 || static_cast<std::size_t>(c) >= block.channels()) throw RecordingValueError(CHANNEL_MISSING);
    return static_cast<std::size_t>(c);
}

// Frames of NFFT at HOP over x (whose length is NFFT + k * HOP), windowed,
// transformed and divided by the window's sum; visit(k, bins) sees each.
template <typename Visit>
void short_time(const std::vector<double>& x, dsp::RealFft& fft, Visit&& visit) {
    const auto& w = hann_window();
    // x must hold at least NFFT values, or the unsigned subtraction wraps. 3072 values give 2048 /
    // 256 + 1 = 9 frames.
    const std::size_t count = (x.size() - NFFT) / HOP + 1;
    auto signal = fft.signal();
    for (std::size_t k = 0; k < count; ++k) {
        // The buffer is refilled in full for every frame, so visit may change the bins and even
        // run the inverse transform in place, as denoise_channel does.
        for (std::size_t m = 0; m < NFFT; ++m) signal[m] = x[k * HOP + m] * w[m];
        fft.forward();
        auto bins = fft.spectrum();
        for (auto& b : bins) b /= WINDOW_SUM;
        visit(k, bins);
    }
}

// numpy's default (linear) percentile.
double percentile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    // values must not be empty. With 5 values and q = 90, pos is 3.6, so the result lies 0.6 of
    // the way from the fourth to the fifth; hi is clamped for a single value or q = 100.
    const double pos = static_cast<double>(values.size() - 1) * q / 100.0;
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    const std::size_t hi = std::min(lo + 1, values.size() - 1);
    return values[lo] + (values[hi] - values[lo]) * (pos - static_cast<double>(lo));
}

// Weighted overlap-add: each frame is transformed, scaled bin by bin, transformed back, windowed
// again and summed, and the sum is divided by the summed squared windows. Only channel c of out is
// read and rewritten, so channels do not affect each other.
void denoise_channel(AudioBlock& out, std::size_t c, const std::vector<double>& profile, double strength,
                     dsp::RealFft& fft) {
    const std::size_t n = out.frames();
    const std::size_t padded = std::max(n, NFFT);
    std::size_t length = padded + NFFT;  // 512 zeros on each side
    // Rounds up so that the last transform frame ends exactly at the end of x. For n = 1100,
    // length is 2124; 1100 % 256 = 76, so 180 is added, giving 2304 and 6 frames.
    if ((length - NFFT) % HOP != 0) length += HOP - (length - NFFT) % HOP;
    // Scratch kept per thread: whole recordings pass through here block by
    // block, and fresh buffers of this size would be new pages every time.
    thread_local std::vector<double> x, sum, norm;
    // assign clears what the previous call left behind while keeping the capacity; sum and norm
    // are accumulated into and must start at zero.
    x.assign(length, 0.0);
    sum.assign(length, 0.0);
    norm.assign(length, 0.0);
    for (std::size_t i = 0; i < n; ++i) x[NFFT / 2 + i] = out.at(i, c);

    const auto& w = hann_window();
    std::vector<double> gain(PROFILE_BINS), smooth(PROFILE_BINS);
    short_time(x, fft, [&](std::size_t k, std::span<dsp::cplx> bins) {
        for (std::size_t f = 0; f < PROFILE_BINS; ++f) {
            const double p = std::norm(bins[f]);
            // Power subtraction expressed as an amplitude gain: p = 4, profile 1 and strength 1
            // give sqrt(3 / 4) = 0.866. Where the scaled noise exceeds p the gain is 0, raised to
            // 0.15 below; 1e-20 prevents division by zero in an empty bin.
            const double g = std::sqrt(std::max(p - strength * profile[f], 0.0) / std::max(p, 1e-20));
            gain[f] = std::max(g, GAIN_FLOOR);
        }
        // Averages each gain with its neighbours, so a lone bin of 1 between two of 0.15 drops to
        // 0.433. The first and last bins count themselves twice. A separate array is needed
        // because gain[f - 1] must still be the unsmoothed value.
        for (std::size_t f = 0; f < PROFILE_BINS; ++f) {
            const double before = gain[f == 0 ? 0 : f - 1];
            const double after = gain[f + 1 == PROFILE_BINS ? f : f + 1];
            smooth[f] = (before + gain[f] + after) / 3.0;
        }
        // A real factor changes the magnitude and keeps the phase of the noisy signal.
        for (std::size_t f = 0; f < PROFILE_BINS; ++f) bins[f] *= smooth[f];
        fft.inverse();  // scaled by 1 / NFFT, as numpy's irfft
        const auto frame = fft.signal();
        const std::size_t at = k * HOP;
        for (std::size_t m = 0; m < NFFT; ++m) {
            // WINDOW_SUM undoes the division made in short_time. The second window fades out the
            // frame's ends, where changed bins could leave steps, and norm records the resulting
            // weight w * w.
            sum[at + m] += frame[m] * WINDOW_SUM * w[m];
            norm[at + m] += w[m] * w[m];
        }
    });
    for (std::size_t i = 0; i < n; ++i) {
        double v = sum[NFFT / 2 + i];
        const double d = norm[NFFT / 2 + i];
        // Away from the ends four frames overlap and d is 1.5. With all gains at 1 this division
        // restores the input up to rounding; a weight near zero is left undivided.
        if (d > 1e-10) v /= d;
        out.at(i, c) = static_cast<float>(v);
    }
}

}  // namespace

// Copies one channel out of the interleaved samples into contiguous storage, the form
// noise_profile takes. c is not range-checked.
std::vector<float> AudioBlock::channel(std::size_t c) const {
    std::vector<float> out(frames_);
    for (std::size_t i = 0; i < frames_; ++i) out[i] = at(i, c);
    return out;
}

// Requires first <= last <= frames(). The samples come from an existing block, so they are not
// scanned again for finite values.
AudioBlock AudioBlock::slice(std::size_t first, std::size_t last) const {
    AudioBlock out;
    out.frames_ = last - first;
    out.channels_ = channels_;
    out.samples_.assign(samples_.begin() + static_cast<std::ptrdiff_t>(first * channels_),
                        samples_.begin() + static_cast<std::ptrdiff_t>(last * channels_));
    return out;
}

AudioBlock audio(std::size_t frames, std::size_t channels, std::vector<float> samples) {
    // Zero frames are accepted if samples is empty; the channel count must still be 1 to 8.
    if (channels < 1 || channels > MAX_CHANNELS || samples.size() != frames * channels)
        throw RecordingValueError(AUDIO_INVALID);
    for (float v : samples)
        if (!std::isfinite(v)) throw RecordingValueError(AUDIO_INVALID);
    AudioBlock out;
    out.frames_ = frames;
    out.channels_ = channels;
    out.samples_ = std::move(samples);
    return out;
}

AudioBlock audio(const nlohmann::json& value) {
    if (!value.is_array() || value.empty()) throw RecordingValueError(AUDIO_INVALID);
    // The first frame fixes the channel count. A first element that is not an array gives 0 and is
    // refused in the loop, while [[]] passes the loop and is refused by the other overload.
    const std::size_t channels = value.front().is_array() ? value.front().size() : 0;
    std::vector<float> samples;
    samples.reserve(value.size() * channels);
    for (const auto& frame : value) {
        if (!frame.is_array() || frame.size() != channels) throw RecordingValueError(AUDIO_INVALID);
        for (const auto& v : frame) {
            if (!v.is_number() || v.is_boolean()) throw RecordingValueError(AUDIO_INVALID);
            samples.push_back(static_cast<float>(v.get<double>()));
        }
    }
    return audio(value.size(), channels, std::move(samples));
}

nlohmann::ordered_json Meter::to_json() const {
    nlohmann::ordered_json j;
    j["peak"] = peak;
    j["rms"] = rms;
    j["dc"] = dc;
    j["raw_clip"] = raw_clip;
    j["digital_clip"] = digital_clip;
    j["near_full_scale"] = near_full_scale;
    j["correlation"] = correlation ? nlohmann::ordered_json(*correlation) : nlohmann::ordered_json(nullptr);
    return j;
}

// Levels are measured on the samples as they are; gain_db affects digital_clip alone. A second
// pass is needed for the correlation, because it uses the means found by the first.
Meter meter(const AudioBlock& block, double gain_db) {
    check_gain(gain_db);
    const std::size_t n = block.frames(), channels = block.channels();
    Meter m;
    m.peak.assign(channels, 0.0);
    m.rms.assign(channels, 0.0);
    m.dc.assign(channels, 0.0);
    m.raw_clip.assign(channels, 0);
    m.digital_clip.assign(channels, 0);
    m.near_full_scale.assign(channels, 0);
    // Returns zeros for each channel and no correlation, avoiding a division by zero frames.
    if (n == 0) return m;
    const double linear = std::pow(10.0, gain_db / 20.0);
    std::vector<double> squares(channels, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            const double v = block.at(i, c);
            const double a = std::fabs(v);
            m.peak[c] = std::max(m.peak[c], a);
            squares[c] += v * v;
            m.dc[c] += v;
            if (a >= 1.0) ++m.raw_clip[c];
            // Predicts clipping after the gain: 0.6 at +6 dB becomes about 1.197 and counts here
            // but not as raw_clip. At 0 dB a sample of exactly 1.0 counts as raw_clip but not
            // here.
            if (a * linear > 1.0) ++m.digital_clip[c];
            if (a >= 0.98) ++m.near_full_scale[c];
        }
    }
    for (std::size_t c = 0; c < channels; ++c) {
        // The mean is not subtracted, so a constant offset raises the rms.
        m.rms[c] = std::sqrt(squares[c] / static_cast<double>(n));
        m.dc[c] /= static_cast<double>(n);
    }
    if (channels == 2 && n > 2) {
        double sxx = 0, syy = 0, sxy = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = block.at(i, 0) - m.dc[0], y = block.at(i, 1) - m.dc[1];
            sxx += x * x;
            syy += y * y;
            sxy += x * y;
        }
        const double count = static_cast<double>(n);
        // Pearson correlation: identical channels give 1 and inverted ones -1. It stays empty,
        // null in the JSON, when either channel's standard deviation is at most 1e-8, where the
        // quotient would be 0 / 0 or mere rounding noise.
        if (std::sqrt(sxx / count) > 1e-8 && std::sqrt(syy / count) > 1e-8) m.correlation = sxy / std::sqrt(sxx * syy);
    }
    return m;
}

nlohmann::ordered_json NoiseDetails::to_json() const {
    nlohmann::ordered_json j;
    j["algorithm"] = DENOISE_ALGORITHM;
    j["nfft"] = NFFT;
    j["hop"] = HOP;
    j["window"] = WINDOW_NAME;
    j["gain_floor"] = GAIN_FLOOR;
    j["energy_ratio_p90_p10"] = energy_ratio_p90_p10;
    j["warning"] = warning;
    return j;
}

// Averages the power of each bin over all whole frames of the sample, and keeps each frame's total
// energy to judge how steady the noise is.
std::pair<std::vector<double>, NoiseDetails> noise_profile(std::span<const float> samples) {
    if (samples.size() < MIN_NOISE_FRAMES) throw RecordingValueError(NOISE_SAMPLE_INVALID);
    std::vector<double> x(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!std::isfinite(samples[i])) throw RecordingValueError(NOISE_SAMPLE_INVALID);
        x[i] = samples[i];
    }
    // Cuts the tail that fills no whole hop: 3200 samples become 1024 + 8 * 256 = 3072. Padding
    // with zeros instead would lower the averaged power.
    x.resize(NFFT + (x.size() - NFFT) / HOP * HOP);  // no end padding
    dsp::RealFft fft(NFFT);
    std::vector<double> profile(PROFILE_BINS, 0.0);
    std::vector<double> energy;
    double total = 0.0;
    short_time(x, fft, [&](std::size_t, std::span<dsp::cplx> bins) {
        double e = 0.0;
        for (std::size_t f = 0; f < PROFILE_BINS; ++f) {
            const double p = std::norm(bins[f]);
            profile[f] += p;
            e += p;
        }
        energy.push_back(e);
        total += e;
    });
    const double count = static_cast<double>(energy.size());
    // Compares the mean power per bin and frame with the silence limit; a profile of practically
    // zero would subtract nothing in denoise.
    if (total / (count * static_cast<double>(PROFILE_BINS)) <= SILENCE_POWER)
        throw RecordingValueError(NOISE_SAMPLE_SILENT);
    for (auto& p : profile) p /= count;
    NoiseDetails details;
    // percentile sorts its own copy. Frame energies with a 90th percentile of 12 and a 10th of 1.5
    // give 8, above the limit of 6, so a warning is set; the profile is returned all the same.
    details.energy_ratio_p90_p10 = percentile(energy, 90.0) / std::max(percentile(energy, 10.0), 1e-20);
    if (details.energy_ratio_p90_p10 > SPREAD_WARNING) details.warning = NOISE_SPREAD_WARNING;
    return {std::move(profile), std::move(details)};
}

AudioBlock denoise(const AudioBlock& block, const std::vector<double>& profile, const std::vector<std::int64_t>& channels,
                   double strength) {
    if (!std::isfinite(strength) || strength < MIN_STRENGTH || strength > MAX_STRENGTH)
        throw RecordingValueError(STRENGTH_INVALID);
    if (profile.size() != PROFILE_BINS) throw RecordingValueError(PROFILE_INVALID);
    for (double p : profile)
        if (!std::isfinite(p) || p < 0.0) throw RecordingValueError(PROFILE_INVALID);
    AudioBlock out = block;
    dsp::RealFft fft(NFFT);
    // out is a local copy, so a missing channel aborts the call without touching the caller's
    // block. An index listed twice is processed twice.
    for (std::int64_t c : channels) denoise_channel(out, channel_index(c, block), profile, strength, fft);
    for (float v : out.samples())
        if (!std::isfinite(v)) throw RecordingValueError(DENOISE_NOT_FINITE);
    return out;
}

AudioBlock gain_audio(const AudioBlock& block, double gain_db, const std::vector<std::int64_t>& channels) {
    check_gain(gain_db);
    // The factor applies to amplitude, so +20 dB is 10 and -6 dB about 0.501. Results beyond 1.0
    // are kept, not clipped; only overflow to a non-finite value fails.
    const auto factor = static_cast<float>(std::pow(10.0, gain_db / 20.0));
    AudioBlock out = block;
    for (std::int64_t index : channels) {
        const std::size_t c = channel_index(index, block);
        for (std::size_t i = 0; i < out.frames(); ++i) out.at(i, c) = out.at(i, c) * factor;
    }
    for (float v : out.samples())
        if (!std::isfinite(v)) throw RecordingValueError(GAIN_NOT_FINITE);
    return out;
}

void process_blockwise(std::size_t n, const BlockReader& read, const BlockOp& op, const BlockWriter& write,
                       const std::vector<std::int64_t>& processed) {
    for (std::size_t a = 0; a < n; a += CORE_BLOCK_FRAMES) {
        const std::size_t b = std::min(n, a + CORE_BLOCK_FRAMES);
        // HALO_FRAMES and CORE_BLOCK_FRAMES are multiples of HOP, so denoise places its transform
        // frames on the same grid in each block as in one pass. A transform frame covering a
        // sample reaches at most 1023 frames to either side, within the halo. For n = 300000 the
        // second block has its core at [131072, 262144) and reads [130048, 263168).
        const std::size_t left = a >= HALO_FRAMES ? a - HALO_FRAMES : 0;
        const std::size_t right = std::min(n, b + HALO_FRAMES);
        // read must return exactly right - left frames, because the slice below locates the core
        // by a - left.
        const AudioBlock in = read(left, right);
        const AudioBlock result = op(in);
        if (result.frames() != in.frames() || result.channels() != in.channels())
            throw std::logic_error("block operation changed the block's shape");
        for (std::size_t c = 0; c < in.channels(); ++c) {
            if (std::find(processed.begin(), processed.end(), static_cast<std::int64_t>(c)) != processed.end())
                continue;
            // Comparing bit patterns also catches 0.0 turned into -0.0, which == would accept. The
            // halo frames are checked too.
            for (std::size_t i = 0; i < in.frames(); ++i)
                if (std::bit_cast<std::uint32_t>(in.at(i, c)) != std::bit_cast<std::uint32_t>(result.at(i, c)))
                    throw std::logic_error("an unprocessed channel changed");
        }
        // Drops the halo: the second block above keeps [1024, 132096) of its result, so successive
        // writes join without gap or overlap.
        write(a, result.slice(a - left, b - left));
    }
}

// ---- FFT display ------------------------------------------------------------

std::size_t display_columns(std::int64_t frames, std::int64_t width) {
    if (frames <= 0) return 0;
    // Rounds up, so 1000 frames give 4 hops. A width of zero or less counts as 1, and a short view
    // gets fewer columns than asked for.
    const std::int64_t by_hop = (frames + static_cast<std::int64_t>(HOP) - 1) / static_cast<std::int64_t>(HOP);
    return static_cast<std::size_t>(
        std::min({std::max<std::int64_t>(1, width), static_cast<std::int64_t>(DISPLAY_MAX_COLUMNS), by_hop}));
}

DisplayColumns::DisplayColumns(std::int64_t frames, std::int64_t width, std::size_t window, std::size_t channel,
                               const std::function<std::int64_t(double, double)>& place)
    : frames_(frames), window_(window), channel_(channel) {
    const std::size_t count = display_columns(frames, width);
    // The size must be set before the loop, since edge() divides by starts_.size().
    starts_.resize(count);
    for (std::size_t i = 0; i < count; ++i) starts_[i] = place(edge(i), edge(i + 1));
    // Zeros remain wherever a window reaches outside the view, as add() writes only frames that
    // were fed.
    buffers_.assign(count * window_, 0.0f);
}

double DisplayColumns::edge(std::size_t i) const {
    if (starts_.empty()) return 0.0;
    // Edges may be fractional: 1000 frames in 3 columns give 0, 333.33, 666.67 and 1000. i may
    // equal the column count, which gives the end of the view.
    return static_cast<double>(i) * static_cast<double>(frames_) / static_cast<double>(starts_.size());
}

void DisplayColumns::add(const AudioBlock& block) {
    if (channel_ >= block.channels()) throw RecordingValueError(DISPLAY_CHANNEL_MISSING);
    const std::int64_t stop = offset_ + static_cast<std::int64_t>(block.frames());
    // Both checks come before any write, so a refused block leaves the buffers and offset_ as they
    // were.
    if (stop > frames_) throw RecordingValueError(DISPLAY_OVERFED);
    const auto w = static_cast<std::int64_t>(window_);
    // Column starts grow with the column index, so the overlapping columns
    // are one run: from the first whose window ends after offset.
    auto first = std::upper_bound(starts_.begin(), starts_.end(), offset_ - w);
    // Windows can be wider than their column's slice, so one block may feed several columns, and
    // one window may be filled by several blocks.
    for (auto it = first; it != starts_.end() && *it < stop; ++it) {
        const std::size_t column = static_cast<std::size_t>(it - starts_.begin());
        // Clips the window to the block. A window starting at -384 that meets a first block of 500
        // frames takes frames 0 to 499 into positions 384 to 883.
        const std::int64_t from = std::max(*it, offset_);
        const std::int64_t to = std::min(*it + w, stop);
        float* dest = buffers_.data() + column * window_;
        for (std::int64_t f = from; f < to; ++f)
            dest[f - *it] = block.at(static_cast<std::size_t>(f - offset_), channel_);
    }
    offset_ = stop;
}

// Going past the end is already refused by add(), so a mismatch here means that frames are still
// missing.
void DisplayColumns::check_complete() const {
    if (offset_ != frames_) throw RecordingValueError(DISPLAY_UNDERFED);
}

namespace {

std::int64_t checked_fft_view(std::int64_t frames, double sample_rate, std::int64_t channel) {
    // Written as !(sample_rate > 0.0) to refuse zero and negative rates; unlike the Praat view, no
    // upper limit applies.
    if (frames < 0 || !std::isfinite(sample_rate) || !(sample_rate > 0.0) || channel < 0 ||
        channel >= static_cast<std::int64_t>(MAX_CHANNELS))
        throw RecordingValueError(DISPLAY_INVALID);
    return frames;
}

std::int64_t fft_window_start(double first, double last) {
    // Edges 0 and 256 give 128 - 512 = -384, so the first window usually begins before the view.
    return static_cast<std::int64_t>(std::floor((first + last) / 2.0)) - static_cast<std::int64_t>(NFFT / 2);
}

}  // namespace

DisplaySpectrum::DisplaySpectrum(std::int64_t frames, double sample_rate, std::int64_t channel, std::int64_t width)
    : sample_rate_(sample_rate),
      columns_(checked_fft_view(frames, sample_rate, channel), width, NFFT, static_cast<std::size_t>(channel),
               fft_window_start) {}

nlohmann::ordered_json DisplaySpectrum::result() const {
    columns_.check_complete();
    nlohmann::ordered_json out;
    const std::size_t count = columns_.count();
    if (count == 0) {
        out["rows"] = nlohmann::ordered_json::array();
        out["frequencies"] = nlohmann::ordered_json::array();
        out["times"] = nlohmann::ordered_json::array();
        out["time_edges"] = nlohmann::ordered_json::array({0.0});
        return out;
    }
    const double fmax = std::min(DISPLAY_MAX_FREQUENCY, sample_rate_ / 2.0);
    std::vector<double> frequencies;
    for (std::size_t k = 0; k < PROFILE_BINS; ++k) {
        const double f = static_cast<double>(k) * sample_rate_ / static_cast<double>(NFFT);
        // Frequencies rise with k, so the kept ones are bins 0 upwards and the row loop can index
        // bins by the same k. At 48000 Hz the spacing is 46.875 Hz and 107 bins fit below 5000 Hz.
        if (f <= fmax) frequencies.push_back(f);
    }
    const auto& w = hann_window();
    dsp::RealFft fft(NFFT);
    auto rows = nlohmann::ordered_json::array();
    auto times = nlohmann::ordered_json::array();
    auto edges = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const auto buffer = columns_.buffer(i);
        auto signal = fft.signal();
        for (std::size_t m = 0; m < NFFT; ++m) signal[m] = static_cast<double>(buffer[m]) * w[m];
        fft.forward();
        const auto bins = fft.spectrum();
        auto row = nlohmann::ordered_json::array();
        for (std::size_t k = 0; k < frequencies.size(); ++k) {
            const double magnitude = std::abs(bins[k]) / WINDOW_SUM;
            // A full-scale sine centred on a bin has magnitude 0.5, about -6 dB. The inner limit
            // keeps log10 away from zero, giving -200, which the outer one raises to -100.
            row.push_back(std::max(-100.0, 20.0 * std::log10(std::max(magnitude, 1e-10))));
        }
        rows.push_back(std::move(row));
        times.push_back(static_cast<double>(columns_.start(i) + static_cast<std::int64_t>(NFFT / 2)) / sample_rate_);
    }
    // One edge more than there are columns, so column i spans edges i and i + 1.
    for (std::size_t i = 0; i <= count; ++i) edges.push_back(columns_.edge(i) / sample_rate_);
    out["rows"] = std::move(rows);
    out["frequencies"] = frequencies;
    out["times"] = std::move(times);
    out["time_edges"] = std::move(edges);
    out["max_frequency"] = fmax;
    out["nfft"] = NFFT;
    out["time_sampled"] = columns_.frames() > static_cast<std::int64_t>(count * HOP);
    return out;
}

nlohmann::ordered_json DisplaySpectrum::spectrum(const AudioBlock& block, double sample_rate, std::int64_t channel) {
    // Feeding the whole block at once satisfies check_complete; a channel the block lacks is
    // refused by add().
    DisplaySpectrum display(static_cast<std::int64_t>(block.frames()), sample_rate, channel, 128);
    display.add(block);
    return display.result();
}

}  // namespace phonetic_core::recording

#include "zav_worker/m06_child.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>

#include "phonetic_core/dsp/fft.h"
#include "phonetic_core/dsp/huge_pages.h"
#include "phonetic_core/models/audio.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "phonetic_core/synthesis/klatt/source_levels.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#ifndef __EMSCRIPTEN__
#include "zav_worker/child_request.h"
#endif
#include "zav_worker/io/audio.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/m06_task.h"
#ifndef __EMSCRIPTEN__
#include "zav_worker/managed_scratch.h"
#include "zav_worker/native/reaper.h"
#endif

namespace zav_worker::m06_child {

namespace {

namespace klatt = phonetic_core::synthesis::klatt;
namespace models = phonetic_core::models;
using OJson = nlohmann::ordered_json;

[[noreturn]] void refuse(std::string_view code) { throw klatt::KlattError(std::string(code)); }

long round_even(double x) { return static_cast<long>(std::nearbyint(x)); }

// Mono 16-bit PCM from single-precision samples, as the audio-file library
// writes them: each sample times 32767, rounded to the nearest integer.
std::string wav_bytes(const std::vector<double>& audio, long rate) {
    std::vector<std::int16_t> pcm(audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const float f = static_cast<float>(audio[i]) * 32767.0f;
        pcm[i] = static_cast<std::int16_t>(std::clamp(std::lrintf(f), -32768L, 32767L));
    }
    const models::AudioInput input(models::SampleArray::mono(std::move(pcm)), rate);
    const auto bytes = io::encode_wav(input, io::Limits({.samples = 100'000'000}));
    return std::string(bytes.begin(), bytes.end());
}

// numpy.percentile with linear interpolation of a sorted copy.
double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double pos = q / 100.0 * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

}  // namespace

std::vector<std::string> expected_files(std::string_view action) {
    std::vector<std::string> names;
    if (action == "synthesize") names.emplace_back(WAV_NAME);
    names.emplace_back(METADATA_NAME);
    names.emplace_back(PARAMETERS_NAME);
    return names;
}

OJson spectrograms(std::span<const double> audio, double rate) {
    OJson out = OJson::object();
    for (int window_ms : RASTER_WINDOWS_MS) {
        const long total = static_cast<long>(audio.size());
        const long n = std::max(32L, std::min(round_even(rate * window_ms / 1000.0), total));
        const long overlap = std::min(round_even(0.75 * static_cast<double>(n)), n - 1);
        const long step = n - overlap;
        // Periodic Tukey window (alpha 0.25) of n points.
        std::vector<double> w(static_cast<std::size_t>(n), 1.0);
        {
            const long m = n + 1;  // periodic: the symmetric window of n + 1, last point dropped
            const double width = RASTER_TUKEY_ALPHA * static_cast<double>(m - 1) / 2.0;
            for (long i = 0; i < n; ++i) {
                const double x = static_cast<double>(i);
                if (x < width)
                    w[static_cast<std::size_t>(i)] = 0.5 * (1 + std::cos(std::numbers::pi * (-1 + x / width)));
                else if (x > static_cast<double>(m - 1) - width)
                    w[static_cast<std::size_t>(i)] =
                        0.5 * (1 + std::cos(std::numbers::pi * (-2.0 / RASTER_TUKEY_ALPHA + 1 + x / width)));
            }
        }
        double wsum = 0.0;
        for (double v : w) wsum += v;
        const std::size_t bins = static_cast<std::size_t>(n / 2 + 1);
        std::size_t kept = 0;
        while (kept < bins && static_cast<double>(kept) * rate / static_cast<double>(n) <= RASTER_FMAX_HZ) ++kept;
        std::vector<std::vector<double>> columns;
        std::vector<double> times;
        phonetic_core::dsp::RealFft fft(static_cast<std::size_t>(n));
        std::vector<phonetic_core::dsp::cplx> spec(bins);
        std::vector<double> seg(static_cast<std::size_t>(n));
        for (long start = 0; start + n <= total; start += step) {
            double mean = 0.0;
            for (long i = 0; i < n; ++i) mean += audio[static_cast<std::size_t>(start + i)];
            mean /= static_cast<double>(n);
            for (long i = 0; i < n; ++i)
                seg[static_cast<std::size_t>(i)] = (audio[static_cast<std::size_t>(start + i)] - mean) * w[static_cast<std::size_t>(i)];
            fft.forward(seg, spec);
            std::vector<double> col(kept);
            for (std::size_t k = 0; k < kept; ++k) {
                double p = std::norm(spec[k]) / (wsum * wsum);
                if (k != 0 && !(n % 2 == 0 && k == bins - 1)) p *= 2.0;
                col[k] = 10.0 * std::log10(p + 1e-12);
            }
            columns.push_back(std::move(col));
            times.push_back((static_cast<double>(start) + static_cast<double>(n) / 2.0) / rate);
        }
        OJson raster = OJson::object();
        if (columns.empty() || kept == 0) {
            raster["width"] = 0;
            raster["height"] = 0;
            raster["pixels"] = "";
            raster["t0"] = 0.0;
            raster["t1"] = 0.0;
            raster["fmax"] = 0.0;
            raster["low_db"] = 0.0;
            raster["high_db"] = 0.0;
            out[std::to_string(window_ms)] = raster;
            continue;
        }
        std::vector<double> all;
        all.reserve(columns.size() * kept);
        for (const auto& c : columns) all.insert(all.end(), c.begin(), c.end());
        const double low = percentile(all, 5.0);
        double high = percentile(all, 99.0);
        if (high <= low) high = low + 1.0;
        const std::size_t height = std::min(RASTER_MAX_HEIGHT, kept);
        const std::size_t width = std::min(RASTER_MAX_WIDTH, columns.size());
        auto pick = [](std::size_t count, std::size_t total_items) {
            std::vector<std::size_t> idx(count);
            for (std::size_t i = 0; i < count; ++i)
                idx[i] = count == 1 ? 0
                                    : static_cast<std::size_t>(static_cast<double>(i) *
                                                               (static_cast<double>(total_items - 1) / static_cast<double>(count - 1)));
            if (count > 1) idx.back() = total_items - 1;
            return idx;
        };
        const auto rows = pick(height, kept);
        const auto cols = pick(width, columns.size());
        std::vector<std::uint8_t> pixels;
        pixels.reserve(width * height);
        for (std::size_t r : rows)
            for (std::size_t c : cols) {
                const double v = std::clamp((columns[c][r] - low) / (high - low), 0.0, 1.0);
                pixels.push_back(static_cast<std::uint8_t>(std::nearbyint(255.0 * (1.0 - v))));
            }
        raster["width"] = width;
        raster["height"] = height;
        raster["pixels"] = io::base64_encode(pixels);
        raster["t0"] = times[cols.front()];
        raster["t1"] = times[cols.back()];
        raster["fmax"] = static_cast<double>(rows.back()) * rate / static_cast<double>(n);
        raster["low_db"] = low;
        raster["high_db"] = high;
        out[std::to_string(window_ms)] = raster;
    }
    return out;
}

BundleFiles compute(const nlohmann::json& header, std::string_view raw, const ReaperSlot* reaper) {
    const std::string parameters = header.at("parameters").get<std::string>();
    const std::string action = header.at("action").get<std::string>();
    const auto seed = header.at("seed").get<std::uint32_t>();
    const std::string input_sha = header.at("input_sha256").get<std::string>();
    klatt::Json config = klatt::import_parameters(parameters);
    const double duration = config["duration"].get<double>();
    const double rate = config["sample_rate"].get<double>();
    if (duration > MAX_JOB_SECONDS || duration * rate > MAX_JOB_SAMPLES) refuse("m06_admission_budget");
    if (sha256_hex(raw) != input_sha) refuse("m06_input_changed");
    klatt::KlattRandom rng(seed);

    OJson diagnostics = OJson::object();
    OJson rasters = OJson::object();
    std::string wav;
    std::string curve_axis = "linspace(0,duration,N)";
    if (action == "generate") {
        config = klatt::generate(config);
    } else if (action == "extract") {
        std::optional<models::AudioInput> audio;
        try {
            audio.emplace(io::decode_wav(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()),
                io::Limits({.input_bytes = static_cast<std::int64_t>(MAX_REQUEST_BYTES),
                            .samples = 100'000'000,
                            .channels = 65'535})));
        } catch (const io::LimitError&) {
            refuse("m06_input_budget");
        } catch (const io::FormatError&) {
            refuse("m06_audio_decode_failed");
        }
        if (audio->samples().shape().size() > 2 || static_cast<std::int64_t>(audio->channels()) > MAX_AUDIO_CHANNELS ||
            static_cast<double>(audio->frames()) > MAX_JOB_SAMPLES || audio->duration_seconds() > MAX_JOB_SECONDS)
            refuse("m06_input_budget");
        klatt::Json facts;
        config = klatt::extract(config, *audio, {}, reaper != nullptr ? &reaper->tracker : nullptr, &facts);
        diagnostics = facts;
        if (reaper != nullptr) diagnostics["reaper_binary_sha256"] = reaper->sha256;
        rasters = spectrograms(klatt::extraction_mono(*audio), static_cast<double>(audio->sample_rate_hz()));
        curve_axis = "arange(N)*0.01; final value held to duration";
    } else if (action == "synthesize") {
        auto result = klatt::synthesize_with_info(config, rng);
        diagnostics = result.info;
        const long sr = config["sample_rate"].get<long>();
        wav = wav_bytes(result.audio, sr);
        rasters = spectrograms(result.audio, static_cast<double>(sr));
    } else {
        refuse("m06_invalid_action");
    }

    OJson sources = OJson::array({m06_task::SYNTHESIZER_SOURCE, m06_task::PAPER_SOURCE, m06_task::PRAAT_SOURCE});
    if (action == "extract" && config["f0_method"] == "reaper") sources.push_back(m06_task::REAPER_SOURCE);
    OJson metadata = OJson::object();
    metadata["schema_version"] = METADATA_SCHEMA;
    metadata["action"] = action;
    metadata["config"] = config;
    metadata["seed"] = seed;
    metadata["computation_revision"] =
        diagnostics.contains("computation_revision") ? diagnostics["computation_revision"] : OJson(klatt::REVISION);
    metadata["diagnostics"] = diagnostics;
    metadata["input_sha256"] = input_sha;
    metadata["sample_rate_hz"] = config["sample_rate"];
    metadata["sample_count"] = round_even(config["duration"].get<double>() * config["sample_rate"].get<double>());
    metadata["curve_time_axis"] = curve_axis;
    metadata["audio_time_axis"] = "arange(N)/fs";
    metadata["source_ids"] = sources;
    metadata["spectrograms"] = rasters;

    BundleFiles files;
    if (action == "synthesize") files.emplace_back(std::string(WAV_NAME), std::move(wav));
    files.emplace_back(std::string(METADATA_NAME), write_json(metadata, SPACED_JSON));
    files.emplace_back(std::string(PARAMETERS_NAME), klatt::export_parameters(config));
    return files;
}

std::string public_code(std::string_view text) {
    const std::string_view head = text.substr(0, text.find(':'));
    if (head.starts_with("m06_") && head.size() < MAX_CODE_CHARS) return std::string(head);
    return std::string(EXECUTION_FAILED);
}

std::string request_file(std::string_view parameters, std::string_view action, std::uint32_t seed,
                         std::string_view audio, const std::optional<std::string>& native_scratch,
                         const std::optional<std::string>& reaper_binary) {
    OJson header;
    header["parameters"] = parameters;
    header["action"] = action;
    header["seed"] = seed;
    header["input_sha256"] = sha256_hex(audio);
    if (native_scratch) header["native_scratch"] = *native_scratch;
    if (reaper_binary) header["reaper_binary"] = *reaper_binary;
    std::string out = write_json(header, COMPACT_JSON);
    out.push_back('\n');
    out += audio;
    return out;
}

namespace {

std::string answer_with(std::string_view request, bool allow_native) {
    try {
        if (request.size() > MAX_REQUEST_BYTES) return failure_bundle("m06_input_budget");
        const std::size_t lf = request.find('\n');
        if (lf == std::string_view::npos) return failure_bundle(EXECUTION_FAILED);
        const nlohmann::json header = read_json(request.substr(0, lf));
        const std::string_view raw = request.substr(lf + 1);
        const std::string input_sha = header.at("input_sha256").get<std::string>();
        BundleFiles files;
#ifndef __EMSCRIPTEN__
        if (allow_native && header.contains("native_scratch")) {
            ReservedNativeScratch slot(header.at("native_scratch").get<std::string>(), NATIVE_SCRATCH_BYTES);
            native::Reaper program(header.at("reaper_binary").get<std::string>(), slot,
                                   io::Limits({.input_bytes = REAPER_INPUT_BYTES,
                                               .output_bytes = REAPER_OUTPUT_BYTES,
                                               .process_bytes = REAPER_PROCESS_BYTES,
                                               .timeout_seconds = REAPER_SECONDS}));
            ReaperSlot reaper;
            reaper.sha256 = program.sha256();
            reaper.tracker = [&program](const models::AudioInput& audio, double shift, double lo, double hi,
                                        bool hilbert, bool no_highpass) {
                phonetic_core::ports::ReaperOptions options;
                options.hilbert = hilbert;
                options.no_highpass = no_highpass;
                const auto track = program(audio, shift, lo, hi, options);
                return klatt::ReaperTrack{track.times, track.values, track.actual_backend};
            };
            files = compute(header, raw, &reaper);
        } else {
            files = compute(header, raw, nullptr);
        }
#else
        // The browser has no native program to run.
        (void)allow_native;
        files = compute(header, raw, nullptr);
#endif
        return write_prepared_bundle({BUNDLE_KIND, "input_sha256", input_sha}, files, M06_BUNDLE_CODES);
    } catch (const std::bad_alloc&) {
        return failure_bundle(EXECUTION_FAILED);
    } catch (const std::exception& e) {
        return failure_bundle(public_code(e.what()));
    }
}

}  // namespace

std::string answer(std::string_view request) { return answer_with(request, false); }

#ifndef __EMSCRIPTEN__
int m06_child_main(const std::vector<std::string>& argv) {
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
    ::setenv("OMP_NUM_THREADS", "1", 1);
    ::setenv("MKL_NUM_THREADS", "1", 1);
    // One synthesis or extraction per process, through many whole-signal
    // buffers: freed ones are reused rather than faulted in afresh.
    phonetic_core::dsp::retain_freed_memory();
    if (argv.size() != 3) {
        std::fprintf(stderr, "usage: %s REQUEST OUTPUT\n", std::string(MODULE).c_str());
        return 2;
    }
    std::string bundle;
    {
        std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
        if (!in) {
            bundle = failure_bundle(EXECUTION_FAILED);
        } else if (static_cast<std::size_t>(in.tellg()) > MAX_REQUEST_BYTES) {
            bundle = failure_bundle("m06_input_budget");
        } else {
            in.seekg(0);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            bundle = answer_with(bytes, true);
        }
    }
    try {
        write_child_output(argv[2], bundle);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "m06_child_output_failed reason=%s\n", e.what());
        return 2;
    }
    return 0;
}
#endif

}  // namespace zav_worker::m06_child

#include "zav_worker/egg_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>

#include "phonetic_core/egg/bounded.h"
#include "phonetic_core/egg/errors.h"
#include "phonetic_core/egg/inverse.h"
#include "phonetic_core/egg/legacy.h"
#include "phonetic_core/egg/preprocess.h"
#include "phonetic_core/ports/acoustic.h"
#include "zav_contracts/egg_models.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/child_request.h"
#include "zav_worker/egg_exports.h"
#include "zav_worker/egg_preview.h"
#include "zav_worker/egg_recording.h"
#include "zav_worker/fonts.h"
#include "zav_worker/io/audio.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/managed_scratch.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/native/reaper.h"
#include "zav_worker/segmentation.h"
#include "zav_contracts/sha256.h"

namespace zav_worker::egg_child {

namespace {

namespace fs = std::filesystem;
namespace egg = phonetic_core::egg;

// Codes of the science core and the public codes they become.
struct CodeRow {
    std::string_view core;
    std::string_view code;
};
constexpr CodeRow CORE_CODES[] = {
    {"filter_failed", "egg_filter_failed"},
    {"filter_cutoff", "egg_filter_failed"},
    {"invalid_filter_cutoff", "egg_filter_failed"},
    {"inverse_unavailable", "egg_inverse_unavailable"},
    {"pitch_failed", "egg_pitch_failed"},
    {"invalid_audio", "invalid_audio"},
    {"invalid_signal", "invalid_audio"},
    {"signal_float32_overflow", "invalid_audio"},
    {"invalid_roi", "egg_invalid_roi"},
    {"requires_two_channels", "egg_stereo_required"},
};

// Fixed texts of the metadata.
constexpr std::string_view BATCH_GRID = "gci-interpolated";
constexpr std::string_view JOINED_GRID = "outer-join-native-grids";
constexpr std::string_view BATCH_MASK = "20ms-mean-absolute-audio-below-threshold";
constexpr std::string_view NO_MASK = "none";
constexpr std::string_view PRAAT_TIME = "pitch.xs()";
constexpr std::string_view LOCAL_CQ_POLICY = "legacy-100ms-padding-repeat-filter";
constexpr std::string_view WAVEFORM_TIME = "sample-index/fs";
constexpr std::string_view HALF_OPEN = "half-open";
// The inverse-filter record of the metadata.
constexpr std::string_view INVERSE_AUTOCORRELATION = "legacy-through-48000-samples;requested-lags-for-larger-roi";
constexpr std::string_view INVERSE_ORIGINAL = "normalized-analysis-audio";
constexpr std::string_view INVERSE_ESTIMATE = "simplified-closed-phase-inverse-filter";
constexpr std::string_view INVERSE_WAV_SUBTYPE = "FLOAT64";
// The closed-phase window whose crossings the view counts, in seconds.
constexpr double FIXED_WINDOW_S = 0.003;
inline constexpr std::string_view ORIG_NAME = "egg_ORIG.wav";
inline constexpr std::string_view IF_NAME = "egg_IF.wav";
constexpr std::string_view RIFF_TAG = "RIFF";

[[noreturn]] void refuse(std::string_view code) { throw AcousticFailure(code); }

std::string text_of(const Json& config, const char* key) { return config.at(key).get<std::string>(); }
bool flag(const Json& config, const char* key) { return config.at(key).get<bool>(); }

// The job's F0 request: the preview's, except that the inverse mode keeps no
// REAPER track.
egg::F0Request f0_request(const Json& c) {
    egg::F0Request r = egg_preview::f0_request(c);
    r.keep_reaper_f0 = r.keep_reaper_f0 && text_of(c, "mode") != "inverse";
    return r;
}

Json evidence_json(const egg::F0Evidence& e) {
    Json out = Json::object();
    out["revision"] = e.revision;
    out["praat"] = Json{{"method", e.praat.method},
                        {"floor_hz", e.praat.floor_hz},
                        {"ceiling_hz", e.praat.ceiling_hz},
                        {"time_step_s", e.praat.time_step_s}};
    if (e.reaper) {
        const egg::ReaperEvidence& r = *e.reaper;
        out["reaper"] = Json{{"backend", r.backend},
                             {"binary_sha256", r.binary_sha256 ? Json(*r.binary_sha256) : Json(nullptr)},
                             {"floor_hz", r.floor_hz},
                             {"ceiling_hz", r.ceiling_hz},
                             {"time_step_s", r.time_step_s},
                             {"resample_hz", r.resample_hz},
                             {"hilbert", r.hilbert},
                             {"highpass", r.highpass},
                             {"time_axis", r.time_axis}};
    } else {
        out["reaper"] = nullptr;
    }
    return out;
}

Json bounded_json() {
    return Json{{"revision", egg::BOUNDED_METHOD_VERSION},
                {"block_seconds", 20},
                {"filter_halo", "pole-decay-1e-10; minimum-1s; maximum-30s"},
                {"filter_form", "butterworth4-SOS-forward-backward"},
                {"local_filter_form", "butterworth4-SOS-forward-backward; legacy-padding-and-repeat-filter-retained"},
                {"f0_path", "per-block-20s-1s-context"},
                {"gci_f0_outlier_reference", "complete-event-grid"},
                {"interactive_gci_f0_reference", "viewport-event-grid"},
                {"waveform_display", "4096-bins-min-max"},
                {"spectral_display", "2048-columns-max-PSD"},
                {"numerical_identity_to_whole_file", false}};
}

// The decoded recording of a byte source, checked in the child's order.
phonetic_core::models::AudioInput decode(const Bytes& bytes) {
    if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > INPUT_BYTES) refuse("egg_input_budget");
    // The byte bound alone limits the samples: every sample takes a byte.
    const io::Limits limits({.input_bytes = INPUT_BYTES, .samples = INPUT_BYTES, .channels = INPUT_BYTES});
    phonetic_core::models::AudioInput audio = [&] {
        try {
            return io::decode_wav(bytes, limits);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            refuse("invalid_audio");
        }
    }();
    if (audio.samples().ndim() != 2 || audio.samples().channels() != 2 || audio.frames() < 1) {
        refuse("egg_stereo_required");
    }
    const std::int64_t rate = audio.sample_rate_hz();
    if (rate < MIN_RATE_HZ || rate > MAX_RATE_HZ) refuse("egg_sample_rate");
    const auto frames = static_cast<std::int64_t>(audio.frames());
    if (frames > MAX_SAMPLES || static_cast<double>(frames) / static_cast<double>(rate) > MAX_SECONDS) {
        refuse("egg_input_budget");
    }
    return audio;
}

std::string_view format_of(std::string_view name) { return name.substr(name.rfind('.') + 1); }


// Samples [first, last) of one of the result's signals: the array's, or the
// long recording's view read as one array (an inverse region is short).
std::vector<double> region_of(const egg::EGGAnalysisResult& result, const egg::Signal& whole,
                              const egg::bounded::SignalView egg::bounded::BoundedSignals::*view, std::int64_t first,
                              std::int64_t last) {
    if (result.views) return egg::bounded::as_array(((*result.views).*view).range(first, last, 1));
    return std::vector<double>(whole->begin() + first, whole->begin() + last);
}

// A mono 64-bit float WAV of x at `rate`.
Bytes float64_wav(std::vector<double> x, std::int64_t rate) {
    using phonetic_core::models::AudioInput;
    using phonetic_core::models::SampleArray;
    const auto n = static_cast<std::int64_t>(x.size());
    const io::Limits limits({.samples = n, .output_bytes = n * 8 + io::WAV_FLOAT_HEADER_BYTES});
    return io::encode_wav(AudioInput(SampleArray::mono(std::move(x)), rate), limits);
}

// Every k-th point, k = ceil(size / cap), when there are more than `cap`.
std::vector<double> thinned(const std::vector<double>& x, std::size_t k) {
    if (k <= 1) return x;
    std::vector<double> out;
    out.reserve(x.size() / k + 1);
    for (std::size_t i = 0; i < x.size(); i += k) out.push_back(x[i]);
    return out;
}

struct InverseOutput {
    Bytes original, estimate;
    Json record, view;
};

// The inverse filter of region [first, last): the region's analysis audio
// filtered at its GCIs, its comparison with the processed EGG, and the two
// WAV files.
InverseOutput inverse_region(const egg::EGGAnalysisResult& result, const Json& config, std::int64_t first,
                             std::int64_t last) {
    using egg::bounded::BoundedSignals;
    const std::int64_t rate = result.fs;
    const double fs = static_cast<double>(rate);
    const double start_s = static_cast<double>(first) / fs;
    const double end_s = static_cast<double>(last) / fs;
    std::vector<double> audio = region_of(result, result.audio_signal, &BoundedSignals::audio_signal, first, last);
    std::vector<double> processed =
        region_of(result, result.egg_signal_processed, &BoundedSignals::egg_signal_processed, first, last);
    std::vector<double> gcis;
    for (double t : result.gci_times) {
        if (t >= start_s && t < end_s) gcis.push_back(t - start_s);
    }
    const std::optional<std::int64_t> order =
        config.at("lp_order").is_null() ? std::nullopt : std::optional(config.at("lp_order").get<std::int64_t>());
    const egg::InverseNote note = [](std::string_view line) {
        std::fprintf(stderr, "egg_inverse_note %.*s\n", static_cast<int>(line.size()), line.data());
    };
    std::vector<double> estimate = egg::inverse_filter(audio, rate, gcis, order, nullptr, note);
    egg::InverseComparison cmp = egg::inverse_comparison(audio, estimate, processed, rate);

    const std::size_t cap = zav_api::EGG_INVERSE_MAX_POINTS;
    const std::size_t k = (cmp.frequencies_hz.size() + cap - 1) / cap;
    const auto window = 1 + static_cast<std::int64_t>(std::trunc(FIXED_WINDOW_S * fs));
    std::int64_t crossings = 0;
    for (std::size_t i = 1; i < gcis.size(); ++i) {
        const auto a = static_cast<std::int64_t>(std::trunc(gcis[i - 1] * fs));
        const auto b = static_cast<std::int64_t>(std::trunc(gcis[i] * fs));
        crossings += b - a < window;
    }
    const std::int64_t used = order ? *order : egg::default_lp_order(rate);

    InverseOutput out;
    out.view = zav_api::EggInverseData().validate(Json{
        {"schema_version", zav_api::EGG_INVERSE_SCHEMA},
        {"frequencies_hz", thinned(cmp.frequencies_hz, k)},
        {"audio_db", thinned(cmp.audio_db, k)},
        {"inverse_db", thinned(cmp.inverse_db, k)},
        {"egg_db", thinned(cmp.egg_db, k)},
        {"relative_times_s", cmp.relative_times_s},
        {"audio_values", cmp.audio_values},
        {"inverse_values", cmp.inverse_values},
        {"egg_values", cmp.egg_values},
        {"full_egg_values", processed},
        {"sample_rate_hz", rate},
        {"lp_order", used},
        {"gci_count", gcis.size()},
        {"fixed_window_crossings", crossings},
        {"spectral_policy", zav_api::EGG_SPECTRAL_POLICY},
    });
    out.record = Json{{"sample_count", last - first},
                      {"lp_order", used},
                      {"autocorrelation_policy", INVERSE_AUTOCORRELATION},
                      {"original", INVERSE_ORIGINAL},
                      {"estimate", INVERSE_ESTIMATE},
                      {"wav_subtype", INVERSE_WAV_SUBTYPE}};
    out.original = float64_wav(std::move(audio), rate);
    out.estimate = float64_wav(std::move(estimate), rate);
    return out;
}

}  // namespace

Bytes prepare(const Source& source, const Json& config_in, std::string_view input_name, const Json& runtime,
              const egg::ReaperEngine* reaper) {
    const Json config = zav_api::EggTaskConfig().validate(config_in);
    const std::string mode = text_of(config, "mode");
    const bool inverse = mode == "inverse";
    const bool preview = mode == "preview";
    const bool flip = flag(config, "flip_channels");
    const bool images = mode == "single" || (mode == "batch" && flag(config, "generate_images"));

    // Source.
    const bool long_recording = source.recording != nullptr;
    std::optional<phonetic_core::models::AudioInput> audio;
    std::int64_t rate = 0, frames = 0;
    std::string sha;
    if (long_recording) {
        rate = source.recording->fs();
        frames = source.recording->frames();
        sha = source.recording->sha();
    } else {
        audio.emplace(decode(source.bytes));
        rate = audio->sample_rate_hz();
        frames = static_cast<std::int64_t>(audio->frames());
        sha = source.sha256.empty() ? digest(source.bytes) : source.sha256;
    }

    // Region.
    const double fs = static_cast<double>(rate);
    const auto first = static_cast<std::int64_t>(std::trunc(config.at("roi_start").get<double>() * fs));
    const std::int64_t last = config.at("roi_end").is_null()
                                  ? frames
                                  : static_cast<std::int64_t>(std::trunc(config.at("roi_end").get<double>() * fs));
    if (!(0 <= first && first < last && last <= frames)) refuse("egg_invalid_roi");
    if (inverse && last - first > MAX_INVERSE_SAMPLES) refuse("egg_inverse_budget");
    const double start_s = static_cast<double>(first) / fs;
    const double end_s = static_cast<double>(last) / fs;

    std::optional<Json> fonts;
    if (images && !config.at("font").is_null()) fonts = resolve_fonts(config.at("font"));

    const egg::EGGConfig core = egg_preview::core_settings(config);
    egg::EGGAnalysisResult result = long_recording ? source.recording->result(core, flip)
                                                   : egg::prepare(audio->samples(), rate, core, flip);
    audio.reset();
    // A preview without the GCI F0 searches no events over the recording:
    // its quotients and micro-window events are computed locally.
    const bool find_events = !preview || flag(config, "keep_gci_f0");
    if (find_events && result.views) {
        // An inverse filter of a long recording needs the region's events only.
        const std::optional<egg::bounded::FrameSpan> span =
            inverse ? std::optional(egg::bounded::FrameSpan{first, last}) : std::nullopt;
        result = egg::bounded::analyze_events(result, core, nullptr, span);
    } else if (find_events) {
        egg::LegacyCalculations::analyze_events(result, core);
    }

    const egg::F0Request request = f0_request(config);
    const egg::ReaperEngine* engine = request.keep_reaper_f0 ? reaper : nullptr;
    std::map<std::string, Bytes> files;
    std::int64_t masked = 0;
    Json inverse_record = nullptr, inverse_view, preview_view;
    if (inverse) {
        InverseOutput out = inverse_region(result, config, first, last);
        files[std::string(ORIG_NAME)] = std::move(out.original);
        files[std::string(IF_NAME)] = std::move(out.estimate);
        inverse_record = std::move(out.record);
        inverse_view = std::move(out.view);
    } else {
        const bool praat = mode == "single" || flag(config, "keep_praat_f0") || flag(config, "glottal_movement");
        egg::populate(result, request, engine, praat);
        if (flag(config, "glottal_movement")) egg::LegacyCalculations::detect_glottal_movement(result);
    }
    if (preview) {
        egg_preview::PreviewFiles shown = egg_preview::preview_files(result, core, config, first, last);
        for (auto& [name, bytes] : shown.files) files[name] = std::move(bytes);
        preview_view = std::move(shown.preview);
    } else if (!inverse) {
        // The region's quotients serve the table and the first figure.
        const egg::CycleQuotients quotients = egg_exports::cq_series(result, core, config, start_s, end_s);
        auto [csv, rows] = egg_exports::csv_bytes(result, core, config, start_s, end_s, &quotients);
        masked = rows;
        files[std::string(egg_exports::DATA_NAME)] = std::move(csv);
        if (images) {
            for (auto& [name, png] : egg_exports::plot_bytes(result, core, config, first, last, fonts, &quotients)) {
                files[name] = std::move(png);
            }
        }
    }

    const std::vector<std::string_view> expected = zav_api::expected_names(config);
    const bool batch = mode == "batch";
    Json source_ids = Json::array({egg::SOURCE_IDS[0], egg::SOURCE_IDS[1]});
    if (request.keep_reaper_f0) source_ids.push_back(egg::SOURCE_REAPER);
    Json meta = Json::object();
    meta["schema_version"] = METADATA_SCHEMA;
    meta["method_version"] = result.method_version;
    meta["export_policy"] = config.at("export_policy");
    meta["config"] = config;
    meta["render_fonts"] = fonts ? *fonts : Json(nullptr);
    meta["input_sha256"] = sha;
    meta["sample_rate_hz"] = rate;
    meta["sample_count"] = frames;
    meta["selection"] = Json{{"start_sample", first},
                             {"end_sample", last},
                             {"start_s", start_s},
                             {"end_s", end_s},
                             {"interval", HALF_OPEN}};
    meta["channel_roles"] = flip ? Json::array({"audio", "egg"}) : Json::array({"egg", "audio"});
    meta["normalized_peak"] = NORMALIZED_PEAK;
    meta["source_ids"] = source_ids;
    meta["runtime"] = runtime;
    meta["csv_grid"] = preview ? Json(nullptr) : Json(batch ? BATCH_GRID : JOINED_GRID);
    meta["csv_mask"] = preview ? Json(nullptr) : Json(batch ? BATCH_MASK : NO_MASK);
    meta["csv_masked_rows"] = masked;
    meta["plots_mask"] = NO_MASK;
    meta["praat_time"] = PRAAT_TIME;
    meta["local_cq_policy"] = LOCAL_CQ_POLICY;
    meta["waveform_time"] = WAVEFORM_TIME;
    meta["inverse"] = inverse_record;
    meta["f0_analysis"] = evidence_json(egg::evidence(request, engine));
    if (long_recording) meta["bounded"] = bounded_json();
    if (preview) meta["preview"] = preview_view;
    if (inverse) meta["inverse_view"] = inverse_view;
    meta["input_name"] = input_name;
    meta["export_names"] = egg_exports::export_names(input_name, mode, start_s, end_s, expected);
    const std::string text = write_json(meta, SPACED_JSON);
    files[std::string(METADATA_NAME)] = Bytes(text.begin(), text.end());

    // Exactly the expected files, in their order.
    std::vector<std::string> made;
    for (const auto& [name, bytes] : files) made.push_back(name);
    std::vector<std::string> wanted(expected.begin(), expected.end());
    std::sort(wanted.begin(), wanted.end());
    if (made != wanted) refuse("egg_incomplete_export");

    Json manifest = Json::object();
    manifest["kind"] = PREPARED_KIND;
    manifest["audio_sha256"] = sha;
    manifest["files"] = Json::array();
    std::vector<std::span<const std::uint8_t>> payloads;
    std::int64_t total = 0;
    for (std::string_view name : expected) {
        const Bytes& bytes = files.at(std::string(name));
        manifest["files"].push_back(Json{{"name", name},
                                         {"format", format_of(name)},
                                         {"size_bytes", bytes.size()},
                                         {"sha256", digest(bytes)}});
        payloads.emplace_back(bytes);
        total += static_cast<std::int64_t>(bytes.size());
    }
    if (total > (long_recording ? LONG_BUNDLE_BYTES : BUNDLE_BYTES)) {
        throw io::LimitError("scientific_output_budget");
    }
    Bytes bundle = pack_bundle(manifest, payloads);
    if (static_cast<std::int64_t>(bundle.size()) > (long_recording ? LONG_BUNDLE_BYTES : BUNDLE_BYTES)) {
        throw io::LimitError("scientific_output_budget");
    }
    return bundle;
}

std::string public_code(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const egg::EggError& e) {
        for (const CodeRow& row : CORE_CODES) {
            if (row.core == e.code()) return std::string(row.code);
        }
    } catch (...) {
    }
    return public_error(failure);
}

namespace {

Json read_header(std::ifstream& in) {
    std::string line;
    char c = 0;
    while (line.size() < HEADER_MAX_BYTES && in.get(c)) {
        if (c == '\n') {
            Json header = Json::parse(line);
            if (!header.is_object() || !header.contains("config") || !header.contains("sha256") ||
                !header["sha256"].is_string()) {
                break;
            }
            return header;
        }
        line.push_back(c);
    }
    throw std::invalid_argument(std::string(INVALID_EGG_REQUEST));
}

// The fingerprint of the runtime this child runs in: the Linux runtime
// profile's, when the child was started under one.
Json runtime_fingerprint() {
#ifdef __linux__
    if (std::getenv(native::RUNTIME_PROFILE_VARIABLE) != nullptr) return native::linux_fingerprint();
#endif
    return nullptr;
}

Bytes analyse(const fs::path& request_path) {
    std::ifstream in(request_path, std::ios::binary);
    if (!in) throw std::runtime_error("Request file unreadable");
    const Json header = read_header(in);
    const std::string sha = header["sha256"].get<std::string>();
    const std::string name = header.contains("input_name") && header["input_name"].is_string()
                                 ? header["input_name"].get<std::string>()
                                 : std::string(DEFAULT_INPUT_NAME);
    const Json runtime = runtime_fingerprint();
    // REAPER: the registered native program when the request names it and
    // its reserved slot, else the library's own port.
    egg::ReaperEngine reaper{phonetic_core::ports::port_reaper, phonetic_core::ports::REAPER_PYTHON, std::nullopt};
    std::optional<ReservedNativeScratch> native_slot;
    std::optional<native::Reaper> native_reaper;
    const auto text = [&](const char* key) {
        return header.contains(key) && header[key].is_string() ? header[key].get<std::string>() : std::string();
    };
    if (!text("native_scratch").empty() && !text("reaper_binary").empty()) {
        native_slot.emplace(text("native_scratch"), NATIVE_SCRATCH_BYTES);
        native_reaper.emplace(text("reaper_binary"), *native_slot,
                              io::Limits({.input_bytes = NATIVE_SCRATCH_BYTES, .timeout_seconds = NATIVE_REAPER_SECONDS}));
        reaper = {std::ref(*native_reaper), phonetic_core::ports::NATIVE_REAPER, native_reaper->sha256()};
    }

    if (header.contains("source_path") && header["source_path"].is_string()) {
        egg_recording::Recording recording(header["source_path"].get<std::string>());
        struct Closer {
            egg_recording::Recording& r;
            ~Closer() { r.close(); }
        } closer{recording};
        if (recording.sha() != sha) throw std::invalid_argument(std::string(INPUT_CHANGED));
        if (recording.is_long()) return prepare({.recording = &recording}, header["config"], name, runtime, &reaper);
        std::ifstream source(recording.path(), std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
        if (digest(bytes) != sha) throw std::invalid_argument(std::string(INPUT_CHANGED));
        // The whole-recording decoder reads little-endian RIFF: a RIFX or
        // RF64 recording reaches it with the same samples in that form.
        if (recording.big_endian() || !std::equal(RIFF_TAG.begin(), RIFF_TAG.end(), bytes.begin())) {
            bytes = recording.riff_bytes();
        }
        return prepare({.bytes = std::move(bytes), .sha256 = sha}, header["config"], name, runtime, &reaper);
    }
    // The bytes after the header, read up to one byte past the bound.
    const std::streamoff at = in.tellg();
    in.seekg(0, std::ios::end);
    const std::streamoff rest = in.tellg() - at;
    in.seekg(at);
    Bytes bytes(static_cast<std::size_t>(std::clamp<std::streamoff>(rest, 0, INPUT_BYTES + 1)));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (static_cast<std::int64_t>(bytes.size()) > INPUT_BYTES || digest(bytes) != sha) {
        throw std::invalid_argument(std::string(INPUT_CHANGED));
    }
    return prepare({.bytes = std::move(bytes)}, header["config"], name, runtime, &reaper);
}

}  // namespace

Bytes run_request(const fs::path& request) {
    try {
        return analyse(request);
    } catch (...) {
        const std::string code = public_code(std::current_exception());
        std::fprintf(stderr, "egg_child_failed code=%s\n", code.c_str());
        return error_record(code);
    }
}

int egg_child_main(const std::vector<std::string>& argv) {
    for (const char* name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"}) ::setenv(name, "1", 1);
    if (argv.size() != 3) {
        std::fprintf(stderr, "usage: %s REQUEST OUTPUT\n", std::string(MODULE).c_str());
        return EXIT_UNREPORTED;
    }
    const Bytes bundle = run_request(argv[1]);
    try {
        write_child_output(argv[2], std::string_view(reinterpret_cast<const char*>(bundle.data()), bundle.size()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "egg_child_output_failed reason=%s\n", e.what());
        return EXIT_UNREPORTED;
    }
    return EXIT_OK;
}

}  // namespace zav_worker::egg_child

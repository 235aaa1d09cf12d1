#include "zav_worker/browser_compute.h"

#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "phonetic_core/browser/praat.h"
#include "phonetic_core/sha256.h"
#include "phonetic_core/spectrogram.h"
#include "phonetic_core/version.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/browser_vocal.h"
#include "zav_worker/egg_interactive_child.h"
#include "zav_worker/fonts.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/io/legacy_parameters.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/lpc_child.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "zav_worker/m06_child.h"
#include "zav_worker/m14_jobs.h"
#include "zav_worker/parameter_preview.h"
#include "zav_contracts/m14_models.h"
#include "zav_worker/recording_child.h"
#include "zav_contracts/recording_models.h"
#include "zav_worker/segmentation.h"
#include "zav_worker/spectrogram_audio_child.h"
#include "zav_worker/spectrogram_preview.h"

#ifdef __EMSCRIPTEN__
#include <emscripten/version.h>
#endif

namespace zav_worker::browser_compute {
namespace {

namespace bridge = phonetic_core::browser;
using egg_interactive_child::Session;

struct Runtime {
    std::string measured_sha256;
    std::string pinned_sha256;
};
Runtime runtime_digests;

// The open EGG sessions by the id the front end chose: at most one.
std::map<std::string, std::unique_ptr<Session>> sessions;

// The in-browser vocal-tract runtime: one at a time, opened on first use
// (or by `open`, from a checkpoint) and dropped after `shutdown`.
std::string vocal_resources(VOCAL_RESOURCES);
std::unique_ptr<BrowserVocalRuntime> vocal;

std::string compiler_version() {
#ifdef __EMSCRIPTEN__
    return "emscripten " + std::to_string(__EMSCRIPTEN_major__) + "." + std::to_string(__EMSCRIPTEN_minor__) + "." +
           std::to_string(__EMSCRIPTEN_tiny__);
#else
    return "native";
#endif
}

bool is_hex_digest(const std::string& s) {
    if (s.size() != 64) return false;
    for (const char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

[[noreturn]] void unsupported() { throw std::invalid_argument(std::string(UNSUPPORTED_OPERATION)); }

const Json& member(const Json& arguments, const char* key) {
    static const Json absent;
    const auto it = arguments.find(key);
    return it == arguments.end() ? absent : *it;
}

std::string session_id(const Json& arguments) {
    const Json& id = member(arguments, "id");
    if (!id.is_string() || id.get_ref<const std::string&>().empty()) throw std::invalid_argument("Invalid session id");
    return id.get<std::string>();
}

// A truth value given as such; absent or null is false.
bool flag(const Json& arguments, const char* key) {
    const Json& v = member(arguments, key);
    if (v.is_null()) return false;
    if (!v.is_boolean()) throw std::invalid_argument(std::string("Invalid ") + key);
    return v.get<bool>();
}

// Praat's To Spectrogram through the bridge, in the form the display takes.
phonetic_core::praat::Spectrogram bridged_spectrogram(const phonetic_core::praat::Sound& sound, double window_length,
                                                      double top, double time_step, double frequency_step) {
    if (sound.channel_count() != 1) {
        bridge::make_sound(sound.channels(), sound.sampling_frequency(), sound.xmin());  // refuses
    }
    const bridge::Sound one{sound.channel(0), sound.sampling_frequency(), sound.xmin()};
    bridge::Grid grid = bridge::to_spectrogram(one, window_length, top, time_step, frequency_step,
                                               bridge::SpectralAnalysisWindowShape::GAUSSIAN);
    phonetic_core::praat::Spectrogram sp;
    sp.x1 = grid.x1;
    sp.dx = grid.dx;
    sp.y1 = grid.y1;
    sp.dy = grid.dy;
    sp.nx = grid.nx;
    sp.ny = grid.ny;
    sp.power = std::move(grid.values);
    return sp;
}

Json spectrogram(std::span<const std::uint8_t> bytes, const Json& arguments) {
    const io::Limits limits(io::LimitOverrides{
        .input_bytes = SPECTROGRAM_BYTES, .samples = SPECTROGRAM_SAMPLES, .channels = SPECTROGRAM_CHANNELS});
    const auto audio = io::decode_wav(io::Bytes(bytes.data(), bytes.size()), limits);
    // The display turns a failure of its analysis into its own refusal; an
    // empty slot must reach the page as such.
    const auto loaded = bridge::module();
    if (!loaded) throw std::runtime_error(std::string(bridge::NOT_INITIALIZED));
    phonetic_core::SpectrogramAnalysis analysis;
    analysis.analyse = bridged_spectrogram;
    analysis.binding_version = "zav browser Praat bridge " + std::string(bridge::BRIDGE_VERSION);
    analysis.praat_version = loaded->version();
    Json request = Json::object();
    for (const char* key : {"channel", "start", "end", "width"}) {
        if (arguments.contains(key)) request[key] = arguments.at(key);
    }
    Json out = spectrogram_reply(audio, request, &analysis);
    phonetic_core::Sha256 digest;
    digest.update(bytes);
    out["sha256"] = digest.hex_digest();
    return out;
}

void check_runtime() { browser_runtime(); }

Json egg_open(std::span<const std::uint8_t> bytes, const Json& arguments) {
    const std::string id = session_id(arguments);
    // One session at a time: opening drops every other first, so that two
    // recordings are never held at once.
    sessions.clear();
    auto session = std::make_unique<Session>(egg_interactive_child::Bytes(bytes.begin(), bytes.end()), Json::object(),
                                             check_runtime);
    Json out = Json::object();
    out["session_id"] = id;
    out["sha256"] = session->sha();
    out["sample_rate_hz"] = session->fs();
    out["sample_count"] = session->frames();
    sessions.emplace(id, std::move(session));
    return out;
}

Json egg_close(const Json& arguments) {
    sessions.erase(session_id(arguments));
    return Json{{"closed", true}};
}

Json egg_update(const Json& arguments) {
    const auto it = sessions.find(session_id(arguments));
    if (it == sessions.end()) throw std::runtime_error(std::string(EGG_EXPIRED));
    const Json& config = member(arguments, "config");
    if (!config.is_object()) throw std::invalid_argument("Invalid EGG settings");
    if (const Json& keep = member(config, "keep_reaper_f0"); keep.is_boolean() && keep.get<bool>()) {
        throw std::runtime_error(std::string(REAPER_UNAVAILABLE));
    }
    const bool need_audio = flag(arguments, "needAudio");
    const bool auto_db = flag(arguments, "autoDb");
    Session& session = *it->second;
    if (need_audio) session.audio_key.reset();
    return session.reply(config, auto_db);
}

Json lpc_fonts(const Json& arguments) { return check_fonts(arguments); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    phonetic_core::Sha256 digest;
    digest.update(bytes);
    return digest.hex_digest();
}

Json lpc(std::span<const std::uint8_t> bytes, const Json& arguments) {
    const Json& name = member(arguments, "name");
    if (!name.is_null() && !name.is_string()) throw std::invalid_argument("Invalid audio name");
    const std::string input_name = name.is_string() ? name.get<std::string>() : std::string("audio.wav");
    const Json& grid_text = member(arguments, "textgrid");
    std::optional<std::vector<std::uint8_t>> grid;
    if (!grid_text.is_null()) {
        if (!grid_text.is_string()) throw std::runtime_error(std::string(INVALID_TEXTGRID));
        grid = io::base64_decode_strict(grid_text.get_ref<const std::string&>());
        if (!grid || static_cast<std::int64_t>(grid->size()) > LPC_TEXTGRID_BYTES) {
            throw std::runtime_error(std::string(INVALID_TEXTGRID));
        }
    }
    std::optional<std::span<const std::uint8_t>> grid_bytes;
    if (grid) grid_bytes = std::span<const std::uint8_t>(*grid);
    const auto bundle = lpc_child::prepare(bytes, member(arguments, "config"), input_name, grid_bytes,
                                           [] { return browser_runtime(); });
    return lpc_bundle_files(bundle);
}

// The Klatt child's computation on a parameter file, as the job runs it but
// without a recording: generate, or synthesize up to 3 s.
Json speech_synthesis(std::span<const std::uint8_t> bytes, const Json& arguments) {
    const Json& action = member(arguments, "action");
    if (!action.is_string() || (action != "generate" && action != "synthesize")) {
        throw std::runtime_error(std::string(BROWSER_EXTRACTION_UNAVAILABLE));
    }
    const Json& parameters = member(arguments, "parameters");
    if (!parameters.is_string()) throw std::invalid_argument(std::string(INVALID_ARGUMENTS));
    const std::string& text = parameters.get_ref<const std::string&>();
    if (text.size() > SYNTHESIS_PARAMETER_BYTES) throw std::runtime_error(std::string(SYNTHESIS_INPUT_BUDGET));
    const auto config = phonetic_core::synthesis::klatt::import_parameters(text);
    if (action == "synthesize" && config.at("duration").get<double>() > SYNTHESIS_SECONDS) {
        throw std::runtime_error(std::string(SYNTHESIS_DURATION_BUDGET));
    }
    const Json& seed = member(arguments, "seed");
    const bool whole = seed.is_number_unsigned() || (seed.is_number_integer() && seed.get<std::int64_t>() >= 0);
    if (!whole || seed.get<std::uint64_t>() > 4'294'967'295ULL) {
        throw std::runtime_error(std::string(INVALID_SYNTHESIS_SEED));
    }
    nlohmann::json header;
    header["parameters"] = text;
    header["action"] = action.get<std::string>();
    header["seed"] = seed.get<std::uint32_t>();
    header["input_sha256"] = sha256_hex(bytes);
    const BundleFiles files = m06_child::compute(
        header, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), nullptr);
    Json out = Json::array();
    for (const auto& [name, data] : files) {
        out.push_back(Json{{"name", name},
                           {"data", io::base64_encode(std::span<const std::uint8_t>(
                                        reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))}});
    }
    return Json{{"files", std::move(out)}};
}

// The spectrogram-to-audio preview of the source bytes under the settings.
Json prediction(std::span<const std::uint8_t> bytes, const Json& arguments) {
    Json preview = spectrogram_audio_child::preview(bytes, arguments);
    if (const Json& predicted = member(preview, "prediction"); predicted.is_object()) {
        const Json& window = member(predicted, "predicted_window_ms");
        if (window.is_number() && needs_canonical_rounding(window.get<double>())) {
            throw std::runtime_error(std::string(PREDICTION_ROUNDING));
        }
    }
    return preview;
}

// The Griffin-Lim reconstruction of the source bytes: its bundle read back
// and checked, the files in manifest order.
Json reconstruction(std::span<const std::uint8_t> bytes, const Json& arguments) {
    const Json& algorithm = member(arguments, "algorithm");
    const Json& vocoder = member(arguments, "vocoder");
    if (!(algorithm.is_null() || algorithm == "griffin_lim") || !(vocoder.is_null() || vocoder == "none")) {
        throw std::runtime_error(std::string(RECONSTRUCTION_GRIFFIN_LIM));
    }
    const auto bundle = unpack_bundle(spectrogram_audio_child::prepare(bytes, arguments), RECONSTRUCTION_BUNDLE_BYTES);
    Json files = Json::array();
    const auto& entries = bundle.manifest().at("files");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        files.push_back(Json{{"name", entries[i].at("name")}, {"data", io::base64_encode(bundle.payloads()[i])}});
    }
    return Json{{"files", std::move(files)}};
}

// A whole number given as such: not a truth value, not a float.
std::optional<std::int64_t> whole_number(const Json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
}

// The recording view's display spectrogram of frames start to end - 1 of
// one channel, as the server's preview draws it.
Json recording_spectrum(std::span<const std::uint8_t> bytes, const Json& arguments) {
    const recording_child::Loaded x = recording_child::load(bytes);
    const auto start = whole_number(member(arguments, "start"));
    const auto end = whole_number(member(arguments, "end"));
    if (!start || !end || !(0 <= *start && *start < *end && *end <= static_cast<std::int64_t>(x.frames))) {
        throw std::invalid_argument(std::string(RECORDING_VIEWPORT_INVALID));
    }
    const auto whole_or = [&](const char* key, std::int64_t fallback) {
        const Json& v = member(arguments, key);
        if (v.is_null()) return fallback;
        const auto n = whole_number(v);
        if (!n) throw std::invalid_argument(std::string(INVALID_ARGUMENTS));
        return *n;
    };
    return recording_child::display(x, *start, *end, whole_or("channel", 0), whole_or("width", RECORDING_WIDTH));
}

// The recording computation of the processing child on the main bytes and
// the further inputs, under the settings the server's job validates.
Json recording_compute(std::span<const std::uint8_t> bytes, const Json& arguments) {
    const Json& extra = member(arguments, "extra");
    if (!extra.is_null() && !extra.is_array()) throw std::invalid_argument(std::string(INVALID_ARGUMENTS));
    std::vector<std::vector<std::uint8_t>> decoded;
    std::uint64_t total = bytes.size();
    if (total > RECORDING_INPUT_BYTES) throw std::invalid_argument(std::string(RECORDING_INPUT_BUDGET));
    for (const Json& text : extra.is_array() ? extra : Json::array()) {
        if (!text.is_string()) throw std::invalid_argument(std::string(INVALID_ARGUMENTS));
        // Strict Base64 holds three bytes for every four characters, less at
        // most two of padding: a text surely over the budget is refused before
        // decoding.
        if (total + text.get_ref<const std::string&>().size() / 4 * 3 > RECORDING_INPUT_BYTES + 2) {
            throw std::invalid_argument(std::string(RECORDING_INPUT_BUDGET));
        }
        auto payload = io::base64_decode_strict(text.get_ref<const std::string&>());
        if (!payload) throw std::invalid_argument(std::string(INVALID_ARGUMENTS));
        total += payload->size();
        if (total > RECORDING_INPUT_BYTES) throw std::invalid_argument(std::string(RECORDING_INPUT_BUDGET));
        decoded.push_back(std::move(*payload));
    }
    const nlohmann::json config = zav_api::RecordingConfig().validate(nlohmann::json(member(arguments, "config")));
    std::vector<std::span<const std::uint8_t>> payloads{bytes};
    payloads.insert(payloads.end(), decoded.begin(), decoded.end());
    auto [wav, metadata] = recording_child::compute(payloads, config);
    Json out = Json::object();
    out["audio_base64"] = wav ? Json(io::base64_encode(*wav)) : Json(nullptr);
    out["metadata"] = std::move(metadata);
    return out;
}

// Whether a value holds a number that is not finite anywhere inside.
bool has_non_finite(const Json& v) {
    if (v.is_number_float()) return !std::isfinite(v.get<double>());
    if (v.is_structured()) {
        for (const auto& item : v) {
            if (has_non_finite(item)) return true;
        }
    }
    return false;
}

Json vocal_tract(const Json& arguments) {
    const auto op = arguments.find("op");
    if (op == arguments.end() || !op->is_string()) throw std::invalid_argument(std::string(INVALID_ARGUMENTS));
    const std::string name = op->get<std::string>();
    if (name == "open") {
        const auto given = arguments.find("checkpoint");
        const nlohmann::json checkpoint = given == arguments.end() ? nlohmann::json(nullptr) : nlohmann::json(*given);
        if (!checkpoint.is_null() && !checkpoint.is_object()) throw std::invalid_argument(std::string(INVALID_ARGUMENTS));
        vocal.reset();
        vocal = std::make_unique<BrowserVocalRuntime>(vocal_resources, checkpoint);
        return Json{{"value", {{"opened", true}}}, {"checkpoint", vocal->checkpoint()}};
    }
    if (!vocal || vocal->closed()) {
        vocal.reset();
        vocal = std::make_unique<BrowserVocalRuntime>(vocal_resources);
    }
    const auto body = arguments.find("body");
    const std::string text = body == arguments.end() ? std::string("{}") : write_json(*body, COMPACT_JSON);
    Json answer = Json::parse(vocal->dispatch(name, text));
    if (name == "shutdown") vocal.reset();
    return answer;
}

}  // namespace

Json lpc_bundle_files(std::span<const std::uint8_t> bundle) {
    const auto framing = [] { return std::runtime_error(std::string(LPC_FRAMING_MISMATCH)); };
    if (bundle.size() < 8) throw framing();
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | bundle[static_cast<std::size_t>(i)];
    if (length > bundle.size() - 8) throw framing();
    const Json manifest = read_ordered_json(
        std::string_view(reinterpret_cast<const char*>(bundle.data()) + 8, static_cast<std::size_t>(length)), false);
    if (!manifest.is_object() || !manifest.contains("files") || !manifest.at("files").is_array()) throw framing();
    std::size_t at = 8 + static_cast<std::size_t>(length);
    Json files = Json::array();
    for (const Json& entry : manifest.at("files")) {
        const Json& size = member(entry, "size_bytes");
        const Json& name = member(entry, "name");
        if (!size.is_number_unsigned() || !name.is_string()) throw framing();
        const auto n = size.get<std::uint64_t>();
        if (n > bundle.size() - at) throw framing();
        const std::span<const std::uint8_t> payload(bundle.data() + at, static_cast<std::size_t>(n));
        if (member(entry, "sha256") != Json(sha256_hex(payload))) {
            throw std::runtime_error(std::string(LPC_HASH_MISMATCH));
        }
        files.push_back(Json{{"name", name}, {"data", io::base64_encode(payload)}});
        at += static_cast<std::size_t>(n);
    }
    if (at != bundle.size()) throw framing();
    return Json{{"files", std::move(files)}};
}

Json lpc_envelope(std::span<const std::uint8_t> bytes, const Json& settings) {
    if (!settings.is_object()) throw std::invalid_argument(std::string(INVALID_ARGUMENTS));
    const auto result = lpc_child::selection_spectrum(bytes, settings);
    Json out = Json::object();
    out["frequencies_hz"] = result.frequencies_hz;
    out["magnitude_db"] = result.magnitude_db;
    out["amp_min_db"] = result.amp_min_db;
    out["amp_max_db"] = result.amp_max_db;
    return out;
}

// The phonology row: the table's sheets and sample (`inspect`) or the
// induction under default or edited settings (`preview`), the same file a
// phonology job publishes as m14-preview.json, read back. The documents of
// an export are written by the job only.
Json phonology(std::span<const std::uint8_t> bytes, const Json& arguments) {
    const Json& name = member(arguments, "name");
    const Json& config = member(arguments, "config");
    if (!name.is_string() || !config.is_object()) throw std::invalid_argument(std::string(INVALID_ARGUMENTS));
    nlohmann::json checked;
    try {
        checked = zav_api::M14Config().validate(nlohmann::json::parse(write_json(config, COMPACT_JSON)));
    } catch (const std::exception&) {
        throw std::invalid_argument(std::string(INVALID_ARGUMENTS));
    }
    if (checked.at("action") == "export") unsupported();
    const m14_jobs::M14Files files = m14_jobs::execute(bytes, name.get<std::string>(), checked);
    return read_ordered_json(files.at(0).second);
}

// The parameter row: the legacy reader's table of an XLSX workbook (the
// browser build reads no SQLite file, see legacy_parameters.h), as the
// service's table preview answers it.
Json parameters(std::span<const std::uint8_t> bytes, const Json& arguments) {
    const Json& name = member(arguments, "name");
    if (!name.is_string()) throw std::invalid_argument(std::string(INVALID_ARGUMENTS));
    if (bytes.size() > PARAMETER_PREVIEW_MAX_BYTES) throw std::invalid_argument(std::string(PARAMETER_INPUT_BUDGET));
    const io::ExportTable table = io::read_legacy_parameters(bytes, name.get<std::string>());
    const nlohmann::json body = io::table_to_json(table);
    Json out = Json::object();
    out["columns"] = body.at("columns");
    out["kinds"] = body.at("kinds");
    out["rows"] = body.at("rows");
    phonetic_core::Sha256 digest;
    digest.update(bytes);
    out["sha256"] = digest.hex_digest();
    return out;
}

void set_runtime_digests(std::string measured_sha256, std::string pinned_sha256) {
    runtime_digests = Runtime{std::move(measured_sha256), std::move(pinned_sha256)};
}

Json browser_runtime() {
    const bool wire_values = PLATFORM == "emscripten" && ARRAY_LIBRARY_VERSION == "2.2.5" &&
                             SCIENCE_LIBRARY_VERSION == "1.14.1";
    const Runtime& r = runtime_digests;
    if (!wire_values || !is_hex_digest(r.measured_sha256) || r.measured_sha256 != r.pinned_sha256) {
        throw std::runtime_error(std::string(IDENTITY_MISMATCH));
    }
    Json versions = Json::object();
    versions[std::string(CORE_VERSION_KEY)] = std::string(phonetic_core::version());
    versions["array_library"] = std::string(ARRAY_LIBRARY_VERSION);
    versions["science_library"] = std::string(SCIENCE_LIBRARY_VERSION);
    Json out = Json::object();
    out["versions"] = std::move(versions);
    out["platform"] = std::string(RECORD_PLATFORM);
    out["runtime"] = "zav_browser (" + compiler_version() + "; core " + std::string(phonetic_core::version()) +
                     "; wasm sha256 " + r.measured_sha256 + ")";
    return out;
}

bool needs_canonical_rounding(double predicted_window_ms) {
    const double from_half = predicted_window_ms - std::floor(predicted_window_ms) - 0.5;
    return std::isfinite(predicted_window_ms) && std::abs(from_half) <= 0.001;
}

Json execute(std::string_view operation, std::span<const std::uint8_t> bytes, const Json& arguments) {
    if (!arguments.is_object()) throw std::invalid_argument(std::string(INVALID_ARGUMENTS));
    if (operation == "lpc_fonts") return lpc_fonts(arguments);
    if (operation == "lpc") return lpc(bytes, arguments);
    if (operation == "spectrogram") return spectrogram(bytes, arguments);
    if (operation == "egg_open") return egg_open(bytes, arguments);
    if (operation == "egg_update") return egg_update(arguments);
    if (operation == "egg_close") return egg_close(arguments);
    if (operation == "speech_synthesis") return speech_synthesis(bytes, arguments);
    if (operation == "prediction") return prediction(bytes, arguments);
    if (operation == "reconstruction") return reconstruction(bytes, arguments);
    if (operation == "phonology") return phonology(bytes, arguments);
    if (operation == "parameters") return parameters(bytes, arguments);
    if (operation == "recording_spectrum") return recording_spectrum(bytes, arguments);
    if (operation == "recording_compute") return recording_compute(bytes, arguments);
    if (operation == "vocal_tract") return vocal_tract(arguments);
    // Rows of the table whose code is not built for the browser yet, and any
    // other name.
    unsupported();
}

std::string dispatch(std::string_view operation, std::span<const std::uint8_t> bytes, std::string_view arguments) {
    Json args = read_ordered_json(arguments, false);
    if (args.is_discarded() || has_non_finite(args)) throw std::invalid_argument(std::string(INVALID_ARGUMENTS));
    return write_json(execute(operation, bytes, args), COMPACT_JSON);
}

std::string dispatch_envelope(std::string_view operation, std::span<const std::uint8_t> bytes,
                              std::string_view arguments) {
    std::string error;
    try {
        std::string value = dispatch(operation, bytes, arguments);
        return "{\"ok\":true,\"value\":" + value + "}";
    } catch (const std::bad_alloc&) {
        error = std::string(MEMORY_EXHAUSTED);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Browser computation failed";
    }
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = error;
    try {
        return write_json(out, COMPACT_JSON);
    } catch (const std::exception&) {
        // A failure text that is not valid UTF-8.
        return R"({"ok":false,"error":"Browser computation failed"})";
    }
}

void reset() {
    sessions.clear();
    vocal.reset();
}

void set_vocal_resources(std::string folder) {
    vocal.reset();
    vocal_resources = std::move(folder);
}

}  // namespace zav_worker::browser_compute

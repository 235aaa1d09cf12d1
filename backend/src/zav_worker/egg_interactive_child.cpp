#include "zav_worker/egg_interactive_child.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "phonetic_core/egg/bounded.h"
#include "phonetic_core/egg/errors.h"
#include "phonetic_core/egg/legacy.h"
#include "phonetic_core/egg/preprocess.h"
#include "phonetic_core/ports/acoustic.h"
#include "zav_contracts/coded_error.h"
#include "zav_contracts/egg_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/egg_memory_cache.h"
#include "zav_worker/egg_recording.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/managed_scratch.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/native/reaper.h"

namespace zav_worker::egg_interactive_child {

namespace {

namespace egg = phonetic_core::egg;
namespace fs = std::filesystem;

// The native REAPER program's slot (its 16 kHz input WAV) and time.
constexpr std::int64_t NATIVE_SCRATCH_BYTES = 4'000'000;
constexpr double NATIVE_REAPER_SECONDS = 25;

[[noreturn]] void refuse(std::string_view code) { throw egg::EggError(std::string(code)); }

std::string text_field(const Json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

std::string number_text(double v) { return Json(v).dump(); }

// The code a failure carries, or nothing.
std::optional<std::string> carried_code(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const egg::EggError& e) {
        return e.code();
    } catch (const AcousticFailure& e) {
        return e.code();
    } catch (const CodedError& e) {
        return e.code();
    } catch (const io::LimitError& e) {
        return std::string(e.code());
    } catch (...) {
    }
    return std::nullopt;
}

std::string message_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return {};
}

std::string ascii(const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); }

}  // namespace

struct Session::NativeSlot {
    ReservedNativeScratch scratch;
    NativeSlot(const fs::path& slot) : scratch(slot, NATIVE_SCRATCH_BYTES) {}
};

Session::Session(Bytes raw, Json native_header, RuntimeCheck check) : native_header_(std::move(native_header)) {
    if (check) check();
    from_bytes(raw);
}

Session::Session(const fs::path& source_path, Json native_header, RuntimeCheck check)
    : native_header_(std::move(native_header)) {
    if (check) check();
    auto reader = std::make_unique<egg_recording::Recording>(source_path);
    if (reader->is_long()) {
        fs_ = reader->fs();
        frames_ = reader->frames();
        sha_ = reader->sha();
        recording_ = std::move(reader);
        return;
    }
    reader->close();
    std::ifstream in(source_path, std::ios::binary);
    if (!in) throw std::runtime_error("Source unreadable");
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    from_bytes(bytes);
}

Session::~Session() {
    if (recording_) recording_->close();
}

void Session::from_bytes(const Bytes& raw) {
    if (raw.empty() || static_cast<std::int64_t>(raw.size()) > INPUT_BYTES) refuse("egg_input_budget");
    const io::Limits limits({.input_bytes = INPUT_BYTES, .samples = INPUT_BYTES, .channels = INPUT_BYTES});
    audio_.emplace(io::decode_wav(raw, limits));
    fs_ = audio_->sample_rate_hz();
    frames_ = static_cast<std::int64_t>(audio_->frames());
    sha_ = sha256_hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    validate_short();
}

void Session::validate_short() const {
    if (!audio_ || audio_->samples().ndim() != 2 || audio_->channels() != 2) refuse("egg_stereo_required");
    if (fs_ < MIN_RATE_HZ || fs_ > MAX_RATE_HZ) refuse("egg_sample_rate");
    if (frames_ < 1 || frames_ > MAX_SHORT_FRAMES ||
        static_cast<double>(frames_) / static_cast<double>(fs_) > MAX_SHORT_SECONDS) {
        refuse("egg_input_budget");
    }
}

Json Session::open_reply(bool file_source) {
    Json reply = Json::object();
    reply["sha256"] = sha_;
    if (file_source) {
        reply["sample_rate_hz"] = fs_;
        reply["sample_count"] = frames_;
        reply["overview_base64"] = recording_ ? Json(egg_preview::base64(recording_->overview())) : Json(nullptr);
    }
    return reply;
}

const egg::ReaperEngine* Session::reaper_engine() {
    if (reaper != nullptr) return reaper;
    if (native_engine_) return &*native_engine_;
    const std::string slot = text_field(native_header_, "native_scratch");
    const std::string binary = text_field(native_header_, "reaper_binary");
    if (slot.empty() || binary.empty()) return nullptr;
    native_slot_ = std::make_unique<NativeSlot>(slot);
    native_reaper_ = std::make_unique<native::Reaper>(
        binary, native_slot_->scratch,
        io::Limits({.input_bytes = NATIVE_SCRATCH_BYTES, .timeout_seconds = NATIVE_REAPER_SECONDS}));
    native_engine_ = egg::ReaperEngine{std::ref(*native_reaper_), phonetic_core::ports::NATIVE_REAPER,
                                       native_reaper_->sha256()};
    return &*native_engine_;
}

Json Session::update(const Json& config_in) {
    const Json config = zav_api::EggTaskConfig().validate(config_in);
    if (config.at("mode") != "preview" || config.at("glottal_movement").get<bool>()) refuse("egg_invalid_preview");
    const double fs = static_cast<double>(fs_);
    const auto first = static_cast<std::int64_t>(std::trunc(config.at("roi_start").get<double>() * fs));
    const std::int64_t end = config.at("roi_end").is_null()
                                 ? frames_
                                 : static_cast<std::int64_t>(std::trunc(config.at("roi_end").get<double>() * fs));
    if (!(0 <= first && first < end && end <= frames_)) refuse("egg_invalid_roi");
    if (is_long() && static_cast<double>(end - first) > MAX_VIEWPORT_SECONDS * fs) refuse("egg_viewport_budget");

    const egg::EGGConfig core = egg_preview::core_settings(config);
    const egg::F0Request request = egg_preview::f0_request(config);
    const auto [floor_hz, ceiling_hz] = egg::bounds(request);
    const bool flip = config.at("flip_channels").get<bool>();

    // Prepared signals.
    const std::vector<std::string> prepared{flip ? "true" : "false", number_text(core.highpass_cutoff()),
                                            number_text(core.lowpass_cutoff()), request.f0_policy};
    if (prepared_key != prepared) {
        result.reset();
        result = is_long() ? recording_->result(core, flip) : egg::prepare(audio_->samples(), fs_, core, flip);
        prepared_key = prepared;
        events_key.reset();
        pitch_bounds.reset();
        main.clear();
    }
    // Events.
    std::vector<std::string> events{number_text(core.highpass_cutoff()),   number_text(core.lowpass_cutoff()),
                                     core.gci_method(),                      core.goi_method(),
                                     number_text(core.criterion_level()),    number_text(core.peak_prominence()),
                                     number_text(core.valley_prominence()),  core.auto_prominence() ? "true" : "false",
                                     number_text(core.min_auto_prominence())};
    if (is_long()) {
        events.push_back(std::to_string(first));
        events.push_back(std::to_string(end));
    }
    if (config.at("keep_gci_f0").get<bool>() && events_key != events) {
        if (is_long()) {
            result = egg::bounded::analyze_events(*result, core, nullptr, egg::bounded::FrameSpan{first, end});
        } else {
            egg::LegacyCalculations::analyze_events(*result, core);
        }
        events_key = events;
        main.clear();
    }
    // F0 tracks: per selection for a long recording, per bounds otherwise.
    const std::vector<std::string> pitch_key{flip ? "true" : "false", request.f0_policy, number_text(floor_hz),
                                             number_text(ceiling_hz),  std::to_string(first), std::to_string(end)};
    if (is_long()) {
        const auto hit = std::find_if(pitch_cache_.begin(), pitch_cache_.end(),
                                      [&](const auto& e) { return e.first == pitch_key; });
        PitchTracks tracks;
        if (hit != pitch_cache_.end()) tracks = hit->second;
        result->audio_f0_times = tracks.praat_times;
        result->audio_f0_values = tracks.praat_values;
        result->reaper_f0_times = tracks.reaper_times;
        result->reaper_f0_values = tracks.reaper_values;
    } else if (pitch_bounds != std::pair{floor_hz, ceiling_hz}) {
        result->audio_f0_times.reset();
        result->audio_f0_values.reset();
        result->reaper_f0_times.reset();
        result->reaper_f0_values.reset();
        main.clear();
    }
    pitch_bounds = std::pair{floor_hz, ceiling_hz};
    const bool want_praat = config.at("keep_praat_f0").get<bool>();
    if ((want_praat && !result->audio_f0_times) || (request.keep_reaper_f0 && !result->reaper_f0_times)) {
        const egg::ReaperEngine* engine = request.keep_reaper_f0 ? reaper_engine() : nullptr;
        std::optional<egg::bounded::FrameSpan> span;
        if (is_long()) span = egg::bounded::FrameSpan{first, end};
        egg::populate(*result, request, engine, want_praat, span);
        main.clear();
    }
    if (is_long()) {
        std::erase_if(pitch_cache_, [&](const auto& e) { return e.first == pitch_key; });
        pitch_cache_.emplace_back(pitch_key, PitchTracks{result->audio_f0_times, result->audio_f0_values,
                                                         result->reaper_f0_times, result->reaper_f0_values});
        while (pitch_cache_.size() > PITCH_CACHE_ENTRIES) pitch_cache_.pop_front();
    }

    // The display: the Praat track hidden for this call when not wanted.
    const Json this_audio = is_long() ? Json::array({flip, first, end}) : Json(flip);
    const bool include_audio = audio_key != this_audio;
    egg_preview::PreviewFiles files;
    if (want_praat) {
        files = egg_preview::preview_files(*result, core, config, first, end, &main, include_audio);
    } else {
        egg::EGGAnalysisResult shown = *result;
        shown.audio_f0_times.reset();
        shown.audio_f0_values.reset();
        files = egg_preview::preview_files(shown, core, config, first, end, &main, include_audio);
    }
    audio_key = this_audio;

    Json reply = Json::object();
    reply["input_sha256"] = sha_;
    reply["sample_rate_hz"] = fs_;
    reply["sample_count"] = frames_;
    reply["config"] = config;
    reply["selection"] = Json{{"start_s", static_cast<double>(first) / fs}, {"end_s", static_cast<double>(end) / fs}};
    reply["preview"] = std::move(files.preview);
    reply["psd_base64"] = egg_preview::base64(files.files.at(std::string(egg_preview::PSD_NAME)));
    const auto audio = files.files.find(std::string(egg_preview::AUDIO_NAME));
    reply["audio_base64"] = audio == files.files.end() ? Json(nullptr) : Json(egg_preview::base64(audio->second));
    reply["audio_start_s"] = is_long() ? static_cast<double>(first) / fs : 0.0;
    return reply;
}

Json Session::reply(const Json& config, bool auto_db) {
    Json first = update(config);
    const Json& suggested = first["preview"]["suggested_db_range"];
    if (!auto_db || suggested.is_null()) return first;
    Json again = config;
    again["spec_vmin"] = suggested[0];
    again["spec_vmax"] = suggested[1];
    Json second = update(again);
    second["audio_base64"] = first["audio_base64"];
    return second;
}

std::string persistent_code(const std::exception_ptr& failure) {
    const std::string code = carried_code(failure).value_or("");
    if (code == "invalid_audio" || code == "invalid_signal") return "invalid_audio";
    if (code == "filter_cutoff" || code == "invalid_filter_cutoff" || code == "filter_failed") return "egg_filter_failed";
    if (code == "invalid_roi") return "egg_invalid_roi";
    if (code.starts_with("egg_")) return code;
    return std::string(FAILED);
}

std::string one_shot_code(const std::exception_ptr& failure) {
    const std::string code = carried_code(failure).value_or(message_of(failure));
    if (code.starts_with("egg_") && code.size() < MAX_CODE_CHARS) return code;
    return std::string(FAILED);
}

namespace {

Json error_reply(const std::string& code) { return Json{{"error", code}}; }

bool whole_size(const Json& header) {
    if (!header.contains("size")) return false;
    const Json& s = header["size"];
    if (!s.is_number_integer()) return false;
    const auto n = s.get<std::int64_t>();
    return n >= 1 && n <= INPUT_BYTES;
}

bool truth(const Json& request, const char* key) {
    return request.contains(key) && request[key].is_boolean() && request[key].get<bool>();
}

// A request line within the bound, without its line feed; nothing at the
// end of input. A longer line is skipped to its end and answered as broken.
std::optional<std::string> request_line(native::LineReader& lines, bool& broken) {
    broken = false;
    native::LineRead read = lines.read_line(REQUEST_LINE_BYTES);
    if (read.kind == native::LineRead::Kind::end && read.text.empty()) return std::nullopt;
    if (read.text.empty() || read.text.back() != '\n') {
        broken = true;
        while (read.kind == native::LineRead::Kind::line && (read.text.empty() || read.text.back() != '\n')) {
            read = lines.read_line(REQUEST_LINE_BYTES);
        }
        return std::string();
    }
    read.text.pop_back();
    return read.text;
}

}  // namespace

int run(int in, int out) {
    native::write_all(out, std::to_string(::getpid()) + "\n");
    native::LineReader lines(in);
    std::unique_ptr<Session> session;
    for (;;) {
        bool broken = false;
        std::optional<std::string> line;
        try {
            line = request_line(lines, broken);
        } catch (const std::exception&) {
            return EXIT_OK;
        }
        if (!line) return EXIT_OK;
        Json reply;
        try {
            if (broken) throw std::invalid_argument("Request line too long");
            const Json request = Json::parse(*line);
            if (!request.is_object()) throw std::invalid_argument("Request must be an object");
            if (request.contains("source_path")) {
                if (!request["source_path"].is_string()) throw std::invalid_argument("Invalid source path");
                auto opened = std::make_unique<Session>(fs::path(request["source_path"].get<std::string>()), request);
                reply = opened->open_reply(true);
                session = std::move(opened);
            } else if (request.contains("size")) {
                if (!whole_size(request)) refuse("egg_input_budget");
                const std::string bytes = lines.read_exact(request["size"].get<std::size_t>());
                if (bytes.size() != request["size"].get<std::size_t>()) throw std::runtime_error("Short source read");
                auto opened = std::make_unique<Session>(Bytes(bytes.begin(), bytes.end()), request);
                reply = opened->open_reply(false);
                session = std::move(opened);
            } else if (session && request.contains("config")) {
                if (truth(request, "need_audio")) session->audio_key.reset();
                reply = session->reply(request["config"], truth(request, "auto_db"));
            } else {
                throw std::invalid_argument("Unknown request");
            }
        } catch (const std::bad_alloc&) {
            reply = error_reply(std::string(FAILED));
        } catch (...) {
            const std::string code = persistent_code(std::current_exception());
            std::fprintf(stderr, "egg_interactive_failed code=%s reason=%s\n", code.c_str(),
                         message_of(std::current_exception()).c_str());
            reply = error_reply(code);
        }
        const std::string text = ascii(reply);
        if (static_cast<std::int64_t>(text.size()) > REPLY_MAX_BYTES) return EXIT_REPLY_TOO_LARGE;
        try {
            native::write_all(out, std::to_string(text.size()) + "\n" + text);
        } catch (const std::exception&) {
            return EXIT_OK;  // the host has gone
        }
    }
}

int once(int in, int out) {
    Json reply;
    try {
        native::LineReader lines(in);
        bool broken = false;
        const std::optional<std::string> line = request_line(lines, broken);
        if (!line || broken) throw std::invalid_argument("Invalid request line");
        const Json request = Json::parse(*line);
        if (!request.is_object()) throw std::invalid_argument("Request must be an object");
        if (!whole_size(request)) refuse("egg_input_budget");
        const auto size = request["size"].get<std::size_t>();
        Bytes bytes;
        if (request.contains("source_memory")) {
            if (!request["source_memory"].is_string()) throw std::invalid_argument("Invalid source memory");
            bytes = egg_memory_cache::source_bytes(request["source_memory"].get<std::string>(), size);
        } else {
            const std::string read = lines.read_exact(size);
            if (read.size() != size) refuse("egg_input_budget");
            bytes.assign(read.begin(), read.end());
        }
        Session session(std::move(bytes), request);
        const std::optional<std::string> checkpoint =
            request.contains("checkpoint") && request["checkpoint"].is_string()
                ? std::optional(request["checkpoint"].get<std::string>())
                : std::nullopt;
        egg_memory_cache::restore(session, checkpoint);
        const Json config = request.contains("config") ? request["config"] : Json(nullptr);
        if (config.is_null()) {
            reply = session.open_reply(false);
        } else {
            if (truth(request, "audio_ready") && config.is_object()) {
                session.audio_key = Json(config.contains("flip_channels") ? config["flip_channels"] : Json(false));
            } else {
                session.audio_key.reset();
            }
            reply = session.reply(config, truth(request, "auto_db"));
        }
        egg_memory_cache::save(session, checkpoint);
    } catch (const std::bad_alloc&) {
        reply = error_reply(std::string(FAILED));
    } catch (...) {
        const std::string code = one_shot_code(std::current_exception());
        std::fprintf(stderr, "egg_interactive_failed code=%s reason=%s\n", code.c_str(),
                     message_of(std::current_exception()).c_str());
        reply = error_reply(code);
    }
    const std::string text = ascii(reply);
    if (static_cast<std::int64_t>(text.size()) > REPLY_MAX_BYTES) return EXIT_REPLY_TOO_LARGE;
    try {
        native::write_all(out, text);
    } catch (const std::exception&) {
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

int egg_interactive_child_main(const std::vector<std::string>& argv) {
    for (const char* name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"}) ::setenv(name, "1", 1);
    if (argv.size() == 2 && argv[1] == PERSISTENT_SWITCH) return run(STDIN_FILENO, STDOUT_FILENO);
    if (argv.size() == 2 && argv[1] == ONE_SHOT_SWITCH) return once(STDIN_FILENO, STDOUT_FILENO);
    std::fprintf(stderr, "usage: %s --interactive | --preview\n", std::string(MODULE).c_str());
    return EXIT_USAGE;
}

}  // namespace zav_worker::egg_interactive_child

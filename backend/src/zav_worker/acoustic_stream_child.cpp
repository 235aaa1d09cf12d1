/*
 * Runs one streaming job from a folder that holds its request, audio and optional inputs, and
 * leaves its results there. acoustic_stream_child_main calls run_stream_request, which dispatches
 * on the operation; run_analysis then streams the recording block by block into a bundle, exports
 * the workbook from it and writes the document. Progress goes out through a status file and
 * cancellation comes in through a file whose existence is polled. Success and failure alike are
 * reported in the response file, so the exit code tells whether that file could be written, not
 * whether the job succeeded.
 */
#include "zav_worker/acoustic_stream_child.h"

#include <cxxabi.h>
#include <sndfile.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "phonetic_core/models/audio_bounds.h"
#include "phonetic_core/services/acoustic_stream.h"
#include "phonetic_core/version.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/acoustic_result.h"
#include "zav_worker/acoustic_stream_segments.h"
#include "zav_worker/io/annotations.h"
#include "zav_worker/io/parameter_bundle.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/io/wav_file.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/managed_scratch.h"
#include "zav_worker/native/reaper.h"
#include "zav_worker/reaper_policy.h"

namespace zav_worker {

namespace {

namespace fs = std::filesystem;
namespace models = phonetic_core::models;
namespace services = phonetic_core::services;
using nlohmann::ordered_json;

[[noreturn]] void invalid_source() { throw std::invalid_argument(services::M01_INVALID_SOURCE); }

// The recording on disk, read block by block with libsndfile (samples
// normalised as the science core normalises decoded PCM: int16 / 32768 ...).
class SoundFile {
public:
    // libsndfile wants the format field to be zero when it opens a file for reading, which the
    // zero-initialised info_ provides. If opening fails the constructor throws and the destructor
    // does not run, which leaks nothing because there is no handle yet.
    explicit SoundFile(const fs::path& path) {
        file_ = ::sf_open(path.c_str(), SFM_READ, &info_);
        if (file_ == nullptr) invalid_source();
    }
    ~SoundFile() {
        if (file_ != nullptr) ::sf_close(file_);
    }
    // The object owns the handle, so a copy would close it a second time.
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;

    std::int64_t frames() const { return info_.frames; }
    std::int64_t rate() const { return info_.samplerate; }
    std::int64_t channels() const { return info_.channels; }

    // Samples first .. last - 1 of every channel, frames by channels; fewer
    // frames when the file ends first (the pipeline refuses the block).
    models::ChannelMatrix read(std::int64_t first, std::int64_t last) {
        models::ChannelMatrix m;
        m.channels = static_cast<std::size_t>(info_.channels);
        m.two_dimensional = true;
        // A reversed range is treated as an empty one, which keeps the size computed below from
        // going negative.
        const std::int64_t want = std::max<std::int64_t>(0, last - first);
        if (want == 0) return m;
        // Positions are in frames, not single samples. sf_seek returns the new position or -1, so
        // any other answer than the one asked for means the block cannot be read.
        if (::sf_seek(file_, first, SEEK_SET) != first) invalid_source();
        m.data.resize(static_cast<std::size_t>(want) * m.channels);
        const sf_count_t got = ::sf_readf_double(file_, m.data.data(), want);
        // The matrix is cut to what was really read. If 1000 frames of 2 channels are wanted and
        // 600 are left, the 2000 allocated values shrink to 1200 and frames says 600, so the zero
        // padding does not pass for silence.
        m.frames = static_cast<std::size_t>(std::max<sf_count_t>(0, got));
        m.data.resize(m.frames * m.channels);
        return m;
    }

private:
    SF_INFO info_{};
    SNDFILE* file_ = nullptr;
};

// The text of a request member, or INVALID_STREAM_REQUEST.
const ordered_json& member(const ordered_json& object, const char* key) {
    // Looks the key up without creating it; the returned reference points into the request, which
    // has to outlive it.
    const auto found = object.find(key);
    if (found == object.end()) throw io::FormatError(std::string(INVALID_STREAM_REQUEST));
    return *found;
}
std::string text_member(const ordered_json& object, const char* key) {
    const ordered_json& value = member(object, key);
    if (!value.is_string()) throw io::FormatError(std::string(INVALID_STREAM_REQUEST));
    return value.get<std::string>();
}

ordered_json read_request(const fs::path& folder) {
    const auto text = io::read_state_file(folder / STREAM_REQUEST_FILE, STREAM_REQUEST_MAX_BYTES);
    // A request without readable text and one whose JSON is not an object end with the same code,
    // so callers of member can rely on having an object.
    if (!text) throw io::FormatError(std::string(INVALID_STREAM_REQUEST));
    ordered_json request = read_ordered_json(*text);
    if (!request.is_object()) throw io::FormatError(std::string(INVALID_STREAM_REQUEST));
    return request;
}

// The bytes of an input file beside the audio, within `max_bytes`.
std::optional<std::vector<std::uint8_t>> optional_input(const fs::path& folder, std::string_view role,
                                                        std::int64_t max_bytes) {
    const fs::path path = folder / (std::string(role) + std::string(STREAM_INPUT_SUFFIX));
    const auto text = io::read_state_file(path, static_cast<std::uintmax_t>(max_bytes), false);
    // No text means the input was not supplied, which the caller treats as an absent association,
    // not as an error.
    if (!text) return std::nullopt;
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

// Uses at() throughout, so a missing setting throws instead of silently keeping the struct's
// default.
services::JointEggSettings egg_settings(const ordered_json& egg) {
    services::JointEggSettings s;
    s.egg_channel = egg.at("egg_channel").get<std::int64_t>();
    s.storage = egg.at("storage").get<std::string>();
    s.smooth_ms = egg.at("smooth_ms").get<double>();
    s.max_gap_ms = egg.at("max_gap_ms").get<double>();
    s.derived = egg.at("derived").get<bool>();
    s.highpass_cutoff = egg.at("highpass_cutoff").get<double>();
    s.lowpass_cutoff = egg.at("lowpass_cutoff").get<double>();
    s.gci_method = egg.at("gci_method").get<std::string>();
    s.goi_method = egg.at("goi_method").get<std::string>();
    s.auto_prominence = egg.at("auto_prominence").get<bool>();
    s.peak_prominence = egg.at("peak_prominence").get<double>();
    s.valley_prominence = egg.at("valley_prominence").get<double>();
    s.silence_threshold = egg.at("silence_threshold").get<double>();
    return s;
}

// The pipeline options of the extended block; the batch index's channel
// override, when there is one, chooses the audio channel (and the EGG
// channel as the other of the first two).
services::StreamOptions stream_options(const ordered_json& extended, const ordered_json& index) {
    services::StreamOptions options;
    // A null channel leaves the option at its default. Reading with [] is fine here because at()
    // has just shown that the key exists.
    if (!extended.at("audio_channel").is_null()) options.audio_channel = extended["audio_channel"].get<std::int64_t>();
    if (!extended.at("egg").is_null()) options.egg = egg_settings(extended["egg"]);
    const ordered_json& overrides = extended.at("channel_overrides");
    // JSON object keys are strings, so a numeric batch index is turned into text first: index 3
    // looks up "3". An index of another type, such as null, gives an empty key and therefore no
    // override.
    const std::string key = index.is_number_integer() ? std::to_string(index.get<std::int64_t>())
                            : index.is_string()       ? index.get<std::string>()
                                                      : std::string();
    if (!key.empty() && overrides.contains(key)) {
        const std::int64_t audio = overrides[key].get<std::int64_t>();
        options.audio_channel = audio;
        // The EGG channel follows the audio channel to the opposite one of the pair: an override
        // of 0 puts EGG on 1, and an override of 1 puts it on 0. This replaces the egg_channel
        // read from the settings, so it has to come after egg_settings.
        if (options.egg) options.egg->egg_channel = 1 - audio;
    }
    return options;
}

ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json event_json(const models::BackendEvent& event) {
    ordered_json o;
    o["stage"] = event.stage;
    o["actual"] = event.actual;
    o["reason"] = optional_text(event.reason);
    return o;
}

// Mirrors egg_settings key by key and adds the audio channel that the pipeline reports. A setting
// added to one of the two functions belongs in the other as well.
ordered_json egg_json(const services::EggMetadata& egg) {
    const services::JointEggSettings& s = egg.settings;
    ordered_json o;
    o["egg_channel"] = s.egg_channel;
    o["storage"] = s.storage;
    o["smooth_ms"] = s.smooth_ms;
    o["max_gap_ms"] = s.max_gap_ms;
    o["derived"] = s.derived;
    o["highpass_cutoff"] = s.highpass_cutoff;
    o["lowpass_cutoff"] = s.lowpass_cutoff;
    o["gci_method"] = s.gci_method;
    o["goi_method"] = s.goi_method;
    o["auto_prominence"] = s.auto_prominence;
    o["peak_prominence"] = s.peak_prominence;
    o["valley_prominence"] = s.valley_prominence;
    o["silence_threshold"] = s.silence_threshold;
    o["audio_channel"] = egg.audio_channel ? ordered_json(*egg.audio_channel) : ordered_json(nullptr);
    return o;
}

// The pipeline's metadata of a record, keys in the pipeline's order.
ordered_json metadata_json(const services::StreamMetadata& m) {
    ordered_json o;
    o["computation_revision"] = m.computation_revision;
    o["duration_s"] = m.duration_s;
    o["sample_rate_hz"] = m.sample_rate_hz;
    o["channels"] = m.channels;
    o["audio_channel"] = m.audio_channel ? ordered_json(*m.audio_channel) : ordered_json(nullptr);
    o["egg"] = m.egg ? egg_json(*m.egg) : ordered_json(nullptr);
    o["frame_origin"] = m.frame_origin;
    o["context_policy"] = m.context_policy;
    o["pitch_policy"] = m.pitch_policy;
    o["reference_intensity_db"] = m.reference_intensity_db;
    o["block_seconds"] = m.block_seconds;
    o["egg_revision"] = optional_text(m.egg_revision);
    o["egg_skipped"] = optional_text(m.egg_skipped);
    // The definitions are written out as text, so a stored document explains its EGG measures
    // without this program at hand. Runs without them get an explicit null.
    if (m.egg_definitions) {
        ordered_json definitions;
        for (const auto& d : services::EGG_DEFINITIONS) definitions[d.key] = d.text;
        o["egg_definitions"] = std::move(definitions);
    } else {
        o["egg_definitions"] = nullptr;
    }
    ordered_json backends = ordered_json::array();
    for (const auto& event : m.backends) backends.push_back(event_json(event));
    o["backends"] = std::move(backends);
    o["block"] = m.block;
    o["blocks"] = m.blocks;
    return o;
}

// Writes status.json for the stages of STREAM_STAGES, at most every
// STATUS_INTERVAL_SECONDS unless a stage is complete.
class StatusWriter {
public:
    explicit StatusWriter(fs::path folder) : path_(std::move(folder) / STREAM_STATUS_FILE) {}
    void report(std::string_view stage, double fraction) {
        const double progress = stream_progress(stage, fraction);
        // stream_progress answers a stage it does not know with a negative number; such reports
        // are dropped and leave the last status in place.
        if (progress < 0) return;
        const auto now = std::chrono::steady_clock::now();
        // The first report and a completed stage are written at once; other reports wait for the
        // interval, which keeps frequent progress calls from turning into a file replacement each
        // time. The steady clock is used so that a change of the system time cannot stall the
        // status.
        if (written_ && fraction < 1.0 && now - last_ < std::chrono::duration<double>(STATUS_INTERVAL_SECONDS)) return;
        ordered_json status;
        status["stage"] = stage;
        status["fraction"] = fraction;
        status["progress"] = progress;
        atomic_json(path_, status);
        last_ = now;
        written_ = true;
    }

private:
    fs::path path_;
    std::chrono::steady_clock::time_point last_{};
    bool written_ = false;
};

std::vector<std::string> run_analysis(const fs::path& folder, const ordered_json& request) {
    // Work continues with the validated configuration, not with the raw request, so the digest and
    // the stored config describe the form that is actually run.
    const ordered_json config = zav_api::AcousticConfigSnapshot().validate(member(request, "config"));
    if (!config.contains("extended") || !config["extended"].is_object()) {
        throw io::FormatError(std::string(INVALID_STREAM_REQUEST));
    }
    const services::StreamOptions options = stream_options(config["extended"], member(request, "index"));
    const std::string audio_sha256 = text_member(request, "audio_sha256");
    const std::string reaper_binary = text_member(request, "reaper_binary");

    StatusWriter status(folder);
    // The sink captures status by reference and is used by both the pipeline and the workbook
    // export, so status has to live until the export is over.
    const services::ProgressSink progress = [&](std::string_view stage, double fraction) {
        status.report(stage, fraction);
    };
    const fs::path cancel = folder / STREAM_CANCEL_FILE;
    // The pipeline and the export call this between pieces of work. The file's existence is the
    // whole signal; its content is not read. If the file system query itself fails, exists returns
    // false and the run goes on.
    const services::StreamCheck check = [cancel] {
        std::error_code error;
        if (fs::exists(cancel, error)) throw std::runtime_error(std::string(STREAM_CANCELLED));
    };

    // The recording: its header first, then the sound-file library, which
    // must agree with it on the layout.
    const fs::path audio_path = folder / STREAM_AUDIO_FILE;
    io::WavFileInfo declared;
    try {
        // Only a format error is translated into the source code; other failures, such as running
        // out of memory, keep their own kind.
        declared = io::probe_wav_file(audio_path);
    } catch (const io::FormatError&) {
        invalid_source();
    }
    SoundFile sound(audio_path);
    // Block boundaries are computed from these counts, so two readers that disagree on frames,
    // rate or channels would make the pipeline ask for the wrong samples.
    if (sound.frames() != declared.frames || sound.rate() != declared.sample_rate_hz ||
        sound.channels() != declared.channels) {
        invalid_source();
    }
    models::validate_source(sound.frames(), sound.rate(), sound.channels());

    // Associations: the tiers of a TextGrid; no lip decoder is part of this build.
    const io::Limits text_limits;
    std::vector<models::Tier> tiers;
    if (const auto textgrid = optional_input(folder, "textgrid", text_limits.text_bytes() + 1)) {
        try {
            tiers = io::decode_textgrid(*textgrid, text_limits);
        } catch (const std::bad_alloc&) {
            // Running out of memory says nothing about the TextGrid, so it passes through
            // unchanged, while other decoding errors become one public code. This handler must
            // stand before the general one, which would catch bad_alloc too.
            throw;
        } catch (const std::exception&) {
            throw AcousticFailure("invalid_textgrid");
        }
    }
    std::error_code missing;
    // A lip file ends the run rather than being ignored, so nobody receives a result that quietly
    // lacks the lip measures.
    if (fs::exists(folder / ("lip" + std::string(STREAM_INPUT_SUFFIX)), missing)) throw AcousticFailure("invalid_lip");
    const models::AcousticAssociations associations(nullptr, std::nullopt, std::move(tiers));

    io::Scratch scratch(folder, STREAM_SCRATCH_BYTES);
    // The order of these declarations matters: the factory below captures slot by reference, and
    // backends refers to reaper, so both must exist for as long as the pipeline may call the
    // backend.
    std::optional<ReservedNativeScratch> slot;
    std::optional<PolicyReaper> reaper;
    phonetic_core::ports::AcousticBackends backends;
    const std::string policy = config["backend_policy"]["reaper"].get<std::string>();
    // With the policy "disabled" no slot is reserved and the backend stays unset, and the document
    // later gets a null REAPER digest.
    if (policy != REAPER_DISABLED) {
        slot.emplace(scratch.create({}, ".wav"), STREAM_SCRATCH_BYTES);
        // The adapter is made by a factory handed to the policy instead of being constructed here,
        // so creating it and any failure in doing so are left to PolicyReaper.
        reaper.emplace(policy, [&]() -> NativeReaper {
            native::Reaper adapter(reaper_binary, *slot, stream_reaper_limits());
            // The digest is read before the adapter is moved into the result, since a moved-from
            // adapter should not be asked for it.
            const std::string sha = adapter.sha256();
            return {std::move(adapter), sha};
        });
        backends.reaper = std::ref(*reaper);
    }

    const fs::path bundle_path = folder / STREAM_BUNDLE_FILE;
    ordered_json manifest;
    {
        // The inner block ends the writer's life before the workbook export opens the same bundle
        // file; the manifest is declared outside because it is still needed afterwards.
        io::BundleWriter writer(bundle_path);
        try {
            // The stream is pulled: each next() yields one record that is written straight to the
            // bundle, so the results of a long recording do not gather in memory. Samples are
            // fetched through the lambda block by block in the same way.
            auto stream = services::iter_parameters(
                [&](std::int64_t first, std::int64_t last) { return sound.read(first, last); }, sound.frames(),
                sound.rate(), sound.channels(), to_core_config(config), options, backends, associations, progress,
                check);
            std::optional<services::StreamMetadata> latest;
            std::map<std::string, ordered_json> observations;  // by canonical text
            std::int64_t params_rows = 0;
            while (auto record = stream.next()) {
                writer.append(record->kind, record->columns);
                if (record->kind == services::RECORD_PARAMS) {
                    params_rows += static_cast<std::int64_t>(record->columns.row_count());
                }
                for (const auto& event : record->metadata.backends) {
                    ordered_json o = event_json(event);
                    // The canonical text serves as the key, so an event repeated in many blocks is
                    // kept once, and the list comes out in sorted order whatever block reported it
                    // first.
                    observations.emplace(canonical_json(o), std::move(o));
                }
                // The metadata is moved out, so this stays last in the loop, after the backends
                // have been read from the record. When the loop ends, latest describes the last
                // record of the stream.
                latest = std::move(record->metadata);
            }
            // Records of other kinds do not count: a run that produced no parameter rows is a
            // failure, even if it delivered something else.
            if (params_rows == 0 || !latest) throw AcousticFailure("no_parameter_frames");

            ordered_json metadata = metadata_json(*latest);
            metadata["config"] = config;
            metadata["audio_sha256"] = audio_sha256;
            metadata["core_version"] = std::string(phonetic_core::version());
            metadata["config_sha256"] = zav_api::config_digest(config);
            ordered_json sources = ordered_json::array();
            for (const auto id : SOURCE_IDS) sources.push_back(id);
            // Depends on the EGG metadata the pipeline reports, not on what was asked for, so the
            // source is not named when the last record carries no EGG block.
            if (latest->egg) sources.push_back(PENDING_EGG_SOURCE);
            metadata["source_ids"] = std::move(sources);
            ordered_json listed = ordered_json::array();
            for (auto& [text, event] : observations) listed.push_back(std::move(event));
            metadata["backend_observations"] = std::move(listed);
            metadata["reaper_sha256"] = reaper ? optional_text(reaper->native_sha256()) : ordered_json(nullptr);
            manifest = writer.finish(metadata);
        } catch (...) {
            // Closes the bundle on failures of every kind, including cancellation, and passes the
            // original exception on.
            writer.close();
            throw;
        }
    }
    // The stream ended with the block above, so no further REAPER run needs the slot. It holds a
    // path created by scratch and is therefore released before scratch is closed.
    slot.reset();
    scratch.close();

    const fs::path xlsx_path = folder / STREAM_XLSX_FILE;
    // The workbook is made from the finished bundle, not from the stream, so both artifacts carry
    // the same records.
    io::export_xlsx(bundle_path, xlsx_path, progress, check);
    // A fraction of 1.0 bypasses the status interval, so the finished export is visible even if
    // the previous report was a moment ago.
    progress(io::XLSX_STAGE, 1.0);

    // Sizes and digests are taken after both files are complete. The document that lists them is
    // written last, so once it exists the files it describes do too.
    ordered_json artifacts;
    artifacts[std::string(STREAM_XLSX_FILE)] = {{"size_bytes", fs::file_size(xlsx_path)},
                                                {"sha256", io::digest(xlsx_path)}};
    artifacts[std::string(STREAM_BUNDLE_FILE)] = {{"size_bytes", fs::file_size(bundle_path)},
                                                  {"sha256", io::digest(bundle_path)}};
    manifest["artifacts"] = std::move(artifacts);
    atomic_json(folder / STREAM_DOCUMENT_FILE, manifest);
    return {std::string(STREAM_XLSX_FILE), std::string(STREAM_BUNDLE_FILE), std::string(STREAM_DOCUMENT_FILE)};
}

// The unqualified name of a failure's kind ("FormatError").
std::string kind_name(const std::exception& error) {
    int status = 0;
    // typeid on a reference to a polymorphic class gives the type that was thrown, not
    // std::exception. The demangled text is allocated with malloc, hence the release with free; if
    // demangling fails the raw name is used.
    const char* mangled = typeid(error).name();
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && readable ? readable.get() : mangled;
    // Cuts after the last scope mark: "io::FormatError" has it at position 2, so the name starts
    // at 4 and "FormatError" is left.
    if (const auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
    return name;
}

// The failure and the failures it was raised from, one line each.
void describe(const std::exception& error, std::string& out, std::size_t level) {
    out += kind_name(error) + ": " + error.what() + "\n";
    // Bounds the recursion: with a limit of 3, levels 0, 1 and 2 are written and deeper causes are
    // left out.
    if (level + 1 >= DIAGNOSTIC_LEVELS) return;
    try {
        // Does nothing when the failure carries no nested one, which ends the chain. A nested
        // object that is not a std::exception has no text to print and is skipped by the last
        // handler.
        std::rethrow_if_nested(error);
    } catch (const std::exception& inner) {
        describe(inner, out, level + 1);
    } catch (...) {
    }
}

void set_thread_variables() {
    // The final 1 overwrites values inherited from the parent, so the numeric libraries that
    // honour these variables are held to one thread.
    for (const char* name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"}) ::setenv(name, "1", 1);
}

bool permission_refusal(const std::error_code& error) {
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

}  // namespace

const io::Limits& stream_reaper_limits() {
    // Built once and kept for the life of the program, so adapters may hold on to the reference.
    static const io::Limits limits({.input_bytes = STREAM_REAPER_INPUT_BYTES,
                                    .samples = STREAM_REAPER_SAMPLES,
                                    .output_bytes = STREAM_REAPER_OUTPUT_BYTES,
                                    .process_bytes = STREAM_REAPER_PROCESS_BYTES,
                                    .timeout_seconds = STREAM_REAPER_TIMEOUT_SECONDS});
    return limits;
}

void atomic_json(const fs::path& path, const ordered_json& value) {
    const std::string text = write_json(value, SPACED_JSON);
    // The new text goes to a neighbour with another extension and then takes the place of the
    // target. Being in the same folder keeps both on one file system. Files that differ in
    // extension alone share this neighbour, so they must not be written at the same time.
    fs::path next = path;
    next.replace_extension(NEXT_SUFFIX);
    for (int attempt = 0;; ++attempt) {
        try {
            io::replace_file(next, path, text);
            return;
        } catch (const fs::filesystem_error& e) {
            // Permission refusals may pass, for instance while another process holds the file, so
            // they are tried again; other errors are thrown at once. Attempts count from 0, so
            // with 3 retries there are 4 tries before the error gets out.
            if (!permission_refusal(e.code()) || attempt >= ATOMIC_REPLACE_RETRIES) throw;
        } catch (const std::system_error& e) {
            if (!permission_refusal(e.code()) || attempt >= ATOMIC_REPLACE_RETRIES) throw;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(ATOMIC_REPLACE_RETRY_SECONDS));
    }
}

double stream_progress(std::string_view stage, double fraction) {
    for (const StreamStage& s : STREAM_STAGES) {
        // Maps a stage's own fraction to its share of the whole job: a stage with first 0.2 and
        // span 0.5 that is half done gives 0.45. The fraction is not clamped, so callers must keep
        // it between 0 and 1.
        if (s.stage == stage) return s.first + s.span * fraction;
    }
    return -1.0;
}

std::vector<std::string> run_stream_request(const fs::path& folder) {
    // The environment is set before the request is read, so it is in place for whatever the
    // operation loads or starts. TMPDIR points temporary files into the job folder, where they are
    // removed along with it.
    set_thread_variables();
    ::setenv("TMPDIR", folder.c_str(), 1);
    const ordered_json request = read_request(folder);
    const std::string operation = text_member(request, "operation");
    if (operation == "acoustic_analysis") return run_analysis(folder, request);
    if (operation == "textgrid_segment") return run_segments(folder, request);
    throw io::FormatError(std::string(INVALID_STREAM_REQUEST));
}

std::string stream_failure_code(const std::exception& error) {
    const std::string_view text = error.what();
    // Messages with this prefix are already codes and are passed on whole; other texts go through
    // public_error, so internal wording does not reach the response.
    if (text.starts_with("m01_")) return std::string(text);
    return public_error(error);
}

int acoustic_stream_child_main(const std::vector<std::string>& argv) {
    if (argv.size() != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", std::string(ACOUSTIC_STREAM_CHILD_MODULE).c_str());
        // Without a folder there is nowhere to put a response, so the exit code is the only report
        // left.
        return STREAM_CHILD_EXIT_UNREPORTED;
    }
    const fs::path folder = argv[1];
    ordered_json response;
    try {
        const std::vector<std::string> files = run_stream_request(folder);
        response["success"] = true;
        response["files"] = files;
    } catch (const std::exception& e) {
        response["success"] = false;
        response["error"] = stream_failure_code(e);
        response["type"] = kind_name(e);
        std::string trace;
        describe(e, trace, 0);
        // A diagnostic that cannot be written is merely logged: letting that failure escape from
        // here would cost the caller the response with the real error.
        try {
            atomic_json(folder / STREAM_DIAGNOSTIC_FILE, ordered_json{{"type", kind_name(e)}, {"traceback", trace}});
        } catch (const std::exception& write_failure) {
            std::fprintf(stderr, "stream_child_diagnostic_failed reason=%s\n", write_failure.what());
        }
    } catch (...) {
        // Something other than a std::exception was thrown, which has neither a message nor a
        // usable type name, so fixed values stand in and no diagnostic is written.
        response["success"] = false;
        response["error"] = std::string(EXECUTION_FAILED);
        response["type"] = "unknown";
    }
    try {
        // Written after the result files and the diagnostic, so a reader who finds the response
        // can expect the files it names to be complete.
        atomic_json(folder / STREAM_RESPONSE_FILE, response);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream_child_response_failed reason=%s\n", e.what());
        return STREAM_CHILD_EXIT_UNREPORTED;
    }
    return STREAM_CHILD_EXIT_OK;
}

}  // namespace zav_worker

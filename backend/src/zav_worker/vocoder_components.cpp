#include "zav_worker/vocoder_components.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "phonetic_core/spec2wav/adaptive.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/m09_parameters.h"
#include "zav_worker/m09_runtime.h"
#include "zav_worker/named_arrays.h"
#include "zav_worker/native/child_process.h"

namespace zav_worker::vocoder_components {

namespace fs = std::filesystem;
namespace s2w = phonetic_core::spec2wav;
using Bytes = std::vector<std::uint8_t>;

namespace {

[[noreturn]] void refuse(std::string_view code) { throw VocoderFailure(code); }

// One install at a time per process; the status reads a copy of the progress.
std::mutex install_lock;
std::mutex progress_lock;
Json progress_record{{"stage", "idle"}, {"completed", 0}, {"total", 0}};

void set_progress(std::string_view stage, std::uint64_t completed = 0, std::uint64_t total = 0) {
    const std::lock_guard<std::mutex> hold(progress_lock);
    progress_record = Json{{"stage", stage}, {"completed", completed}, {"total", total}};
}

Json read_json_file(const fs::path& path) {
    std::ifstream in(mfa::no_links(path), std::ios::binary);
    if (!in) refuse(INVALID);
    return Json::parse(in);
}

bool regular_file(const fs::path& path) {
    const fs::path checked = mfa::no_links(path);
    return fs::is_regular_file(fs::symlink_status(checked));
}

bool inside(const fs::path& folder, const fs::path& path) {
    const fs::path base = folder.lexically_normal();
    const fs::path p = path.lexically_normal();
    auto b = base.begin();
    auto q = p.begin();
    for (; b != base.end() && !b->empty(); ++b, ++q) {
        if (q == p.end() || *q != *b) return false;
    }
    return q != p.end() && !q->empty();
}

// A private folder for one run of the component's processes.
class RunFolder {
public:
    RunFolder() {
        std::string pattern = (fs::temp_directory_path() / "zav-m09-vocoder-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~RunFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) throw std::system_error(EIO, std::generic_category(), "write " + path.string());
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    return zav_worker::sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

struct ZipClose {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The archive's manifest member, at most MAX_MANIFEST_BYTES.
Bytes manifest_member(const fs::path& archive) {
    int error = 0;
    std::unique_ptr<zip_t, ZipClose> zip(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!zip) refuse(INVALID);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(zip.get(), std::string(MANIFEST_NAME).c_str(), ZIP_FL_ENC_GUESS, &st) != 0 ||
        (st.valid & ZIP_STAT_SIZE) == 0 || st.size > static_cast<zip_uint64_t>(MAX_MANIFEST_BYTES)) {
        refuse(INVALID);
    }
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(zip.get(), st.index, 0));
    if (!file) refuse(INVALID);
    Bytes bytes(static_cast<std::size_t>(st.size) + 1);
    const zip_int64_t got = zip_fread(file.get(), bytes.data(), bytes.size());
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) refuse(INVALID);
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

// The self-test of a new folder: its own interpreter on its pipeline or
// runner script with "--check"; the parsed answer is the receipt.
nlohmann::json self_test(const fs::path& folder, bool pipeline) {
    const fs::path python = folder / INTERPRETER;
    const fs::path script = folder / (pipeline ? PIPELINE_SCRIPT : RUNNER_SCRIPT);
    const auto output = run_exchange({python.string(), "-I", "-B", script.string(), "--check"}, {},
                                     SELF_TEST_SECONDS, 16'384);
    if (!output) refuse(SELF_TEST_FAILED);
    const nlohmann::json answer = nlohmann::json::parse(output->begin(), output->end(), nullptr, false);
    if (!answer.is_object() || answer.value("success", nlohmann::json()) != true) refuse(SELF_TEST_FAILED);
    return answer;
}

// Sends one request archive to a component process and reads its answer.
s2w::Reconstruction exchange(const std::vector<std::string>& argv, const Bytes& request,
                             std::chrono::seconds timeout, const std::vector<std::size_t>& shape,
                             const s2w::Reconstruction& base, Json& metadata) {
    const auto output = run_exchange(argv, request, timeout, MAX_ANSWER_BYTES);
    if (!output) refuse(FAILED);
    NamedArrays answer;
    try {
        answer = read_named_arrays(*output);
    } catch (const std::exception&) {
        refuse(FAILED);
    }
    const auto audio = answer.find("audio");
    const auto meta = answer.find("metadata");
    if (audio == answer.end() || meta == answer.end() || audio->second.shape != shape) refuse(FAILED);
    s2w::Reconstruction out = base;
    try {
        out.audio = float64_values(audio->second);
        metadata = Json::parse(text_of(meta->second));
    } catch (const std::exception&) {
        refuse(FAILED);
    }
    for (double v : out.audio) {
        if (!std::isfinite(v)) refuse(FAILED);
    }
    if (!metadata.is_object()) refuse(FAILED);
    return out;
}

std::vector<std::size_t> shape_of(const s2w::Reconstruction& r) {
    if (r.channels > 1) return {r.audio.size() / r.channels, r.channels};
    return {r.audio.size()};
}

std::string phase_method(const Json& vocoder, std::string_view stem) {
    // The vocoder names itself in its metadata; the stand-in is never
    // reported as another vocoder.
    const std::string name = vocoder.value("vocoder", "");
    if (name.rfind("zav-standin-vocoder", 0) == 0) return std::string(stem) + "zav-standin-vocoder";
    return std::string(stem) + "bigvgan";
}

}  // namespace

Json progress() {
    const std::lock_guard<std::mutex> hold(progress_lock);
    return progress_record;
}

std::optional<Bytes> run_exchange(const std::vector<std::string>& argv, const Bytes& input,
                                  std::chrono::milliseconds timeout, std::int64_t max_output) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A child that ends before reading everything must not end this process.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    struct Restore {
        sigset_t mask, previous;
        ~Restore() {
            timespec none{0, 0};
            while (sigtimedwait(&mask, nullptr, &none) > 0) {
            }
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        }
    } restore{pipe_signal, previous};

    std::optional<native::ChildProcess> child;
    try {
        child.emplace(argv, native::ChildStdio{.input = native::ChildStream::pipe,
                                               .output = native::ChildStream::pipe,
                                               .errors = native::ChildStream::discard});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::size_t written = 0;
    if (input.empty()) {
        child->close_input();
    } else {
        ::fcntl(child->input_fd(), F_SETFL, ::fcntl(child->input_fd(), F_GETFL) | O_NONBLOCK);
    }
    Bytes output;
    char buffer[65536];
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            child->kill();
            return std::nullopt;
        }
        pollfd watch[2] = {{child->output_fd(), POLLIN, 0}, {child->input_fd(), POLLOUT, 0}};
        const nfds_t count = child->input_fd() >= 0 ? 2 : 1;
        const int ready = ::poll(watch, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            child->kill();
            return std::nullopt;
        }
        if (ready <= 0) continue;
        if (count == 2 && (watch[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t put = ::write(child->input_fd(), input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            if (put < 0 && errno != EAGAIN && errno != EINTR) written = input.size();  // the child stopped reading
            if (written >= input.size()) child->close_input();
        }
        if ((watch[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t got = ::read(child->output_fd(), buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                child->kill();
                return std::nullopt;
            }
            if (got == 0) break;
            output.insert(output.end(), buffer, buffer + got);
            if (static_cast<std::int64_t>(output.size()) > max_output) {
                child->kill();
                return std::nullopt;
            }
        }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const std::optional<int> status = child->wait_for(std::max(0.0, left.count() / 1000.0));
    if (!status) {
        child->kill();
        return std::nullopt;
    }
    if (*status != 0) return std::nullopt;
    return output;
}

VocoderComponents::VocoderComponents(Settings settings)
    : settings_(std::move(settings)),
      root_(settings_.root ? fs::absolute(*settings_.root) : m09_runtime::component_root()) {}

fs::path VocoderComponents::installed() const {
    const fs::path current = mfa::no_links(root_ / std::string(mfa::CURRENT_RECORD));
    if (!fs::exists(fs::symlink_status(current))) refuse(MISSING);
    Json record;
    try {
        std::ifstream in(current, std::ios::binary);
        record = Json::parse(in);
    } catch (const std::exception&) {
        refuse(MISSING);
    }
    if (!record.is_object() || !record.contains("id") || !record["id"].is_string() ||
        !vocoder_catalog::find(settings_.catalog, record["id"].get<std::string>())) {
        refuse(MISSING);
    }
    const auto release = *vocoder_catalog::find(settings_.catalog, record["id"].get<std::string>());
    if (!record.contains("path") || !record["path"].is_string()) refuse(INVALID);
    const fs::path folder = fs::absolute(fs::path(record["path"].get<std::string>())).lexically_normal();
    if (!inside(root_ / "versions", folder)) refuse(INVALID);
    const fs::path manifest = folder / std::string(MANIFEST_NAME);
    if (!regular_file(manifest) || mfa::digest(manifest) != release.manifest_sha256) refuse(INVALID);
    for (std::string_view part : {INTERPRETER, RUNNER_SCRIPT, MODEL_CONFIG, MODEL_WEIGHTS}) {
        if (!regular_file(folder / part)) refuse(INVALID);
    }
    return folder;
}

Json VocoderComponents::validate_assets(const fs::path& folder) const {
    Json manifest;
    try {
        manifest = read_json_file(folder / std::string(MANIFEST_NAME));
    } catch (const VocoderFailure&) {
        throw;
    } catch (const std::exception&) {
        refuse(INVALID);
    }
    if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array()) refuse(INVALID);
    bool interpreter_listed = false;
    for (const auto& record : manifest["files"]) {
        if (!record.is_object() || !record.contains("path") || !record["path"].is_string()) refuse(INVALID);
        const std::string path = record["path"].get<std::string>();
        const bool interpreter = path == INTERPRETER;
        interpreter_listed = interpreter_listed || interpreter;
        if (!interpreter && path.rfind("model/", 0) != 0 && path.rfind("models/", 0) != 0) continue;
        try {
            const fs::path file = folder / mfa::safe_name(path);
            if (!regular_file(file) || !record.contains("bytes") || !record["bytes"].is_number_unsigned() ||
                fs::file_size(file) != record["bytes"].get<std::uint64_t>() ||
                mfa::digest(file) != record.value("sha256", "")) {
                refuse(INVALID);
            }
        } catch (const VocoderFailure&) {
            throw;
        } catch (const std::exception&) {
            refuse(INVALID);
        }
    }
    if (!interpreter_listed) refuse(INVALID);
    return manifest;
}

bool VocoderComponents::pipeline_ready() const {
    try {
        const fs::path folder = installed();
        const auto& current = settings_.catalog.current;
        if (!current || !current->pipeline) return false;
        const Json manifest = read_json_file(folder / std::string(MANIFEST_NAME));
        return manifest.value("id", "") == current->id;
    } catch (const std::exception&) {
        return false;
    }
}

Json VocoderComponents::status() const {
    Json out = Json::object();
    try {
        const nlohmann::json gpu = m09_runtime::status();
        for (const std::string key : {std::string("gpu_ready"), std::string("gpu_name"),
                                      std::string(m09_runtime::FOLDER_KEY)}) {
            out[key] = gpu.at(key);
        }
    } catch (const std::exception&) {
        out = Json{{"gpu_ready", false}, {"gpu_name", nullptr}, {m09_runtime::FOLDER_KEY, nullptr}};
    }
    bool ready = false;
    try {
        (void)installed();
        ready = true;
    } catch (const std::exception&) {
        ready = false;
    }
    const auto& catalog = settings_.catalog;
    const bool pipeline = ready && pipeline_ready();
    std::optional<vocoder_catalog::Release> downloadable;
    if (catalog.current && catalog.current->published) {
        downloadable = catalog.current;
    } else if (catalog.previous && catalog.previous->published) {
        downloadable = catalog.previous;
    }
    out["ready"] = ready;
    out["pipeline_ready"] = pipeline;
    out["available"] = downloadable.has_value();
    out["pipeline_available"] = catalog.current && catalog.current->pipeline && catalog.current->published;
    out["pipeline_download_bytes"] = catalog.current ? catalog.current->download_bytes : 0;
    out["model"] = catalog.model;
    out["download_bytes"] = downloadable ? downloadable->download_bytes : 0;
    out["installed_bytes"] = pipeline && catalog.current ? catalog.current->installed_bytes
                             : downloadable              ? downloadable->installed_bytes
                                                         : 0;
    out["progress"] = progress();
    return out;
}

Json VocoderComponents::install(const std::optional<fs::path>& local_archive) {
    std::unique_lock<std::mutex> hold(install_lock, std::try_to_lock);
    if (!hold.owns_lock()) refuse(BUSY);
    try {
        const auto& catalog = settings_.catalog;
        std::optional<vocoder_catalog::Release> release = catalog.current;
        if (!local_archive && release && !release->published) release = catalog.previous;
        const Json now = status();
        if (now["ready"] == true && (!release || !release->pipeline || now["pipeline_ready"] == true)) {
            // Nothing to install, but an archive the user hands over is still
            // checked: a damaged copy is refused, never answered "installed".
            if (local_archive) {
                if (!release) refuse(INVALID);
                const fs::path given = mfa::no_links(*local_archive);
                if (!fs::is_regular_file(given) || fs::file_size(given) != release->download_bytes ||
                    mfa::digest(given) != release->sha256) {
                    refuse(INVALID);
                }
            }
            return now;
        }
        if (!release || (!local_archive && !release->published)) refuse(NOT_PUBLISHED);
        set_progress("idle");
        mfa::ComponentKind kind;
        kind.schema = SCHEMA;
        kind.version_field = VERSION_FIELD;
        kind.version = catalog.revision;
        kind.prefix = catalog.folder_prefix;
        mfa::ComponentManager manager(root_, kind, settings_.download, settings_.host);
        const nlohmann::json record = vocoder_catalog::download_record(*release);
        fs::path archive;
        if (local_archive) {
            archive = *local_archive;
        } else {
            set_progress("downloading", 0, release->download_bytes);
            archive = manager.download(record, [](std::uint64_t done, std::uint64_t total) {
                set_progress("downloading", done, total);
            });
        }
        archive = mfa::no_links(archive);
        if (!fs::is_regular_file(archive) || fs::file_size(archive) != release->download_bytes ||
            mfa::digest(archive) != release->sha256) {
            refuse(INVALID);
        }
        set_progress("verifying");
        const Bytes member = manifest_member(archive);
        nlohmann::json manifest;
        if (sha256_hex(member) != release->manifest_sha256) refuse(INVALID);
        manifest = nlohmann::json::parse(member.begin(), member.end(), nullptr, false);
        if (!manifest.is_object() || manifest.value("id", nlohmann::json()) != release->id ||
            !manifest.contains("files") || !manifest["files"].is_array() || !manifest.contains("installed_bytes") ||
            !manifest["installed_bytes"].is_number_unsigned()) {
            refuse(INVALID);
        }
        manifest["sha256"] = release->sha256;
        manifest["download_bytes"] = release->download_bytes;
        manifest["files"].push_back(
            {{"path", MANIFEST_NAME}, {"bytes", member.size()}, {"sha256", release->manifest_sha256}});
        manifest["installed_bytes"] = manifest["installed_bytes"].get<std::uint64_t>() + member.size();
        const bool pipeline = release->pipeline;
        manager.import_archive(
            archive, manifest,
            [pipeline](const fs::path& folder) {
                set_progress("checking");
                return self_test(folder, pipeline);
            },
            [](std::uint64_t done, std::uint64_t total) { set_progress("extracting", done, total); });
        set_progress("complete");
        return status();
    } catch (...) {
        set_progress("failed");
        throw;
    }
}

Applied VocoderComponents::apply(const s2w::Reconstruction& result, const std::string& device) const {
    const fs::path folder = installed();
    (void)validate_assets(folder);
    const m09_runtime::Choice choice = m09_runtime::interpreter(folder / INTERPRETER, device);
    const std::vector<std::size_t> shape = shape_of(result);
    const Bytes request = write_named_arrays({{"audio.npy", float64_array(result.audio, shape)},
                                              {"sr.npy", int64_scalar(result.sr)},
                                              {"device.npy", text_array(choice.device)}});
    RunFolder run;
    write_scripts(run.path());
    Applied out;
    Json vocoder;
    out.result = exchange({choice.python.string(), "-I", "-B", (run.path() / "vocoder_child.py").string(),
                           "--model-root", (folder / "model").string()},
                          request, VOCODER_SECONDS, shape, result, vocoder);
    out.metadata["vocoder"] = vocoder;
    out.metadata["phase_method"] = phase_method(vocoder, "griffin-lim+");
    return out;
}

Applied VocoderComponents::pipeline(const s2w::Gray& gray, const Json& config) const {
    // Without a pipeline release nothing below can be used: refuse before the
    // prediction and the reconstruction it would start from.
    const fs::path folder = installed();
    if (!pipeline_ready()) refuse(MISSING);
    Json prediction = nullptr;
    Json applied = config;
    if (config.value("auto_parameters", true)) {
        prediction = m09_parameters::predict(gray, config);
        applied["win_length_ms"] = prediction["win_length_ms"];
        applied["min_db"] = prediction["min_db"];
        applied["max_db"] = prediction["max_db"];
    }
    applied["auto_parameters"] = false;
    s2w::CalibratedOptions o;
    const auto number = [&](const char* key, double& into) {
        if (applied.contains(key)) into = applied[key].get<double>();
    };
    const auto whole = [&](const char* key, std::int64_t& into) {
        if (applied.contains(key)) into = applied[key].get<std::int64_t>();
    };
    number("time_start", o.time_start);
    number("time_end", o.time_end);
    number("freq_start", o.freq_start);
    number("freq_end", o.freq_end);
    number("min_db", o.min_db);
    number("max_db", o.max_db);
    number("win_length_ms", o.win_length_ms);
    whole("n_iter", o.n_iter);
    whole("target_sr", o.target_sr);
    whole("seed", o.seed);
    if (applied.contains("frequency_axis")) o.frequency_axis = applied["frequency_axis"].get<std::string>();
    if (applied.contains("phase_initialization")) {
        o.phase_initialization = applied["phase_initialization"].get<std::string>();
    }
    const s2w::Reconstruction base = s2w::reconstruct_calibrated(gray, o);

    const Json manifest = validate_assets(folder);
    const m09_runtime::Choice choice =
        m09_runtime::interpreter(folder / INTERPRETER, config.value("inference_device", std::string("auto")));
    applied["inference_device"] = choice.device;
    const std::vector<std::size_t> shape = shape_of(base);
    const Bytes request = write_named_arrays({{"audio.npy", float64_array(base.audio, shape)},
                                              {"sr.npy", int64_scalar(base.sr)},
                                              {"config.npy", text_array(applied.dump())},
                                              {"operation.npy", text_array("enhance")}});
    RunFolder run;
    write_scripts(run.path());
    Applied out;
    Json vocoder;
    out.result = exchange({choice.python.string(), "-I", "-B", (run.path() / "m09_pipeline_child.py").string(),
                           "--component-root", folder.string()},
                          request, PIPELINE_SECONDS, shape, base, vocoder);
    out.metadata["component_id"] = manifest.value("id", "");
    out.metadata["vocoder"] = vocoder;
    out.metadata["phase_method"] = phase_method(vocoder, "griffin-lim+repair80+");
    out.metadata["prediction"] = prediction;
    out.metadata["applied_config"] = applied;
    out.metadata["parameter_backend"] =
        prediction.is_null() ? std::string("manual") : std::string(m09_parameters::BACKEND_TAG);
    return out;
}

void write_scripts(const fs::path& folder) {
    for (std::string_view name : {"m09_pipeline_child.py", "m09_neural_models.py", "vocoder_child.py"}) {
        write_text(folder / name, m09_runtime::worker_script(name));
    }
}

}  // namespace zav_worker::vocoder_components

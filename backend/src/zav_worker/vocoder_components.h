#pragma once
// The optional neural vocoder component of spectrogram-to-audio: where it
// lives, its status, its installation through the shared pinned-archive
// installer, and the two calls the spectrogram-to-audio child makes (`apply`
// refines a Griffin-Lim result, `pipeline` runs the whole neural road from a
// picture).
//
//   VocoderComponents components;                   // the build's catalogue
//   Json status = components.status();
//   components.install(std::nullopt);               // download, or a local archive
//   Applied refined = components.apply(result, "auto");
//
// The component's processes (the vocoder child and the pipeline child, the
// scripts of this worker written into a private folder for each run) are run
// by the interpreter m09_runtime::interpreter picks, isolated (-I -B), and
// talk through the named-array exchange on standard input and output; an
// answer above 32,000,000 bytes is refused. Failures are VocoderFailure whose
// text is an "m09_vocoder_" code, or the installer's "m11_" codes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/spec2wav/common.h"
#include "zav_worker/mfa/components.h"
#include "zav_worker/vocoder_catalog.h"

namespace zav_worker::vocoder_components {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view SCHEMA = "zav-vocoder-component/1";
inline constexpr std::string_view VERSION_FIELD = "model_revision";
inline constexpr std::string_view MANIFEST_NAME = "component-manifest.json";
inline constexpr std::string_view RUNNER_SCRIPT = "runner.py";
inline constexpr std::string_view PIPELINE_SCRIPT = "pipeline.py";
inline constexpr std::string_view MODEL_CONFIG = "model/config.json";
inline constexpr std::string_view MODEL_WEIGHTS = "model/bigvgan_generator.pt";
#ifdef _WIN32
inline constexpr std::string_view INTERPRETER = "env/python.exe";
#else
inline constexpr std::string_view INTERPRETER = "env/python3";
#endif
inline constexpr std::int64_t MAX_ANSWER_BYTES = 32'000'000;
inline constexpr std::int64_t MAX_MANIFEST_BYTES = 32'000'000;
inline constexpr std::chrono::seconds SELF_TEST_SECONDS{120};
inline constexpr std::chrono::seconds VOCODER_SECONDS{180};
inline constexpr std::chrono::seconds PIPELINE_SECONDS{210};

inline constexpr std::string_view MISSING = "m09_vocoder_missing";
inline constexpr std::string_view INVALID = "m09_vocoder_invalid";
inline constexpr std::string_view BUSY = "m09_vocoder_busy";
inline constexpr std::string_view NOT_PUBLISHED = "m09_vocoder_not_published";
inline constexpr std::string_view SELF_TEST_FAILED = "m09_vocoder_self_test_failed";
inline constexpr std::string_view FAILED = "m09_vocoder_failed";
inline constexpr std::string_view DOWNLOAD_FAILED = "m09_vocoder_download_failed";

class VocoderFailure : public std::invalid_argument {
public:
    explicit VocoderFailure(std::string_view code) : std::invalid_argument(std::string(code)) {}
    std::string_view code() const { return what(); }
};

// A refined result and the metadata fields the call adds (nested values:
// `vocoder`, `prediction`, `applied_config`, ...).
struct Applied {
    phonetic_core::spec2wav::Reconstruction result;
    Json metadata = Json::object();
};

struct Settings {
    vocoder_catalog::Catalog catalog = vocoder_catalog::pinned();
    // The component root; default ZAV_VOCODER_ROOT or the application-data folder.
    std::optional<std::filesystem::path> root{};
    mfa::DownloadSettings download{};
    mfa::HostPlatform host = mfa::HostPlatform::current();
};

// The install progress {stage, completed, total}, a copy.
Json progress();

class VocoderComponents {
public:
    explicit VocoderComponents(Settings settings = {});

    const std::filesystem::path& root() const { return root_; }
    // The valid installed folder: MISSING or INVALID otherwise.
    std::filesystem::path installed() const;
    // Sizes and digests of the model files and the interpreter against the
    // folder's manifest; the manifest, or INVALID.
    Json validate_assets(const std::filesystem::path& folder) const;
    Json status() const;
    // Installs the pinned release from a download or a local archive; the
    // status after it. BUSY while another install of this process runs.
    Json install(const std::optional<std::filesystem::path>& local_archive);
    Applied apply(const phonetic_core::spec2wav::Reconstruction& result, const std::string& device) const;
    Applied pipeline(const phonetic_core::spec2wav::Gray& gray, const Json& config) const;

private:
    bool pipeline_ready() const;

    Settings settings_;
    std::filesystem::path root_;
};

// The scripts of the component's processes, written into `folder`:
// m09_pipeline_child.py, m09_neural_models.py and vocoder_child.py.
void write_scripts(const std::filesystem::path& folder);

// Runs `argv` with `input` on standard input; its standard output, or
// nothing when it could not start, ran past `timeout`, wrote more than
// `max_output` bytes or ended with a non-zero status.
std::optional<std::vector<std::uint8_t>> run_exchange(const std::vector<std::string>& argv,
                                                      const std::vector<std::uint8_t>& input,
                                                      std::chrono::milliseconds timeout, std::int64_t max_output);

}  // namespace zav_worker::vocoder_components

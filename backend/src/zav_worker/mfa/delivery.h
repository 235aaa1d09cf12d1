#pragma once
// The desktop's aligner component operations, run one at a time:
//  - "check": self-test and register an existing runtime folder with a model
//    and a dictionary;
//  - "import": an archive with a manifest whose SHA-256 the user supplies,
//    installed by the component installer and self-tested there (the
//    outside aligner's archives, or the project's own DTW aligner's);
//  - "download", "install_zip", "install_folder": the pinned release
//    (release_catalog.h), fetched from its host, picked as its archive, or
//    picked as an already extracted folder; each verified against the
//    release record alone, self-tested, then registered.
//
//   Json reply = operate(LocalM11ComponentRequest().validate(body));
//   Json done = install("download", {}, {}, root, release, {.ca_file = ca});
//   Json now = status();   // {stage, completed, total, bytes_per_second}
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_worker/mfa/components.h"
#include "zav_worker/mfa/release_catalog.h"

namespace zav_worker::mfa {

inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 32'000'000;
// A manifest of the project's own DTW aligner names its version under this
// field; its installs go into versions/zavdtw100-<16 hex>.
inline constexpr std::string_view DTW_VERSION_FIELD = "zav_dtw_aligner_version";
inline constexpr std::string_view DTW_COMPONENT_PREFIX = "zavdtw100";
inline constexpr std::string_view MANIFEST_NAME = "component-manifest.json";
// The rate is measured over at least this long, and is 0 once reports stop
// for longer than the stale time.
inline constexpr double RATE_INTERVAL_SECONDS = 0.5;
inline constexpr double RATE_STALE_SECONDS = 3.0;

// The DTW aligner's component identity.
ComponentKind dtw_component_kind();

// The installation's progress, one per process: stage ("idle",
// "downloading", "verifying", "extracting", "checking", "complete",
// "failed"), completed, total and bytes_per_second.
nlohmann::json status();
void progress(const std::string& stage, std::uint64_t completed = 0, std::uint64_t total = 0);
// A rate tracker for one download: each report sets stage "downloading".
Progress download_progress();

// The pinned release, or m11_download_not_published when it has no digest.
Release release();
// The trusted manifest of a release from the manifest's bytes, an archive
// or an extracted folder (every file checked against its row).
nlohmann::json read_manifest(const std::string& bytes, const Release& release);
nlohmann::json archive_manifest(const std::filesystem::path& archive, const Release& release);
nlohmann::json folder_manifest(const std::filesystem::path& folder, const Release& release);

// "download", "install_zip" or "install_folder" of `release`: verified,
// self-tested, registered; {success, runtime_id, model_id}. A download the
// host answers 404 is "m11_download_not_uploaded"; any other status or a
// network failure "m11_download_failed".
nlohmann::json install(const std::string& action, const std::optional<std::filesystem::path>& archive,
                       const std::optional<std::filesystem::path>& folder,
                       const std::optional<std::filesystem::path>& root, const Release& release,
                       const DownloadSettings& download = {});

// The reply of the action; failures are ComponentErrors whose text is the code.
nlohmann::json operate(const nlohmann::json& request);

}  // namespace zav_worker::mfa

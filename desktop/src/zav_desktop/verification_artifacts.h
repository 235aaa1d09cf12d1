#pragma once
// Run folders of the self-verification modes: where a check keeps its
// scratch inputs, its marker and its clean-up receipt.
//
//   auto result = verification_run("m19", "preview", "M19 atlas in an owned window", root, [&](const RunFolders& f) {
//       ... write below f.scratch, keep reports in f.run ...
//   });
//
// A run folder is <root>/output/validation/<suite>/<prefix>-<32 hex> with
// scratch/, run.json ("zav-test-run/1"), and at the end
// scratch-manifest.json and cleanup.json. Finishing never replaces the
// check's own failure: every problem of the finish ends as a "retained"
// receipt. Outside Windows the scratch is always retained for review.
//
// Paths are checked below a trusted root that is resolved once: the root's
// own ancestors may be links (a linked home folder), nothing from the root
// down may be one.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_desktop::verification_artifacts {

inline constexpr std::string_view RUN_SCHEMA = "zav-test-run/1";
inline constexpr std::string_view SCRATCH_SCHEMA = "zav-test-scratch-files/1";
inline constexpr std::string_view VALIDATION_FOLDER = "output/validation";
inline constexpr std::string_view PLAIN_NAMES = "Use plain suite and run names";
inline constexpr std::string_view LINKED_PATH = "Linked artifact path: ";
inline constexpr std::string_view RETAINED_OUTSIDE_WINDOWS =
    "Automatic scratch cleanup currently supports Windows; review the manifest";
inline constexpr std::string_view SCRATCH_RETAINED = "Scratch retained";

// A failure of the harness itself (names, links).
class ArtifactError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ScratchRecord {
    std::string path;  // relative to scratch/, forward slashes
    std::uintmax_t bytes = 0;
    std::string sha256;
};

struct RunFolders {
    std::filesystem::path run;
    std::filesystem::path scratch;
};

// Whether `name` matches [a-z0-9][a-z0-9-]* in full.
bool plain_name(std::string_view name);

// Refuses `path` (ArtifactError "Linked artifact path: <path>") when it or
// an existing folder between `trusted_root` and it is a symbolic link or a
// reparse point, or when it lies outside the root.
void no_links(const std::filesystem::path& path, const std::filesystem::path& trusted_root);

// Every file under `folder`, links refused on the way (folders in the order
// the file system lists them, the files of each folder in name order).
std::vector<ScratchRecord> inventory(const std::filesystem::path& folder, const std::filesystem::path& trusted_root);

// UTF-8 JSON, non-ASCII as it is, two-space indentation, final line break,
// written through a temporary sibling.
void write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// The SHA-256 of a file's bytes, read in pieces.
std::string file_sha256(const std::filesystem::path& path);

// The run folder's life: start() creates it, finish() ends it.
class VerificationRun {
public:
    // `script`: the started program (recorded when it is a file).
    VerificationRun(std::string suite, std::string prefix, std::string recipe, std::filesystem::path root,
                    std::optional<std::filesystem::path> script = std::nullopt);
    const RunFolders& start();
    // `error_type`: the failure's type name, nothing when the check completed.
    // Answers the receipt written (or read back from the clean-up script).
    nlohmann::ordered_json finish(const std::optional<std::string>& error_type);
    const RunFolders& folders() const { return folders_; }

private:
    std::string suite_, prefix_, recipe_;
    std::filesystem::path root_;
    std::optional<std::filesystem::path> script_;
    RunFolders folders_;
    nlohmann::ordered_json marker_;
};

// Runs `body` in a fresh run folder and always finishes it; a failure of
// `body` passes on unchanged after the finish.
void verification_run(const std::string& suite, const std::string& prefix, const std::string& recipe,
                      const std::filesystem::path& root, const std::function<void(const RunFolders&)>& body,
                      const std::optional<std::filesystem::path>& script = std::nullopt);

}  // namespace zav_desktop::verification_artifacts

#pragma once
// The annotation side of the task bridge: corpus folders, listening copies,
// lip records, and saves that never lose a file.
//
// The page names only ids of the window's granted-file provider. It scans a
// granted corpus folder, previews its recordings, then saves in two steps:
//
//   AnnotationFiles files(provider);
//   files.invoke({{"op", "annotation_scan"}, {"directory", grant}});     // [{id, name, kind, size, annotationKey?}]
//   Json t = files.invoke({{"op", "annotation_target"}, {"id", wav}, {"role", "textgrid"}});
//   // t: {id: token, name: "a_自动保存.TextGrid", sha256: null}
//   files.invoke({{"op", "annotation_save"}, {"target", t["id"]},
//                 {"source", {{"id", wav}, {"sha256", digest}}}, {"text", text}});
//
// Preparing a target fixes its name and remembers the version (fingerprint
// and SHA-256) of the file it would replace. A save takes a lock file shared
// by every window and process, checks source and target again, writes a
// temporary file beside the target, checks the target once more and
// publishes: replacing only the prepared version, and never overwriting a
// file that appeared under a new name. A refused save changes nothing.
//
// A lock left by a process that has ended is taken over. Whether the
// process named in a lock still owns it is told by its id and its start
// time: a process that started after the lock file was written cannot have
// written it, so a process id reused by another program does not keep the
// lock forever.
//
// Refusals the page shows are FileAccessError with the catalogue's
// "errors.annotation.*" texts; the adapters' value failures (a TextGrid the
// parser refuses, a bad lip offset) are other exceptions, which the host
// reports with its generic text.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_desktop/file_provider.h"
#include "zav_desktop/process_liveness.h"

namespace zav_desktop {

inline constexpr std::size_t MAX_ANNOTATION_TARGETS = 2'000;
inline constexpr std::size_t MAX_ANNOTATION_SCAN_ITEMS = 10'000;
inline constexpr std::size_t MAX_ANNOTATION_SUFFIX_CHARS = 60;
inline constexpr std::size_t MAX_ANNOTATION_NAME_CHARS = 220;
inline constexpr std::uint64_t MAX_ANNOTATION_TARGET_BYTES = 16'000'000;
inline constexpr std::uint64_t MAX_LIP_TIMESTAMP_BYTES = 2'000'000;
inline constexpr std::size_t LOCK_NAME_HEX_DIGITS = 20;
inline constexpr std::size_t MAX_LOCK_READ_BYTES = 32;
inline constexpr std::size_t MAX_LOCK_PID_DIGITS = 10;
inline constexpr int LOCK_ATTEMPTS = 2;
inline constexpr std::string_view DEFAULT_ANNOTATION_SUFFIX = "_自动保存";
inline constexpr std::string_view ANNOTATION_FILE_PREFIX = ".zav-annotation-";
// The one refusal without a catalogue key.
inline constexpr std::string_view SUFFIX_INVALID = "文件后缀无效。";

// The lip record adapters. The bridge uses lip_adapters(); a missing one
// refuses lip records with a generic failure.
struct LipAdapters {
    // (payload, file name, companion bytes or nothing) → the record as JSON.
    std::function<nlohmann::json(const std::string&, const std::string&, const std::optional<std::string>&)> preview;
    // (payload, file name, offset) → the rewritten record's bytes.
    std::function<std::string(const std::string&, const std::string&, double)> update_offset;
};

// The adapters of zav_worker/io/annotation: lip JSON checked by its reader,
// legacy pickles converted and rewritten without ever being loaded.
LipAdapters lip_adapters();

// A lock's owner is checked with lock_owner_alive (process_liveness.h).

// The lock file's name for a target name: ANNOTATION_FILE_PREFIX, the first
// LOCK_NAME_HEX_DIGITS hex digits of the SHA-256 of the case-folded name,
// ".lock".
std::string annotation_lock_name(std::string_view target_name);

class AnnotationFiles {
public:
    explicit AnnotationFiles(FileProvider& provider, LipAdapters lip = lip_adapters());

    // Dispatches one envelope whose `op` begins with "annotation_".
    nlohmann::json invoke(const nlohmann::json& envelope);

    std::size_t target_count() const { return targets_.size(); }

private:
    struct Target {
        std::string grant;
        std::string name;
        std::optional<Fingerprint> fingerprint;
        std::optional<std::string> sha256;
        std::string role;
        std::string source_id;
    };
    struct Version {
        std::optional<Fingerprint> fingerprint;
        std::optional<std::string> sha256;
        bool operator==(const Version&) const = default;
    };

    nlohmann::json audio(const nlohmann::json& envelope);
    nlohmann::json scan(const nlohmann::json& envelope);
    nlohmann::json lip(const nlohmann::json& envelope);
    nlohmann::json target(const nlohmann::json& envelope);
    nlohmann::json save(const nlohmann::json& envelope);

    // The SHA-256 of a source file: a WAV's through its locked stream,
    // anything else read through the provider (its bytes then kept in
    // `bytes` when asked for).
    std::string source_digest(const std::string& file_id, std::string* bytes = nullptr);
    void with_audio(const std::string& file_id, const std::function<void(LockedFile&)>& use);

    FileProvider& provider_;
    LipAdapters lip_;
    std::map<std::string, Target> targets_;
};

}  // namespace zav_desktop

#pragma once
// The package's runtime archive and the archive rules every packaged layout
// shares.
//
// A package carries its two pinned outside runtimes (the science runtime of
// the EGG/LPC children and the video runtime of lip analysis) compressed as
// `runtime-payload.tar.xz` with the record list `runtime-files.json`. The
// first start expands it once into `runtimes/egg` and `runtimes/m05` of the
// bundle folder and writes a completion marker; later starts return on the
// marker:
//
//   expand(bundle);                               // nothing without runtimeArchive
//   for (auto& [name, value] : runtime_bindings(bundle)) setenv(...);
//
// Member names follow the Windows rules on every platform (windows_parts), so
// an archive accepted here unpacks the same way on every system. Archives are
// read as streams through libarchive from any byte source (XzTarReader).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/owned_files.h"

namespace zav_desktop {

inline constexpr std::string_view BUNDLE_MANIFEST_FILE = "desktop-bundle.json";
inline constexpr std::string_view RUNTIME_ARCHIVE_SCHEMA = "zav-runtime-archive/1";
inline constexpr std::string_view RUNTIME_ARCHIVE_FILE = "runtime-payload.tar.xz";
inline constexpr std::string_view RUNTIME_MANIFEST_FILE = "runtime-files.json";
inline constexpr std::string_view RUNTIME_FILES_SCHEMA = "zav-runtime-files/1";
inline constexpr std::string_view RUNTIME_READY_SCHEMA = "zav-runtime-ready/1";
inline constexpr std::string_view RUNTIME_MARKER = "runtimes/.zav-runtime-complete.json";
inline constexpr std::string_view RUNTIME_STAGING = ".zav-runtime-expanding";

inline constexpr std::uintmax_t MAX_RUNTIME_MANIFEST_BYTES = 12'582'912;
inline constexpr std::size_t MAX_RUNTIME_RECORDS = 20'000;
inline constexpr std::uintmax_t MAX_RUNTIME_MEMBER_BYTES = 536'870'912;
inline constexpr std::uintmax_t MAX_RUNTIME_EXPANDED_BYTES = 2'147'483'648;
inline constexpr std::size_t ARCHIVE_PIECE_BYTES = 262'144;
inline constexpr std::size_t MAX_MEMBER_NAME_CHARACTERS = 1'024;
inline constexpr std::size_t MAX_MEMBER_PART_CHARACTERS = 255;
inline constexpr double PUBLISH_TIMEOUT_SECONDS = 3.0;

// A refused archive, descriptor or member (value error texts of the package
// rules).
class RuntimeArchiveError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The parts of a "/"-separated member name that is safe on Windows.
std::vector<std::string> windows_parts(std::string_view name);
// windows_parts of a runtime member: at least three parts under
// runtimes/egg or runtimes/m05.
std::vector<std::string> relative_parts(std::string_view name);
// Renames `source` to `destination`, retrying sharing failures until the
// timeout; never replaces an existing destination.
void publish_directory(const std::filesystem::path& source, const std::filesystem::path& destination,
                       double timeout_seconds = PUBLISH_TIMEOUT_SECONDS);

// The one-time expansion of the bundle's runtime archive.
void expand(const std::filesystem::path& bundle);

// ---- streamed xz TAR reading --------------------------------------------------

// Fills `buffer` with up to `capacity` bytes; 0 at the end of the source.
using ReadBlock = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// An xz-compressed TAR read member by member from a byte source, without
// seeking. Member data can be read only for the current member.
class XzTarReader {
public:
    struct Member {
        std::string name;
        bool regular = false;    // a plain file (not a hard link, symbolic link, folder or device)
        std::int64_t size = -1;  // declared size
        bool executable = false; // any execute permission bit set
    };

    explicit XzTarReader(ReadBlock source);
    ~XzTarReader();
    XzTarReader(const XzTarReader&) = delete;
    XzTarReader& operator=(const XzTarReader&) = delete;

    // The next member's header; false at the end. A damaged archive throws
    // RuntimeArchiveError with libarchive's text.
    bool next(Member& member);
    // Up to `capacity` bytes of the current member's data; 0 at its end.
    std::size_t read(char* buffer, std::size_t capacity);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One record of a runtime or cache manifest.
struct FileRecord {
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const FileRecord&) const = default;
};

// ---- shared by the packaged layouts ---------------------------------------------

// A file read whole as text: RuntimeArchiveError `too_large` beyond `limit`,
// a file-system error when it is missing or not a plain file.
std::string read_bounded(const std::filesystem::path& path, std::uintmax_t limit, std::string_view too_large);
// Whether `value` is a whole number from `low` to `high`.
bool whole_number_in(const nlohmann::json& value, std::uint64_t low, std::uint64_t high);
// Writes the bytes of `source` to a new file (created exclusively, never
// through a link) in ARCHIVE_PIECE_BYTES pieces: RuntimeArchiveError
// `over_budget` as soon as more bytes arrive than `record` allows,
// `checksum_mismatch` when size or SHA-256 differ at the end.
void write_bounded(const ReadBlock& source, const std::filesystem::path& target, const FileRecord& record,
                   std::string_view over_budget, std::string_view checksum_mismatch);

}  // namespace zav_desktop

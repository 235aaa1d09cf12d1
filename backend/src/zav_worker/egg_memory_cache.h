#pragma once
// What one-shot EGG preview calls carry from call to call on Linux: the
// recording in a sealed anonymous memory file and a checkpoint of the
// session in a second one, both owned by the host for the session's life.
//
// The child reaches a memory file through a descriptor path:
//   /proc/self/fd/<n>       a descriptor it inherited from the host (the
//                           normal road: no other process's /proc entry is
//                           involved, so ptrace scopes and PID namespaces
//                           do not matter);
//   /proc/<pid>/fd/<n>      the host's own descriptor, where inheritance is
//                           not available (a runner that starts the child
//                           elsewhere).
// Either way the link must name a memory file of this program and the kind
// asked for ("zav-egg-source-..." or "zav-egg-state-..."), owned by the
// child's user, at most MAX_BYTES; a source must carry the write, grow and
// shrink seals.
//
// Checkpoint: a ZIP archive of stored members, each one array in the NPY
// format (our own codec: little-endian float64 "<f8" and bytes "|u1", one or
// two dimensions): the result arrays, "meta" (UTF-8 JSON), "main_png" and
// "main_spectral" (the display cache entry). `restore` inspects the whole
// archive (names, sizes, headers) before loading anything and refuses a
// foreign or damaged one by resetting the session; `save` never writes a
// checkpoint over MAX_BYTES. Neither ever fails a call.
//
//   Bytes wav = source_bytes("/proc/self/fd/3", size);
//   bool resumed = restore(session, "/proc/self/fd/4");
//   ... update ...
//   save(session, "/proc/self/fd/4");
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zav_worker/egg_interactive_child.h"

namespace zav_worker::egg_memory_cache {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::int64_t MAX_BYTES = 192'000'000;
inline constexpr std::int64_t META_MAX_BYTES = 8'000'000;
// Result arrays above this are not checkpointed (room for meta).
inline constexpr std::int64_t ARRAYS_MAX_BYTES = MAX_BYTES - 8'100'000;
// Arrays and meta together.
inline constexpr std::int64_t CONTENT_MAX_BYTES = MAX_BYTES - 100'000;
inline constexpr std::size_t NPY_HEADER_MAX_BYTES = 10'000;
inline constexpr std::string_view SOURCE_KIND = "source";
inline constexpr std::string_view STATE_KIND = "state";
inline constexpr std::string_view NAME_PREFIX = "zav-egg-";
inline constexpr std::array<std::string_view, 16> ARRAYS{
    "time_vector",   "egg_signal_raw", "egg_signal_processed", "audio_signal",  "gci_times",       "goi_times",
    "peak_times",    "cq_times",       "cq_values",            "sq_values",     "gci_f0_times",    "gci_f0_values",
    "audio_f0_times", "audio_f0_values", "reaper_f0_times",    "reaper_f0_values"};
inline constexpr std::array<std::string_view, 3> EXTRA_MEMBERS{"meta", "main_png", "main_spectral"};

inline constexpr std::string_view NOT_A_CAPABILITY = "Not a host memory capability";
inline constexpr std::string_view NOT_AN_EGG_CAPABILITY = "Not an EGG memory capability";
inline constexpr std::string_view INVALID_CHECKPOINT = "Invalid memory checkpoint";
inline constexpr std::string_view INVALID_SOURCE_SIZE = "Invalid source size";
inline constexpr std::string_view MUTABLE_SOURCE = "Mutable source memory";
inline constexpr std::string_view INCOMPLETE_SOURCE = "Incomplete source memory";

// ---- NPY arrays

struct NpyArray {
    std::string descr;                // "<f8" or "|u1" when written; any when read
    std::vector<std::int64_t> shape;  // one or two dimensions
    Bytes data;                       // C order
};

// An array seen in place: its data lies in the bytes it was read from.
struct NpyView {
    std::string descr;
    std::vector<std::int64_t> shape;
    std::span<const std::uint8_t> data;
};

// The bytes before an array's data: magic, version, the padded header.
Bytes npy_head(const std::string& descr, const std::vector<std::int64_t>& shape);
Bytes npy_encode(const NpyArray& array);
// The header alone (no data copied): std::invalid_argument for a bad magic,
// a header over NPY_HEADER_MAX_BYTES, object elements, Fortran order, more
// than two or negative dimensions, or a data size past the member's end.
NpyArray npy_header(std::span<const std::uint8_t> member, std::size_t* data_offset = nullptr);
NpyArray npy_decode(std::span<const std::uint8_t> member);
NpyView npy_view(std::span<const std::uint8_t> member);  // the same checks, nothing copied

std::vector<double> as_reals(const NpyArray& array);  // "<f8" only
std::vector<double> as_reals(const NpyView& array);
NpyArray reals(const std::vector<double>& values);
NpyArray bytes_array(std::span<const std::uint8_t> bytes);

// ---- Stored ZIP archives

using Member = std::pair<std::string, Bytes>;
using MemberView = std::pair<std::string, std::span<const std::uint8_t>>;

// A member to write: its name, and its bytes as a head and the data after
// it (the data is not copied until the archive is written).
struct Piece {
    std::string name;
    Bytes head;
    std::span<const std::uint8_t> data;
};
// An archive as the segments to write in order: the headers it owns and
// the members' data in place.
struct ZipLayout {
    std::vector<Bytes> owned;
    std::vector<std::span<const std::uint8_t>> segments;
    std::uint64_t size = 0;
};
ZipLayout zip_layout(const std::vector<Piece>& pieces);
Bytes zip_bytes(const ZipLayout& layout);
Bytes zip_stored(const std::vector<Member>& members);
// Members in archive order, seen in place. std::invalid_argument for
// anything but stored, unencrypted members with matching CRCs, names outside
// `allowed`, repeated names, or a running total of sizes above `max_total`.
std::vector<MemberView> zip_read(std::span<const std::uint8_t> archive, const std::vector<std::string>& allowed,
                                 std::int64_t max_total = MAX_BYTES);

// ---- Memory files

// An open descriptor of the memory file at `path` (O_RDONLY or O_RDWR),
// after the checks above; std::invalid_argument with the texts above.
int open_memory(const std::string& path, bool writable, std::string_view kind);
Bytes source_bytes(const std::string& path, std::size_t size);

bool restore(egg_interactive_child::Session& session, const std::optional<std::string>& path);
bool save(egg_interactive_child::Session& session, const std::optional<std::string>& path);

// The checkpoint archive of a session, or nothing when it must not be kept
// (no result, a long result, arrays or meta over their budgets, a value
// JSON cannot hold); and applying one (false, the session reset, when it is
// refused; false and untouched when it belongs to another recording).
std::optional<Bytes> checkpoint_bytes(const egg_interactive_child::Session& session);
bool apply_checkpoint(egg_interactive_child::Session& session, std::span<const std::uint8_t> archive);

}  // namespace zav_worker::egg_memory_cache

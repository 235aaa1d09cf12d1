#pragma once
// Files handed to a job's child as temporary outputs of the running job.
//
// ManagedScratch creates each file (input WAV, JSON request, intermediate
// tables) through the job-resources port as an output of kind "temporary",
// writes it through the port and releases it through the port, so that the
// owner's quota, the job's fence and the port's clean-up apply to it. It
// offers the operations of io::Scratch (create, remove, close) within a byte
// budget, but creates and removes no directory: its files live in the
// port's scratch_root. It also reserves the empty slots that a child fills
// itself (reserve), outside the budget; close() releases every file and slot
// left in one call of the port.
//
// ReservedNativeScratch is the child's side of one WAV slot that the parent
// created as an empty temporary output of a fixed declared size: the child
// may fill it once within that size and empties it again when done.
//
//   ManagedScratch scratch(port, JobIdentity::of(row));
//   fs::path slot = scratch.reserve("native-scratch.wav", 16'000'000);
//   fs::path request = scratch.create(request_bytes, ".json");
//   ... run the child with `request` ...
//   // leaving the scope releases every file and slot left
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "zav_worker/job_resources.h"

namespace zav_worker {

inline constexpr std::int64_t MANAGED_SCRATCH_BUDGET = 128'000'000;
inline constexpr std::int64_t MANAGED_SCRATCH_WRITE_CHUNK = 65'536;
inline constexpr std::int64_t MAX_MANAGED_SCRATCH_WRITE_CHUNK = 1'048'576;
inline constexpr std::string_view MANAGED_SCRATCH_NAME = "worker-scratch";
inline constexpr std::string_view INVALID_SCRATCH_CHUNK = "Invalid scratch write chunk size";
inline constexpr std::string_view UNSUPPORTED_SCRATCH_TYPE = "Unsupported scratch type";
inline constexpr std::string_view NOT_OWNED_SCRATCH = "Not an owned scratch resource";
inline constexpr std::string_view NATIVE_SCRATCH_NOT_EMPTY = "Native scratch must be empty";
inline constexpr std::string_view NATIVE_SCRATCH_CHANGED = "Native scratch changed";
inline constexpr std::string_view UNOWNED_NATIVE_SCRATCH = "Unowned native scratch";
inline constexpr std::string_view STREAMED_SIZE_MISMATCH = "Streamed scratch file size mismatch";

class ManagedScratch {
public:
    using FileSizes = std::map<std::filesystem::path, std::int64_t>;

    // std::invalid_argument "Invalid scratch write chunk size" for a chunk
    // outside 1 to MAX_MANAGED_SCRATCH_WRITE_CHUNK.
    ManagedScratch(AcousticResourcesPort& port, JobIdentity identity, std::int64_t budget = MANAGED_SCRATCH_BUDGET,
                   std::int64_t write_chunk_bytes = MANAGED_SCRATCH_WRITE_CHUNK);
    // Releases every live file; failures are dropped here (call close() to see them).
    ~ManagedScratch();
    ManagedScratch(const ManagedScratch&) = delete;
    ManagedScratch& operator=(const ManagedScratch&) = delete;

    // A new temporary output holding `data`; its path. `suffix` is ".json",
    // ".wav", ".xlsx" or ".sqlite" (else std::invalid_argument "Unsupported
    // scratch type"); LimitError "scratch_budget_exceeded" before any asset
    // is created when the budget would pass; the port's refusals pass
    // through with nothing recorded; a failed write releases the asset.
    std::filesystem::path create(std::span<const std::uint8_t> data, std::string_view suffix);
    // The same for a file of exactly `size` bytes that `fill` hands over in
    // order, piece by piece, through the append function it is given: the
    // pieces go to the port in whole write chunks as they come (one chunk
    // is buffered), so the file is never held whole in memory. Appending
    // past `size`, or a fill that returns short of it, is std::length_error
    // "Streamed scratch file size mismatch"; that, any failure of `fill`
    // (its own refusals among them) and a failed write release the asset
    // and pass through.
    using Append = std::function<void(std::span<const std::uint8_t>)>;
    std::filesystem::path create_streamed(std::int64_t size, std::string_view suffix,
                                          const std::function<void(const Append&)>& fill);
    // A temporary output `name` of `bytes` declared bytes, left empty for a
    // child to fill (a native program's slot); its path. Outside the budget;
    // the port's refusals pass through with nothing recorded.
    std::filesystem::path reserve(std::string_view name, std::int64_t bytes);
    // Releases a live file or slot of this object (else
    // std::invalid_argument "Not an owned scratch resource").
    void remove(const std::filesystem::path& path);
    // Releases every live file and slot in one call of the port; each is
    // tried and none is tracked afterwards, and the port's first failure
    // is raised (its clean-up of the job removes what is left).
    void close();

    std::filesystem::path root() const { return port_.scratch_root(); }
    std::int64_t budget() const { return budget_; }
    std::int64_t used() const { return used_; }
    const FileSizes& files() const { return files_; }

private:
    // The checked, recorded temporary output of a new file of `size` bytes.
    std::pair<std::string, std::filesystem::path> begin_file(std::int64_t size, std::string_view suffix);

    AcousticResourcesPort& port_;
    JobIdentity identity_;
    std::int64_t budget_;
    std::int64_t chunk_;
    std::int64_t used_ = 0;
    FileSizes files_;
    std::map<std::filesystem::path, std::string> ids_;
};

class ReservedNativeScratch {
public:
    // The slot must exist, pass no_links and be empty (else
    // std::invalid_argument "Native scratch must be empty"; a link:
    // "Reparse paths are not allowed").
    ReservedNativeScratch(const std::filesystem::path& slot, std::int64_t budget);
    ~ReservedNativeScratch();
    ReservedNativeScratch(const ReservedNativeScratch&) = delete;
    ReservedNativeScratch& operator=(const ReservedNativeScratch&) = delete;

    // Fills the slot once: LimitError "native_scratch_budget" for a suffix
    // other than ".wav", a filled slot or more than the budget;
    // std::invalid_argument "Native scratch changed" when someone else wrote
    // it meanwhile. Answers the slot's path.
    std::filesystem::path create(std::span<const std::uint8_t> data, std::string_view suffix);
    // The same for a file of exactly `size` bytes that `fill` hands over in
    // order, piece by piece, through the append function it is given: the
    // pieces go to the port in whole write chunks as they come (one chunk
    // is buffered), so the file is never held whole in memory. Appending
    // past `size`, or a fill that returns short of it, is std::length_error
    // "Streamed scratch file size mismatch"; that, any failure of `fill`
    // (its own refusals among them) and a failed write release the asset
    // and pass through.
    using Append = std::function<void(std::span<const std::uint8_t>)>;
    std::filesystem::path create_streamed(std::int64_t size, std::string_view suffix,
                                          const std::function<void(const Append&)>& fill);
    // Empties the filled slot (std::invalid_argument "Unowned native scratch"
    // for another path or an empty slot); the file stays.
    void remove(const std::filesystem::path& path);
    // Empties the slot when filled.
    void close();

    const std::filesystem::path& root() const { return root_; }
    std::int64_t budget() const { return budget_; }
    std::int64_t used() const { return used_; }
    std::map<std::filesystem::path, std::int64_t> files() const;

private:
    std::filesystem::path path_;
    std::filesystem::path root_;
    std::int64_t budget_;
    std::int64_t used_ = 0;
    bool filled_ = false;
};

}  // namespace zav_worker

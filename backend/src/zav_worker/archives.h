#pragma once
// ZIP work of the server's file jobs: packing the job's inputs into one ZIP
// output, and unpacking one input ZIP into one output per file entry, through
// the job-resources port only.
//
// Nothing here touches the file system by entry name: an entry's name only
// ever becomes the display name of an output asset ("a/b.txt" gives
// "a · b.txt"). Bytes move in blocks of at most CHUNK_BYTES. Before the ZIP
// reader parses anything, `inspect_zip` tests the end record, so a hostile
// central directory (too many entries, too large, ZIP64, trailing bytes) is
// refused cheaply and before any output exists.
//
//     InputReader reader(port, job, input_id, input_size);
//     inspect_zip(reader, input_size);          // or archive_rejected
//     extract(port, job, input, budget, stop);  // creates, writes and seals the outputs
//     archive(port, job, inputs, stop);         // one "研究文件.zip" output
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zav_contracts/coded_error.h"
#include "zav_contracts/quota.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/stop_event.h"

namespace zav_worker {

inline constexpr std::int64_t MAX_ENTRIES = 16;
// The server store's block: the archive jobs read and write through it.
inline constexpr std::int64_t ARCHIVE_BLOCK_BYTES = zav_api::CHUNK_BYTES;
inline constexpr std::int64_t EOCD_BYTES = 22;
inline constexpr std::int64_t EOCD_SEARCH_BYTES = 65'557;  // 22 + 65,535
inline constexpr std::int64_t CENTRAL_DIRECTORY_MAX_BYTES = 131'072;
inline constexpr std::size_t ENTRY_NAME_MAX_CHARS = 180;
inline constexpr std::size_t ENTRY_NAME_MAX_PARTS = 8;
inline constexpr std::int64_t MAX_COMPRESSION_RATIO = 200;
inline constexpr std::int64_t ZIP_SIZE_LIMIT = 2'147'483'647;
inline constexpr std::int64_t ZIP64_LOCATOR_BYTES = 20;
inline constexpr std::string_view DISPLAY_PART_SEPARATOR = " \xc2\xb7 ";  // " · "
inline constexpr int ARCHIVE_REJECTED_STATUS = 422;
inline constexpr int CANCELLED_STATUS = 409;
// The packed archive's output name, and the per-entry bytes beyond the data
// (plus twice the name's length) the size check allows for.
inline constexpr std::string_view ARCHIVE_OUTPUT_NAME = "研究文件.zip";
inline constexpr std::int64_t ARCHIVE_ENTRY_OVERHEAD_BYTES = 128;
// An input name longer than this (in characters) is packed without its
// "01-" position prefix.
inline constexpr std::size_t ARCHIVE_PREFIXED_NAME_MAX_CHARS = 177;

// Fails with archive_rejected (422).
[[noreturn]] void reject();

// A seekable, read-only byte stream over one input asset of a job.
class InputReader {
public:
    InputReader(JobResourcesPort& files, JobIdentity job, std::string asset_id, std::int64_t size)
        : files_(files), job_(std::move(job)), asset_id_(std::move(asset_id)), size_(size) {}
    bool readable() const { return true; }
    bool seekable() const { return true; }
    std::int64_t tell() const { return offset_; }
    std::int64_t size() const { return size_; }
    // whence as in lseek (SEEK_SET, SEEK_CUR, SEEK_END); a target outside
    // 0..size is std::system_error "Invalid archive seek".
    std::int64_t seek(std::int64_t offset, int whence);
    // Up to `size` bytes from the current offset (a negative size: the rest);
    // more than ARCHIVE_BLOCK_BYTES at once rejects the job.
    std::string read(std::int64_t size);

private:
    JobResourcesPort& files_;
    JobIdentity job_;
    std::string asset_id_;
    std::int64_t size_;
    std::int64_t offset_ = 0;
};

// A write-only, non-seekable byte stream over one output asset of a job.
class OutputWriter {
public:
    OutputWriter(JobResourcesPort& files, JobIdentity job, std::string asset_id, const StopEvent& stop)
        : files_(files), job_(std::move(job)), asset_id_(std::move(asset_id)), stop_(stop) {}
    bool writable() const { return true; }
    bool seekable() const { return false; }
    std::int64_t tell() const { return offset_; }
    // Appends in blocks of at most ARCHIVE_BLOCK_BYTES; fails with cancelled
    // (409) when the stop event is set before a block.
    std::size_t write(std::string_view data);

private:
    JobResourcesPort& files_;
    JobIdentity job_;
    std::string asset_id_;
    const StopEvent& stop_;
    std::int64_t offset_ = 0;
};

// The pre-check of a ZIP's end of central directory record.
void inspect_zip(InputReader& reader, std::int64_t size);

// One entry as the ZIP's central directory describes it.
struct ZipItem {
    std::string name;                 // as stored (UTF-8)
    bool encrypted = false;
    int compression = 0;              // 0 stored, 8 deflate
    std::uint32_t external_attributes = 0;
    std::int64_t size = 0;            // declared (uncompressed)
    std::int64_t compressed_size = 0;
};

// Checks one entry and answers its display name, or "" for a directory entry;
// rejects the job when a rule fails.
std::string entry_name(const ZipItem& item);

// Unpacks the ZIP input `input` (id and size_bytes) into one "archive" output
// per file entry, named by its display name; `budget` bounds the declared
// sizes of all entries together.
void extract(JobResourcesPort& files, const JobIdentity& job, const ResolvedInput& input, std::int64_t budget,
             const StopEvent& stop);

// The entry names of packed inputs: "01-" + name, "02-" + name, ... (a name
// longer than ARCHIVE_PREFIXED_NAME_MAX_CHARS keeps no prefix).
std::vector<std::string> archive_entry_names(const ResolvedInputs& inputs);

// Packs the inputs, in order, into one "archive" output ARCHIVE_OUTPUT_NAME
// without a declared size: entries stored without compression, each followed
// by a data descriptor (the stream never seeks back), no ZIP64. Rejects names
// that fail entry_name, equal names and inputs too large for the format, all
// before the output exists.
void archive(JobResourcesPort& files, const JobIdentity& job, const ResolvedInputs& inputs, const StopEvent& stop);

}  // namespace zav_worker

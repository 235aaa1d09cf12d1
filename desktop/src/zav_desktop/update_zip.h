#pragma once
// A small ZIP reader of our own over zlib: the central directory (with its
// ZIP64 records) and members stored or deflated. It serves the update
// hand-over, which must judge every member before anything is written and
// then expand each one under a hard size bound.
//
//   ZipArchive zip(path);
//   for (const ZipEntry& e : zip.entries()) ...
//   zip.extract(e, [&](std::string_view piece) { write(piece); }, e.size);
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zav_desktop {

struct ZipEntry {
    std::string name;             // as stored
    std::uint16_t made_by = 0;    // "version made by" (host in the high byte)
    std::uint16_t flags = 0;      // general-purpose bit flags
    std::uint16_t method = 0;     // 0 stored, 8 deflate
    std::uint32_t crc32 = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint32_t external = 0;   // external attributes
    std::uint64_t local_offset = 0;
    bool directory() const { return !name.empty() && name.back() == '/'; }
};

// A structural fault of the archive (truncated or inconsistent records).
class ZipFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A member that expands to more bytes than `limit`.
class ZipOverrunError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ZipArchive {
public:
    explicit ZipArchive(const std::filesystem::path& path);
    const std::vector<ZipEntry>& entries() const { return entries_; }
    // Streams the member's expanded bytes to `sink` in pieces of at most
    // 262,144 bytes; ZipOverrunError as soon as more than `limit` bytes
    // would be produced (the piece crossing it is not handed over);
    // ZipFormatError for a bad local header, a corrupt stream or a CRC
    // mismatch. Returns the number of bytes produced.
    std::uint64_t extract(const ZipEntry& entry, const std::function<void(std::string_view)>& sink, std::uint64_t limit);

private:
    std::ifstream file_;
    std::uint64_t file_size_ = 0;
    std::vector<ZipEntry> entries_;
};

}  // namespace zav_desktop

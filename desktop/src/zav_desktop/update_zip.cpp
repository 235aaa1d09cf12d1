#include "zav_desktop/update_zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace zav_desktop {

namespace {

constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t END64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t END64_SIGNATURE = 0x06064b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::size_t PIECE = 262'144;
constexpr std::size_t MAX_COMMENT = 65'535;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

[[noreturn]] void bad(const std::string& what) { throw ZipFormatError("zip: " + what); }

}  // namespace

ZipArchive::ZipArchive(const std::filesystem::path& path) : file_(path, std::ios::binary) {
    if (!file_) bad("cannot open " + path.string());
    file_.seekg(0, std::ios::end);
    file_size_ = static_cast<std::uint64_t>(file_.tellg());
    const auto read_at = [&](std::uint64_t offset, std::size_t count) {
        if (offset > file_size_ || count > file_size_ - offset) bad("record past the end of the file");
        std::string bytes(count, '\0');
        file_.seekg(static_cast<std::streamoff>(offset));
        file_.read(bytes.data(), static_cast<std::streamsize>(count));
        if (static_cast<std::size_t>(file_.gcount()) != count) bad("short read");
        return bytes;
    };
    // The end record: the last signature whose comment length reaches the file's end.
    const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size_, 22 + MAX_COMMENT));
    if (tail_size < 22) bad("no end record");
    const std::string tail = read_at(file_size_ - tail_size, tail_size);
    const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
    std::optional<std::size_t> end;
    for (std::size_t at = tail_size - 22 + 1; at-- > 0;) {
        if (u32(t + at) == END_SIGNATURE && at + 22 + u16(t + at + 20) == tail_size) {
            end = at;
            break;
        }
    }
    if (!end) bad("no end record");
    const unsigned char* e = t + *end;
    std::uint64_t count = u16(e + 10);
    std::uint64_t directory_size = u32(e + 12);
    std::uint64_t directory_offset = u32(e + 16);
    if (u16(e + 4) != 0 || u16(e + 6) != 0 || u16(e + 8) != u16(e + 10)) bad("multi-volume archives are not read");
    const std::uint64_t end_offset = file_size_ - tail_size + *end;
    if ((count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) && end_offset >= 20) {
        const std::string locator = read_at(end_offset - 20, 20);
        const auto* l = reinterpret_cast<const unsigned char*>(locator.data());
        if (u32(l) == END64_LOCATOR_SIGNATURE) {
            const std::string record = read_at(u64(l + 8), 56);
            const auto* r = reinterpret_cast<const unsigned char*>(record.data());
            if (u32(r) != END64_SIGNATURE) bad("bad ZIP64 end record");
            count = u64(r + 32);
            directory_size = u64(r + 40);
            directory_offset = u64(r + 48);
        }
    }
    if (directory_size > file_size_ || count > directory_size / 46 + 1) bad("central directory out of bounds");
    const std::string directory = read_at(directory_offset, static_cast<std::size_t>(directory_size));
    const auto* d = reinterpret_cast<const unsigned char*>(directory.data());
    std::size_t at = 0;
    entries_.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (at + 46 > directory.size() || u32(d + at) != CENTRAL_SIGNATURE) bad("bad central directory entry");
        const unsigned char* c = d + at;
        ZipEntry entry;
        entry.made_by = u16(c + 4);
        entry.flags = u16(c + 8);
        entry.method = u16(c + 10);
        entry.crc32 = u32(c + 16);
        entry.compressed = u32(c + 20);
        entry.size = u32(c + 24);
        const std::size_t name_length = u16(c + 28);
        const std::size_t extra_length = u16(c + 30);
        const std::size_t comment_length = u16(c + 32);
        entry.external = u32(c + 38);
        entry.local_offset = u32(c + 42);
        if (at + 46 + name_length + extra_length + comment_length > directory.size()) bad("central directory entry too long");
        entry.name.assign(reinterpret_cast<const char*>(c + 46), name_length);
        // ZIP64 sizes and offset, in the order of the fields that overflowed.
        const unsigned char* extra = c + 46 + name_length;
        for (std::size_t x = 0; x + 4 <= extra_length;) {
            const std::uint16_t id = u16(extra + x);
            const std::size_t length = u16(extra + x + 2);
            if (x + 4 + length > extra_length) bad("bad extra field");
            if (id == 0x0001) {
                const unsigned char* z = extra + x + 4;
                std::size_t used = 0;
                const auto take = [&](std::uint64_t& field) {
                    if (used + 8 > length) bad("short ZIP64 field");
                    field = u64(z + used);
                    used += 8;
                };
                if (entry.size == 0xFFFFFFFF) take(entry.size);
                if (entry.compressed == 0xFFFFFFFF) take(entry.compressed);
                if (entry.local_offset == 0xFFFFFFFF) take(entry.local_offset);
            }
            x += 4 + length;
        }
        entries_.push_back(std::move(entry));
        at += 46 + name_length + extra_length + comment_length;
    }
}

std::uint64_t ZipArchive::extract(const ZipEntry& entry, const std::function<void(std::string_view)>& sink, std::uint64_t limit) {
    file_.clear();
    file_.seekg(static_cast<std::streamoff>(entry.local_offset));
    unsigned char local[30];
    file_.read(reinterpret_cast<char*>(local), sizeof(local));
    if (file_.gcount() != 30 || u32(local) != LOCAL_SIGNATURE) bad("bad local header");
    const std::uint64_t data = entry.local_offset + 30 + u16(local + 26) + u16(local + 28);
    if (data > file_size_ || entry.compressed > file_size_ - data) bad("member data past the end of the file");
    file_.seekg(static_cast<std::streamoff>(data));
    std::uint64_t produced = 0;
    uLong crc = ::crc32(0L, Z_NULL, 0);
    const auto emit = [&](const char* bytes, std::size_t n) {
        if (n > limit - produced) throw ZipOverrunError("member expands past its declared size");
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(n));
        sink(std::string_view(bytes, n));
        produced += n;
    };
    std::string input(PIECE, '\0');
    std::uint64_t remaining = entry.compressed;
    if (entry.method == 0) {
        while (remaining > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, PIECE));
            file_.read(input.data(), static_cast<std::streamsize>(n));
            if (static_cast<std::size_t>(file_.gcount()) != n) bad("short member");
            emit(input.data(), n);
            remaining -= n;
        }
    } else if (entry.method == 8) {
        z_stream stream{};
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) bad("inflate");
        std::string output(PIECE, '\0');
        int status = Z_OK;
        try {
            while (status != Z_STREAM_END) {
                if (stream.avail_in == 0) {
                    if (remaining == 0) bad("truncated deflate stream");
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, PIECE));
                    file_.read(input.data(), static_cast<std::streamsize>(n));
                    if (static_cast<std::size_t>(file_.gcount()) != n) bad("short member");
                    remaining -= n;
                    stream.next_in = reinterpret_cast<Bytef*>(input.data());
                    stream.avail_in = static_cast<uInt>(n);
                }
                stream.next_out = reinterpret_cast<Bytef*>(output.data());
                stream.avail_out = static_cast<uInt>(output.size());
                status = inflate(&stream, Z_NO_FLUSH);
                if (status != Z_OK && status != Z_STREAM_END) bad("corrupt deflate stream");
                emit(output.data(), output.size() - stream.avail_out);
            }
        } catch (...) {
            inflateEnd(&stream);
            throw;
        }
        inflateEnd(&stream);
    } else {
        bad("unsupported compression method");
    }
    if (crc != entry.crc32) bad("CRC mismatch");
    return produced;
}

}  // namespace zav_desktop

/*
 * Saves what an EGG session has computed into a memory file and brings it back into a later
 * session over the same recording. The format is an uncompressed ZIP archive of NPY arrays plus a
 * JSON member "meta". Saving collects views of the session's arrays, lays out the archive around
 * them and writes it piece by piece; restoring maps the file, checks every member and builds the
 * new state apart before handing it to the session. The session must already have its source,
 * because the checkpoint is matched against its digest, rate and length. A refused checkpoint
 * costs time only, as the session then computes afresh.
 */
#include "zav_worker/egg_memory_cache.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <limits>
#include <regex>
#include <stdexcept>

#include "phonetic_core/egg/config.h"
#include "zav_worker/native/anonymous_memory.h"

namespace zav_worker::egg_memory_cache {

namespace {

namespace egg = phonetic_core::egg;
using egg_interactive_child::Json;
using egg_interactive_child::Session;

[[noreturn]] void bad(std::string_view why) { throw std::invalid_argument(std::string(why)); }

// ---- little-endian words

void put16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
std::uint32_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    // The bounds check sits here, so the archive and array readers can follow offsets taken from
    // the file: one that points past the end throws instead of reading there.
    if (at + 2 > b.size()) bad("Truncated archive");
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
    return get16(b, at) | (get16(b, at + 2) << 16);
}

// zlib's CRC-32, continued from `crc` (0 to start): checkpoints of a
// hundred megabytes are summed twice a call.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0) {
    uLong sum = crc;
    for (std::size_t at = 0; at < data.size();) {
        // zlib takes the length as a uInt, which cannot hold every size_t, so large data goes in
        // steps of at most 1 GiB. Empty data gives `crc` back unchanged.
        const std::size_t n = std::min<std::size_t>(data.size() - at, 1u << 30);
        sum = ::crc32(sum, data.data() + at, static_cast<uInt>(n));
        at += n;
    }
    return static_cast<std::uint32_t>(sum);
}

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::size_t LOCAL_HEADER = 30, CENTRAL_HEADER = 46, END_RECORD = 22;
constexpr std::size_t MAX_COMMENT = 65'535;
constexpr std::uint32_t STORED = 0;
constexpr std::uint32_t ENCRYPTED = 1;
constexpr std::uint32_t ZIP_VERSION = 20;

constexpr char NPY_MAGIC[] = "\x93NUMPY";
constexpr std::size_t NPY_MAGIC_BYTES = 6;
constexpr std::size_t NPY_ALIGN = 64;

// Bytes per element, read from the digits after the byte order and type letters: "<f8" gives 8 and
// "|u1" gives 1. Object arrays are refused by name first, since "|O" has no digits and would
// otherwise get the vaguer message.
std::size_t item_size(const std::string& descr) {
    if (descr.size() >= 2 && descr[1] == 'O') bad("Object arrays are refused");
    if (descr.size() < 3) bad("Unsupported array type");
    std::size_t n = 0;
    for (std::size_t i = 2; i < descr.size(); ++i) {
        // The size is tested before it grows by another digit, so it stays below 10,010 and the
        // products built on it in npy_header cannot overflow.
        if (descr[i] < '0' || descr[i] > '9' || n > 1'000) bad("Unsupported array type");
        n = n * 10 + static_cast<std::size_t>(descr[i] - '0');
    }
    if (n == 0) bad("Unsupported array type");
    return n;
}

// The value text of `key` in the header's dictionary literal.
std::string header_value(const std::string& header, const std::string& key) {
    const std::string quoted = "'" + key + "':";
    const std::size_t at = header.find(quoted);
    if (at == std::string::npos) bad("Invalid array header");
    std::size_t v = at + quoted.size();
    while (v < header.size() && header[v] == ' ') ++v;
    if (v >= header.size()) bad("Invalid array header");
    if (header[v] == '\'') {
        const std::size_t close = header.find('\'', v + 1);
        if (close == std::string::npos) bad("Invalid array header");
        return header.substr(v + 1, close - v - 1);
    }
    if (header[v] == '(') {
        const std::size_t close = header.find(')', v);
        if (close == std::string::npos) bad("Invalid array header");
        return header.substr(v, close - v + 1);
    }
    const std::size_t close = header.find_first_of(",}", v);
    if (close == std::string::npos) bad("Invalid array header");
    return header.substr(v, close - v);
}

// "(3, 4)" gives {3, 4}, "(5,)" gives {5}, and "()" gives an empty shape, which stands for a
// single value.
std::vector<std::int64_t> parse_shape(const std::string& text) {
    std::vector<std::int64_t> shape;
    std::size_t i = 1;  // after "("
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == ',')) ++i;
        if (i >= text.size() || text[i] == ')') break;
        bool negative = false;
        if (text[i] == '-') {
            negative = true;
            ++i;
        }
        if (i >= text.size() || text[i] < '0' || text[i] > '9') bad("Invalid array shape");
        std::int64_t n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Tested before multiplying, so that a long run of digits is refused rather than
            // overflowing the signed integer.
            if (n > std::numeric_limits<std::int64_t>::max() / 10 - 10) bad("Invalid array shape");
            n = n * 10 + (text[i] - '0');
            ++i;
        }
        if (negative) bad("Negative array dimension");
        shape.push_back(n);
    }
    return shape;
}

}  // namespace

// ---- NPY

Bytes npy_head(const std::string& descr, const std::vector<std::int64_t>& shape) {
    // Each dimension is followed by a comma and a space. One dimension must keep its comma, since
    // "(5)" is a number and not a tuple in Python; with more, the last separator is cut off.
    std::string dims;
    for (std::int64_t d : shape) dims += std::to_string(d) + ", ";
    if (shape.size() > 1) dims.resize(dims.size() - 2);
    std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + dims + "), }";
    // Spaces bring the head up to a multiple of 64 bytes, counting the magic, two version bytes,
    // two length bytes and the closing newline. For "<f8" and shape (5, ) the dictionary has 58
    // characters, so 69 bytes are needed, 59 spaces are added and the data starts at byte 128.
    const std::size_t unpadded = NPY_MAGIC_BYTES + 2 + 2 + header.size() + 1;
    header.append((NPY_ALIGN - unpadded % NPY_ALIGN) % NPY_ALIGN, ' ');
    header.push_back('\n');
    Bytes out(NPY_MAGIC, NPY_MAGIC + NPY_MAGIC_BYTES);
    out.push_back(1);
    out.push_back(0);
    put16(out, static_cast<std::uint32_t>(header.size()));
    out.insert(out.end(), header.begin(), header.end());
    return out;
}

Bytes npy_encode(const NpyArray& array) {
    Bytes out = npy_head(array.descr, array.shape);
    out.insert(out.end(), array.data.begin(), array.data.end());
    return out;
}

// Checks an array's header against the size of its member and returns type and shape with no data.
// Later readers rely on what passes here: at most two dimensions, none negative, row-major order,
// and data that fits in the member.
NpyArray npy_header(std::span<const std::uint8_t> member, std::size_t* data_offset) {
    if (member.size() < NPY_MAGIC_BYTES + 4 || std::memcmp(member.data(), NPY_MAGIC, NPY_MAGIC_BYTES) != 0) {
        bad("Not an array file");
    }
    const std::uint8_t major = member[NPY_MAGIC_BYTES];
    std::size_t length = 0, start = 0;
    if (major == 1) {
        length = get16(member, NPY_MAGIC_BYTES + 2);
        start = NPY_MAGIC_BYTES + 4;
    } else if (major == 2 || major == 3) {
        // Versions 2 and 3 have a four-byte length where version 1 has two, so their header text
        // starts two bytes later.
        length = get32(member, NPY_MAGIC_BYTES + 2);
        start = NPY_MAGIC_BYTES + 6;
    } else {
        bad("Unsupported array file version");
    }
    if (length > NPY_HEADER_MAX_BYTES) bad("Array header too long");
    if (start + length > member.size()) bad("Truncated array header");
    const std::string header(reinterpret_cast<const char*>(member.data()) + start, length);
    NpyArray a;
    a.descr = header_value(header, "descr");
    if (header_value(header, "fortran_order") != "False") bad("Fortran order is refused");
    a.shape = parse_shape(header_value(header, "shape"));
    if (a.shape.size() > 2) bad("Too many array dimensions");
    std::uint64_t count = 1;
    for (std::int64_t d : a.shape) {
        // Dividing the limit instead of multiplying the count keeps the product from wrapping
        // round to a small number that would pass the size test below. A zero dimension is left
        // out of the division and makes the count zero.
        if (d != 0 && count > static_cast<std::uint64_t>(MAX_BYTES) / static_cast<std::uint64_t>(d)) {
            bad("Array larger than its member");
        }
        count *= static_cast<std::uint64_t>(d);
    }
    const std::uint64_t bytes = count * item_size(a.descr);
    // The subtraction cannot go below zero, because the header was just shown to lie within the
    // member.
    if (bytes > member.size() - start - length) bad("Array larger than its member");
    if (data_offset != nullptr) *data_offset = start + length;
    return a;
}

// The view points into `member`, so the archive's memory must outlive it. The size can be
// multiplied out again without checks, since npy_header has already bounded it.
NpyView npy_view(std::span<const std::uint8_t> member) {
    std::size_t offset = 0;
    NpyArray a = npy_header(member, &offset);
    std::uint64_t count = 1;
    for (std::int64_t d : a.shape) count *= static_cast<std::uint64_t>(d);
    const std::size_t bytes = static_cast<std::size_t>(count) * item_size(a.descr);
    return {std::move(a.descr), std::move(a.shape), member.subspan(offset, bytes)};
}

NpyArray npy_decode(std::span<const std::uint8_t> member) {
    NpyView v = npy_view(member);
    return {std::move(v.descr), std::move(v.shape), Bytes(v.data.begin(), v.data.end())};
}

std::vector<double> as_reals(const NpyView& a) {
    // A wrong type or a matrix throws here, so a checkpoint cannot bring in integers or a second
    // dimension where the session expects plain series.
    if (a.descr != "<f8" || a.shape.size() != 1) bad("Expected a vector of reals");
    // Copied, not read in place: a member's data need not be aligned for doubles.
    std::vector<double> out(a.data.size() / sizeof(double));
    std::memcpy(out.data(), a.data.data(), out.size() * sizeof(double));
    return out;
}

std::vector<double> as_reals(const NpyArray& a) {
    return as_reals(NpyView{a.descr, a.shape, a.data});
}

NpyArray reals(const std::vector<double>& values) {
    // The doubles are written as they lie in memory under the label "<f8", which presumes a
    // little-endian host; as_reals reads them back on the same terms.
    NpyArray a{"<f8", {static_cast<std::int64_t>(values.size())}, Bytes(values.size() * sizeof(double))};
    std::memcpy(a.data.data(), values.data(), a.data.size());
    return a;
}

NpyArray bytes_array(std::span<const std::uint8_t> bytes) {
    return {"|u1", {static_cast<std::int64_t>(bytes.size())}, Bytes(bytes.begin(), bytes.end())};
}

// ---- ZIP

ZipLayout zip_layout(const std::vector<Piece>& pieces) {
    ZipLayout layout;
    // Every local header, then the directory and its end record: spans
    // into `owned` stay valid while it grows, since each buffer keeps its
    // own storage.
    layout.owned.reserve(pieces.size() + 1);
    Bytes central;
    std::uint64_t at = 0;
    for (const Piece& piece : pieces) {
        // A member's content is the piece's head followed by its data, so the checksum of the head
        // is carried on over the data without joining the two.
        const std::uint32_t crc = crc32(piece.data, crc32(piece.head));
        const std::uint64_t bytes = piece.head.size() + piece.data.size();
        // Sizes and offsets are stored in 32 bits and no ZIP64 records are written, so larger
        // archives have to be refused.
        if (at + bytes > 0xFFFF'FFFFu) bad("Archive too large");
        const auto offset = static_cast<std::uint32_t>(at);
        const auto size = static_cast<std::uint32_t>(bytes);
        Bytes& local = layout.owned.emplace_back();
        put32(local, LOCAL_SIGNATURE);
        put16(local, ZIP_VERSION);
        put16(local, 0);  // flags
        put16(local, STORED);
        put32(local, 0);  // time, date
        put32(local, crc);
        put32(local, size);
        put32(local, size);
        put16(local, static_cast<std::uint32_t>(piece.name.size()));
        put16(local, 0);
        local.insert(local.end(), piece.name.begin(), piece.name.end());
        // The array head is copied in behind the name, so a single segment carries everything that
        // comes before the data.
        local.insert(local.end(), piece.head.begin(), piece.head.end());
        layout.segments.emplace_back(local);
        if (!piece.data.empty()) layout.segments.push_back(piece.data);
        at += local.size() + piece.data.size();

        put32(central, CENTRAL_SIGNATURE);
        put16(central, ZIP_VERSION);
        put16(central, ZIP_VERSION);
        put16(central, 0);
        put16(central, STORED);
        put32(central, 0);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, static_cast<std::uint32_t>(piece.name.size()));
        put16(central, 0);  // extra
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        put32(central, 0);  // external attributes
        put32(central, offset);
        central.insert(central.end(), piece.name.begin(), piece.name.end());
    }
    // Taken before the end record goes into the same buffer, because the directory's size must not
    // include it.
    const auto central_size = static_cast<std::uint32_t>(central.size());
    put32(central, END_SIGNATURE);
    put32(central, 0);  // disks
    put16(central, static_cast<std::uint32_t>(pieces.size()));
    put16(central, static_cast<std::uint32_t>(pieces.size()));
    put32(central, central_size);
    put32(central, static_cast<std::uint32_t>(at));
    put16(central, 0);
    layout.size = at + central.size();
    layout.segments.emplace_back(layout.owned.emplace_back(std::move(central)));
    return layout;
}

Bytes zip_bytes(const ZipLayout& layout) {
    Bytes out;
    out.reserve(layout.size);
    for (const auto segment : layout.segments) out.insert(out.end(), segment.begin(), segment.end());
    return out;
}

Bytes zip_stored(const std::vector<Member>& members) {
    std::vector<Piece> pieces;
    for (const auto& [name, data] : members) pieces.push_back({name, {}, data});
    return zip_bytes(zip_layout(pieces));
}

// Lists the members of an archive as views into `z`, without copying. It accepts only a narrow
// form: expected names, each once, stored without compression, with the checksum intact. Anything
// else throws, so the caller gets either all the members or none.
std::vector<MemberView> zip_read(std::span<const std::uint8_t> z, const std::vector<std::string>& allowed,
                                 std::int64_t max_total) {
    if (z.size() < END_RECORD) bad("Truncated archive");
    // The end record may be followed by a comment of up to 65,535 bytes, so the search starts
    // where a record without one would lie and steps back no further than the longest comment
    // allows.
    std::size_t end = z.size() - END_RECORD;
    const std::size_t lowest = z.size() > END_RECORD + MAX_COMMENT ? z.size() - END_RECORD - MAX_COMMENT : 0;
    while (get32(z, end) != END_SIGNATURE) {
        if (end == lowest) bad("No archive directory");
        --end;
    }
    const std::size_t entries = get16(z, end + 10);
    const std::size_t central_size = get32(z, end + 12);
    std::size_t at = get32(z, end + 16);
    if (at + central_size > end) bad("Invalid archive directory");
    std::vector<MemberView> out;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < entries; ++i) {
        if (get32(z, at) != CENTRAL_SIGNATURE) bad("Invalid archive directory");
        const std::uint32_t flags = get16(z, at + 8);
        const std::uint32_t method = get16(z, at + 10);
        const std::uint32_t crc = get32(z, at + 16);
        const std::uint32_t packed = get32(z, at + 20);
        const std::uint32_t size = get32(z, at + 24);
        const std::size_t name_length = get16(z, at + 28);
        const std::size_t extra = get16(z, at + 30);
        const std::size_t comment = get16(z, at + 32);
        const std::size_t local = get32(z, at + 42);
        if (at + CENTRAL_HEADER + name_length > z.size()) bad("Invalid archive directory");
        const std::string name(reinterpret_cast<const char*>(z.data()) + at + CENTRAL_HEADER, name_length);
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) bad("Unexpected archive member");
        if (std::any_of(out.begin(), out.end(), [&](const MemberView& m) { return m.first == name; })) {
            bad("Repeated archive member");
        }
        // With stored members the packed and the full size must agree, so reading an archive can
        // never produce more bytes than it holds.
        if ((flags & ENCRYPTED) != 0 || method != STORED || packed != size) bad("Only stored members are accepted");
        total += size;
        if (total > max_total) bad("Archive too large");
        if (get32(z, local) != LOCAL_SIGNATURE) bad("Invalid archive member");
        // The position of the data comes from the local header's own lengths, as its extra field
        // may differ in length from the one in the directory. The name, however, has to match the
        // directory's.
        const std::size_t local_name = get16(z, local + 26);
        const std::size_t local_extra = get16(z, local + 28);
        if (get16(z, local + 8) != STORED || local_name != name_length) bad("Invalid archive member");
        const std::size_t data = local + LOCAL_HEADER + local_name + local_extra;
        // The size test stands first, so the comparison of names reads only bytes known to lie
        // within the archive.
        if (data + size > z.size() ||
            std::memcmp(z.data() + local + LOCAL_HEADER, name.data(), name_length) != 0) {
            bad("Invalid archive member");
        }
        const std::span<const std::uint8_t> bytes = z.subspan(data, size);
        if (crc32(bytes) != crc) bad("Archive member damaged");
        out.emplace_back(name, bytes);
        at += CENTRAL_HEADER + name_length + extra + comment;
    }
    return out;
}

// ---- Memory files

int open_memory(const std::string& path, bool writable, std::string_view kind) {
    // "/proc/self/fd/7" and "/proc/1234/fd/7" match; a process number with a leading zero, or
    // anything after the descriptor number, does not.
    static const std::regex form(R"(/proc/(self|0|[1-9][0-9]*)/fd/([0-9]+))");
    if (!std::regex_match(path, form)) bad(NOT_A_CAPABILITY);
    char target[512] = {};
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    const std::string expected = "/memfd:" + std::string(NAME_PREFIX) + std::string(kind) + "-";
    // readlink adds no terminating zero, so the text is cut to the length it reported. A failed
    // call gives a negative length and is refused by the same test.
    if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)).substr(0, expected.size()) != expected) {
        bad(NOT_AN_EGG_CAPABILITY);
    }
    const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) bad(INVALID_CHECKPOINT);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size > MAX_BYTES) {
        ::close(fd);
        bad(INVALID_CHECKPOINT);
    }
    return fd;
}

namespace {

// Closes the descriptor on every way out, exceptions included. It must not be copied, as each copy
// would close the same number.
struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
};

// Reads by position and goes on after interrupted or partial reads. At an early end or an error it
// returns what it has, so callers must compare the length with the one they asked for.
Bytes read_all(int fd, std::size_t size) {
    Bytes out(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, out.data() + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace

Bytes source_bytes(const std::string& path, std::size_t size) {
    const Fd file{open_memory(path, false, SOURCE_KIND)};
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != size) bad(INVALID_SOURCE_SIZE);
    const int seals = ::fcntl(file.fd, native::GET_SEALS);
    // All of IMMUTABLE's seals must be set, and this is checked before reading; with one of them
    // missing the content could still change under the read.
    if (seals < 0 || (seals & native::IMMUTABLE) != native::IMMUTABLE) bad(MUTABLE_SOURCE);
    Bytes bytes = read_all(file.fd, size);
    if (bytes.size() != size) bad(INCOMPLETE_SOURCE);
    return bytes;
}

// ---- Checkpoints

namespace {

using Optional = std::optional<std::vector<double>> egg::EGGAnalysisResult::*;
using Present = egg::Signal egg::EGGAnalysisResult::*;
using List = std::vector<double> egg::EGGAnalysisResult::*;

struct SignalField {
    std::string_view name;
    Present field;
};
// This table and the two below drive both saving and loading, so a field listed once is handled in
// both directions. Its name must also be among the names apply_checkpoint allows, or zip_read
// refuses every checkpoint that contains it.
constexpr SignalField SIGNALS[] = {{"time_vector", &egg::EGGAnalysisResult::time_vector},
                                   {"egg_signal_raw", &egg::EGGAnalysisResult::egg_signal_raw},
                                   {"egg_signal_processed", &egg::EGGAnalysisResult::egg_signal_processed},
                                   {"audio_signal", &egg::EGGAnalysisResult::audio_signal}};
struct ListField {
    std::string_view name;
    List field;
};
// These lists are written even when empty, whereas signals and optional series are left out when
// unset. That keeps "not computed" apart from "computed, with nothing found".
constexpr ListField LISTS[] = {{"gci_times", &egg::EGGAnalysisResult::gci_times},
                               {"goi_times", &egg::EGGAnalysisResult::goi_times},
                               {"peak_times", &egg::EGGAnalysisResult::peak_times}};
struct OptionalField {
    std::string_view name;
    Optional field;
};
constexpr OptionalField OPTIONALS[] = {{"cq_times", &egg::EGGAnalysisResult::cq_times},
                                       {"cq_values", &egg::EGGAnalysisResult::cq_values},
                                       {"sq_values", &egg::EGGAnalysisResult::sq_values},
                                       {"gci_f0_times", &egg::EGGAnalysisResult::gci_f0_times},
                                       {"gci_f0_values", &egg::EGGAnalysisResult::gci_f0_values},
                                       {"audio_f0_times", &egg::EGGAnalysisResult::audio_f0_times},
                                       {"audio_f0_values", &egg::EGGAnalysisResult::audio_f0_values},
                                       {"reaper_f0_times", &egg::EGGAnalysisResult::reaper_f0_times},
                                       {"reaper_f0_values", &egg::EGGAnalysisResult::reaper_f0_values}};

Json settings_json(const std::optional<egg::EGGConfig>& config) {
    if (!config) return nullptr;
    const egg::EGGSettings& s = config->settings();
    return Json{{"peak_prominence", s.peak_prominence},   {"valley_prominence", s.valley_prominence},
                {"auto_prominence", s.auto_prominence},   {"min_auto_prominence", s.min_auto_prominence},
                {"highpass_cutoff", s.highpass_cutoff},   {"lowpass_cutoff", s.lowpass_cutoff},
                {"gci_method", s.gci_method},             {"goi_method", s.goi_method},
                {"criterion_level", s.criterion_level},   {"spec_window_ms", s.spec_window_ms},
                {"spec_vmin", s.spec_vmin},               {"spec_vmax", s.spec_vmax},
                {"if_order_heuristic_add", s.if_order_heuristic_add}};
}

// The counterpart of settings_json, and the two must name the same keys. `at` throws on a missing
// key, so a checkpoint lacking a single setting is refused as a whole instead of being filled up
// with defaults.
std::optional<egg::EGGConfig> settings_from(const Json& j) {
    if (j.is_null()) return std::nullopt;
    egg::EGGSettings s;
    s.peak_prominence = j.at("peak_prominence").get<double>();
    s.valley_prominence = j.at("valley_prominence").get<double>();
    s.auto_prominence = j.at("auto_prominence").get<bool>();
    s.min_auto_prominence = j.at("min_auto_prominence").get<double>();
    s.highpass_cutoff = j.at("highpass_cutoff").get<double>();
    s.lowpass_cutoff = j.at("lowpass_cutoff").get<double>();
    s.gci_method = j.at("gci_method").get<std::string>();
    s.goi_method = j.at("goi_method").get<std::string>();
    s.criterion_level = j.at("criterion_level").get<double>();
    s.spec_window_ms = j.at("spec_window_ms").get<double>();
    s.spec_vmin = j.at("spec_vmin").get<double>();
    s.spec_vmax = j.at("spec_vmax").get<double>();
    s.if_order_heuristic_add = j.at("if_order_heuristic_add").get<std::int64_t>();
    return egg::EGGConfig(s);
}

template <class T>
Json optional_json(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

Json pair_json(const std::optional<std::pair<double, double>>& p) {
    return p ? Json::array({p->first, p->second}) : Json(nullptr);
}

std::optional<std::pair<double, double>> pair_from(const Json& j) {
    if (j.is_null()) return std::nullopt;
    if (!j.is_array() || j.size() != 2) bad("Invalid pair");
    return std::pair{j[0].get<double>(), j[1].get<double>()};
}

std::optional<std::vector<std::string>> texts_from(const Json& j) {
    if (j.is_null()) return std::nullopt;
    return j.get<std::vector<std::string>>();
}

// The display's image and spectral matrix are not part of this JSON; checkpoint_pieces stores them
// as the members main_png and main_spectral. The order of the outer array and of the key's parts
// matters, because apply_checkpoint reads them by index.
Json entry_json(const egg_preview::CacheKey& key, const egg_preview::CacheEntry& e) {
    Json fields = Json::array();
    for (const auto& [name, text] : key.fields) fields.push_back(Json::array({name, text}));
    Json entry = Json::object();
    entry["cq"] = egg_preview::series_json(e.cq);
    entry["sq"] = egg_preview::series_json(e.sq);
    entry["praat"] = egg_preview::series_json(e.praat);
    entry["gci_f0"] = egg_preview::series_json(e.gci_f0);
    entry["reaper"] = e.reaper ? egg_preview::series_json(*e.reaper) : Json(nullptr);
    entry["spectral_extent"] = e.spectral_extent;
    entry["spectral_shape"] = e.spectral_shape;
    entry["suggested_db_range"] = pair_json(e.suggested_db_range);
    entry["_display_range"] = pair_json(e.display_range);
    entry["raster_shape"] = e.raster_shape;
    return Json::array({Json::array({key.first, key.end, fields}), entry});
}

// A view of the vector's memory, valid only while the vector lives and keeps its size.
std::span<const std::uint8_t> raw(const std::vector<double>& values) {
    return {reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(double)};
}

// A member over bytes the session (or the checkpoint's meta text) owns:
// nothing of the arrays is copied until the archive is written.
void append(std::vector<Piece>& pieces, std::string_view name, const std::string& descr,
            const std::vector<std::int64_t>& shape, std::span<const std::uint8_t> data) {
    pieces.push_back({std::string(name) + ".npy", npy_head(descr, shape), data});
}

void append_reals(std::vector<Piece>& pieces, std::string_view name, const std::vector<double>& values) {
    append(pieces, name, "<f8", {static_cast<std::int64_t>(values.size())}, raw(values));
}

void append_bytes(std::vector<Piece>& pieces, std::string_view name, std::span<const std::uint8_t> bytes) {
    append(pieces, name, "|u1", {static_cast<std::int64_t>(bytes.size())}, bytes);
}

// Clears the same five parts that apply_checkpoint sets. Without a prepared key the next update
// prepares the signals again and rebuilds the rest from there.
void reset(Session& session) {
    session.result.reset();
    session.prepared_key.reset();
    session.events_key.reset();
    session.pitch_bounds.reset();
    session.main.clear();
}

}  // namespace

namespace {

// The members of a session's checkpoint, over the session's own arrays;
// `text` receives the bytes of the "meta" member. Nothing when the
// checkpoint must not be kept.
std::optional<std::vector<Piece>> checkpoint_pieces(const Session& session, std::string& text) {
    // A result that has `views` is not checkpointed, nor is a session that has computed nothing
    // yet.
    if (!session.result || session.result->views) return std::nullopt;
    const egg::EGGAnalysisResult& r = *session.result;
    std::vector<Piece> members;
    Json names = Json::array();
    std::int64_t bytes = 0;
    const auto add_array = [&](std::string_view name, const std::vector<double>& values) {
        bytes += static_cast<std::int64_t>(values.size() * sizeof(double));
        // Counted before the array is added, so an oversized result is given up early and no
        // partial set of members is returned.
        if (bytes > ARRAYS_MAX_BYTES) return false;
        append_reals(members, name, values);
        // The list of names goes into the meta text, where loading uses it to tell an unset array
        // from one that is missing by mistake.
        names.push_back(name);
        return true;
    };
    for (const SignalField& f : SIGNALS) {
        if ((r.*f.field) && !add_array(f.name, *(r.*f.field))) return std::nullopt;
    }
    for (const ListField& f : LISTS) {
        if (!add_array(f.name, r.*f.field)) return std::nullopt;
    }
    for (const OptionalField& f : OPTIONALS) {
        if ((r.*f.field) && !add_array(f.name, *(r.*f.field))) return std::nullopt;
    }
    Json movement = Json::array();
    for (const auto& m : r.glottal_movement_events) movement.push_back(Json::array({m.time, m.kind}));
    Json meta = Json::object();
    meta["source"] = session.sha();
    meta["fs"] = session.fs();
    meta["samples"] = session.frames();
    meta["arrays"] = names;
    meta["prepared_key"] = optional_json(session.prepared_key);
    meta["events_key"] = optional_json(session.events_key);
    meta["pitch_bounds"] = pair_json(session.pitch_bounds);
    meta["scalars"] = Json{{"fs", r.fs},
                           {"file_duration", r.file_duration},
                           {"method_version", r.method_version},
                           {"source_ids", r.source_ids},
                           {"glottal_movement_events", movement}};
    meta["preprocessing_config"] = settings_json(r.preprocessing_config);
    meta["analysis_config"] = settings_json(r.analysis_config);
    meta["main"] = nullptr;
    if (session.main.main) {
        const auto& [key, entry] = *session.main.main;
        meta["main"] = entry_json(key, entry);
        append_bytes(members, "main_png", entry.png);
        if (entry.spectral_db) {
            const auto data = raw(entry.spectral_db->values);
            // The matrix is added after the arrays' own limit was tested, so it counts only
            // towards the content limit below.
            bytes += static_cast<std::int64_t>(data.size());
            append(members, "main_spectral", "<f8",
                   {static_cast<std::int64_t>(entry.spectral_db->rows),
                    static_cast<std::int64_t>(entry.spectral_db->columns)},
                   data);
        }
    }
    try {
        // Strict handling throws on text that is not valid UTF-8. The checkpoint is then left out,
        // and the session carries on without it.
        text = meta.dump(-1, ' ', true, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (static_cast<std::int64_t>(text.size()) > META_MAX_BYTES ||
        bytes + static_cast<std::int64_t>(text.size()) > CONTENT_MAX_BYTES) {
        return std::nullopt;
    }
    // Added last, because the member is a view of `text` and the text must be final by then. The
    // caller has to keep the string alive until the archive is written.
    append_bytes(members, "meta", std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return members;
}

}  // namespace

std::optional<Bytes> checkpoint_bytes(const Session& session) {
    // Declared here so that the meta text outlives the pieces that point into it.
    std::string meta;
    const auto pieces = checkpoint_pieces(session, meta);
    if (!pieces) return std::nullopt;
    return zip_bytes(zip_layout(*pieces));
}

// Reads the whole checkpoint into local values first and touches the session only at the end. It
// returns false both for a checkpoint of another recording, which leaves the session as it was,
// and for a damaged one, which resets it.
bool apply_checkpoint(Session& session, std::span<const std::uint8_t> archive) {
    std::vector<std::string> allowed;
    for (std::string_view n : ARRAYS) allowed.push_back(std::string(n) + ".npy");
    for (std::string_view n : EXTRA_MEMBERS) allowed.push_back(std::string(n) + ".npy");
    try {
        // Inspect everything before loading anything.
        const std::vector<MemberView> members = zip_read(archive, allowed);
        for (const MemberView& m : members) npy_header(m.second);
        std::map<std::string, NpyView> arrays;
        // The four characters cut off are ".npy"; every name has them, since zip_read let through
        // only names from the allowed list.
        for (const MemberView& m : members) arrays[m.first.substr(0, m.first.size() - 4)] = npy_view(m.second);
        const auto meta_array = arrays.find("meta");
        if (meta_array == arrays.end() || meta_array->second.descr != "|u1" || meta_array->second.shape.size() != 1 ||
            static_cast<std::int64_t>(meta_array->second.data.size()) > META_MAX_BYTES) {
            bad(INVALID_CHECKPOINT);
        }
        const Json meta = Json::parse(meta_array->second.data.begin(), meta_array->second.data.end());
        if (meta.at("source") != session.sha() || meta.at("fs") != session.fs() ||
            meta.at("samples") != session.frames()) {
            return false;
        }
        egg::EGGAnalysisResult r;
        const auto names = meta.at("arrays").get<std::vector<std::string>>();
        // An array not named in the list comes back unset; one that is named but not in the
        // archive makes the checkpoint invalid. as_reals copies the data, so nothing in the result
        // points into the mapped file afterwards.
        const auto take = [&](std::string_view name) {
            if (std::find(names.begin(), names.end(), name) == names.end()) return std::optional<std::vector<double>>();
            const auto a = arrays.find(std::string(name));
            if (a == arrays.end()) bad(INVALID_CHECKPOINT);
            return std::optional(as_reals(a->second));
        };
        for (const SignalField& f : SIGNALS) {
            if (auto v = take(f.name)) r.*f.field = egg::make_signal(std::move(*v));
        }
        for (const ListField& f : LISTS) r.*f.field = take(f.name).value_or(std::vector<double>{});
        for (const OptionalField& f : OPTIONALS) r.*f.field = take(f.name);
        const Json& scalars = meta.at("scalars");
        r.fs = scalars.at("fs").get<std::int64_t>();
        r.file_duration = scalars.at("file_duration").get<double>();
        r.method_version = scalars.at("method_version").get<std::string>();
        r.source_ids = scalars.at("source_ids").get<std::vector<std::string>>();
        for (const Json& m : scalars.at("glottal_movement_events")) {
            r.glottal_movement_events.push_back({m.at(0).get<double>(), m.at(1).get<std::string>()});
        }
        r.preprocessing_config = settings_from(meta.at("preprocessing_config"));
        r.analysis_config = settings_from(meta.at("analysis_config"));

        egg_preview::DisplayCache main;
        if (const Json& m = meta.at("main"); !m.is_null()) {
            const Json& k = m.at(0);
            egg_preview::CacheKey key{k.at(0).get<std::int64_t>(), k.at(1).get<std::int64_t>(), {}};
            for (const Json& f : k.at(2)) key.fields.emplace_back(f.at(0).get<std::string>(), f.at(1).get<std::string>());
            const Json& e = m.at(1);
            egg_preview::CacheEntry entry;
            entry.cq = egg_preview::series_from_json(e.at("cq"));
            entry.sq = egg_preview::series_from_json(e.at("sq"));
            entry.praat = egg_preview::series_from_json(e.at("praat"));
            entry.gci_f0 = egg_preview::series_from_json(e.at("gci_f0"));
            if (!e.at("reaper").is_null()) entry.reaper = egg_preview::series_from_json(e.at("reaper"));
            entry.spectral_extent = e.at("spectral_extent").get<std::array<double, 4>>();
            entry.spectral_shape = e.at("spectral_shape").get<std::array<std::int64_t, 2>>();
            entry.suggested_db_range = pair_from(e.at("suggested_db_range"));
            entry.display_range = pair_from(e.at("_display_range"));
            entry.raster_shape = e.at("raster_shape").get<std::array<std::int64_t, 2>>();
            // A cached display needs its image, so its absence refuses the checkpoint, while the
            // spectral matrix is optional, just as it is when saving.
            const auto png = arrays.find("main_png");
            if (png == arrays.end() || png->second.descr != "|u1") bad(INVALID_CHECKPOINT);
            entry.png.assign(png->second.data.begin(), png->second.data.end());
            if (const auto db = arrays.find("main_spectral"); db != arrays.end()) {
                if (db->second.descr != "<f8" || db->second.shape.size() != 2) bad(INVALID_CHECKPOINT);
                // Rows come first in the stored shape. npy_header has checked that the shape
                // matches the data, so a 2 by 3 matrix brings exactly 48 bytes for its 6 values.
                egg_preview::DbMatrix matrix{static_cast<std::size_t>(db->second.shape[0]),
                                             static_cast<std::size_t>(db->second.shape[1]),
                                             std::vector<double>(db->second.data.size() / sizeof(double))};
                std::memcpy(matrix.values.data(), db->second.data.data(), db->second.data.size());
                entry.spectral_db = std::move(matrix);
            }
            main.main = std::pair{std::move(key), std::move(entry)};
        }
        session.result = std::move(r);
        // The keys are parsed after the result has already been handed over. If one of them
        // throws, the handlers below reset the session, so it never keeps a result beside keys
        // that belong to another state.
        session.prepared_key = texts_from(meta.at("prepared_key"));
        session.events_key = texts_from(meta.at("events_key"));
        session.pitch_bounds = pair_from(meta.at("pitch_bounds"));
        session.main = std::move(main);
        return true;
    } catch (const std::bad_alloc&) {
        reset(session);
        return false;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "egg_checkpoint_refused reason=%s\n", e.what());
        reset(session);
        return false;
    }
}

namespace {

// The state file seen in place: a shared read-only mapping (its pages are
// the memory file's own, so nothing is copied or cleared to read it).
struct Mapping {
    void* at = MAP_FAILED;
    std::size_t size = 0;
    Mapping(int fd, std::size_t bytes) : size(bytes) {
        // MAP_POPULATE brings the pages in at once instead of one fault at a time during the
        // checks. A failed call leaves MAP_FAILED in `at`, which must be tested before bytes() is
        // used.
        at = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    }
    ~Mapping() {
        if (at != MAP_FAILED) ::munmap(at, size);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    std::span<const std::uint8_t> bytes() const { return {static_cast<const std::uint8_t*>(at), size}; }
};

// Writes by position and goes on after a partial or interrupted write; only the full length counts
// as success.
bool write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t at) {
    std::size_t put = 0;
    while (put < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + put, bytes.size() - put, static_cast<off_t>(at + put));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        put += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool restore(Session& session, const std::optional<std::string>& path) {
    if (!path) return false;
    try {
        const Fd file{open_memory(*path, false, STATE_KIND)};
        struct stat st {};
        if (::fstat(file.fd, &st) != 0) bad(INVALID_CHECKPOINT);
        // An empty file means that nothing has been saved yet. It is no error, so nothing is
        // reported, and it cannot be mapped either, as mmap refuses a length of zero.
        if (st.st_size == 0) return false;
        const auto size = static_cast<std::size_t>(st.st_size);
        const Mapping mapped(file.fd, size);
        // Mapping avoids a copy but is not required: when it fails, the file is read into memory
        // and goes through the same checks.
        if (mapped.at != MAP_FAILED) return apply_checkpoint(session, mapped.bytes());
        const Bytes archive = read_all(file.fd, size);
        if (archive.size() != size) bad(INVALID_CHECKPOINT);
        return apply_checkpoint(session, archive);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "egg_checkpoint_refused reason=%s\n", e.what());
        reset(session);
        return false;
    }
}

bool save(Session& session, const std::optional<std::string>& path) {
    if (!path || !session.result) return false;
    try {
        std::string meta;
        const auto pieces = checkpoint_pieces(session, meta);
        if (!pieces) return false;
        // The archive goes from the session's arrays straight into the
        // memory file, segment by segment.
        const ZipLayout layout = zip_layout(*pieces);
        const Fd file{open_memory(*path, true, STATE_KIND)};
        // The old state goes before the new size is judged, so an archive that is too large leaves
        // an empty file, which restore takes as nothing saved.
        if (::ftruncate(file.fd, 0) != 0) return false;
        if (layout.size > static_cast<std::uint64_t>(MAX_BYTES)) return false;
        std::uint64_t at = 0;
        for (const auto segment : layout.segments) {
            // The directory and end record form the last segment. A write that stops midway
            // therefore leaves a file without an end record, which zip_read refuses.
            if (!write_at(file.fd, segment, at)) return false;
            at += segment.size();
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace zav_worker::egg_memory_cache

/*
 * Unpacks a ZIP input into separate job outputs, and packs job inputs into one new ZIP. Extraction
 * reads through InputReader in bounded blocks: inspect_zip checks the end record, libzip then
 * opens the same reader through source_callback, and entry_name vets the entries before anything
 * is written. Packing puts its prefixed names through the same check and streams stored entries
 * through StreamingZip into an OutputWriter. Both directions validate the whole list before they
 * create an output, look at the stop event between blocks, and seal an output only after its last
 * byte.
 */
#include "zav_worker/archives.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "phonetic_core/crc32.h"
#include "zav_contracts/json_text.h"

namespace zav_worker {

namespace {

// Unix file type bits, compared with the upper 16 bits of an entry's external attributes in
// entry_name.
constexpr std::uint32_t FILE_TYPE_MASK = 0170000;
constexpr std::uint32_t FILE_TYPE_REGULAR = 0100000;
constexpr std::uint32_t FILE_TYPE_DIRECTORY = 0040000;
constexpr int ZIP_COMPRESSION_STORED = 0;
constexpr int ZIP_COMPRESSION_DEFLATE = 8;

// Reads a little-endian integer of up to four bytes by walking from the highest byte down: 34 12
// gives 0x1234. The cast to unsigned char keeps bytes above 0x7F from being sign-extended. The
// caller must have checked that the bytes exist.
std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// Collects exactly `length` bytes, in pieces because InputReader::read refuses more than one block
// per call. An empty piece means the input ended early; without the reject the loop would not
// finish.
std::string read_exact(InputReader& reader, std::int64_t offset, std::int64_t length) {
    reader.seek(offset, SEEK_SET);
    std::string out;
    while (static_cast<std::int64_t>(out.size()) < length) {
        const std::string piece =
            reader.read(std::min<std::int64_t>(ARCHIVE_BLOCK_BYTES, length - static_cast<std::int64_t>(out.size())));
        if (piece.empty()) reject();
        out += piece;
    }
    return out;
}

// The libzip source over an InputReader.
struct SourceState {
    InputReader* reader;
    zip_error_t error;
};

// Answers libzip's source commands from the reader. Libzip is C code, so no exception may pass
// through it: whatever the reader throws is recorded as ZIP_ER_READ and answered with -1, which
// extract later sees as a failed open or read and turns into a rejection.
zip_int64_t source_callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t cmd) {
    auto* state = static_cast<SourceState*>(userdata);
    try {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
            case ZIP_SOURCE_CLOSE:
            case ZIP_SOURCE_FREE:
                return 0;
            case ZIP_SOURCE_READ: {
                // Libzip may ask for more than a block, which the reader would refuse. A short
                // answer is allowed, and 0 bytes means the end.
                const auto n = static_cast<std::int64_t>(std::min<zip_uint64_t>(length, ARCHIVE_BLOCK_BYTES));
                const std::string piece = state->reader->read(n);
                std::memcpy(data, piece.data(), piece.size());
                return static_cast<zip_int64_t>(piece.size());
            }
            case ZIP_SOURCE_STAT: {
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->size = static_cast<zip_uint64_t>(state->reader->size());
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&state->error, data, length);
            case ZIP_SOURCE_SEEK: {
                // Libzip turns its offset and whence into an absolute position and sets the error
                // itself when that falls outside the source.
                const zip_int64_t target =
                    zip_source_seek_compute_offset(static_cast<zip_uint64_t>(state->reader->tell()),
                                                   static_cast<zip_uint64_t>(state->reader->size()), data, length,
                                                   &state->error);
                if (target < 0) return -1;
                state->reader->seek(target, SEEK_SET);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return state->reader->tell();
            case ZIP_SOURCE_SUPPORTS:
                // Seek and tell are offered because a ZIP is read from its directory at the end;
                // no write command is listed, so the source is read-only. The -1 ends the argument
                // list.
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                      ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&state->error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    } catch (...) {
        zip_error_set(&state->error, ZIP_ER_READ, EIO);
        return -1;
    }
}

// Trailing slashes are dropped, but empty parts inside the name are kept so that entry_name can
// refuse them: "a/b/" gives a and b, "a//b" gives a, an empty part and b.
std::vector<std::string> split_parts(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        parts.emplace_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

// ---- A streaming ZIP writer: stored entries with data descriptors.

constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr std::uint32_t DATA_DESCRIPTOR_SIGNATURE = 0x08074b50;
constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_RECORD_SIGNATURE = 0x06054b50;
constexpr std::uint16_t ZIP_VERSION = 20;                   // 2.0: data descriptors
// The high byte 3 says Unix, which tells a reader to take the upper half of the external
// attributes as a file mode.
constexpr std::uint16_t MADE_BY_UNIX = (3 << 8) | ZIP_VERSION;
constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;
constexpr std::uint16_t FLAG_UTF8_NAME = 0x0800;
// A fixed time and date keep the archive's bytes dependent on names and contents alone.
constexpr std::uint16_t DOS_TIME = 0;                        // 00:00:00
constexpr std::uint16_t DOS_DATE = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
// Mode 0644 of a regular file, shifted into the upper 16 bits.
constexpr std::uint32_t REGULAR_FILE_ATTRIBUTES = 0100644u << 16;

using phonetic_core::crc32_update;

// Writes the low 16 bits, low byte first, and drops anything above them; put32 builds on it, so
// 0x04034b50 comes out as 50 4b 03 04.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Bytes are gathered into whole blocks before they reach the port, so a
// header never costs a port write of its own.
class StreamingZip {
public:
    explicit StreamingZip(OutputWriter& out) : out_(out) {}

    void begin(const std::string& name) {
        // The entry's offset is taken before its header is put, since the central directory must
        // point at the header's first byte.
        current_ = {name, static_cast<std::uint32_t>(position_), 0, 0};
        std::string header;
        put32(header, LOCAL_HEADER_SIGNATURE);
        put16(header, ZIP_VERSION);
        put16(header, FLAG_DATA_DESCRIPTOR | FLAG_UTF8_NAME);
        put16(header, ZIP_COMPRESSION_STORED);
        put16(header, DOS_TIME);
        put16(header, DOS_DATE);
        put32(header, 0);  // CRC-32, compressed and uncompressed size follow the data
        put32(header, 0);
        put32(header, 0);
        put16(header, static_cast<std::uint32_t>(name.size()));
        put16(header, 0);
        header += name;
        put(header);
    }
    void data(std::string_view bytes) {
        current_.crc = crc32_update(current_.crc, bytes);
        current_.size += bytes.size();
        put(bytes);
    }
    void end() {
        std::string descriptor;
        put32(descriptor, DATA_DESCRIPTOR_SIGNATURE);
        put32(descriptor, current_.crc);
        put32(descriptor, static_cast<std::uint32_t>(current_.size));
        put32(descriptor, static_cast<std::uint32_t>(current_.size));
        put(descriptor);
        // The finished entry is kept because close() repeats its checksum, sizes and offset in the
        // central directory.
        entries_.push_back(current_);
    }
    void close() {
        // Taken before the directory is put, while position_ still marks the end of the last
        // descriptor.
        const auto directory_offset = static_cast<std::uint32_t>(position_);
        std::string directory;
        for (const Entry& e : entries_) {
            put32(directory, CENTRAL_HEADER_SIGNATURE);
            put16(directory, MADE_BY_UNIX);
            put16(directory, ZIP_VERSION);
            put16(directory, FLAG_DATA_DESCRIPTOR | FLAG_UTF8_NAME);
            put16(directory, ZIP_COMPRESSION_STORED);
            put16(directory, DOS_TIME);
            put16(directory, DOS_DATE);
            put32(directory, e.crc);
            put32(directory, static_cast<std::uint32_t>(e.size));
            put32(directory, static_cast<std::uint32_t>(e.size));
            put16(directory, static_cast<std::uint32_t>(e.name.size()));
            put16(directory, 0);  // extra field
            put16(directory, 0);  // comment
            put16(directory, 0);  // disk
            put16(directory, 0);  // internal attributes
            put32(directory, REGULAR_FILE_ATTRIBUTES);
            put32(directory, e.offset);
            directory += e.name;
        }
        std::string record;
        put32(record, END_RECORD_SIGNATURE);
        put16(record, 0);
        put16(record, 0);
        put16(record, static_cast<std::uint32_t>(entries_.size()));
        put16(record, static_cast<std::uint32_t>(entries_.size()));
        put32(record, static_cast<std::uint32_t>(directory.size()));
        put32(record, directory_offset);
        put16(record, 0);
        put(directory);
        put(record);
        // put() holds back less than a block, so this last write is what delivers the end of the
        // archive, usually including the end record.
        out_.write(pending_);
        pending_.clear();
    }

private:
    // position_ counts bytes accepted, not bytes written, so offsets stay right while data is
    // still pending. Only whole blocks go out: with blocks of 100 bytes and 250 pending, 200 are
    // written and 50 stay.
    void put(std::string_view bytes) {
        pending_.append(bytes);
        position_ += bytes.size();
        if (static_cast<std::int64_t>(pending_.size()) >= ARCHIVE_BLOCK_BYTES) {
            const std::size_t whole = pending_.size() - pending_.size() % static_cast<std::size_t>(ARCHIVE_BLOCK_BYTES);
            out_.write(std::string_view(pending_).substr(0, whole));
            pending_.erase(0, whole);
        }
    }

    struct Entry {
        std::string name;
        std::uint32_t offset;
        std::uint32_t crc;
        std::uint64_t size;
    };
    OutputWriter& out_;
    std::string pending_;
    std::uint64_t position_ = 0;
    Entry current_{};
    std::vector<Entry> entries_;
};

}  // namespace

// Throws on each call, so code after a failed check can rely on the condition having held.
void reject() { throw CodedError("archive_rejected", ARCHIVE_REJECTED_STATUS); }

// Positions from 0 up to and including the size are valid; at the size, reads come back empty. A
// refused seek leaves the position as it was.
std::int64_t InputReader::seek(std::int64_t offset, int whence) {
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = offset_;
    else if (whence == SEEK_END) base = size_;
    else if (whence != SEEK_SET) throw std::system_error(EINVAL, std::generic_category(), "Invalid archive seek");
    const std::int64_t target = base + offset;
    if (target < 0 || target > size_) throw std::system_error(EINVAL, std::generic_category(), "Invalid archive seek");
    offset_ = target;
    return offset_;
}

// A negative size asks for the rest of the input, which works only if that fits in one block. The
// position moves by what the port delivered, which callers must allow to be less than they asked
// for.
std::string InputReader::read(std::int64_t size) {
    const std::int64_t left = size_ - offset_;
    const std::int64_t count = size < 0 ? left : std::min(size, left);
    if (count <= 0) return {};
    if (count > ARCHIVE_BLOCK_BYTES) reject();
    const auto bytes = files_.read_input(job_, asset_id_, offset_, count);
    offset_ += static_cast<std::int64_t>(bytes.size());
    return std::string(bytes.begin(), bytes.end());
}

// Splits the data into blocks and checks for cancellation before each one. The offset advances
// only after the port's write returns, so tell() covers written bytes alone.
std::size_t OutputWriter::write(std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        if (stop_.is_set()) throw CodedError("cancelled", CANCELLED_STATUS);
        const std::size_t n = std::min<std::size_t>(data.size() - done, ARCHIVE_BLOCK_BYTES);
        const auto* p = reinterpret_cast<const std::uint8_t*>(data.data() + done);
        files_.write(job_, asset_id_, offset_, std::span<const std::uint8_t>(p, n));
        offset_ += static_cast<std::int64_t>(n);
        done += n;
    }
    return data.size();
}

// Bounds the entry count and directory size from the end record alone, before libzip is given the
// file.
void inspect_zip(InputReader& reader, std::int64_t size) {
    if (size < EOCD_BYTES || size > ZIP_SIZE_LIMIT) reject();
    const std::int64_t tail_start = size - std::min(size, EOCD_SEARCH_BYTES);
    const std::string tail = read_exact(reader, tail_start, size - tail_start);
    // The last signature counts, as the end record closes the file and only its comment may
    // follow.
    const std::size_t at = tail.rfind(std::string("PK\x05\x06", 4));
    if (at == std::string::npos || tail.size() - at < static_cast<std::size_t>(EOCD_BYTES)) reject();
    const std::uint32_t disk = le(tail, at + 4, 2), cd_disk = le(tail, at + 6, 2);
    const std::uint32_t here = le(tail, at + 8, 2), total = le(tail, at + 10, 2);
    const std::uint32_t cd_size = le(tail, at + 12, 4), cd_offset = le(tail, at + 16, 4);
    const std::uint32_t comment = le(tail, at + 20, 2);
    // Archives split over several disks and empty archives are refused.
    if (disk != 0 || cd_disk != 0 || here != total || total < 1 || total > MAX_ENTRIES) reject();
    if (cd_size > CENTRAL_DIRECTORY_MAX_BYTES) reject();
    const std::int64_t record = tail_start + static_cast<std::int64_t>(at);
    // The record and its comment must reach exactly to the end of the file: a 22-byte record at
    // 978 with no comment fits a file of 1,000 bytes, and one trailing byte would not.
    if (record + EOCD_BYTES + comment != size) reject();
    // Widened to 64 bits first, so the sum of two 32-bit fields cannot wrap around and pass.
    if (static_cast<std::int64_t>(cd_offset) + cd_size > record) reject();
    // A ZIP64 locator sits directly before the end record; finding its signature there refuses the
    // archive, since the fields read above would not be the deciding ones.
    const std::size_t before = at >= static_cast<std::size_t>(ZIP64_LOCATOR_BYTES) ? at - ZIP64_LOCATOR_BYTES : 0;
    if (tail.substr(before, at - before).find(std::string("PK\x06\x07", 4)) != std::string::npos) reject();
}

// Checks an entry and answers its flat display name, the parts joined by DISPLAY_PART_SEPARATOR,
// or an empty string for a directory. Callers must treat the empty answer separately, because a
// refused entry throws instead.
std::string entry_name(const ZipItem& item) {
    const std::string& name = item.name;
    const auto chars = utf8_length(name);
    if (name.empty() || !chars || *chars > ENTRY_NAME_MAX_CHARS) reject();
    if (name.find('\\') != std::string::npos || name.find(':') != std::string::npos || name.front() == '/') reject();
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) reject();
    const auto parts = split_parts(name);
    if (parts.size() > ENTRY_NAME_MAX_PARTS) reject();
    for (const auto& part : parts) {
        if (part.empty() || part == "." || part == "..") reject();
    }
    if (item.encrypted) reject();
    if (item.compression != ZIP_COMPRESSION_STORED && item.compression != ZIP_COMPRESSION_DEFLATE) reject();
    const std::uint32_t type = (item.external_attributes >> 16) & FILE_TYPE_MASK;
    // Links, devices and other special files are refused. Type 0 passes because archives made
    // without Unix modes leave these bits empty.
    if (type != 0 && type != FILE_TYPE_REGULAR && type != FILE_TYPE_DIRECTORY) reject();
    if (name.back() == '/') return {};
    // Compared by multiplication, with at least 1 byte assumed, so a compressed size of 0 needs no
    // special case.
    if (item.size > MAX_COMPRESSION_RATIO * std::max<std::int64_t>(1, item.compressed_size)) reject();
    std::string display;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) display += DISPLAY_PART_SEPARATOR;
        display += parts[i];
    }
    return display;
}

// Works in two passes: all entries are vetted first, then each file is copied to its own output. A
// failure in the second pass leaves outputs that were already created or sealed as they are.
void extract(JobResourcesPort& files, const JobIdentity& job, const ResolvedInput& input, std::int64_t budget,
             const StopEvent& stop) {
    InputReader reader(files, job, input.id, input.size_bytes);
    inspect_zip(reader, input.size_bytes);
    reader.seek(0, SEEK_SET);

    SourceState state{&reader, {}};
    zip_error_init(&state.error);
    zip_error_t open_error;
    zip_error_init(&open_error);
    zip_source_t* source = zip_source_function_create(source_callback, &state, &open_error);
    if (source == nullptr) throw std::bad_alloc();
    zip_t* raw = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &open_error);
    zip_error_fini(&open_error);
    // The source still belongs to the caller when opening fails; after success the archive owns it
    // and frees it.
    if (raw == nullptr) {
        zip_source_free(source);
        zip_error_fini(&state.error);
        reject();
    }
    // Discarding fits an archive opened for reading, as there are no changes to write. `state` is
    // declared earlier and so outlives it.
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(raw, &zip_discard);
    struct ErrorGuard {
        zip_error_t* e;
        ~ErrorGuard() { zip_error_fini(e); }
    } guard{&state.error};

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 1 || count > MAX_ENTRIES) reject();
    struct Entry {
        zip_uint64_t index;
        std::string display;
        std::int64_t size;
    };
    std::vector<Entry> entries;
    std::set<std::string> seen;
    std::int64_t declared = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) != 0) reject();
        const std::uint64_t need = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                                   ZIP_STAT_ENCRYPTION_METHOD;
        // Libzip marks which fields it filled; a missing one would make the checks below read
        // defaults.
        if ((st.valid & need) != need) reject();
        if (st.size > static_cast<zip_uint64_t>(ZIP_SIZE_LIMIT) ||
            st.comp_size > static_cast<zip_uint64_t>(ZIP_SIZE_LIMIT)) {
            reject();
        }
        // The name as stored: a legacy (CP437) name is shown converted, which
        // would turn control bytes into printable glyphs.
        const char* raw_name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (raw_name == nullptr) reject();
        for (const char* p = raw_name; *p != '\0'; ++p) {
            if (static_cast<unsigned char>(*p) < 0x20) reject();
        }
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) != 0) {
            reject();
        }
        ZipItem item{st.name, st.encryption_method != ZIP_EM_NONE, static_cast<int>(st.comp_method), attributes,
                     static_cast<std::int64_t>(st.size), static_cast<std::int64_t>(st.comp_size)};
        const std::string display = entry_name(item);
        // Directories count towards the declared total even though they produce no output.
        declared += item.size;
        if (display.empty()) continue;
        // Flattening can make different stored paths equal, so duplicates are looked for among
        // display names.
        if (!seen.insert(display).second) reject();
        entries.push_back({static_cast<zip_uint64_t>(i), display, item.size});
    }
    if (entries.empty() || declared > budget) reject();

    std::string block(static_cast<std::size_t>(ARCHIVE_BLOCK_BYTES), '\0');
    for (const Entry& entry : entries) {
        const Json out = files.output(job, entry.display, OUTPUT_ARCHIVE, entry.size);
        const std::string id = out["id"].get<std::string>();
        OutputWriter writer(files, job, id, stop);
        std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive.get(), entry.index, 0),
                                                                &zip_fclose);
        if (!file) reject();
        for (;;) {
            if (stop.is_set()) throw CodedError("cancelled", CANCELLED_STATUS);
            const zip_int64_t n = zip_fread(file.get(), block.data(), block.size());
            if (n < 0) reject();  // damaged data or a CRC-32 that does not match
            if (n == 0) break;
            // Checked before writing, so an entry that unpacks to more than it declared does not
            // exceed the size its output was created with.
            if (writer.tell() + n > entry.size) reject();
            writer.write(std::string_view(block.data(), static_cast<std::size_t>(n)));
        }
        // Catches the opposite case, data that ends before the declared size.
        if (writer.tell() != entry.size) reject();
        files.seal(job, id);
    }
}

// Prefixes each name with its position, at least two digits wide: the first a.wav becomes
// 01-a.wav, the hundredth 100-a.wav. This keeps equal names apart. A name already too long for a
// prefix stays as it is, so two equal ones of that kind are refused as duplicates in archive().
std::vector<std::string> archive_entry_names(const ResolvedInputs& inputs) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& name = inputs[i].name;
        const auto chars = utf8_length(name);
        if (chars && *chars > ARCHIVE_PREFIXED_NAME_MAX_CHARS) {
            names.push_back(name);
            continue;
        }
        const std::string position = std::to_string(i + 1);
        names.push_back((position.size() < 2 ? "0" + position : position) + "-" + name);
    }
    return names;
}

void archive(JobResourcesPort& files, const JobIdentity& job, const ResolvedInputs& inputs, const StopEvent& stop) {
    const std::vector<std::string> names = archive_entry_names(inputs);
    std::set<std::string> seen;
    std::int64_t total = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::int64_t size = inputs[i].size_bytes;
        // Only the checks matter here: the name is written as it stands in names[i], not as the
        // display name. An empty answer means a trailing slash, which no file entry may have.
        if (entry_name(ZipItem{names[i], false, ZIP_COMPRESSION_STORED, 0, size, size}).empty()) reject();
        if (!seen.insert(names[i]).second) reject();
        if (size < 0 || size > ZIP_SIZE_LIMIT) reject();
        // Each name counts twice because it is stored in the local header and again in the central
        // directory.
        total += size + ARCHIVE_ENTRY_OVERHEAD_BYTES + 2 * static_cast<std::int64_t>(names[i].size());
        if (total > ZIP_SIZE_LIMIT) reject();
    }
    const Json out = files.output(job, std::string(ARCHIVE_OUTPUT_NAME), OUTPUT_ARCHIVE, std::nullopt);
    const std::string id = out.at("id").get<std::string>();
    OutputWriter writer(files, job, id, stop);
    StreamingZip zip(writer);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        zip.begin(names[i]);
        std::int64_t offset = 0;
        while (offset < inputs[i].size_bytes) {
            if (stop.is_set()) throw CodedError("cancelled", CANCELLED_STATUS);
            const std::int64_t want = std::min(ARCHIVE_BLOCK_BYTES, inputs[i].size_bytes - offset);
            const auto block = files.read_input(job, inputs[i].id, offset, want);
            // The port may deliver less than asked, and the offset follows what came. An empty
            // block before the declared end would otherwise repeat this loop without progress.
            if (block.empty()) reject();
            zip.data(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
            offset += static_cast<std::int64_t>(block.size());
        }
        zip.end();
    }
    zip.close();
    // Must follow close(), which still writes the pending bytes and the directory.
    files.seal(job, id);
}

}  // namespace zav_worker

#include "zav_worker/named_arrays.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <regex>

#include "zav_worker/io/limits.h"

namespace zav_worker {

namespace {

constexpr std::string_view INVALID = "invalid_named_array";
constexpr unsigned char MAGIC[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
constexpr std::string_view SUFFIX = ".npy";
constexpr std::size_t MAX_HEADER_BYTES = 65'536;

[[noreturn]] void invalid() { throw io::FormatError(std::string(INVALID)); }

struct DescrSize {
    std::string_view descr;
    std::size_t bytes;
};
constexpr DescrSize ACCEPTED[] = {{"<f4", 4}, {"<f8", 8}, {"<i8", 8}, {"<i4", 4}, {"<i2", 2}, {"|i1", 1},
                                  {"<u8", 8}, {"<u4", 4}, {"<u2", 2}, {"|u1", 1}, {"|b1", 1}};

std::size_t descr_bytes(std::string_view descr) {
    for (const auto& d : ACCEPTED)
        if (d.descr == descr) return d.bytes;
    // Text: "<U" and a character count, 4 bytes (UTF-32) a character.
    if (descr.size() >= 3 && descr.size() <= 9 && descr.substr(0, 2) == "<U" && descr[2] != '0') {
        std::size_t n = 0;
        for (char c : descr.substr(2)) {
            if (c < '0' || c > '9') return 0;
            n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        return n * 4;
    }
    return 0;
}

void put_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// UTF-8 to code points; invalid text is refused.
std::vector<std::uint32_t> code_points(std::string_view text) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size()) invalid();
        std::uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            const auto t = static_cast<unsigned char>(text[i + k]);
            if ((t >> 6) != 2) invalid();
            c = (c << 6) | (t & 0x3F);
        }
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) invalid();
        out.push_back(c);
        i += n;
    }
    return out;
}

struct SourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};
struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

bool NamedArray::is_text() const { return descr.size() > 2 && descr[0] == '<' && descr[1] == 'U'; }

std::size_t NamedArray::element_bytes() const { return descr_bytes(descr); }
std::size_t NamedArray::count() const {
    std::size_t n = 1;
    for (std::size_t s : shape) n *= s;
    return n;
}

NamedArray read_array_file(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 10 || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) invalid();
    const std::uint8_t major = bytes[6];
    std::size_t header_len = 0, offset = 0;
    if (major == 1) {
        header_len = bytes[8] | (static_cast<std::size_t>(bytes[9]) << 8);
        offset = 10;
    } else if (major == 2 || major == 3) {
        if (bytes.size() < 12) invalid();
        header_len = bytes[8] | (static_cast<std::size_t>(bytes[9]) << 8) | (static_cast<std::size_t>(bytes[10]) << 16) |
                     (static_cast<std::size_t>(bytes[11]) << 24);
        offset = 12;
    } else {
        invalid();
    }
    if (header_len > MAX_HEADER_BYTES || offset + header_len > bytes.size()) invalid();
    const std::string header(reinterpret_cast<const char*>(bytes.data() + offset), header_len);
    // Exactly the three keys, in the order the array library writes them.
    static const std::regex form(
        R"(^\{'descr': '([^']*)', 'fortran_order': (True|False), 'shape': \(([0-9, ]*)\), \}[ ]*\n$)");
    std::smatch m;
    if (!std::regex_match(header, m, form)) invalid();
    NamedArray a;
    a.descr = m[1].str();
    if (m[2].str() != "False" || descr_bytes(a.descr) == 0) invalid();
    const std::string dims = m[3].str();
    std::size_t count = 1;
    std::size_t at = 0;
    while (at < dims.size()) {
        while (at < dims.size() && (dims[at] == ' ' || dims[at] == ',')) ++at;
        if (at >= dims.size()) break;
        std::size_t end = at;
        while (end < dims.size() && dims[end] >= '0' && dims[end] <= '9') ++end;
        if (end == at || end - at > 18) invalid();
        const std::size_t d = std::stoull(dims.substr(at, end - at));
        if (d != 0 && count > std::numeric_limits<std::size_t>::max() / d) invalid();
        count *= d;
        a.shape.push_back(d);
        if (a.shape.size() > NAMED_ARRAY_MAX_DIMENSIONS) invalid();
        at = end;
    }
    const std::size_t element = descr_bytes(a.descr);
    if (count > std::numeric_limits<std::size_t>::max() / element) invalid();
    const std::size_t data_bytes = count * element;
    if (bytes.size() - offset - header_len != data_bytes) invalid();
    a.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset + header_len), bytes.end());
    return a;
}

NamedArrays read_named_arrays(std::span<const std::uint8_t> archive) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFree> source(zip_source_buffer_create(archive.data(), archive.size(), 0, &error));
    if (!source) invalid();
    std::unique_ptr<zip_t, ZipDiscard> zip(zip_open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    zip_error_fini(&error);
    if (!zip) invalid();
    zip_source_keep(source.get());
    const zip_int64_t entries = zip_get_num_entries(zip.get(), 0);
    if (entries < 0 || static_cast<std::size_t>(entries) > NAMED_ARRAY_MAX_MEMBERS) invalid();
    NamedArrays out;
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
            (st.valid & ZIP_STAT_SIZE) == 0)
            invalid();
        const std::string name = st.name;
        if (name.size() <= SUFFIX.size() || !name.ends_with(SUFFIX) || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos || name.find("..") != std::string::npos ||
            st.size > static_cast<zip_uint64_t>(NAMED_ARRAY_MEMBER_CAP))
            invalid();
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(zip.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
            opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK)
            invalid();
        std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(i), 0));
        if (!file) invalid();
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.size) + 1);
        const zip_int64_t got = zip_fread(file.get(), bytes.data(), bytes.size());
        if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) invalid();
        bytes.resize(static_cast<std::size_t>(got));
        const std::string key = name.substr(0, name.size() - SUFFIX.size());
        if (!out.emplace(key, read_array_file(bytes)).second) invalid();
    }
    return out;
}

std::vector<std::uint8_t> write_array_file(const std::string& descr, const std::vector<std::size_t>& shape,
                                           std::span<const std::uint8_t> data) {
    // numpy's spelling of a tuple: (), (n,), (a, b).
    std::string dims;
    for (std::size_t i = 0; i < shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(shape[i]);
    if (shape.size() == 1) dims += ",";
    std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + dims + "), }";
    const std::size_t total = 10 + header.size() + 1;
    header.append((64 - total % 64) % 64, ' ');
    header.push_back('\n');
    std::vector<std::uint8_t> out(MAGIC, MAGIC + sizeof MAGIC);
    out.push_back(1);
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(header.size() & 0xff));
    out.push_back(static_cast<std::uint8_t>(header.size() >> 8));
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<std::uint8_t> write_named_arrays(const std::map<std::string, std::vector<std::uint8_t>>& files) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceFree> out(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!out) invalid();
    std::unique_ptr<zip_t, ZipDiscard> archive(zip_open_from_source(out.get(), ZIP_TRUNCATE, &error));
    zip_error_fini(&error);
    if (!archive) invalid();
    zip_source_keep(out.get());
    for (const auto& [name, bytes] : files) {
        zip_source_t* s = zip_source_buffer(archive.get(), bytes.data(), bytes.size(), 0);
        if (s == nullptr) invalid();
        const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), s, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(s);
            invalid();
        }
        zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(archive.get()) != 0) invalid();
    (void)archive.release();
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(out.get(), &stat) != 0) invalid();
    std::vector<std::uint8_t> bytes(stat.size);
    if (zip_source_open(out.get()) != 0) invalid();
    const zip_int64_t read = zip_source_read(out.get(), bytes.data(), bytes.size());
    zip_source_close(out.get());
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) invalid();
    return bytes;
}

std::string text_of(const NamedArray& array) {
    if (!array.is_text() || !array.shape.empty()) invalid();
    std::string out;
    bool ended = false;
    for (std::size_t i = 0; i + 4 <= array.data.size(); i += 4) {
        const std::uint32_t c = array.data[i] | (static_cast<std::uint32_t>(array.data[i + 1]) << 8) |
                                (static_cast<std::uint32_t>(array.data[i + 2]) << 16) |
                                (static_cast<std::uint32_t>(array.data[i + 3]) << 24);
        // The array library pads texts with zeros; nothing may follow them.
        if (c == 0) {
            ended = true;
            continue;
        }
        if (ended || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) invalid();
        put_utf8(out, c);
    }
    return out;
}

std::vector<std::uint8_t> text_array(std::string_view utf8) {
    const std::vector<std::uint32_t> points = code_points(utf8);
    std::vector<std::uint8_t> data;
    data.reserve(points.size() * 4);
    for (std::uint32_t c : points) {
        for (int k = 0; k < 4; ++k) data.push_back(static_cast<std::uint8_t>(c >> (8 * k)));
    }
    return write_array_file("<U" + std::to_string(std::max<std::size_t>(points.size(), 1)), {},
                            points.empty() ? std::vector<std::uint8_t>(4, 0) : data);
}

std::vector<std::uint8_t> float64_array(std::span<const double> values, const std::vector<std::size_t>& shape) {
    std::vector<std::uint8_t> data(values.size() * sizeof(double));
    if (!values.empty()) std::memcpy(data.data(), values.data(), data.size());
    return write_array_file("<f8", shape, data);
}

std::vector<std::uint8_t> int64_scalar(std::int64_t value) {
    std::vector<std::uint8_t> data(sizeof value);
    std::memcpy(data.data(), &value, sizeof value);
    return write_array_file("<i8", {}, data);
}

std::vector<double> float64_values(const NamedArray& array) {
    std::vector<double> out(array.count());
    const std::uint8_t* p = array.data.data();
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (array.descr == "<f8") {
            std::memcpy(&out[i], p + 8 * i, 8);
        } else if (array.descr == "<f4") {
            float f;
            std::memcpy(&f, p + 4 * i, 4);
            out[i] = f;
        } else {
            invalid();
        }
    }
    return out;
}

std::int64_t integer_of(const NamedArray& array) {
    if (!array.shape.empty()) invalid();
    if (array.descr == "<i8") {
        std::int64_t v;
        std::memcpy(&v, array.data.data(), 8);
        return v;
    }
    if (array.descr == "<i4") {
        std::int32_t v;
        std::memcpy(&v, array.data.data(), 4);
        return v;
    }
    invalid();
}

}  // namespace zav_worker

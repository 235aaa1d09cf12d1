// The workbook package on libzip and expat (the service's build).
#include "zav_worker/io/xlsx_package.h"

#include <exception>
#include <functional>
#include <map>
#include <new>
#include <set>

#include <expat.h>
#include <zip.h>

#include "zav_worker/io/xlsx_reader.h"

namespace zav_worker::io::xlsx {

namespace {

constexpr std::size_t READ_CHUNK_BYTES = 65'536;
// The length libzip reads as "to the end of the file".
constexpr zip_int64_t WHOLE_FILE = -1;
// Bytes of one piece kept before the next when a member is checked piece by piece.
constexpr std::size_t SCAN_OVERLAP_BYTES = 4096;
// Separator between namespace and local name in expat's element names.
constexpr char NAMESPACE_SEPARATOR = '\x01';
constexpr std::string_view RELS_SUFFIX = ".rels";
constexpr std::string_view XML_SUFFIX = ".xml";

[[noreturn]] void invalid() { throw FormatError(std::string(INVALID_LEGACY_TABLE)); }

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// One expat parse; a failure of the events stops the parser and is raised
// after it returns.
class ExpatParse {
public:
    explicit ExpatParse(XmlEvents& events) : events_(events) {}

    void run(const std::function<void(const std::function<void(std::string_view, bool)>&)>& read) {
        std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
            XML_ParserCreateNS("UTF-8", NAMESPACE_SEPARATOR), &XML_ParserFree);
        if (!parser) throw std::bad_alloc();
        XML_SetUserData(parser.get(), this);
        XML_SetElementHandler(parser.get(), &ExpatParse::on_start, &ExpatParse::on_end);
        XML_SetCharacterDataHandler(parser.get(), &ExpatParse::on_characters);
        XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
        parser_ = parser.get();
        read([&](std::string_view piece, bool last) {
            if (XML_Parse(parser.get(), piece.data(), static_cast<int>(piece.size()), last) != XML_STATUS_OK) {
                if (failure_) std::rethrow_exception(failure_);
                invalid();
            }
        });
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* self = static_cast<ExpatParse*>(data);
        self->guard([&] { self->events_.start(local_name(name), attributes); });
    }
    static void on_end(void* data, const XML_Char* name) {
        auto* self = static_cast<ExpatParse*>(data);
        self->guard([&] { self->events_.end(local_name(name)); });
    }
    static void on_characters(void* data, const XML_Char* text, int length) {
        auto* self = static_cast<ExpatParse*>(data);
        self->guard([&] { self->events_.characters(std::string_view(text, static_cast<std::size_t>(length))); });
    }

    template <class F>
    void guard(F&& handler) {
        if (failure_) return;
        try {
            handler();
        } catch (...) {
            failure_ = std::current_exception();
            XML_StopParser(parser_, XML_FALSE);
        }
    }

    XmlEvents& events_;
    XML_Parser parser_ = nullptr;
    std::exception_ptr failure_;
};

}  // namespace

struct Package::State {
    std::uint64_t budget = 0;
    std::unique_ptr<zip_t, ZipCloser> archive;
    std::map<std::string, zip_uint64_t> members;

    void open(zip_source_t* source, zip_error_t& error, const Limits& limits) {
        zip_t* opened = zip_open_from_source(source, ZIP_RDONLY, &error);
        zip_error_fini(&error);
        if (opened == nullptr) {
            zip_source_free(source);
            invalid();
        }
        archive.reset(opened);

        const zip_int64_t count = zip_get_num_entries(opened, 0);
        if (count < 0) invalid();
        if (static_cast<std::uint64_t>(count) > MAX_XLSX_MEMBERS) throw LimitError(std::string(LEGACY_XML_BUDGET));
        std::uint64_t declared = 0;
        std::set<std::string> names;
        std::vector<std::pair<zip_uint64_t, std::string>> xml_members;
        for (zip_int64_t i = 0; i < count; ++i) {
            zip_stat_t stat;
            zip_stat_init(&stat);
            if (zip_stat_index(opened, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0 ||
                (stat.valid & ZIP_STAT_NAME) == 0) {
                invalid();
            }
            std::string name(stat.name);
            if (!names.insert(name).second) throw FormatError(std::string(DUPLICATE_ZIP_MEMBER));
            if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
                throw FormatError(std::string(ENCRYPTED_WORKBOOK));
            }
            if ((stat.valid & ZIP_STAT_SIZE) == 0) invalid();
            declared += stat.size;
            if (declared > static_cast<std::uint64_t>(limits.xml_bytes())) {
                throw LimitError(std::string(LEGACY_XML_BUDGET));
            }
            if (ends_with(name, XML_SUFFIX) || ends_with(name, RELS_SUFFIX)) {
                xml_members.emplace_back(static_cast<zip_uint64_t>(i), std::move(name));
            }
        }
        budget = static_cast<std::uint64_t>(limits.xml_bytes());
        for (auto& [index, name] : xml_members) members.emplace(std::move(name), index);
    }

    // Reads an XML member in pieces, scans each piece (with the tail of the
    // one before, so that no refused text hides across a boundary) and hands
    // it on; `last` marks the final piece. What is read counts against the
    // uncompressed budget, whatever the member declared.
    void stream(const std::string& name, const std::function<void(std::string_view piece, bool last)>& consume) {
        const auto it = members.find(name);
        if (it == members.end()) invalid();
        std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), it->second, 0));
        if (!file) invalid();
        std::string window;  // the tail of the previous piece, then this piece
        std::vector<char> chunk(READ_CHUNK_BYTES);
        zip_int64_t n = zip_fread(file.get(), chunk.data(), chunk.size());
        while (true) {
            if (n < 0) invalid();  // inflate failure, CRC mismatch, ...
            if (static_cast<std::uint64_t>(n) > budget) throw LimitError(std::string(LEGACY_XML_BUDGET));
            budget -= static_cast<std::uint64_t>(n);
            const std::string_view piece(chunk.data(), static_cast<std::size_t>(n));
            const std::size_t keep = std::min(window.size(), SCAN_OVERLAP_BYTES);
            window.erase(0, window.size() - keep);
            window.append(piece);
            scan_text(window);
            // One piece ahead, so the last one is known as last.
            std::vector<char> next(READ_CHUNK_BYTES);
            const zip_int64_t m = n == 0 ? 0 : zip_fread(file.get(), next.data(), next.size());
            consume(piece, m <= 0);
            if (m <= 0) {
                if (m < 0) invalid();
                break;
            }
            chunk.swap(next);
            n = m;
        }
    }
};

Package::Package(std::span<const std::uint8_t> bytes, const Limits& limits) : state_(std::make_unique<State>()) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) invalid();
    state_->open(source, error, limits);
}

Package::Package(const std::filesystem::path& path, const Limits& limits) : state_(std::make_unique<State>()) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_file_create(path.c_str(), 0, WHOLE_FILE, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        invalid();
    }
    state_->open(source, error, limits);
}

Package::~Package() = default;

bool Package::has(const std::string& name) const { return state_->members.contains(name); }

std::vector<std::string> Package::names() const {
    std::vector<std::string> out;
    for (const auto& [name, index] : state_->members) out.push_back(name);
    return out;
}

void Package::parse(const std::string& name, XmlEvents& events) {
    ExpatParse(events).run([&](const std::function<void(std::string_view, bool)>& consume) {
        state_->stream(name, consume);
    });
}

}  // namespace zav_worker::io::xlsx

// The workbook package in the browser, where there is no libzip or expat:
// members through the table reader's own ZIP reader, parts through its XML
// reader (browser_m14_table_io.cpp), with the member checks, the budget and
// the text scan of the service's package.
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "phonetic_core/transcription/phonology/errors.h"
#include "zav_worker/io/xlsx_package.h"
#include "zav_worker/io/xlsx_reader.h"
#include "zav_worker/m14_table_io.h"

namespace zav_worker::io::xlsx {

namespace {

using phonetic_core::transcription::phonology::PhonologyError;

// The service scans a member in pieces of this size, each with the tail of
// the one before; the same pieces here give the same first refusal.
constexpr std::size_t SCAN_PIECE_BYTES = 65'536;
constexpr std::size_t SCAN_OVERLAP_BYTES = 4096;
constexpr std::string_view RELS_SUFFIX = ".rels";
constexpr std::string_view XML_SUFFIX = ".xml";

[[noreturn]] void invalid() { throw FormatError(std::string(INVALID_LEGACY_TABLE)); }

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool namespace_declaration(std::string_view name) { return name == "xmlns" || name.starts_with("xmlns:"); }

// The XML reader's events as the package's: element names without their
// prefix, namespace declarations left out of the attributes (a parser with
// namespaces reports none).
class Events : public m14_table_io::XmlHandler {
public:
    explicit Events(XmlEvents& events) : events_(events) {}
    void start(std::string_view name, m14_table_io::XmlAttributes attributes) override {
        kept_.clear();
        for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
            if (namespace_declaration(attributes[i])) continue;
            kept_.push_back(attributes[i]);
            kept_.push_back(attributes[i + 1]);
        }
        kept_.push_back(nullptr);
        events_.start(local_name(name), kept_.data());
    }
    void end(std::string_view name) override { events_.end(local_name(name)); }
    void text(std::string_view data) override { events_.characters(data); }

private:
    XmlEvents& events_;
    std::vector<const char*> kept_;
};

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) invalid();
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

struct Package::State {
    std::vector<std::uint8_t> owned;  // a package read from a file
    std::unique_ptr<m14_table_io::ZipArchive> archive;
    std::uint64_t budget = 0;
    std::map<std::string, std::size_t> members;

    void open(std::span<const std::uint8_t> bytes, const Limits& limits) {
        try {
            archive = std::make_unique<m14_table_io::ZipArchive>(bytes);
        } catch (const PhonologyError&) {
            invalid();
        }
        if (archive->count() > MAX_XLSX_MEMBERS) throw LimitError(std::string(LEGACY_XML_BUDGET));
        std::uint64_t declared = 0;
        std::set<std::string> names;
        std::vector<std::pair<std::size_t, std::string>> xml_members;
        for (std::size_t i = 0; i < archive->count(); ++i) {
            const m14_table_io::ZipEntry entry = archive->entry(i);
            if (!names.insert(entry.name).second) throw FormatError(std::string(DUPLICATE_ZIP_MEMBER));
            if (entry.encrypted) throw FormatError(std::string(ENCRYPTED_WORKBOOK));
            declared += entry.size;
            if (declared > static_cast<std::uint64_t>(limits.xml_bytes())) {
                throw LimitError(std::string(LEGACY_XML_BUDGET));
            }
            if (ends_with(entry.name, XML_SUFFIX) || ends_with(entry.name, RELS_SUFFIX)) {
                xml_members.emplace_back(i, entry.name);
            }
        }
        budget = static_cast<std::uint64_t>(limits.xml_bytes());
        for (auto& [index, name] : xml_members) members.emplace(std::move(name), index);
    }

    // The member's text, counted against the budget and scanned piece by
    // piece as the service does.
    std::string read(const std::string& name) {
        const auto it = members.find(name);
        if (it == members.end()) invalid();
        std::string text;
        try {
            text = archive->read(it->second, budget + 1);
        } catch (const PhonologyError&) {
            invalid();  // inflate failure, CRC mismatch, data past the declared size
        }
        if (text.size() > budget) throw LimitError(std::string(LEGACY_XML_BUDGET));
        budget -= text.size();
        for (std::size_t at = 0; at < text.size(); at += SCAN_PIECE_BYTES) {
            const std::size_t from = at < SCAN_OVERLAP_BYTES ? 0 : at - SCAN_OVERLAP_BYTES;
            const std::size_t to = std::min(text.size(), at + SCAN_PIECE_BYTES);
            scan_text(std::string_view(text).substr(from, to - from));
        }
        return text;
    }
};

Package::Package(std::span<const std::uint8_t> bytes, const Limits& limits) : state_(std::make_unique<State>()) {
    state_->open(bytes, limits);
}

Package::Package(const std::filesystem::path& path, const Limits& limits) : state_(std::make_unique<State>()) {
    state_->owned = file_bytes(path);
    state_->open(state_->owned, limits);
}

Package::~Package() = default;

bool Package::has(const std::string& name) const { return state_->members.contains(name); }

std::vector<std::string> Package::names() const {
    std::vector<std::string> out;
    for (const auto& [name, index] : state_->members) out.push_back(name);
    return out;
}

void Package::parse(const std::string& name, XmlEvents& events) {
    const std::string text = state_->read(name);
    Events adapter(events);
    try {
        m14_table_io::parse_xml(text, adapter);
    } catch (const PhonologyError&) {
        invalid();  // not well-formed
    }
}

}  // namespace zav_worker::io::xlsx

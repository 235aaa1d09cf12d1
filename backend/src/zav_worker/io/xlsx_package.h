#pragma once
// The workbook package under the XLSX reader (xlsx_reader.cpp): ZIP member
// access and XML events. The service builds it on libzip and expat
// (xlsx_package.cpp); the browser build, which has neither, on its own ZIP
// and XML readers (wasm/browser_xlsx_package.cpp). Both apply the member
// checks and the text scan the reader documents, so the reader's logic and
// its refusals are the same in both.
//
//   Package package(bytes, limits);          // member checks
//   if (package.has("xl/workbook.xml")) package.parse("xl/workbook.xml", events);
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/io/limits.h"

namespace zav_worker::io::xlsx {

// Attribute names and values in pairs, ended by a null pointer; an
// attribute's name as the parser gives it (compare it through local_name).
// Element names arrive without their namespace.
using Attributes = const char* const*;

class XmlEvents {
public:
    virtual ~XmlEvents() = default;
    virtual void start(std::string_view name, Attributes attributes) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void characters(std::string_view text) = 0;
};

class Package {
public:
    // Opens the package and checks its members: at most MAX_XLSX_MEMBERS,
    // declared sizes within limits.xml_bytes(), no duplicate, none encrypted.
    Package(std::span<const std::uint8_t> bytes, const Limits& limits);
    Package(const std::filesystem::path& path, const Limits& limits);
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    // The ".xml" and ".rels" members.
    bool has(const std::string& name) const;
    std::vector<std::string> names() const;

    // Reads an XML member, counts it against the package's uncompressed
    // budget, scans its text (NUL bytes, document types and entities,
    // external links) and parses it into `events`. Whatever `events` throws
    // ends the parse and is thrown on; an unreadable member or text that is
    // not well-formed XML is FormatError INVALID_LEGACY_TABLE.
    void parse(const std::string& name, XmlEvents& events);

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The scan of a piece of member text (with the tail of the piece before).
void scan_text(std::string_view text);

// A name with its namespace (expat's "uri<sep>local" or a prefix "p:local")
// left out.
std::string_view local_name(std::string_view name);

}  // namespace zav_worker::io::xlsx

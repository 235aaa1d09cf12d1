#pragma once
// Office Open XML packages built in memory: a ZIP writer (deflate through
// zlib, fixed timestamps, so that equal content gives equal bytes) and the
// XML text escape the document parts share.
//
//   PackageWriter zip;
//   zip.add("[Content_Types].xml", types);
//   zip.add("word/document.xml", body);
//   std::string bytes = zip.finish();
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace phonetic_core::transcription::phonology {

class PackageWriter {
public:
    // Appends one deflated member; names are stored as UTF-8.
    void add(std::string_view name, std::string_view data);
    // The archive's bytes (central directory and end record appended).
    std::string finish();
    std::size_t size() const { return out_.size(); }

private:
    struct Entry {
        std::string name;
        std::uint32_t crc = 0;
        std::uint32_t compressed = 0;
        std::uint32_t size = 0;
        std::uint32_t offset = 0;
    };
    std::vector<Entry> entries_;
    std::string out_;
};

// Escapes &, <, > and " for element text and attribute values; characters
// XML 1.0 cannot hold (controls other than tab, LF, CR) become the
// spreadsheet escape _xHHHH_.
std::string xml_escape(std::string_view text);

}  // namespace phonetic_core::transcription::phonology

#pragma once
// The hardened XLSX reader: one worksheet of a workbook package, from bytes
// held in memory, within the caller's bounds.
//
// Nothing in the package is trusted. Before any XML is interpreted:
//   - at most MAX_XLSX_MEMBERS members and xml_bytes uncompressed bytes in
//     all (legacy_xml_budget); no duplicate member ("Duplicate ZIP member"),
//     no encrypted member ("Encrypted workbook");
//   - every ".xml" and ".rels" member is read whole and refused when it holds
//     a NUL byte ("Unsupported XML encoding"), is no UTF-8, declares a DTD or
//     entity ("XML entities are unsupported") or links outside the package
//     ("External workbook links are unsupported");
//   - XML is parsed as a stream: nesting above MAX_XML_DEPTH or more than
//     cells x 10 + 10000 elements in one member (legacy_xml_structure_budget);
//     every cell carries a reference "A1".."IV<cells>" and every row an index
//     within 1..cells ("Invalid worksheet cell coordinate",
//     legacy_worksheet_extent_budget).
// The workbook must hold exactly one worksheet ("Expected one parameter
// worksheet"). Cells are read as stored: a formula is reported as a formula
// (its cached result is never used), never evaluated. More than `cells` cells
// read fails with legacy_cell_budget. Any other malformation (broken archive,
// missing part, bad XML) is FormatError "Invalid legacy parameter table".
//
//   read_xlsx_rows(bytes, limits, [&](std::vector<XlsxCell>& row) { ... });
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/io/limits.h"

namespace zav_worker::io {

inline constexpr std::size_t MAX_XLSX_MEMBERS = 128;
inline constexpr std::size_t MAX_XML_DEPTH = 32;
// Elements allowed in one XML member: cells x this + XML_ELEMENT_ALLOWANCE.
inline constexpr std::int64_t XML_ELEMENTS_PER_CELL = 10;
inline constexpr std::int64_t XML_ELEMENT_ALLOWANCE = 10'000;
// Widest worksheet the readers accept (column IV).
inline constexpr std::int64_t MAX_WORKSHEET_COLUMNS = 256;

inline constexpr std::string_view LEGACY_XML_BUDGET = "legacy_xml_budget";
inline constexpr std::string_view LEGACY_XML_STRUCTURE_BUDGET = "legacy_xml_structure_budget";
inline constexpr std::string_view LEGACY_WORKSHEET_EXTENT_BUDGET = "legacy_worksheet_extent_budget";
inline constexpr std::string_view LEGACY_CELL_BUDGET = "legacy_cell_budget";
inline constexpr std::string_view INVALID_LEGACY_TABLE = "Invalid legacy parameter table";
inline constexpr std::string_view DUPLICATE_ZIP_MEMBER = "Duplicate ZIP member";
inline constexpr std::string_view ENCRYPTED_WORKBOOK = "Encrypted workbook";
inline constexpr std::string_view UNSUPPORTED_XML_ENCODING = "Unsupported XML encoding";
inline constexpr std::string_view XML_ENTITIES_UNSUPPORTED = "XML entities are unsupported";
inline constexpr std::string_view EXTERNAL_LINKS_UNSUPPORTED = "External workbook links are unsupported";
inline constexpr std::string_view INVALID_CELL_COORDINATE = "Invalid worksheet cell coordinate";
inline constexpr std::string_view EXPECTED_ONE_WORKSHEET = "Expected one parameter worksheet";

struct XlsxCell {
    enum class Type { empty, number, text, truth, formula, error };
    Type type = Type::empty;
    double number = 0.0;  // number; truth as 0 or 1
    std::string text;     // text
};

// Called once per worksheet row, in row order; rows missing between two
// present ones come as empty rows. A row holds its cells from column A to
// its last present cell, gaps as empty cells. The handler may move the cells
// out.
using XlsxRowHandler = std::function<void(std::vector<XlsxCell>& row)>;

// Reads the one worksheet of a package; bounds from `limits` (xml_bytes,
// cells). Failures as described above.
void read_xlsx_rows(std::span<const std::uint8_t> package, const Limits& limits, const XlsxRowHandler& on_row);

// A workbook package read from a file, several worksheets by name, with the
// same member and XML checks (the member checks when it opens; each XML
// member as it is read). A member counts against `limits.xml_bytes()` each
// time it is read.
//
//   XlsxWorkbook book(path, limits);
//   for (std::size_t i = 0; i < book.sheet_names().size(); ++i) book.read_sheet(i, on_row);
//   book.check_rest();                      // the XML members no sheet read
class XlsxWorkbook {
public:
    XlsxWorkbook(const std::filesystem::path& path, const Limits& limits);
    ~XlsxWorkbook();
    XlsxWorkbook(const XlsxWorkbook&) = delete;
    XlsxWorkbook& operator=(const XlsxWorkbook&) = delete;

    // The worksheets' names in workbook order.
    const std::vector<std::string>& sheet_names() const;
    // Reads one worksheet's rows (as read_xlsx_rows does); cells counted per sheet.
    void read_sheet(std::size_t index, const XlsxRowHandler& on_row);
    // Applies the structural XML bounds to every member not read yet.
    void check_rest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The column number of a cell reference's letters ("A" = 1, "IV" = 256), or
// 0 when `letters` is not 1 to 3 capital letters.
std::int64_t column_number(std::string_view letters);
// Spreadsheet text escapes: "_xHHHH_" stands for the character U+HHHH (how
// spreadsheet programs store control characters and a literal "_x0041_").
// Every escape becomes its character; "_x005F" before an escape keeps it
// literal.
std::string unescape_xstring(std::string_view text);

}  // namespace zav_worker::io

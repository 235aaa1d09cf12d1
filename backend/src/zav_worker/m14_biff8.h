#pragma once
// Our own reading of BIFF8 workbooks (.xls): the compound file, the
// workbook stream's records, shared strings, cell formats and the calendar
// text of numbers under date formats. The browser build reads whole sheets
// with it; the service reads cells through FreeXL and takes from here only
// the cached results of formula cells, which FreeXL leaves empty. Failures
// are PhonologyError codes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "zav_worker/m14_table_io.h"

namespace zav_worker::m14_table_io {

// Little-endian fields of a byte span; a field past its end is
// m14_decode_failed.
namespace le {
using Bytes = std::span<const std::uint8_t>;
[[noreturn]] void decode_failed();
std::uint16_t u16(Bytes b, std::size_t at);
std::uint32_t u32(Bytes b, std::size_t at);
Bytes slice(Bytes b, std::size_t at, std::size_t n);
void append_utf8(std::string& out, char32_t c);
}  // namespace le

// The sheet `index` by our own reader, under read_xls's contract, formula
// cells read as place_formula_results reads them.
XlsSheet read_biff8(std::span<const std::uint8_t> bytes, std::int64_t index);

// The cached results of the formula cells of sheet `index`, read into
// `sheet` (as another reader gave it): a number as the numbers of NUMBER
// and RK cells (calendar text under a date or time format), a string from
// the STRING record after it, a boolean as 1 or 0, an error or an empty
// result as empty. A formula cell is a value of the sheet: outside the
// sheet's declared size it damages the workbook (m14_decode_failed), and a
// sheet without a DIMENSIONS record grows to hold it (within the row and
// column budgets). m14_table_index when there is no such sheet. A
// workbook whose compound file holds no BIFF8 "Workbook" stream (an older
// BIFF version) is left as it is.
void place_formula_results(std::span<const std::uint8_t> bytes, std::int64_t index, XlsSheet& sheet);

}  // namespace zav_worker::m14_table_io

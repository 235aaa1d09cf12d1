#pragma once
// Named arrays in the array library's standard exchange format: a ZIP
// archive with one member "<name>.npy" per array, each member a version 1,
// 2 or 3 array file (magic, header dictionary with descr, fortran_order and
// shape, then the raw elements). The reader is strict: little-endian
// numeric element types and zero-padded UTF-32 texts only (never objects
// or pickles), C order, a header
// that parses and tells the truth about the member's size, a shape whose
// element count does not overflow, members within the byte cap, plain
// member names (no folders, no "..").
//
//   NamedArrays arrays = read_named_arrays(bytes);     // FormatError on anything else
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zav_worker {

inline constexpr std::int64_t NAMED_ARRAY_MEMBER_CAP = 32'000'000;
inline constexpr std::size_t NAMED_ARRAY_MAX_MEMBERS = 4096;
inline constexpr std::size_t NAMED_ARRAY_MAX_DIMENSIONS = 16;

struct NamedArray {
    std::string descr;  // "<f4", "<f8", "<i8", ...
    std::vector<std::size_t> shape;
    std::vector<std::uint8_t> data;  // raw little-endian elements, C order
    std::size_t element_bytes() const;
    std::size_t count() const;
    bool is_text() const;  // "<U<n>": UTF-32 characters, zero-padded
};
using NamedArrays = std::map<std::string, NamedArray>;

// One array file ("<name>.npy" bytes). io::FormatError "invalid_named_array".
NamedArray read_array_file(std::span<const std::uint8_t> bytes);
// A whole archive. io::FormatError "invalid_named_array".
NamedArrays read_named_arrays(std::span<const std::uint8_t> archive);

// The array file of float32 elements (version 1 header), and an archive of
// such files (stored, no compression), for tests and tools.
std::vector<std::uint8_t> write_array_file(const std::string& descr, const std::vector<std::size_t>& shape,
                                           std::span<const std::uint8_t> data);
std::vector<std::uint8_t> write_named_arrays(const std::map<std::string, std::vector<std::uint8_t>>& files);

// Member files of the exchange: a zero-dimensional text (UTF-8 in, "<U<n>"
// out; invalid UTF-8 is refused), 64-bit floats of a shape, a
// zero-dimensional 64-bit integer.
std::vector<std::uint8_t> text_array(std::string_view utf8);
std::vector<std::uint8_t> float64_array(std::span<const double> values, const std::vector<std::size_t>& shape);
std::vector<std::uint8_t> int64_scalar(std::int64_t value);
// Values of read arrays: the UTF-8 of a zero-dimensional text, the elements
// of a float array as doubles, a zero-dimensional integer. Anything else:
// io::FormatError "invalid_named_array".
std::string text_of(const NamedArray& array);
std::vector<double> float64_values(const NamedArray& array);
std::int64_t integer_of(const NamedArray& array);

}  // namespace zav_worker

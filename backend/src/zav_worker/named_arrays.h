#pragma once
// Named arrays in the array library's standard exchange format: a ZIP
// archive with one member "<name>.npy" per array, each member a version 1,
// 2 or 3 array file (magic, header dictionary with descr, fortran_order and
// shape, then the raw elements). The reader is strict: little-endian
// numeric element types only (never objects or pickles), C order, a header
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

}  // namespace zav_worker

#pragma once
// Lip files of the earlier desktop generation are pickles (protocols 0 to 5):
// a mapping of lip vectors (numpy arrays or lists) and a `metadata` mapping.
// A pickle may name any callable to be run while loading, so it is never
// loaded: read_numeric_pickle interprets the opcode stream symbolically with
// its own stack, marks and memo. Only primitive values, containers and the
// few encodings numpy uses for element types, scalars and arrays are
// understood; an accepted global is an inert name, nothing is ever looked up,
// imported or called. Array data stays packed bytes until a caller asks for
// a one-dimensional vector.
//
//   LegacyValue tree = io::read_numeric_pickle(as_bytes(payload));
//   const LegacyMap& record = std::get<LegacyMap>(tree.value);
//   nlohmann::ordered_json times = std::get<Array>(record.at("relative_times")->value).vector();
//
// Every refusal is a FormatError or a LimitError (limits.h). Budgets from
// `Limits` (input_bytes, text_items, samples) are checked before each opcode
// is carried out; the walk of the result bounds its depth (16) and nodes and
// refuses containers reached twice.
//
// write_numeric_pickle writes such a tree back as protocol 4, arrays as
// numpy's own reconstruction, so that numpy and this reader load it alike.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_worker/io/limits.h"

namespace zav_worker::io {

inline constexpr std::size_t LEGACY_MAX_MARKS = 16;
inline constexpr std::size_t LEGACY_MAX_DEPTH = 16;
inline constexpr std::size_t LEGACY_MAX_DIMENSIONS = 4;
inline constexpr std::string_view INVALID_LEGACY_PICKLE = "Invalid numeric legacy pickle";

// The name of an accepted global ("numpy.dtype" is held as "dtype").
struct Symbol {
    std::string name;
    bool operator==(const Symbol&) const = default;
};

// A numpy element type: code "f2", "f4", "f8", "i1".."i8", "u1".."u8" or
// "b1"; byte order '<' or '>'; whether its state has been applied.
struct Dtype {
    std::string code;
    char endian = '<';
    bool built = false;

    std::size_t item_size() const;
    bool operator==(const Dtype&) const = default;
};

// A numeric array as packed bytes. `shape` is empty while the array waits
// for its state.
struct Array {
    std::optional<std::vector<std::int64_t>> shape;
    Dtype dtype;
    std::string raw;
    char order = 'C';

    std::int64_t count() const;
    // The elements of a one-dimensional array: doubles for f, integers for
    // i and u, truth values for b1, decoded in the element type's byte
    // order. FormatError "Legacy vector must be one dimensional" otherwise.
    nlohmann::ordered_json vector() const;
};

struct LegacyValue;
using LegacyList = std::vector<LegacyValue>;
struct LegacyTuple {
    std::vector<LegacyValue> items;
};
// A mapping with text keys, in the order the file gave them.
struct LegacyMap {
    std::vector<std::string> keys;
    std::vector<LegacyValue> values;

    const LegacyValue* find(std::string_view key) const;
    LegacyValue* find(std::string_view key);
};

// The result tree. Bytes, symbols and element types occur only while
// reading; a result never holds them.
struct LegacyValue {
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, LegacyList, LegacyTuple, LegacyMap, Array>
        value;
};

LegacyValue read_numeric_pickle(std::span<const std::uint8_t> payload, const Limits& limits = Limits());

// Protocol 4, no memo; arrays as numpy.core.multiarray._reconstruct with
// their state (shape, element type with its byte order, order flag, raw
// bytes). Texts must be UTF-8.
std::string write_numeric_pickle(const LegacyValue& tree);

}  // namespace zav_worker::io

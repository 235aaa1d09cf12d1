#pragma once
// The one JSON writer of the backend.
//
// Every JSON text whose bytes matter (hashed snapshots, request hashes, state
// files, child requests, bundle manifests) is written here, never with
// nlohmann's own dump: the bytes must equal what Python's `json.dumps` writes
// for the same value, because stored hashes and text patterns were made with
// that form and must keep matching.
//
// A JsonStyle is the set of `json.dumps` arguments that shape the text:
//   item_separator / key_separator   `separators=(item, key)`
//   sort_keys                        keys ordered by code point
//   ensure_ascii                     non-ASCII as \uXXXX (surrogate pairs beyond U+FFFF)
//   allow_nan                        NaN, Infinity, -Infinity written as such; refused otherwise
//   indent                           Python's `indent=n` (a newline and n spaces per level)
// Numbers follow Python: integers in plain decimal; floats as `repr` writes
// them (the shortest text that reads back to the same double, always with a
// point or an exponent: 5.0, 0.0001, 1e-05, 1e+16, -0.0).
//
//   std::string text = zav_worker::canonical_json(value);         // hashing and storage
//   std::string line = zav_worker::write_json(value, SPACED_JSON);  // ", " / ": ", UTF-8, keys as given
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_worker {

struct JsonStyle {
    std::string_view item_separator = ",";
    std::string_view key_separator = ":";
    bool sort_keys = true;
    bool ensure_ascii = false;
    bool allow_nan = false;
    int indent = -1;  // < 0: the whole value on one line
};

// Sorted keys, "," and ":", non-ASCII written as itself, NaN and infinities
// refused: the form that is hashed and stored.
inline constexpr JsonStyle CANONICAL_JSON{};
// Keys in the value's own order, "," and ":", UTF-8 (compact manifests, request lines).
inline constexpr JsonStyle COMPACT_JSON{.sort_keys = false};
// Keys in the value's own order, ", " and ": ", UTF-8 (documents and state files).
inline constexpr JsonStyle SPACED_JSON{.item_separator = ", ", .key_separator = ": ", .sort_keys = false};
// `json.dumps` with its default arguments except allow_nan: ", " and ": ",
// every non-ASCII character escaped, keys in the value's own order.
inline constexpr JsonStyle ASCII_JSON{
    .item_separator = ", ", .key_separator = ": ", .sort_keys = false, .ensure_ascii = true};
// Two-space indentation (with "," and ": "), UTF-8, keys in the value's own order.
inline constexpr JsonStyle INDENTED_JSON{.key_separator = ": ", .sort_keys = false, .indent = 2};

// Deepest nesting of arrays and objects the writer accepts (Python's default
// recursion limit stops `json.dumps` at about the same depth).
inline constexpr std::size_t MAX_JSON_DEPTH = 1000;

// A value that has no text in the chosen style: a non-finite number where
// allow_nan is off, a text that is not valid UTF-8, a binary or discarded
// value, or nesting past MAX_JSON_DEPTH.
class JsonWriteError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The one JSON reader for text from outside the process or from disk
// (configuration lines, child requests, state files, stored snapshots and
// manifests). nlohmann's parser itself is iterative, but copies, comparisons
// and our writer recurse, so a text nested deeper than `max_depth` arrays and
// objects is refused before it is parsed: with a json::parse_error (id 101)
// that names only the byte offset, or, with allow_exceptions false, as a
// discarded value, exactly as nlohmann reports any other malformed text.
nlohmann::json read_json(std::string_view text, bool allow_exceptions = true, std::size_t max_depth = MAX_JSON_DEPTH);
nlohmann::ordered_json read_ordered_json(std::string_view text, bool allow_exceptions = true,
                                         std::size_t max_depth = MAX_JSON_DEPTH);
// The byte offset at which `text` first opens more than `max_depth` nested
// arrays or objects (brackets inside strings do not count), or nothing.
std::optional<std::size_t> json_depth_overflow(std::string_view text, std::size_t max_depth);

std::string write_json(const nlohmann::json& value, const JsonStyle& style);
std::string write_json(const nlohmann::ordered_json& value, const JsonStyle& style);

// Appends what write_json answers to `out`, for writers that assemble one
// text from pieces (reserve `out` first). `depth` is the number of arrays and
// objects the value sits in, so that MAX_JSON_DEPTH counts from the whole
// text's outermost level.
void append_json(std::string& out, const nlohmann::json& value, const JsonStyle& style, std::size_t depth = 0);
void append_json(std::string& out, const nlohmann::ordered_json& value, const JsonStyle& style, std::size_t depth = 0);
// Appends `text` as a JSON string (quoted and escaped as in `style`);
// JsonWriteError when it is not valid UTF-8.
void append_json_string(std::string& out, std::string_view text, const JsonStyle& style);

// The canonical text: write_json(value, CANONICAL_JSON).
std::string canonical_json(const nlohmann::json& value);
std::string canonical_json(const nlohmann::ordered_json& value);

// Python's `repr` of a finite double ("5.0", "1e-05", "1e+16", "-0.0");
// "nan", "inf" and "-inf" for the others, as Python writes them.
std::string python_float_repr(double value);

// The number of code points of a UTF-8 text, or nothing when it is not valid
// UTF-8 (overlong forms, surrogates and values past U+10FFFF are invalid).
std::optional<std::size_t> utf8_length(std::string_view text);

}  // namespace zav_worker

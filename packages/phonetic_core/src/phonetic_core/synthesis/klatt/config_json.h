#pragma once
// JSON text of Klatt configurations.
//
// The reader accepts what Python's json module accepts: the literals NaN,
// Infinity and -Infinity and numbers too large for a double (which become
// infinite), so that such values reach validation and are refused there with
// a configuration code rather than as unreadable text. A repeated key keeps
// its first place and takes the last value. Anything else malformed throws
// ConfigParseError.
//
// The writer writes a value compactly ("," and ":"), keys in the value's
// own order, characters outside ASCII as themselves, reals as Python's repr
// ("2.0", "1e-05"); a non-finite number is refused.
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace phonetic_core::synthesis::klatt {

using Json = nlohmann::ordered_json;

class ConfigParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MAX_CONFIG_JSON_DEPTH = 512;

Json parse_config_json(std::string_view text);
// separators: item and key separators (",", ":" or ", ", ": ").
std::string write_config_json(const Json& value, std::string_view item_separator = ",",
                              std::string_view key_separator = ":");
// Python's repr of a double.
std::string python_float_repr(double value);
// A JSON number as Python writes it: whole numbers plainly, reals by repr.
std::string number_text(const Json& value);

}  // namespace phonetic_core::synthesis::klatt

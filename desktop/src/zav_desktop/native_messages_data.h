#pragma once
// The native message catalogue: every text the desktop shell shows itself,
// outside the web page, in three locales.
//
// The rows live in native_messages.json beside this file (one row per key:
// key, zh-CN, en, ja) and are compiled into the program; the table is parsed
// once, on first use, and never changes afterwards. Every locale holds the
// same keys in the same order with the same placeholders; a row whose texts
// break that rule stops the program at start-up rather than showing a wrong
// text later.
//
//   const auto& catalogue = native_messages();
//   catalogue.text("en", "files.directory");     // "Select {purpose} folder"
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zav_desktop {

inline constexpr std::array<std::string_view, 3> SUPPORTED_LOCALES{"zh-CN", "en", "ja"};
inline constexpr std::string_view DEFAULT_LOCALE = "zh-CN";
inline constexpr std::string_view ERROR_FAMILY_PREFIX = "errors.";

class NativeMessages {
public:
    // Parses and checks the catalogue's JSON text; std::invalid_argument
    // naming the first fault.
    explicit NativeMessages(std::string_view json_text);

    // Keys in catalogue order (the same for every locale).
    const std::vector<std::string>& keys() const { return keys_; }
    bool has_key(std::string_view key) const { return index_.contains(std::string(key)); }
    // The text of `key` in `locale`, or nothing when either is unknown.
    std::optional<std::string_view> text(std::string_view locale, std::string_view key) const;
    // The key whose text (in any locale) is `text` among the `errors.` keys,
    // by the precedence rule: zh-CN before en before ja, then catalogue order.
    std::optional<std::string_view> error_key(std::string_view text) const;
    // The display of a failure text: its error key with no values when the
    // text is a catalogue text; otherwise, when the text is the zh-CN text of
    // an error key that ends in its one placeholder ("…：{key}") with that
    // placeholder filled, the key and the filled-in value.
    struct ErrorDisplay {
        std::string_view key;
        std::map<std::string, std::string> values;
    };
    std::optional<ErrorDisplay> error_display(std::string_view text) const;
    // How many distinct error texts the index holds.
    std::size_t error_text_count() const { return error_index_.size(); }

private:
    std::vector<std::string> keys_;
    std::map<std::string, std::size_t, std::less<>> index_;
    // texts_[locale][row]
    std::array<std::vector<std::string>, SUPPORTED_LOCALES.size()> texts_;
    std::map<std::string, std::size_t, std::less<>> error_index_;
    struct TrailingValue {
        std::string prefix;
        std::string name;
        std::size_t row;
    };
    // Error rows whose zh-CN text ends in its only placeholder, longest prefix first.
    std::vector<TrailingValue> trailing_;
};

// The compiled-in catalogue.
const NativeMessages& native_messages();
// Its JSON text as compiled in.
std::string_view native_messages_json();

// The placeholder names of `text` ("{name}" with an ASCII identifier), in
// order of first appearance.
std::vector<std::string> placeholders(std::string_view text);
// The locale's position in SUPPORTED_LOCALES, or nothing.
std::optional<std::size_t> locale_index(std::string_view locale);

}  // namespace zav_desktop

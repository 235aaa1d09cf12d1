#pragma once
// The window's language and the texts it shows itself.
//
// A NativeLocale chooses one of the catalogue's locales, keeps the user's
// choice in language.json under the user data root, and renders catalogue
// texts with their placeholders filled:
//
//   NativeLocale locale(user_data_root() / "language.json");
//   locale.select("en");                                   // {"en", saved}
//   locale.text("files.directory", {{"purpose", locale.text("files.results")}});
//   locale.error(failure.what());                          // any known error text, in "en"
//
// Errors raised in the shell carry a Chinese fallback text; a NativeError can
// also carry a display descriptor {"key": "native.<catalogue key>", "values":
// {...}} that the page translates itself:
//
//   throw native_error(FileAccessError("..."), "errors.files.changedRefresh");
//   ...
//   reply = native_error_payload(failure);   // {"ok": false, "error": ..., "display": ...}
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_desktop {

inline constexpr std::string_view LANGUAGE_SCHEMA = "zav-native-language/1";
// A preference file larger than this is not read.
inline constexpr std::uintmax_t MAX_LANGUAGE_FILE_BYTES = 16'384;
inline constexpr std::string_view UNSUPPORTED_LOCALE = "unsupported_locale";
inline constexpr std::string_view UNSAFE_PREFERENCE_PATH = "Unsafe preference path";
inline constexpr std::string_view UNKNOWN_NATIVE_KEY = "Unknown native message key";
inline constexpr std::string_view INVALID_NATIVE_VALUE = "Invalid native message value";
inline constexpr std::string_view DISPLAY_KEY_PREFIX = "native.";

// A placeholder value: text, whole number, decimal number, truth value or null.
using NativeValue = std::variant<std::string, std::int64_t, double, bool, std::nullptr_t>;
using NativeValues = std::vector<std::pair<std::string, NativeValue>>;

// An error the shell shows the user: its text is the fallback message, its
// optional display descriptor names a catalogue key and values.
class NativeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
    const std::optional<nlohmann::json>& display() const { return display_; }
    void set_display(nlohmann::json display) { display_ = std::move(display); }

private:
    std::optional<nlohmann::json> display_;
};

// Identity of a preference file from one status query: size, modification
// and status-change times in nanoseconds, inode.
struct FileIdentity {
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::uintmax_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct LocaleSelection {
    std::string locale;
    bool saved = false;
};

class NativeLocale {
public:
    // Loads the preference at once; without a path nothing is ever read or
    // written and the locale stays "zh-CN" until select.
    explicit NativeLocale(std::optional<std::filesystem::path> preference_path = std::nullopt);

    const std::string& locale() const { return locale_; }
    const std::optional<std::filesystem::path>& preference_path() const { return preference_path_; }
    static std::vector<std::string> supported();

    // Switches the language (at once, whether or not saving succeeds) and
    // saves it. std::invalid_argument "unsupported_locale" for another code.
    LocaleSelection select(std::string_view code);
    // The key's text in the current locale (else zh-CN, else the key) with
    // the named placeholders replaced in a single pass.
    std::string text(std::string_view key, const NativeValues& values = {}) const;
    // A known error text (in any locale) in the current locale; other texts
    // unchanged.
    std::string error(std::string_view message) const;
    // Title and body of a start-up failure notice for `failure`.
    std::pair<std::string, std::string> startup_failure(const std::exception& failure) const;

private:
    std::optional<std::filesystem::path> preference_path_;
    std::string locale_;
    std::optional<std::string> saved_code_;
    std::optional<FileIdentity> saved_identity_;
};

// The page's own settings (the analysis form's values and measures), kept
// beside the language in a file of the same kind and written the same way:
// through a temporary file and one rename, never through a link, at most
// MAX_LANGUAGE_FILE_BYTES. The shell keeps whatever JSON object the page
// hands it (depth and size bounded) and gives it back at the next start; the
// page checks the values against its settings table when it applies them.
inline constexpr std::string_view PAGE_SETTINGS_SCHEMA = "zav-page-settings/1";
inline constexpr int MAX_PAGE_SETTINGS_DEPTH = 4;

class PagePreferences {
public:
    // Reads the file; a missing, linked, oversized or malformed one gives
    // an empty object.
    explicit PagePreferences(std::optional<std::filesystem::path> path);

    const nlohmann::json& value() const { return value_; }
    // Keeps `value` (in force at once) and saves it; false when it could not
    // be saved. std::invalid_argument "invalid_page_settings" for anything
    // but an object within the depth and size bounds.
    bool save(const nlohmann::json& value);

private:
    std::optional<std::filesystem::path> path_;
    nlohmann::json value_ = nlohmann::json::object();
};

// The folder last chosen in the folder dialog for each purpose ("input",
// "output", "association"), kept in a file of the same kind so that the
// next start can open it again without the dialog (`reopen` of the files
// object). The page never sees the paths; the file holds only folders the
// user picked.
inline constexpr std::string_view CHOSEN_FOLDERS_SCHEMA = "zav-chosen-folders/1";

class ChosenFolders {
public:
    // Reads the file; a missing, linked, oversized or malformed one keeps
    // no folder.
    explicit ChosenFolders(std::optional<std::filesystem::path> path);
    // The folder kept for `purpose`, when there is one.
    std::optional<std::filesystem::path> folder(std::string_view purpose) const;
    // Keeps `folder` for `purpose` and saves the file; false when it could
    // not be saved (the folder stays kept for this session).
    bool remember(std::string_view purpose, const std::filesystem::path& folder);

private:
    std::optional<std::filesystem::path> path_;
    nlohmann::json folders_ = nlohmann::json::object();
};

// The identity of `path`, or nothing when it is a link, too large or has no
// status (missing included).
std::optional<FileIdentity> preference_identity(const std::filesystem::path& path);

// The exact text of language.json for `code` (without the final line feed).
std::string language_file_text(std::string_view code);

// Fills the placeholders of `text` from `values` in one pass.
std::string render(std::string_view text, const NativeValues& values);
std::string value_text(const NativeValue& value);

// The module-wide default locale (no preference file, always "zh-CN").
const NativeLocale& default_native_locale();

// A key's text from `locale`, or from the default locale when none is given.
std::string native_text(const NativeLocale* locale, std::string_view key, const NativeValues& values = {});

// Attaches the display descriptor to `error` and answers it.
// std::invalid_argument "Unknown native message key" for a key outside the
// catalogue.
template <class E>
E native_error(E error, std::string_view key, const NativeValues& values = {});
nlohmann::json display_descriptor(std::string_view key, const NativeValues& values);
// Values arriving as a JSON object; std::invalid_argument "Invalid native
// message value" for a list or mapping among them.
NativeValues native_values_from_json(const nlohmann::json& values);

// The failure reply for the page: ok false, error the text, and the display
// descriptor when it names a catalogue key behind "native.".
nlohmann::json native_error_payload(const std::exception& failure);

template <class E>
E native_error(E error, std::string_view key, const NativeValues& values) {
    static_assert(std::is_base_of_v<NativeError, E>);
    error.set_display(display_descriptor(key, values));
    return error;
}

}  // namespace zav_desktop

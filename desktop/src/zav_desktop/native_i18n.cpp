#include "zav_desktop/native_i18n.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "zav_desktop/native_messages_data.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"

namespace fs = std::filesystem;

namespace zav_desktop {
namespace {

constexpr std::string_view FAILURE_TITLE_KEY = "startup.failureTitle";
constexpr std::string_view FAILURE_BODY_KEY = "startup.failureBody";
constexpr std::string_view FAILURE_REASON_KEY = "startup.integrityOrAccessFailure";

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The whole preference file, read without following a link and never more
// than its size cap.
std::optional<std::string> read_preference(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    zav_worker::io::FileDescriptor file(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > MAX_LANGUAGE_FILE_BYTES) return std::nullopt;
    }
    return text;
}

std::string random_hex32() {
    std::string uuid = zav_worker::random_uuid();
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    return uuid;
}

bool is_link(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// Writes `text` through a temporary file beside `target` and one rename.
// false on any operating-system failure or an unsafe target.
bool write_preference(const fs::path& target, const std::string& text) {
    const fs::path temporary = target.parent_path() / (target.filename().string() + "." + random_hex32() + ".tmp");
    bool saved = false;
    try {
        fs::create_directories(target.parent_path());
        if (is_link(target)) throw std::runtime_error(std::string(UNSAFE_PREFERENCE_PATH));
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) zav_worker::io::raise_os_error("create", temporary, errno);
        zav_worker::io::FileDescriptor file(fd);
        zav_worker::io::write_synced(
            file, temporary, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            zav_worker::io::raise_os_error("rename", target, errno);
        }
        saved = true;
    } catch (const std::exception&) {
        saved = false;
    }
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return saved;
}

bool save_preference(const fs::path& target, std::string_view code, std::optional<FileIdentity>& identity) {
    if (!write_preference(target, language_file_text(code) + "\n")) return false;
    identity = preference_identity(target);
    return true;
}

bool within_depth(const nlohmann::json& value, int depth) {
    if (!value.is_structured()) return true;
    if (depth <= 0) return false;
    for (const auto& item : value) {
        if (!within_depth(item, depth - 1)) return false;
    }
    return true;
}

}  // namespace

PagePreferences::PagePreferences(std::optional<fs::path> path) : path_(std::move(path)) {
    if (!path_ || !preference_identity(*path_)) return;
    const auto text = read_preference(*path_);
    if (!text) return;
    const nlohmann::json file = nlohmann::json::parse(*text, nullptr, false);
    if (file.is_discarded() || !file.is_object() || file.value("schema", "") != PAGE_SETTINGS_SCHEMA) return;
    const auto found = file.find("settings");
    if (found == file.end() || !found->is_object() || !within_depth(*found, MAX_PAGE_SETTINGS_DEPTH)) return;
    value_ = *found;
}

bool PagePreferences::save(const nlohmann::json& value) {
    if (!value.is_object() || !within_depth(value, MAX_PAGE_SETTINGS_DEPTH)) {
        throw std::invalid_argument("invalid_page_settings");
    }
    nlohmann::ordered_json file;
    file["schema"] = PAGE_SETTINGS_SCHEMA;
    file["settings"] = value;
    const std::string text = zav_worker::write_json(file, zav_worker::SPACED_JSON) + "\n";
    if (text.size() > MAX_LANGUAGE_FILE_BYTES) throw std::invalid_argument("invalid_page_settings");
    value_ = value;
    return path_ ? write_preference(*path_, text) : true;
}

ChosenFolders::ChosenFolders(std::optional<fs::path> path) : path_(std::move(path)) {
    if (!path_ || !preference_identity(*path_)) return;
    const auto text = read_preference(*path_);
    if (!text) return;
    const nlohmann::json file = nlohmann::json::parse(*text, nullptr, false);
    if (file.is_discarded() || !file.is_object() || file.value("schema", "") != CHOSEN_FOLDERS_SCHEMA) return;
    const auto found = file.find("folders");
    if (found == file.end() || !found->is_object()) return;
    for (const auto& [purpose, folder] : found->items()) {
        if (folder.is_string() && fs::path(folder.get<std::string>()).is_absolute()) folders_[purpose] = folder;
    }
}

std::optional<fs::path> ChosenFolders::folder(std::string_view purpose) const {
    const auto found = folders_.find(std::string(purpose));
    if (found == folders_.end()) return std::nullopt;
    return fs::path(found->get<std::string>());
}

bool ChosenFolders::remember(std::string_view purpose, const fs::path& folder) {
    folders_[std::string(purpose)] = folder.string();
    if (!path_) return true;
    nlohmann::ordered_json file;
    file["schema"] = CHOSEN_FOLDERS_SCHEMA;
    file["folders"] = folders_;
    const std::string text = zav_worker::write_json(file, zav_worker::SPACED_JSON) + "\n";
    if (text.size() > MAX_LANGUAGE_FILE_BYTES) return false;
    return write_preference(*path_, text);
}

std::optional<FileIdentity> preference_identity(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    if (S_ISLNK(status.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(status.st_size) > MAX_LANGUAGE_FILE_BYTES) return std::nullopt;
    return FileIdentity{static_cast<std::uintmax_t>(status.st_size), nanoseconds(status.st_mtim),
                        nanoseconds(status.st_ctim), static_cast<std::uintmax_t>(status.st_ino)};
}

std::string language_file_text(std::string_view code) {
    nlohmann::ordered_json value;
    value["schema"] = LANGUAGE_SCHEMA;
    value["locale"] = code;
    return zav_worker::write_json(value, zav_worker::SPACED_JSON);
}

NativeLocale::NativeLocale(std::optional<fs::path> preference_path)
    : preference_path_(std::move(preference_path)), locale_(DEFAULT_LOCALE) {
    if (!preference_path_) return;
    const auto identity = preference_identity(*preference_path_);
    if (!identity) return;
    const auto text = read_preference(*preference_path_);
    if (!text) return;
    const nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return;
    const auto code = value.find("locale");
    if (code == value.end() || !code->is_string() || !locale_index(code->get<std::string>())) return;
    locale_ = code->get<std::string>();
    saved_code_ = locale_;
    saved_identity_ = identity;
}

std::vector<std::string> NativeLocale::supported() {
    return {SUPPORTED_LOCALES.begin(), SUPPORTED_LOCALES.end()};
}

LocaleSelection NativeLocale::select(std::string_view code) {
    if (!locale_index(code)) throw std::invalid_argument(std::string(UNSUPPORTED_LOCALE));
    locale_ = std::string(code);
    if (!preference_path_) return {locale_, true};
    if (saved_code_ == locale_ && saved_identity_ && preference_identity(*preference_path_) == saved_identity_) {
        return {locale_, true};
    }
    std::optional<FileIdentity> identity;
    if (!save_preference(*preference_path_, locale_, identity)) return {locale_, false};
    saved_code_ = locale_;
    saved_identity_ = identity;
    return {locale_, true};
}

std::string NativeLocale::text(std::string_view key, const NativeValues& values) const {
    const auto& catalogue = native_messages();
    auto found = catalogue.text(locale_, key);
    if (!found) found = catalogue.text(DEFAULT_LOCALE, key);
    return render(found ? *found : key, values);
}

std::string NativeLocale::error(std::string_view message) const {
    const auto key = native_messages().error_key(message);
    return key ? text(*key) : std::string(message);
}

std::pair<std::string, std::string> NativeLocale::startup_failure(const std::exception& failure) const {
    const auto key = native_messages().error_key(failure.what());
    const std::string reason = text(key ? *key : FAILURE_REASON_KEY);
    return {text(FAILURE_TITLE_KEY), text(FAILURE_BODY_KEY, {{"reason", reason}})};
}

std::string value_text(const NativeValue& value) {
    struct Visitor {
        std::string operator()(const std::string& text) const { return text; }
        std::string operator()(std::int64_t number) const { return std::to_string(number); }
        std::string operator()(double number) const { return zav_worker::python_float_repr(number); }
        std::string operator()(bool truth) const { return truth ? "True" : "False"; }
        std::string operator()(std::nullptr_t) const { return "None"; }
    };
    return std::visit(Visitor{}, value);
}

std::string render(std::string_view text, const NativeValues& values) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '{') {
            const std::size_t close = text.find('}', i + 1);
            if (close != std::string_view::npos) {
                const std::string_view name = text.substr(i + 1, close - i - 1);
                const auto names = placeholders(text.substr(i, close - i + 1));
                if (names.size() == 1 && names[0] == name) {
                    const auto value = std::find_if(values.begin(), values.end(),
                                                    [&](const auto& item) { return item.first == name; });
                    if (value != values.end()) {
                        out += value_text(value->second);
                        i = close + 1;
                        continue;
                    }
                }
            }
        }
        out += text[i++];
    }
    return out;
}

const NativeLocale& default_native_locale() {
    static const NativeLocale locale;
    return locale;
}

std::string native_text(const NativeLocale* locale, std::string_view key, const NativeValues& values) {
    return (locale != nullptr ? *locale : default_native_locale()).text(key, values);
}

nlohmann::json display_descriptor(std::string_view key, const NativeValues& values) {
    if (!native_messages().has_key(key)) throw std::invalid_argument(std::string(UNKNOWN_NATIVE_KEY));
    nlohmann::json mapping = nlohmann::json::object();
    for (const auto& [name, value] : values) {
        std::visit([&](const auto& item) { mapping[name] = item; }, value);
    }
    return nlohmann::json{{"key", std::string(DISPLAY_KEY_PREFIX) + std::string(key)}, {"values", mapping}};
}

NativeValues native_values_from_json(const nlohmann::json& values) {
    NativeValues out;
    if (!values.is_object()) throw std::invalid_argument(std::string(INVALID_NATIVE_VALUE));
    for (const auto& [name, value] : values.items()) {
        if (value.is_string()) out.emplace_back(name, value.get<std::string>());
        else if (value.is_boolean()) out.emplace_back(name, value.get<bool>());
        else if (value.is_number_integer()) out.emplace_back(name, value.get<std::int64_t>());
        else if (value.is_number_float()) out.emplace_back(name, value.get<double>());
        else if (value.is_null()) out.emplace_back(name, nullptr);
        else throw std::invalid_argument(std::string(INVALID_NATIVE_VALUE));
    }
    return out;
}

nlohmann::json native_error_payload(const std::exception& failure) {
    nlohmann::json reply{{"ok", false}, {"error", failure.what()}};
    const auto* native = dynamic_cast<const NativeError*>(&failure);
    if (native == nullptr || !native->display() || !native->display()->is_object()) return reply;
    const nlohmann::json& display = *native->display();
    const auto key = display.find("key");
    if (key == display.end() || !key->is_string()) return reply;
    const std::string& text = key->get_ref<const std::string&>();
    if (!text.starts_with(DISPLAY_KEY_PREFIX)) return reply;
    if (!native_messages().has_key(text.substr(DISPLAY_KEY_PREFIX.size()))) return reply;
    reply["display"] = display;
    return reply;
}

}  // namespace zav_desktop

#include "zav_desktop/tasks/support.h"

#include <cctype>
#include <stdexcept>

#include "zav_desktop/file_provider.h"

namespace zav_desktop::tasks {

void refuse(std::string_view key, const NativeValues& values) {
    throw FileAccessError(native_text(nullptr, key, values));
}

void file_grant_expired() { throw FileAccessError(std::string(FILE_GRANT_EXPIRED)); }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string text_field(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) throw std::invalid_argument(std::string("missing ") + key);
    return found->get<std::string>();
}

}  // namespace zav_desktop::tasks

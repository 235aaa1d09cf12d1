#include "zav_worker/attempt_files.h"

#include <exception>
#include <string>

#include "zav_contracts/json_text.h"
#include "zav_worker/io/state_file.h"

namespace zav_worker::attempt_files {

std::optional<nlohmann::ordered_json> read_object(const std::filesystem::path& path, std::uintmax_t max_bytes) {
    std::optional<std::string> text;
    try {
        text = io::read_state_file(path, max_bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!text) return std::nullopt;
    nlohmann::ordered_json value = read_ordered_json(*text, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

bool bare_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace zav_worker::attempt_files

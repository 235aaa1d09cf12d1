#include "zav_worker/m08_results.h"

#include <algorithm>
#include <cctype>

#include "phonetic_core/manipulation/m08_rules.h"
#include "zav_worker/case_fold.h"

namespace zav_worker::m08_results {

namespace {

using namespace http_status;

std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool digits(std::string_view text) {
    return !text.empty() && text.size() <= 15 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string folded(std::string_view name) {
    if (auto f = case_folded(name)) return *f;
    // Text that is not UTF-8 is compared as it is.
    return std::string(name);
}

std::string display_name(const Json& manifest, const Json& file) {
    const std::string id = file.value("id", "");
    const auto aliases = manifest.find("aliases");
    if (aliases != manifest.end() && aliases->is_object()) {
        const auto alias = aliases->find(id);
        if (alias != aliases->end() && alias->is_string()) return alias->get<std::string>();
    }
    return file.value("name", "");
}

bool removed(const Json& manifest, const std::string& id) {
    const auto deleted = manifest.find("deleted");
    if (deleted == manifest.end() || !deleted->is_array()) return false;
    return std::find(deleted->begin(), deleted->end(), Json(id)) != deleted->end();
}

void check_ids(const std::vector<std::string>& ids) {
    std::set<std::string> seen;
    for (const std::string& id : ids) {
        if (!seen.insert(id).second) throw JobError("m08_duplicate_id", UNPROCESSABLE);
    }
}

void check_one(const std::vector<std::string>& ids) {
    if (ids.size() != 1) throw JobError("m08_one_result_required", UNPROCESSABLE);
}

bool valid_name(std::string_view name) {
    const std::size_t n = code_points(name);
    if (n < 1 || n > MAX_RESULT_NAME_CHARS || name.front() == '.') return false;
    if (name.size() < 4 || folded(name.substr(name.size() - 4)) != ".wav") return false;
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (std::string_view("/\\:<>\"|?*").find(c) != std::string_view::npos) return false;
    }
    return true;
}

void check_rename(const std::vector<std::string>& ids, const std::vector<std::string>& names,
                  const std::set<std::string>& taken) {
    if (names.size() != ids.size()) throw JobError("m08_name_conflict", CONFLICT);
    std::set<std::string> fresh;
    for (const std::string& name : names) {
        if (!fresh.insert(folded(name)).second) throw JobError("m08_name_conflict", CONFLICT);
    }
    for (const std::string& name : names) {
        if (!valid_name(name)) throw JobError("m08_invalid_name", UNPROCESSABLE);
    }
    for (const std::string& name : fresh) {
        if (taken.contains(name)) throw JobError("m08_name_conflict", CONFLICT);
    }
}

std::string copy_name(std::string_view stem, double start, double end, const std::vector<std::string>& taken) {
    const std::string prefix = phonetic_core::manipulation::name_prefix(stem, start, end) + "_";
    const std::string folded_prefix = folded(prefix);
    long long largest = 0;
    for (const std::string& name : taken) {
        const std::string f = folded(name);
        if (!f.starts_with(folded_prefix) || !f.ends_with(".wav")) continue;
        const std::string_view body = std::string_view(f).substr(0, f.size() - 4);
        const std::size_t cut = body.rfind('_');
        if (cut == std::string_view::npos || cut + 1 < folded_prefix.size()) continue;
        const std::string_view number = body.substr(cut + 1);
        if (digits(number)) largest = std::max(largest, std::stoll(std::string(number)));
    }
    return prefix + std::to_string(largest + 1) + ".wav";
}

}  // namespace zav_worker::m08_results

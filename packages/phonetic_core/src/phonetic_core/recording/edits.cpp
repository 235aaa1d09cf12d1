#include "phonetic_core/recording/edits.h"

#include <algorithm>

namespace phonetic_core::recording {

namespace {

std::int64_t whole(const nlohmann::ordered_json& span, const char* key) {
    const auto it = span.find(key);
    if (it == span.end() || !it->is_number_integer()) throw RecordingValueError(SELECTION_NOT_WHOLE);
    return it->get<std::int64_t>();
}

std::int64_t bound(const nlohmann::json& value) {
    // A truth value is not a number here, and neither is a real of whole value.
    if (!value.is_number_integer()) throw RecordingValueError(SELECTION_NOT_WHOLE);
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        throw RecordingValueError(SELECTION_OUT_OF_RANGE);
    return value.get<std::int64_t>();
}

void check_range(const EditList& list, std::int64_t start, std::int64_t end) {
    if (start < 0 || start > end || end > frames(list)) throw RecordingValueError(SELECTION_OUT_OF_RANGE);
}

EditList select_checked(const EditList& list, std::int64_t start, std::int64_t end) {
    EditList out;
    std::int64_t offset = 0;
    for (const auto& span : list) {
        const std::int64_t s = whole(span, "start");
        const std::int64_t length = whole(span, "end") - s;
        const std::int64_t left = std::max(start, offset);
        const std::int64_t right = std::min(end, offset + length);
        if (right > left) {
            Span piece = span;
            piece["start"] = s + left - offset;
            piece["end"] = s + right - offset;
            out.push_back(std::move(piece));
        }
        offset += length;
    }
    return out;
}

void append(EditList& to, EditList from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

std::int64_t frames(const EditList& list) {
    std::int64_t total = 0;
    for (const auto& span : list) total += whole(span, "end") - whole(span, "start");
    return total;
}

EditList select(const EditList& list, std::int64_t start, std::int64_t end) {
    check_range(list, start, end);
    return select_checked(list, start, end);
}

EditList select(const EditList& list, const nlohmann::json& start, const nlohmann::json& end) {
    return select(list, bound(start), bound(end));
}

EditList remove(const EditList& list, std::int64_t start, std::int64_t end) {
    check_range(list, start, end);
    EditList out = select_checked(list, 0, start);
    append(out, select_checked(list, end, frames(list)));
    return out;
}

EditList remove(const EditList& list, const nlohmann::json& start, const nlohmann::json& end) {
    return remove(list, bound(start), bound(end));
}

EditList insert(const EditList& list, std::int64_t at, const EditList& clipboard) {
    const std::int64_t total = frames(list);
    EditList out = select(list, 0, at);
    append(out, clipboard);
    append(out, select(list, at, total));
    return out;
}

EditList insert(const EditList& list, const nlohmann::json& at, const EditList& clipboard) {
    return insert(list, bound(at), clipboard);
}

}  // namespace phonetic_core::recording

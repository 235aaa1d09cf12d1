#pragma once
// Edit lists: a version of a take as an ordered list of spans over stored
// audio. A span is a JSON object with whole-number `start` and `end` (a
// half-open frame range of its own source) and any further fields, which
// every operation copies unchanged. The list's audio is its spans' ranges
// concatenated in order. Operations return new lists and never merge spans;
// a selection never yields a span of zero length.
//
//   EditList take = {{{"file", "a.f32"}, {"start", 0}, {"end", 100}}};
//   EditList cut = remove(take, 10, 20);       // [0,10) and [20,100)
//   EditList back = insert(cut, 10, select(take, 10, 20));
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/recording/errors.h"

namespace phonetic_core::recording {

using Span = nlohmann::ordered_json;
using EditList = std::vector<Span>;

inline constexpr const char* SELECTION_NOT_WHOLE = "选区必须使用整数采样帧";
inline constexpr const char* SELECTION_OUT_OF_RANGE = "选区超出当前版本";

// The list's length in frames: the sum of end - start over its spans.
std::int64_t frames(const EditList& list);

// Bounds given as JSON values are checked to be whole numbers (a truth value
// or a real such as 1.0 is refused); the integer forms skip that check.
EditList select(const EditList& list, const nlohmann::json& start, const nlohmann::json& end);
EditList select(const EditList& list, std::int64_t start, std::int64_t end);
EditList remove(const EditList& list, const nlohmann::json& start, const nlohmann::json& end);
EditList remove(const EditList& list, std::int64_t start, std::int64_t end);
EditList insert(const EditList& list, const nlohmann::json& at, const EditList& clipboard);
EditList insert(const EditList& list, std::int64_t at, const EditList& clipboard);

}  // namespace phonetic_core::recording

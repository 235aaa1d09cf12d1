#pragma once
// What the phonology executor checks of a child's answer before anything is
// published.
//
//   auto files = unpack(answer_bytes, input_sha256, "export");
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zav_worker::m14_executor {

inline constexpr std::size_t MAX_ANSWER_BYTES = 16'000'000;
inline constexpr std::size_t MAX_MANIFEST_BYTES = 100'000;
inline constexpr std::size_t MAX_FILE_BYTES = 16'000'000;

// The answer's files as (name, bytes), in answer order. Fails with a
// PhonologyError: m14_invalid_bundle (framing, sizes, trailing bytes), the
// child's own code, m14_input_changed (kind or digest), m14_incomplete_output
// (names of the action), m14_output_hash (a short or changed file).
std::vector<std::pair<std::string, std::string>> unpack(std::string_view answer, std::string_view input_sha256,
                                                        std::string_view action);

}  // namespace zav_worker::m14_executor

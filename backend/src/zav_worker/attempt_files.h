#pragma once
// What a bounded child leaves in its attempt folder, as the executor that
// watches the folder reads it back: small JSON files (its status, its
// answer) and the plain names of its result files.
//
//   if (const auto status = attempt_files::read_object(folder / "status.json", 65'536)) progressed(*status);
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zav_worker::attempt_files {

// The JSON object in `path`, or nothing when the file is absent, not a
// plain regular file, larger than `max_bytes`, not JSON or not an object
// (a child may still be writing it).
std::optional<nlohmann::ordered_json> read_object(const std::filesystem::path& path, std::uintmax_t max_bytes);

// Whether `name` is one plain file name: not empty, not "." or "..", and
// with no separator or NUL.
bool bare_name(std::string_view name);

}  // namespace zav_worker::attempt_files

#pragma once
// The table preview of a parameter file (an XLSX workbook or a .zav.sqlite /
// .zav.sqlite3 table of the acoustic analysis): the file's bytes go to a
// short-lived child of this executable (entry module
// "zav_worker.parameter_preview"), which reads the whole table with the
// legacy parameter reader and answers it as a ParameterTable. The service
// process never decodes the file itself.
//
// Child protocol (standard input and output; "--preview" or no argument):
//   child -> parent  its process id, a line feed (before it reads anything)
//   parent -> child  one JSON header line {"size", "name"}, then `size` bytes
//   child -> parent  the ParameterTable object, or {"error": "invalid_parameter_table"};
//                    an answer over PARAMETER_PREVIEW_MAX_BYTES is not written
//                    and the child exits PARAMETER_CHILD_EXIT_REFUSED
//
//   PreviewScope scope("local");                 // memoized per owner scope
//   Json table = render(bytes, "take 3.xlsx");
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker {

inline constexpr std::string_view PARAMETER_PREVIEW_MODULE = "zav_worker.parameter_preview";
// The fixed Linux entry of the runtime profile and its request argument.
inline constexpr std::string_view PARAMETER_PREVIEW_LINUX_ENTRY = "parameter_preview";
inline constexpr std::string_view PARAMETER_PREVIEW_ARGUMENT = "--preview";
// The memo's kind for tables.
inline constexpr std::string_view PARAMETER_PREVIEW_KIND = "parameters";

// Input bytes of a file, and output bytes of the child's answer.
inline constexpr std::size_t PARAMETER_PREVIEW_MAX_BYTES = 16'000'000;
inline constexpr std::size_t PARAMETER_HEADER_MAX_BYTES = 8'192;
// The child's process-id line within its output.
inline constexpr std::size_t PARAMETER_PID_LINE_BYTES = 64;
inline constexpr std::size_t PARAMETER_PID_MAX_DIGITS = 20;
inline constexpr std::int64_t PARAMETER_CHILD_MEMORY_BYTES = 512'000'000;
inline constexpr double PARAMETER_PREVIEW_DEFAULT_TIMEOUT_SECONDS = 20.0;
inline constexpr int PARAMETER_CHILD_EXIT_OK = 0;
inline constexpr int PARAMETER_CHILD_EXIT_REFUSED = 2;

inline constexpr std::string_view PARAMETER_INPUT_BUDGET = "parameter_input_budget";
inline constexpr std::string_view PARAMETER_READ_FAILED = "parameter_read_failed";
inline constexpr std::string_view PARAMETER_READ_TIMEOUT = "parameter_read_timeout";
inline constexpr std::string_view INVALID_PARAMETER_TABLE = "invalid_parameter_table";
inline constexpr std::string_view PREVIEW_PLATFORM_UNVERIFIED = "preview_platform_unverified";

// The header line (ending in a line feed) for `size` bytes of a file `name`.
std::string parameter_header(std::size_t size, std::string_view name);

// The child's answer for a file: the table object (schema_version, sha256,
// columns, kinds, rows) or {"error": "invalid_parameter_table"} when the
// reader refuses it.
nlohmann::ordered_json parameter_answer(std::span<const std::uint8_t> bytes, std::string_view name);

// Reads a child's whole output: a line of 1 to PARAMETER_PID_MAX_DIGITS
// digits, then at most PARAMETER_PREVIEW_MAX_BYTES of JSON. PreviewError
// parameter_read_failed 422 when malformed, not JSON or not a valid
// ParameterTable; invalid_parameter_table 422 for an `error` answer.
nlohmann::ordered_json parse_parameter_output(std::string_view output);

// The table of a parameter file, read in a bounded child: on Linux the
// runtime profile's entry "parameter_preview" with "--preview" (memory
// 512,000,000 bytes, `timeout_seconds`); memoized under the kind
// "parameters" by owner scope, the bytes' SHA-256 and the name. PreviewError
// parameter_input_budget 413 for no bytes, more than
// PARAMETER_PREVIEW_MAX_BYTES or a header over PARAMETER_HEADER_MAX_BYTES;
// parameter_read_timeout 503 (the child is killed); parameter_read_failed
// 503 for the runner's other bounds and failures (a profile that does not
// load among them), 422 for a broken answer; preview_platform_unverified 503
// where the runner has no verified boundary, and on every host but Linux.
nlohmann::ordered_json render(std::span<const std::uint8_t> bytes, std::string_view name,
                                              double timeout_seconds = PARAMETER_PREVIEW_DEFAULT_TIMEOUT_SECONDS);

// The entry: no argument or PARAMETER_PREVIEW_ARGUMENT runs the child; any
// other argument list answers PARAMETER_CHILD_EXIT_REFUSED.
int parameter_preview_main(const std::vector<std::string>& argv);

}  // namespace zav_worker

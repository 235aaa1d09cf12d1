#pragma once
// The parameter window's child: one view of a parameter file that the desktop
// streamed into the local store (a result bundle "m01-bundle/2", its XLSX
// copy, or an older one-table result), answered through files in a request
// folder. The host never opens the file itself.
//
// Request folder (its path is the child's only argument):
//   request.json   written by the host: source (the stored file), cache (the
//                  converted bundle of an XLSX copy), name (the file's own
//                  name), sha256 (its digest), view (object or null)
//   response.json  written by the child: {"result": <window or table>} or
//                  {"error": <code>}
//
//   ordered_json answer = run_parameter_request(request);   // the window, or a table
//   convert_xlsx("result.xlsx", "cache/<sha>.sqlite");       // once per XLSX content
//
// A bundle answers its display window (io::window). An XLSX copy is first
// converted into a bundle at `cache` (built under a temporary name, then
// moved into place, so a view never sees half a bundle) and read from there
// afterwards. A file that is no bundle (not_parameter_bundle) is read whole
// with the legacy reader when it holds at most
// PARAMETER_LEGACY_MAX_BYTES. Failure texts beginning with "parameter_",
// "invalid_parameter" or "not_parameter" are the answer's code; every other
// failure answers invalid_parameter_table.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zav_worker {

inline constexpr std::string_view PARAMETER_BUNDLE_CHILD_MODULE = "zav_worker.parameter_bundle_child";
// The fixed Linux entry of the runtime profile (a request-folder entry).
inline constexpr std::string_view PARAMETER_BUNDLE_LINUX_ENTRY = "parameter_bundle";

inline constexpr std::string_view PARAMETER_REQUEST_FILE = "request.json";
inline constexpr std::string_view PARAMETER_RESPONSE_FILE = "response.json";
inline constexpr std::string_view PARAMETER_BUILDING_SUFFIX = ".building";
inline constexpr std::string_view PARAMETER_XLSX_SUFFIX = ".xlsx";
// The request the host writes is small: paths, a digest and at most 128 names.
inline constexpr std::size_t PARAMETER_REQUEST_MAX_BYTES = 1'048'576;
// A legacy table is read whole up to this many bytes.
inline constexpr std::int64_t PARAMETER_LEGACY_MAX_BYTES = 16'000'000;
inline constexpr int PARAMETER_BUNDLE_EXIT_OK = 0;
inline constexpr int PARAMETER_BUNDLE_EXIT_FAILED = 1;
inline constexpr int PARAMETER_BUNDLE_EXIT_USAGE = 2;

// The XLSX copy of a result bundle, as the export writes it.
inline constexpr std::size_t XLSX_BUNDLE_MAX_MEMBERS = 128;
inline constexpr std::uint64_t XLSX_BUNDLE_MAX_UNCOMPRESSED = 16'000'000'000ULL;
inline constexpr std::uint64_t XLSX_BUNDLE_MAX_SHARED_STRINGS = 16'000'000;
inline constexpr std::size_t XLSX_BUNDLE_SCAN_BLOCK = 1'048'576;
inline constexpr std::size_t XLSX_BUNDLE_SCAN_OVERLAP = 128;
inline constexpr std::size_t XLSX_BUNDLE_MAX_METADATA_ROWS = 129;
inline constexpr std::int64_t XLSX_BUNDLE_BATCH_ROWS = 2000;
inline constexpr std::string_view XLSX_FORMAT_REVISION_KEY = "format_revision";

// The answer for one request: the window of a bundle, or a legacy table
// {"schema_version": "m02/1", sha256, columns, kinds, rows}. Failures carry
// their code as their text (io::FormatError / io::LimitError) or are plain.
nlohmann::ordered_json run_parameter_request(const nlohmann::json& request);

// Rebuilds a bundle at `target` (which must not exist) from its XLSX copy.
// io::FormatError / io::LimitError with parameter_input_budget,
// invalid_parameter_table or not_parameter_bundle (no sheet "zav_metadata",
// or another format revision). A failed conversion removes what it wrote.
void convert_xlsx(const std::filesystem::path& xlsx, const std::filesystem::path& target);

// The code an answer carries for a failure's text.
std::string parameter_failure_code(std::string_view text);

// The entry: argv = {module, request folder}. Writes response.json; answers
// PARAMETER_BUNDLE_EXIT_OK once it is written (whatever it says).
int parameter_bundle_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker

#pragma once
// The M02/M09 local check: a developer check, started by no switch of the
// program (zav-devtools m02-m09-local), that works the desktop's own task
// bridge and granted-file provider without a window against a reviewed
// local job database: table reading, idempotent job admission,
// non-overwriting export, service restart, failure, retry and cancellation.
//
//   zav-devtools m02-m09-local [--root DIR]
//
// Below `root` (by default the source tree) it makes
// output/validation/m02-m09/local-<32 hex> with inputs/, cache/ (a new local
// file store), saved/ (the export target, starting with a decoy
// reconstructed.wav holding "keep original") and report.json; the job
// database is output/validation/p06/local-state.sqlite3, made from the
// program's own schema scripts when it does not exist yet and kept for later
// runs, whose earlier rows every run must leave exactly as they were.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zav_desktop::verification {

inline constexpr std::string_view M02_M09_COMMAND = "m02-m09-local";
inline constexpr std::string_view REVIEWED_DATABASE = "output/validation/p06/local-state.sqlite3";
inline constexpr std::string_view DECOY_BYTES = "keep original";
inline constexpr double M02_M09_JOB_LIMIT_SECONDS = 90.0;

// The reviewed job database at `database`, made from the schema scripts of
// `schema_folder` in a workspace of its own and copied into place when
// there is none yet (true then); an existing one is left as it is.
bool ensure_reviewed_database(const std::filesystem::path& database, const std::filesystem::path& schema_folder);

// Runs the check below `root` with the service program `program` (the zav
// executable; the build's REAPER program beside it is registered when
// present) and the schema scripts of `schema_folder`; prints the report's
// path; answers 0 when every condition held, else 1.
int m02_m09_local(const std::filesystem::path& root, const std::filesystem::path& program,
                  const std::filesystem::path& schema_folder);

// The command line of the subcommand (arguments after its name).
int m02_m09_local_main(const std::vector<std::string>& arguments);

}  // namespace zav_desktop::verification

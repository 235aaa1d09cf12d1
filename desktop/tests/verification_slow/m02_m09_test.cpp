// The windowless M02/M09 local check as the developer runs it
// (zav-devtools m02-m09-local), with the real local service and worker: its
// reviewed database kept across runs, the decoy that no export replaces,
// and a database with an active job refused before anything runs.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/check_environment.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::run_program;
using desktop_test::TempDir;
using nlohmann::json;

namespace {

using check_test::devtools;

// Both runs of a test pass the same `dir`, so they share one data home below the temporary folder.
std::map<std::string, std::optional<std::string>> isolated(const TempDir& dir) {
    return {{"XDG_DATA_HOME", (dir / "data").string()}};
}

// The report a run printed the path of.
json report_of(const desktop_test::Finished& run) {
    // The path is the first printed line; without a newline `find` gives `npos` and the whole
    // output is taken. Text that is not JSON makes the parse throw, which ends the test as a
    // failure.
    const std::string path = run.output.substr(0, run.output.find('\n'));
    return json::parse(read_file(path));
}

// Returns the shell's output, one line per row, each ended by a newline. A failed statement is
// recorded but does not stop the test, so the caller still gets whatever was printed.
std::string sql(const fs::path& database, const std::string& statement) {
    const auto done = run_program({"/usr/bin/sqlite3", "-batch", database.string(), statement});
    EXPECT_EQ(done.status, 0) << statement << "\n" << done.errors;
    return done.output;
}

TEST(M02M09LocalCheck, PassesTwiceOnOneReviewedDatabaseAndKeepsTheDecoy) {
    TempDir dir;
    const fs::path root = dir / "tree";
    // The tree does not exist yet, so this run has to create the database that the second run then
    // finds.
    const auto first = run_program({devtools(), "m02-m09-local", "--root", root.string()}, isolated(dir));
    ASSERT_EQ(first.status, 0) << first.errors << first.output;
    const json one = report_of(first);
    EXPECT_EQ(one["success"], true) << one.dump(1);
    EXPECT_EQ(one["database_created"], true);
    EXPECT_EQ(one["checks"].size(), 4U);
    EXPECT_EQ(one["temporary_files_remaining"], 0);
    const fs::path folder = fs::path(first.output.substr(0, first.output.find('\n'))).parent_path();
    EXPECT_EQ(folder.parent_path(), root / "output/validation/m02-m09");
    EXPECT_EQ(read_file(folder / "saved" / "reconstructed.wav"), "keep original");
    // The four results beside the decoy, the WAV under another name.
    std::set<std::string> saved;
    for (const auto& entry : fs::directory_iterator(folder / "saved")) saved.insert(entry.path().filename().string());
    // Four results and the decoy make five names; an export over the decoy would leave four.
    EXPECT_EQ(saved.size(), 5U);
    EXPECT_TRUE(saved.contains("reconstruction.zav.json"));

    // The second run keeps every row of the first exactly.
    const fs::path database = root / "output/validation/p06/local-state.sqlite3";
    const std::string rows = sql(database, "SELECT * FROM jobs ORDER BY id");
    // Sorting by state makes the expected text independent of the job ids. These four rows are the
    // `existing_rows` of the second run.
    EXPECT_EQ(sql(database, "SELECT state FROM jobs ORDER BY state"), "cancelled\nfailed\nfailed\nsucceeded\n");
    const auto second = run_program({devtools(), "m02-m09-local", "--root", root.string()}, isolated(dir));
    ASSERT_EQ(second.status, 0) << second.errors;
    const json two = report_of(second);
    EXPECT_EQ(two["database_created"], false);
    EXPECT_EQ(two["existing_rows"], 4);
    EXPECT_EQ(two["existing_rows_preserved"], true);
    const std::string after = sql(database, "SELECT * FROM jobs ORDER BY id");
    std::istringstream lines(rows);
    // New rows may sort between the old ones, so each old row is looked up separately instead of
    // comparing the start of the text.
    for (std::string line; std::getline(lines, line);) EXPECT_NE(after.find(line + "\n"), std::string::npos) << line;
    // Four rows kept and four added by the second run.
    EXPECT_EQ(sql(database, "SELECT count(*) FROM jobs"), "8\n");
}

TEST(M02M09LocalCheck, ADatabaseWithAnActiveJobIsRefusedAndLeftAsItWas) {
    TempDir dir;
    const fs::path root = dir / "tree";
    ASSERT_EQ(run_program({devtools(), "m02-m09-local", "--root", root.string()}, isolated(dir)).status, 0);
    const fs::path database = root / "output/validation/p06/local-state.sqlite3";
    // A finished run leaves exactly one cancelled job, so this makes one job active.
    sql(database, "UPDATE jobs SET state = 'running' WHERE state = 'cancelled'");
    const std::string before = sql(database, "SELECT * FROM jobs ORDER BY id");
    // The refusal still writes a report and prints its path, which `report_of` relies on.
    const auto refused = run_program({devtools(), "m02-m09-local", "--root", root.string()}, isolated(dir));
    EXPECT_EQ(refused.status, 1);
    const json report = report_of(refused);
    EXPECT_EQ(report["success"], false);
    EXPECT_EQ(report["error"], "Existing active jobs");
    EXPECT_EQ(report["checks"], json::array());
    // Equal text means that no row was added and the running job was not reset.
    EXPECT_EQ(sql(database, "SELECT * FROM jobs ORDER BY id"), before);
}

}  // namespace

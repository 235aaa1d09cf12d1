// The parameter table route of the local service as the desktop uses it:
// the built `zav --local-service`, a runtime profile naming the build, the
// pair of files the acoustic analysis writes posted over loopback, each read
// in a bounded child.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <vector>

#include "local_service/process_events.h"
#include "local_service/service_fixture.h"
#include "support/http_client.h"
#include "support/job_database.h"
#include "support/programs.h"
#include "support/runtime_profile.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_worker/local_acoustic_files.h"
#include "zav_contracts/sha256.h"

namespace {

namespace fs = std::filesystem;
using test_support::http_request;
using test_support::HttpReply;
using test_support::RunningProgram;
using zav_worker::Json;
using zav_worker::io::ExportTable;

using local_service_test::TOKEN;
using local_service_test::ProgramWatch;
using local_service_test::detail;
constexpr std::size_t ROWS = 2'400;
constexpr std::size_t NUMBER_COLUMNS = 40;

// An analysis-like table: Time_s, number columns with gaps, a label column.
ExportTable analysis_like() {
    ExportTable t;
    t.columns.push_back("Time_s");
    t.kinds.push_back("number");
    for (std::size_t c = 1; c <= NUMBER_COLUMNS; ++c) {
        t.columns.push_back("P" + std::to_string(c));
        t.kinds.push_back("number");
    }
    t.columns.push_back("text_label");
    t.kinds.push_back("text");
    for (std::size_t r = 0; r < ROWS; ++r) {
        zav_worker::io::ExportRow row;
        row.emplace_back(0.005 * static_cast<double>(r));
        for (std::size_t c = 1; c <= NUMBER_COLUMNS; ++c) {
            if ((r + c) % 97 == 0) {
                row.emplace_back(std::monostate{});
            } else {
                row.emplace_back(std::sin(0.01 * static_cast<double>(r * c)) * 100.0 + static_cast<double>(c));
            }
        }
        row.emplace_back(std::string(r % 3 == 0 ? "元音 a" : "consonant"));
        t.rows.push_back(std::move(row));
    }
    return t;
}

// The answer matches the table the pair was written from, cell by cell.
void expect_table(const Json& answer, const ExportTable& table, const std::string& bytes) {
    EXPECT_EQ(answer["schema_version"], "m02/1");
    EXPECT_EQ(answer["sha256"], zav_worker::sha256_hex(bytes));
    EXPECT_EQ(answer["columns"].get<std::vector<std::string>>(), table.columns);
    EXPECT_EQ(answer["kinds"].get<std::vector<std::string>>(), table.kinds);
    ASSERT_EQ(answer["rows"].size(), table.rows.size());
    std::size_t differences = 0;
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        const Json& row = answer["rows"][r];
        ASSERT_EQ(row.size(), table.columns.size()) << "row " << r;
        for (std::size_t c = 0; c < table.columns.size(); ++c) {
            const auto& want = table.rows[r][c];
            const Json& got = row[c];
            bool same = false;
            if (std::holds_alternative<std::monostate>(want)) same = got.is_null();
            if (const auto* x = std::get_if<double>(&want)) {
                same = got.is_number() && std::abs(got.get<double>() - *x) <= 1e-12 * std::max(1.0, std::abs(*x));
            }
            if (const auto* s = std::get_if<std::string>(&want)) same = got.is_string() && got.get<std::string>() == *s;
            if (!same && ++differences < 5) ADD_FAILURE() << "cell " << r << "," << c << ": " << got.dump();
        }
    }
    EXPECT_EQ(differences, 0u);
}

class ParameterRouteTest : public local_service_test::RunningLocalService {
protected:
    void SetUp() override { start_service(); }

    std::vector<std::string> headers(bool origin = true) const {
        auto lines = test_support::guarded_headers(port_, TOKEN, origin);
        lines.push_back("Content-Type: application/octet-stream");
        return lines;
    }
    HttpReply post(const std::string& query, const std::string& body, bool origin = true) {
        return http_request(port_, "POST", "/api/v1/preview/parameters" + query, headers(origin), body);
    }

    test_support::RuntimeProfileFile profile_;  // made before the service starts: it inherits the variable
};

TEST_F(ParameterRouteTest, ReadsBothFilesOfAnExportPairAndAnswersARepeatFromTheMemo) {
    const ExportTable table = analysis_like();
    const auto pair = zav_worker::io::build_pair(table, zav_worker::io::Limits());
    const std::string sqlite(pair.sqlite.begin(), pair.sqlite.end());
    const std::string xlsx(pair.xlsx.begin(), pair.xlsx.end());

    for (const auto& [name, bytes] : {std::pair{std::string("a.zav.sqlite"), sqlite}, std::pair{std::string("a.xlsx"), xlsx}}) {
        SCOPED_TRACE(name);
        HttpReply first;
        {
            ProgramWatch watch(service());
            first = post("?name=" + name, bytes);
            ASSERT_EQ(first.status, 200) << first.body.substr(0, 500);
            EXPECT_NE(watch.execs(), 0) << "the file is read in a child";
        }
        const Json answer = Json::parse(first.body);
        expect_table(answer, table, bytes);

        ProgramWatch watch(service());
        const HttpReply repeat = post("?name=" + name, bytes);
        ASSERT_EQ(repeat.status, 200);
        EXPECT_EQ(Json::parse(repeat.body), answer);
        EXPECT_EQ(watch.execs(), 0) << "a repeated table ran a child: "
                                     << testing::PrintToString(watch.command_lines());
    }
    // The same bytes under the other suffix are another file: SQLite bytes named as a workbook.
    const HttpReply renamed = post("?name=a.xlsx.zav.sqlite3", sqlite);
    ASSERT_EQ(renamed.status, 200);
    EXPECT_EQ(Json::parse(renamed.body)["rows"].size(), ROWS);
    const HttpReply misnamed = post("?name=A.XLSX", sqlite);
    EXPECT_EQ(misnamed.status, 422);
    EXPECT_EQ(detail(misnamed), "invalid_parameter_table");
}

TEST_F(ParameterRouteTest, RefusesBadRequestsWithTheirCodes) {
    const std::string garbage(5000, 'x');
    struct Case {
        const char* name;
        std::string query;
        std::string body;
        bool origin;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"not a workbook", "?name=a.xlsx", garbage, true, 422, "invalid_parameter_table"},
        {"not a database", "?name=a.zav.sqlite", garbage, true, 422, "invalid_parameter_table"},
        {"unknown suffix", "?name=a.csv", "Time_s\n0\n", true, 422, "invalid_parameter_table"},
        {"empty", "?name=a.xlsx", "", true, 413, "parameter_input_budget"},
        {"no name", "", garbage, true, 422, "invalid_request"},
        {"name of 221", "?name=" + std::string(216, 'n') + ".xlsx", garbage, true, 422, "invalid_request"},
        {"no Origin", "?name=a.xlsx", garbage, false, 403, "permission_denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpReply reply = post(c.query, c.body, c.origin);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(detail(reply), c.code);
    }
    // A name of exactly 220 characters passes the query check (and reaches the reader).
    EXPECT_EQ(detail(post("?name=" + std::string(215, 'n') + ".xlsx", garbage)), "invalid_parameter_table");
    // A declared length over 16,000,000 bytes is refused before any of it is sent.
    test_support::RawConnection connection(port_);
    std::string head = "POST /api/v1/preview/parameters?name=a.xlsx HTTP/1.1\r\n";
    for (const auto& line : headers()) head += line + "\r\n";
    head += "Content-Length: 16000001\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(connection.send(head));
    const HttpReply large = connection.read_reply();
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(detail(large), "parameter_input_budget");
}

}  // namespace

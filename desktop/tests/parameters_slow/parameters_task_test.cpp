// The page's "parameters" task against the real local service on Linux: an
// analysis saved beside its recording and opened again as the page does
// when the verified result read is refused, and long-recording bundles read
// window by window.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <thread>

#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_desktop/desktop_session.h"
#include "zav_worker/io/parameter_bundle.h"
#include "zav_contracts/sha256.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using desktop_test::TempDir;

// Upper limit on the polling below. When it runs out, the state assertion fails and prints the
// last view.
constexpr double JOB_WAIT_SECONDS = 120.0;
// At 0.005 s a row, 24,000 rows make 120 s.
constexpr std::int64_t BUNDLE_ROWS = 24'000;

// A long-recording bundle of two minutes and its XLSX copy in `folder`.
void write_bundle(const fs::path& folder) {
    namespace io = zav_worker::io;
    {
        // The inner scope destroys the writer before export_xlsx opens the same file.
        io::BundleWriter out(folder / "long.zav.sqlite");
        phonetic_core::models::DataFrame f;
        std::vector<double> t, f0;
        for (std::int64_t i = 0; i < BUNDLE_ROWS; ++i) {
            t.push_back(0.005 * static_cast<double>(i));
            // The pattern repeats every 200 rows, which is one second: 20 rows without a value,
            // then 180 with one. Row 20 holds 120, row 199 holds 149, and row 200 is empty again.
            f0.push_back(i % 200 < 20 ? std::numeric_limits<double>::quiet_NaN() : 100.0 + static_cast<double>(i % 50));
        }
        f.set("Time_s", t);
        f.set("pF0", f0);
        out.append("params", f);
        // The duration is 120 s, one step beyond the last row's time of 119.995 s.
        out.finish(nlohmann::ordered_json{{"duration_s", 0.005 * BUNDLE_ROWS}, {"computation_revision", "test"}});
    }
    io::export_xlsx(folder / "long.zav.sqlite", folder / "long.xlsx");
}

// One service session serves the whole suite. The tests share its state, so each works in a
// subfolder of its own under temp_ and asks for its own grants.
class ParametersTaskTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new TempDir();
        // release() hands the session over to the raw pointer, which TearDownTestSuite must
        // delete.
        session_ = desktop_test::start_validated_services(temp_->path()).session.release();
    }
    static void TearDownTestSuite() {
        // The session goes before the folder it was started on.
        delete session_;
        delete temp_;
    }

    // Sends an envelope as text through decode_task, then runs what was decoded. The answer holds
    // "ok" with a "value" or an "error", and judging it is left to the caller, so refusals can be
    // tested too.
    static Json task(const Json& envelope) {
        auto decoded = session_->decode_task(envelope.dump());
        EXPECT_TRUE(decoded.envelope.has_value()) << decoded.refusal;
        return Json::parse(session_->run_task(*decoded.envelope));
    }
    // The hook answers in place of a folder dialog, so "choose" grants the given folder without a
    // user. The returned id stands for the folder in later calls.
    static std::string grant(const fs::path& folder, const std::string& purpose) {
        NativeHooks hooks;
        hooks.pick_directory = [folder](std::string_view) { return std::optional<fs::path>(folder); };
        const Json answer = Json::parse(session_->invoke(Json{{"op", "choose"}, {"purpose", purpose}}.dump(), hooks));
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        return answer["value"]["id"];
    }
    // Finds the id the session gave a file by listing the grant anew. ADD_FAILURE is used because
    // a fatal gtest assertion cannot be placed in a function that returns a value.
    static std::string file_id(const std::string& grant_id, const std::string& name) {
        const Json listing = Json::parse(session_->invoke(Json{{"op", "list"}, {"id", grant_id}}.dump(), {}));
        for (const auto& file : listing["value"]) {
            if (file["name"] == name) return file["id"];
        }
        ADD_FAILURE() << "no " << name << " in " << listing.dump();
        return "";
    }

    // Static, because SetUpTestSuite runs before any fixture object exists.
    static TempDir* temp_;
    static DesktopSession* session_;
};

TempDir* ParametersTaskTest::temp_ = nullptr;
DesktopSession* ParametersTaskTest::session_ = nullptr;

// What the page does on Linux: analyse, save beside the recording, and open
// the saved pair through "parameters" because the result read is refused.
TEST_F(ParametersTaskTest, AnAnalysisSavedBesideItsRecordingOpensAgain) {
    const fs::path folder = temp_->path() / "recordings";
    fs::create_directory(folder);
    desktop_test::write_file(folder / "a.wav", desktop_test::harmonic_tone_wav(16000, 1.0, 120.0));
    const std::string wavs = grant(folder, "input");
    const Json submitted = task({{"op", "submit"},
                                 {"operation", "acoustic_analysis"},
                                 {"inputs", Json::array({{{"audio", file_id(wavs, "a.wav")}}})},
                                 {"config", Json::object()},
                                 {"idempotency_key", "parameters-analysis-1"}});
    ASSERT_EQ(submitted["ok"], true) << submitted.dump();
    const std::string batch = submitted["value"]["id"];
    Json view;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(JOB_WAIT_SECONDS);
    while (std::chrono::steady_clock::now() < until) {
        view = task({{"op", "get"}, {"id", batch}});
        // Any state other than queued or running ends the wait, a failed job included, so the
        // assertion after the loop reports it at once instead of after the full limit.
        if (view["ok"] == true && view["value"]["summary"]["items"][0]["state"] != "queued" &&
            view["value"]["summary"]["items"][0]["state"] != "running") {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(view["value"]["summary"]["items"][0]["state"], "succeeded") << view.dump();
    // The output grant names the folder the recording came from, which puts the saved pair beside
    // it.
    const Json saved = task({{"op", "save"}, {"id", batch}, {"directory", grant(folder, "output")}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();

    const std::string listing = grant(folder, "input");
    // Both saved forms must open to the same kind of table. The null view asks for no window.
    for (const std::string name : {"a.zav.sqlite", "a.xlsx"}) {
        SCOPED_TRACE(name);
        const Json answer = task({{"op", "parameters"}, {"id", file_id(listing, name)}, {"view", nullptr}});
        ASSERT_EQ(answer["ok"], true) << answer.dump().substr(0, 400);
        const Json& table = answer["value"];
        EXPECT_EQ(table["schema_version"], "m02/1");
        // The hash is that of the opened file's own bytes, so the two names give different values.
        EXPECT_EQ(table["sha256"], zav_worker::sha256_hex(desktop_test::read_file(folder / name)));
        EXPECT_EQ(table["columns"][0], "Time_s");
        EXPECT_EQ(table["rows"].size(), 200u);
        // A table answered whole lacks this key, while the windows of a long bundle carry it as
        // true.
        EXPECT_FALSE(table.contains("streamed"));
    }
}

TEST_F(ParametersTaskTest, BundlesAnswerWindowsAndRefusalsCarryThePageTexts) {
    const fs::path folder = temp_->path() / "long";
    fs::create_directory(folder);
    write_bundle(folder);
    // The name has the bundle's ending, but the bytes are no SQLite database.
    desktop_test::write_file(folder / "broken.zav.sqlite", std::string(4096, 'x'));
    const std::string files = grant(folder, "input");
    // The column stored as pF0 is asked for as "F0 - Praat". From 10 s to 70 s at 0.005 s a row is
    // rows 2,000 to 14,000, both ends included: 12,001 rows. Sixty full seconds lack 20 values
    // each, and row 14,000 starts another gap, so 1,201 are missing and 10,800 remain.
    const Json view = {{"start", 10.0}, {"end", 70.0}, {"width", 400}, {"parameters", {"F0 - Praat"}}};

    const Json window = task({{"op", "parameters"}, {"id", file_id(files, "long.zav.sqlite")}, {"view", view}});
    ASSERT_EQ(window["ok"], true) << window.dump().substr(0, 400);
    EXPECT_EQ(window["value"]["streamed"], true);
    EXPECT_EQ(window["value"]["duration_s"], 0.005 * BUNDLE_ROWS);
    // Rows 2,000 to 14,000, less the 1,201 without an F0.
    EXPECT_EQ(window["value"]["stats"]["F0 - Praat"]["count"], 10'800);
    // The limit is 2,005 entries, far below the 10,800 values in the window, so the track has to
    // be thinned to suit the width.
    EXPECT_LE(window["value"]["tracks"]["F0 - Praat"].size(), 5u * 401u);

    // The workbook copy gives the same window (converted once, in the service's store).
    const Json copy = task({{"op", "parameters"}, {"id", file_id(files, "long.xlsx")}, {"view", view}});
    ASSERT_EQ(copy["ok"], true) << copy.dump().substr(0, 400);
    EXPECT_EQ(copy["value"]["tracks"], window["value"]["tracks"]);
    EXPECT_EQ(copy["value"]["stats"], window["value"]["stats"]);
    // The hash still belongs to the workbook that was opened, not to the bundle converted from it.
    EXPECT_EQ(copy["value"]["sha256"], zav_worker::sha256_hex(desktop_test::read_file(folder / "long.xlsx")));

    const Json broken = task({{"op", "parameters"}, {"id", file_id(files, "broken.zav.sqlite")}, {"view", nullptr}});
    EXPECT_EQ(broken["ok"], false);
    EXPECT_EQ(broken["error"], "参数文件结构不受支持或包含公式。");
    // The bundle is the one that answered above, so the refusal comes from the view, whose end of
    // 1,801 s lies far past the 120 s of data. Its text differs from that of an unreadable file.
    const Json bad_view = task({{"op", "parameters"},
                                {"id", file_id(files, "long.zav.sqlite")},
                                {"view", {{"start", 0.0}, {"end", 1801.0}}}});
    EXPECT_EQ(bad_view["ok"], false);
    EXPECT_EQ(bad_view["error"], "参数窗口读取失败，请检查本机任务服务。");
}

}  // namespace
}  // namespace zav_desktop

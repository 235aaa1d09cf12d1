// Phonology jobs as the desktop runs them: the runtime validated by the
// program's own command, a table copied into the local store, the job
// created on /api/v1/jobs/m14/create and computed by the real worker in the
// bounded m14 child, its files read back.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "local_service/service_fixture.h"
#include "support/http_client.h"
#include "support/programs.h"
#include "zav_worker/store.h"
#include "support/proc_files.h"

namespace {

namespace fs = std::filesystem;
using local_service_test::ScopedVariables;
using test_support::http_request;
using test_support::HttpReply;
using zav_worker::Json;

const Json FONT = {{"zh", "Noto Serif CJK SC"}, {"latin", "DejaVu Sans"}, {"ipa", "Doulos SIL"}, {"size_px", 12}};

std::string mandarin_csv(int rows) {
    const char* syllables[] = {"tɕi55", "tʂʅ35", "tsɿ214", "ma51", "a55", "tɕʰi35", "tʂʰʅ214", "tsʰɿ51", "ŋ̍35"};
    std::string csv = "字,IPA,注\n";
    for (int i = 0; i < rows; ++i) csv += std::string("字,") + syllables[i % 9] + (i % 7 == 0 ? ",白\n" : ",\n");
    return csv;
}

class M14Route : public local_service_test::RunningLocalService {
protected:
    void SetUp() override { start_validated_service(); }

    HttpReply get(const std::string& target) { return http_request(port_, "GET", target, guarded(false)); }
    HttpReply post(const std::string& target, const std::string& body, const std::string& type) {
        return http_request(port_, "POST", target, guarded(true, type), body);
    }
    Json stored(const std::string& bytes, const std::string& name) {
        const auto reply = post("/api/v1/jobs/local-inputs?role=table&name=" + name, bytes, "application/octet-stream");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body);
    }
    Json finished(const std::string& id) {
        Json view;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            view = Json::parse(get("/api/v1/jobs/" + id).body);
            if (view["state"] != "queued" && view["state"] != "running" && view["state"] != "cancel_requested") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return view;
    }
    std::string result(const std::string& id) {
        constexpr std::size_t RANGE = 262'144;
        std::string out;
        for (;;) {
            const auto piece = get("/api/v1/jobs/local-results/" + id + "?offset=" + std::to_string(out.size()) +
                                   "&size=" + std::to_string(RANGE));
            EXPECT_EQ(piece.status, 200) << piece.body;
            if (piece.status != 200) return out;
            out += piece.body;
            if (piece.body.size() < RANGE) return out;
        }
    }
    Json create(const Json& table, const std::string& key, const Json& config) {
        const Json request{{"project_id", zav_worker::LOCAL_PROJECT}, {"idempotency_key", key}, {"table", table},
                           {"config", config}};
        const auto created = post("/api/v1/jobs/m14/create", request.dump(), "application/json");
        EXPECT_EQ(created.status, 201) << created.body;
        return Json::parse(created.body);
    }

    // Whether a phonology child runs now (its command line names the entry).
    static bool child_running() {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string line = test_support::process_file_text(entry.path() / "cmdline");
            if (line.find(std::string("\0m14\0", 5)) != std::string::npos) return true;  // the child's entry argument
        }
        return false;
    }
    // A table whose export keeps the child busy: every row its own syllable.
    static std::string wide_csv(int rows) {
        const char* initials[] = {"p", "pʰ", "m", "f", "t", "tʰ", "n", "l", "k", "kʰ", "x", "tɕ", "tɕʰ", "ɕ", "tʂ", "tʂʰ", "ʂ", "ts", "tsʰ", "s"};
        const char* finals[] = {"a", "o", "ɤ", "i", "u", "y", "ai", "ei", "au", "ou", "an", "ən", "aŋ", "əŋ", "ia", "ua"};
        const char* tones[] = {"55", "35", "214", "51"};
        std::string csv = "字,IPA,注\n";
        for (int i = 0; i < rows; ++i)
            csv += std::string("字,") + initials[i % 20] + finals[(i / 20) % 16] + tones[(i / 320) % 4] + ",\n";
        return csv;
    }

};

TEST_F(M14Route, PreviewThenExportOfATableEndsWithTheThreeDocuments) {
    const Json caps = Json::parse(get("/api/v1/capabilities").body);
    ASSERT_NE(std::find(caps["task_operations"].begin(), caps["task_operations"].end(), "phonology_induction"),
              caps["task_operations"].end())
        << caps.dump();
    EXPECT_NE(std::find(caps["algorithms"].begin(), caps["algorithms"].end(), "M14"), caps["algorithms"].end());

    const Json table = stored(mandarin_csv(3000), "%E8%A1%A8.csv");
    const Json preview_job = create(table, "m14-preview", {{"action", "preview"}});
    const Json preview_view = finished(preview_job["id"]);
    ASSERT_EQ(preview_view["state"], "succeeded") << preview_view.dump();
    EXPECT_EQ(preview_view["result_manifest"]["kind"], "managed_m14_files");
    ASSERT_EQ(preview_view["result_manifest"]["files"].size(), 1u);
    const Json preview = Json::parse(result(preview_view["result_manifest"]["files"][0]["id"]));
    EXPECT_EQ(preview["analysis"]["rows"].size(), 3000u);
    const Json settings = preview["config"];

    const Json export_job = create(table, "m14-export", {{"action", "export"}, {"settings", settings}, {"font", FONT}});
    const Json export_view = finished(export_job["id"]);
    ASSERT_EQ(export_view["state"], "succeeded") << export_view.dump();
    std::map<std::string, std::string> files;
    for (const Json& f : export_view["result_manifest"]["files"]) files[f["name"]] = result(f["id"]);
    ASSERT_EQ(files.size(), 3u);
    for (const auto& [name, bytes] : files) EXPECT_EQ(bytes.substr(0, 2), "PK") << name;

    // The same key answers the same job; another configuration under it is a conflict.
    EXPECT_EQ(create(table, "m14-export", {{"action", "export"}, {"settings", settings}, {"font", FONT}})["id"],
              export_job["id"]);
    const Json conflicting{{"project_id", zav_worker::LOCAL_PROJECT}, {"idempotency_key", "m14-export"},
                           {"table", table}, {"config", {{"action", "preview"}}}};
    EXPECT_EQ(post("/api/v1/jobs/m14/create", conflicting.dump(), "application/json").status, 409);
}

TEST_F(M14Route, RefusalsAndFailuresKeepTheirCodes) {
    const Json table = stored(mandarin_csv(20), "t.csv");
    // Validation: export without a font, equal columns in revision 2.
    const Json empty_settings{{"tone_map", Json::object()}, {"tone_order", Json::array()},
                              {"initial_order", Json::array()}, {"final_order", Json::array()}};
    Json no_font{{"project_id", zav_worker::LOCAL_PROJECT}, {"idempotency_key", "m14-key-a-0001"}, {"table", table}};
    no_font["config"] = {{"action", "export"}, {"settings", empty_settings}};
    const auto refused = post("/api/v1/jobs/m14/create", no_font.dump(), "application/json");
    EXPECT_EQ(refused.status, 422) << refused.body;
    const Json same_columns{{"project_id", zav_worker::LOCAL_PROJECT}, {"idempotency_key", "m14-key-b-0001"}, {"table", table},
                            {"config", {{"action", "preview"}, {"computation_revision", "m14/2"}, {"ipa_column", 1}}}};
    EXPECT_EQ(post("/api/v1/jobs/m14/create", same_columns.dump(), "application/json").status, 422);
    Json inspect_same = same_columns;
    inspect_same["idempotency_key"] = "m14-key-c-0001";
    inspect_same["config"]["action"] = "inspect";
    EXPECT_EQ(post("/api/v1/jobs/m14/create", inspect_same.dump(), "application/json").status, 201);

    // A public code of the child is the job's code; a non-public one is execution_failed.
    Json cyclic = create(table, "m14-key-d-0001", {{"action", "preview"}});
    const Json preview = Json::parse(result(finished(cyclic["id"])["result_manifest"]["files"][0]["id"]));
    Json settings = preview["config"];
    settings["initial_map"] = {{"ts", "ts"}};
    const Json failed = finished(create(table, "m14-key-e-0001", {{"action", "export"}, {"settings", settings}, {"font", FONT}})["id"]);
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["error_code"], "m14_cyclic_merge");
    // A retry runs the same table and settings again under its own key, linked
    // to the failed job; a replay of that key answers the same job.
    const auto retry = [&](const Json& job, const std::string& key) {
        return post("/api/v1/jobs/" + job["id"].get<std::string>() + "/retry", Json{{"idempotency_key", key}}.dump(),
                    "application/json");
    };
    const auto retried = retry(failed, "m14-key-e-0002");
    ASSERT_EQ(retried.status, 201) << retried.body;
    const Json again = Json::parse(retried.body);
    EXPECT_EQ(again["retry_of"], failed["id"]);
    EXPECT_NE(again["id"], failed["id"]);
    EXPECT_EQ(Json::parse(retry(failed, "m14-key-e-0002").body)["id"], again["id"]);
    const Json again_done = finished(again["id"]);
    EXPECT_EQ(again_done["state"], "failed");
    EXPECT_EQ(again_done["error_code"], "m14_cyclic_merge");
    EXPECT_EQ(retry(cyclic, "m14-key-d-0002").status, 409) << "a job that succeeded is not retried";
    const Json bad_index = finished(create(table, "m14-key-f-0001", {{"action", "inspect"}, {"table_index", 3}})["id"]);
    EXPECT_EQ(bad_index["state"], "failed");
    EXPECT_EQ(bad_index["error_code"], "execution_failed");
    const Json formula = stored("PK\x03\x04 not a workbook", "t.xlsx");
    EXPECT_EQ(finished(create(formula, "m14-key-g-0001", {{"action", "preview"}})["id"])["error_code"], "m14_decode_failed");
}

TEST_F(M14Route, AStoredTableReplacedAfterAdmissionFailsAndACancelDuringTheChildPublishesNothing) {
    // The worker runs one job at a time: a long export first, then a
    // preview whose stored table is replaced while it waits in the queue.
    const Json big = stored(wide_csv(10'000), "big.csv");
    const Json big_preview = finished(create(big, "m14-key-h-0001", {{"action", "preview"}})["id"]);
    ASSERT_EQ(big_preview["state"], "succeeded") << big_preview.dump();
    const Json settings = Json::parse(result(big_preview["result_manifest"]["files"][0]["id"]))["config"];

    std::string original = mandarin_csv(20);
    const Json table = stored(original, "t.csv");
    const Json busy = create(big, "m14-key-i-0001", {{"action", "export"}, {"settings", settings}, {"font", FONT}});
    const Json waiting = create(table, "m14-key-j-0001", {{"action", "preview"}});
    original[original.size() / 2] = original[original.size() / 2] == 'a' ? 'b' : 'a';  // same length, other digest
    {
        std::ofstream out(root_ / (table["asset_id"].get<std::string>() + ".bin"), std::ios::binary | std::ios::trunc);
        out << original;
    }
    const Json busy_view = finished(busy["id"]);
    const Json changed = finished(waiting["id"]);
    ASSERT_EQ(busy_view["state"], "succeeded") << "the queue was not held: " << busy_view.dump();
    EXPECT_EQ(changed["state"], "failed") << changed.dump();
    EXPECT_EQ(changed["error_code"], "m14_input_changed");
    EXPECT_TRUE(changed["result_manifest"].is_null());

    // A cancel while the child computes ends it and publishes nothing.
    const Json second = create(big, "m14-key-k-0001", {{"action", "export"}, {"settings", settings}, {"font", FONT}});
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        seen = child_running();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(seen) << "no phonology child ran";
    const auto cancel = post("/api/v1/jobs/" + second["id"].get<std::string>() + "/cancel", "{}", "application/json");
    EXPECT_EQ(cancel.status, 200) << cancel.body;
    const Json cancelled = finished(second["id"]);
    EXPECT_EQ(cancelled["state"], "cancelled") << cancelled.dump();
    EXPECT_TRUE(cancelled["result_manifest"].is_null()) << cancelled.dump();
    EXPECT_EQ(cancelled["error_code"], "cancelled") << "the store's code of a cancelled job";
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
        gone = !child_running();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the child outlived its cancelled job";

    // The cancelled export, retried, ends with its three documents.
    const auto retried = post("/api/v1/jobs/" + second["id"].get<std::string>() + "/retry",
                              Json{{"idempotency_key", "m14-key-k-0002"}}.dump(), "application/json");
    ASSERT_EQ(retried.status, 201) << retried.body;
    const Json redone = finished(Json::parse(retried.body)["id"]);
    EXPECT_EQ(redone["state"], "succeeded") << redone.dump();
    EXPECT_EQ(redone["retry_of"], second["id"]);
    EXPECT_EQ(redone["result_manifest"]["files"].size(), 3U) << redone.dump();
}

}  // namespace

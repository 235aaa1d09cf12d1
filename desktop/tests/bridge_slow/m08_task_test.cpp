// The pitch manipulation operations of the task bridge against the real local
// service and its worker: a granted recording registered as the source, a
// preview and a two-output continuum created through the managed call and run
// by the m08 child with the praat program, their files read back verified,
// the refusals the bridge makes before the service is asked, and results
// exported into a granted output folder: numbered after the folder's own
// copies, never over another file, and followed afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <thread>

#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/native_i18n.h"
#include "zav_desktop/task_bridge.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using desktop_test::TempDir;

constexpr double JOB_WAIT_SECONDS = 120.0;
constexpr int RATE = 16000;
constexpr double SECONDS = 1.0;

// One second of a 120 Hz vowel-like voice, 16-bit mono.
std::string vowel_wav() {
    const auto frames = static_cast<std::uint32_t>(RATE * SECONDS);
    std::string out;
    const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF); };
    const auto u16 = [&](std::uint16_t v) { out += static_cast<char>(v & 0xFF); out += static_cast<char>(v >> 8); };
    out += "RIFF";
    u32(36 + frames * 2);
    out += "WAVEfmt ";
    u32(16); u16(1); u16(1); u32(RATE); u32(RATE * 2); u16(2); u16(16);
    out += "data";
    u32(frames * 2);
    for (std::uint32_t i = 0; i < frames; ++i) {
        double v = 0;
        for (int k = 1; k <= 25; ++k) v += std::sin(2 * M_PI * 120.0 * k * i / RATE) / k * (k == 6 ? 3 : 1);
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 5000))));
    }
    return out;
}

class M08TaskTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new TempDir();
        session_ = desktop_test::start_validated_services(temp_->path()).session.release();
        fs::create_directory(temp_->path() / "takes");
        desktop_test::write_file(temp_->path() / "takes" / "v.wav", vowel_wav());
    }
    static void TearDownTestSuite() {
        delete session_;
        delete temp_;
    }
    static Json task(const Json& envelope) {
        auto decoded = session_->decode_task(envelope.dump());
        EXPECT_TRUE(decoded.envelope.has_value()) << decoded.refusal;
        return Json::parse(session_->run_task(*decoded.envelope));
    }
    static std::string grant(const fs::path& folder, const std::string& purpose = "input") {
        NativeHooks hooks;
        hooks.pick_directory = [folder](std::string_view) { return std::optional<fs::path>(folder); };
        const Json answer = Json::parse(session_->invoke(Json{{"op", "choose"}, {"purpose", purpose}}.dump(), hooks));
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        return answer["value"]["id"];
    }
    static std::string file_id(const std::string& grant_id, const std::string& name) {
        const Json listing = Json::parse(session_->invoke(Json{{"op", "list"}, {"id", grant_id}}.dump(), {}));
        for (const auto& file : listing["value"]) {
            if (file["name"] == name) return file["id"];
        }
        ADD_FAILURE() << "no " << name << " in " << listing.dump();
        return "";
    }
    static Json finished(const std::string& job_id) {
        Json job;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(JOB_WAIT_SECONDS);
        while (std::chrono::steady_clock::now() < until) {
            job = task({{"op", "job"}, {"id", job_id}})["value"];
            const std::string state = job.value("state", "");
            if (state != "queued" && state != "running" && state != "cancel_requested") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return job;
    }
    static Json create(const Json& source, const std::string& key, const Json& config) {
        const Json created = task({{"op", "m08_call"},
                                   {"action", "create"},
                                   {"body", {{"project_id", PROJECT}, {"idempotency_key", key},
                                             {"audio", source}, {"config", config}}}});
        EXPECT_EQ(created["ok"], true) << created.dump();
        EXPECT_EQ(created["value"]["operation"], "pitch_manipulation");
        return finished(created["value"]["id"]);
    }
    static std::set<std::string> names(const Json& job) {
        std::set<std::string> out;
        for (const Json& f : job["result_manifest"]["files"]) out.insert(f["name"].get<std::string>());
        return out;
    }
    static std::string id_of(const Json& job, const std::string& name) {
        for (const Json& f : job["result_manifest"]["files"]) {
            if (f["name"] == name) return f["id"];
        }
        ADD_FAILURE() << "no " << name << " in " << job.dump();
        return "";
    }
    static std::string read(const Json& job, const std::string& name) {
        for (const Json& f : job["result_manifest"]["files"]) {
            if (f["name"] != name) continue;
            const Json got = task({{"op", "result"}, {"job", job["id"]}, {"id", f["id"]}});
            EXPECT_EQ(got["ok"], true) << got.dump();
            return got["value"]["base64"].get<std::string>();
        }
        ADD_FAILURE() << "no " << name;
        return "";
    }
    // The zh-CN text of a catalogue key, as a refusal carries it.
    static std::string text(std::string_view key) { return native_text(nullptr, key, {}); }

    static TempDir* temp_;
    static DesktopSession* session_;
};

TempDir* M08TaskTest::temp_ = nullptr;
DesktopSession* M08TaskTest::session_ = nullptr;

TEST_F(M08TaskTest, ASourcePreviewedAndAContinuumCreatedThroughTheManagedCall) {
    const std::string takes = grant(temp_->path() / "takes");
    const std::string wav = file_id(takes, "v.wav");
    const Json source = task({{"op", "m08_source"}, {"id", wav}});
    ASSERT_EQ(source["ok"], true) << source.dump();
    ASSERT_TRUE(source["value"]["asset_id"].is_string()) << source.dump();
    // The page's digest of the same bytes is accepted.
    const Json again = task({{"op", "m08_source"}, {"id", wav}, {"sha256", source["value"]["sha256"]}});
    ASSERT_EQ(again["ok"], true) << again.dump();

    const Json preview = create(source["value"], "m08-bridge-preview", {{"action", "preview"}});
    ASSERT_EQ(preview["state"], "succeeded") << preview.dump();
    EXPECT_EQ(names(preview), (std::set<std::string>{"m08-preview.wav", "m08.zav.json"}));
    // 1 s at 16 kHz as 64-bit float samples behind the header.
    EXPECT_EQ(read(preview, "m08-preview.wav").size(), (16'000u * 8 + 58 + 2) / 3 * 4);

    const Json linear = create(source["value"], "m08-bridge-linear",
                               {{"action", "linear"}, {"start", 0.2}, {"end", 0.9},
                                {"points", {{{"time", 0.3}, {"freqs", {100, 140}}, {"mode", "full"}},
                                            {{"time", 0.8}, {"freqs", {120}}, {"mode", "full"}}}}});
    ASSERT_EQ(linear["state"], "succeeded") << linear.dump();
    EXPECT_EQ(names(linear).size(), 3u) << linear.dump();
}

TEST_F(M08TaskTest, RefusalsComeBeforeTheServiceIsAsked) {
    const std::string takes = grant(temp_->path() / "takes");
    const std::string wav = file_id(takes, "v.wav");
    struct Case {
        const char* what;
        Json envelope;
        std::string_view key;
    };
    const Json body{{"project_id", "00000000-0000-4000-8000-000000000002"}, {"idempotency_key", "m08-bridge-other"},
                    {"audio", {{"asset_id", "x"}, {"sha256", "y"}}}, {"config", {{"action", "preview"}}}};
    const std::string zeros(64, '0');
    const std::vector<Case> cases{
        {"unknown op", {{"op", "m08_nothing"}}, M08_UNAVAILABLE},
        {"unknown action", {{"op", "m08_call"}, {"action", "export"}, {"body", body}}, M08_UNAVAILABLE},
        {"other project", {{"op", "m08_call"}, {"action", "create"}, {"body", body}}, M08_PROJECT_MISMATCH},
        {"other project on remove", {{"op", "m08_call"}, {"action", "remove"}, {"body", body}}, M08_PROJECT_MISMATCH},
        {"changed source", {{"op", "m08_source"}, {"id", wav}, {"sha256", zeros}}, M08_SOURCE_CHANGED},
    };
    for (const Case& c : cases) {
        const Json answer = task(c.envelope);
        EXPECT_EQ(answer["ok"], false) << c.what << ": " << answer.dump();
        EXPECT_NE(answer.dump().find(text(c.key)), std::string::npos) << c.what << ": " << answer.dump();
    }
}

TEST_F(M08TaskTest, ExportsAreNumberedNeverReplaceAFileAndStopWhenTheCopyChangesOutside) {
    const std::string takes = grant(temp_->path() / "takes");
    const Json source = task({{"op", "m08_source"}, {"id", file_id(takes, "v.wav")}})["value"];
    // A segment edit (its name ends "_modified_1.wav") on the original track.
    const Json preview = create(source, "m08-export-preview", {{"action", "preview"}});
    const std::string meta = read(preview, "m08.zav.json");
    const std::string decoded = [&] {
        std::string out;
        int value = 0, bits = -8;
        for (char c : meta) {
            const auto at = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
            if (at == std::string_view::npos) break;
            value = (value << 6) + static_cast<int>(at);
            bits += 6;
            if (bits >= 0) { out += static_cast<char>((value >> bits) & 0xFF); bits -= 8; }
        }
        return out;
    }();
    const Json f0 = Json::parse(decoded)["original_f0"];
    const Json edit = create(source, "m08-export-edit",
                             {{"action", "synthesize"}, {"start", 0.2}, {"end", 0.9}, {"modified_f0", f0}});
    ASSERT_EQ(edit["state"], "succeeded") << edit.dump();
    const std::string edit_name = "v_0.20_0.90_modified_1.wav";
    const std::string edit_id = id_of(edit, edit_name);

    const fs::path out = temp_->path() / "out";
    const fs::path empty = temp_->path() / "empty";
    fs::create_directories(out);
    fs::create_directories(empty);
    for (const char* n : {"v_0.20_0.90_modified_1.wav", "V_0.20_0.90_MODIFIED_2.WAV", "v_0.20_0.90_modified_7.wav"}) {
        desktop_test::write_file(out / n, "someone else's");
    }
    const std::string out_grant = grant(out, "output");
    const std::string empty_grant = grant(empty, "output");
    const auto exported = [&](const Json& extra) {
        Json envelope{{"op", "m08_export"}, {"job", edit["id"]}, {"id", edit_id}};
        envelope.update(extra);
        return task(envelope);
    };
    // Numbered after the largest number of the folder's copies, any letter case.
    const Json eighth = exported({{"directory", out_grant}});
    ASSERT_EQ(eighth["ok"], true) << eighth.dump();
    EXPECT_EQ(eighth["value"]["name"], "v_0.20_0.90_modified_8.wav");
    EXPECT_EQ(desktop_test::read_file(out / "v_0.20_0.90_modified_1.wav"), "someone else's");
    const Json first = exported({{"directory", empty_grant}});
    EXPECT_EQ(first["value"]["name"], "v_0.20_0.90_modified_1.wav") << first.dump();

    // A direct export keeps its name, is reused when asked again, and takes
    // " (2)" beside another file of that name.
    const Json direct = exported({{"directory", empty_grant}, {"direct", true}, {"name", "12_" + edit_name}});
    ASSERT_EQ(direct["ok"], true) << direct.dump();
    EXPECT_EQ(direct["value"]["name"], "12_" + edit_name);
    const Json again = exported({{"directory", empty_grant}, {"direct", true}, {"name", "12_" + edit_name}});
    EXPECT_EQ(again["value"]["name"], "12_" + edit_name) << again.dump();
    // A direct export under the name an earlier export of this result into
    // that folder was asked under reuses that copy.
    const Json reused = exported({{"directory", out_grant}, {"direct", true}});
    EXPECT_EQ(reused["value"]["name"], "v_0.20_0.90_modified_8.wav") << reused.dump();
    const fs::path third = temp_->path() / "third";
    fs::create_directories(third);
    desktop_test::write_file(third / edit_name, "someone else's");
    const Json beside = exported({{"directory", grant(third, "output")}, {"direct", true}});
    EXPECT_EQ(beside["value"]["name"], "v_0.20_0.90_modified_1 (2).wav") << beside.dump();
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(empty)) ++files;
    EXPECT_EQ(files, 2u) << "the reused direct export wrote nothing";

    struct Case {
        const char* what;
        Json extra;
        std::string text;
    };
    const std::vector<Case> refusals{
        {"sequence 257", {{"directory", empty_grant}, {"direct", true}, {"name", "257_" + edit_name}},
         text(M08_RESULT_NAME_INVALID)},
        {"leading zero", {{"directory", empty_grant}, {"direct", true}, {"name", "012_" + edit_name}},
         text(M08_RESULT_NAME_INVALID)},
        {"another name", {{"directory", empty_grant}, {"direct", true}, {"name", "1_other.wav"}},
         text(M08_RESULT_NAME_INVALID)},
        {"input grant", {{"directory", takes}}, text(M08_OUTPUT_GRANT_REQUIRED)},
        {"unknown result", {{"directory", empty_grant}, {"id", "00000000-0000-4000-8000-0000000000ff"}},
         text(M08_RESULT_UNAVAILABLE)},
    };
    for (const Case& c : refusals) {
        const Json answer = exported(c.extra);
        EXPECT_EQ(answer["ok"], false) << c.what;
        EXPECT_NE(answer.dump().find(c.text), std::string::npos) << c.what << ": " << answer.dump();
    }
    // Not renumbered and taken: refused, the other file kept.
    const Json linear = create(source, "m08-export-linear",
                               {{"action", "linear"}, {"start", 0.2}, {"end", 0.9},
                                {"points", {{{"time", 0.3}, {"freqs", {100}}, {"mode", "full"}},
                                            {{"time", 0.8}, {"freqs", {120}}, {"mode", "full"}}}}});
    std::string linear_name;
    for (const Json& f : linear["result_manifest"]["files"]) {
        if (f["name"].get<std::string>().ends_with(".wav")) linear_name = f["name"];
    }
    desktop_test::write_file(empty / linear_name, "someone else's");
    const Json taken = task({{"op", "m08_export"}, {"job", linear["id"]}, {"id", id_of(linear, linear_name)},
                             {"directory", empty_grant}});
    EXPECT_NE(taken.dump().find(text(M08_FILENAME_EXISTS)), std::string::npos) << taken.dump();
    EXPECT_EQ(desktop_test::read_file(empty / linear_name), "someone else's");

    // A rename of the result to a name taken beside a copy is refused, and a
    // copy edited outside stops every later call, before the service is asked.
    const Json body{{"project_id", PROJECT}, {"source", source}, {"ids", {edit_id}}};
    Json rename = body;
    rename["names"] = {"v_0.20_0.90_modified_7.wav"};
    const Json conflict = task({{"op", "m08_call"}, {"action", "rename"}, {"body", rename}});
    EXPECT_NE(conflict.dump().find(text(M08_FILENAME_CONFLICT)), std::string::npos) << conflict.dump();
    desktop_test::write_file(empty / "v_0.20_0.90_modified_1.wav", "edited outside");
    rename["names"] = {"new.wav"};
    for (const char* action : {"rename", "remove"}) {
        const Json stopped = task({{"op", "m08_call"}, {"action", action}, {"body", rename}});
        EXPECT_NE(stopped.dump().find(text(M08_EXTERNALLY_MODIFIED)), std::string::npos) << action << stopped.dump();
    }
    EXPECT_EQ(desktop_test::read_file(out / "v_0.20_0.90_modified_8.wav").size(),
              static_cast<std::size_t>(fs::file_size(third / "v_0.20_0.90_modified_1 (2).wav")));
}

// Renames and removals made through the managed call reach the service's
// result routes and carry over to the copies exported in this window: a
// renamed result's copy moves beside its sequence prefix, a removed one's
// copy is deleted, and a removed result can no longer be exported.
TEST_F(M08TaskTest, RenamesAndRemovalsCarryOverToExportedCopies) {
    const std::string takes = grant(temp_->path() / "takes");
    const Json source = task({{"op", "m08_source"}, {"id", file_id(takes, "v.wav")}})["value"];
    const Json linear = create(source, "m08-follow-linear",
                               {{"action", "linear"}, {"start", 0.1}, {"end", 0.9},
                                {"points", {{{"time", 0.3}, {"freqs", {100, 110}}, {"mode", "order"}},
                                            {{"time", 0.7}, {"freqs", {120, 130}}, {"mode", "order"}}}}});
    ASSERT_EQ(linear["state"], "succeeded") << linear.dump();
    std::vector<std::string> wavs;
    for (const Json& f : linear["result_manifest"]["files"]) {
        if (f["name"].get<std::string>().ends_with(".wav")) wavs.push_back(f["name"]);
    }
    ASSERT_EQ(wavs.size(), 2u);
    const std::string a = id_of(linear, wavs[0]);
    const std::string b = id_of(linear, wavs[1]);
    const fs::path folder = temp_->path() / "follow";
    fs::create_directories(folder);
    const std::string out = grant(folder, "output");
    const Json direct = task({{"op", "m08_export"}, {"job", linear["id"]}, {"id", a}, {"directory", out},
                              {"direct", true}, {"name", "5_" + wavs[0]}});
    ASSERT_EQ(direct["ok"], true) << direct.dump();
    const Json plain = task({{"op", "m08_export"}, {"job", linear["id"]}, {"id", b}, {"directory", out}});
    ASSERT_EQ(plain["ok"], true) << plain.dump();
    ASSERT_TRUE(fs::exists(folder / ("5_" + wavs[0])));
    ASSERT_TRUE(fs::exists(folder / wavs[1]));

    // The listing through the bridge names both results.
    const Json listed = task({{"op", "m08_call"}, {"action", "list"}});
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    std::set<std::string> listed_ids;
    for (const Json& entry : listed["value"]) {
        if (entry["id"] != linear["id"]) continue;
        for (const Json& r : entry["results"]) listed_ids.insert(r["id"].get<std::string>());
    }
    EXPECT_EQ(listed_ids, (std::set<std::string>{a, b}));

    // A rename moves the copy and keeps its sequence prefix.
    const Json body{{"project_id", PROJECT}, {"source", source}, {"ids", Json::array({a})}};
    Json rename = body;
    rename["names"] = Json::array({"renamed.wav"});
    const Json renamed = task({{"op", "m08_call"}, {"action", "rename"}, {"body", rename}});
    ASSERT_EQ(renamed["ok"], true) << renamed.dump();
    EXPECT_EQ(renamed["value"], (Json{{"renamed", Json::array({a})}}));
    EXPECT_TRUE(fs::exists(folder / "5_renamed.wav"));
    EXPECT_FALSE(fs::exists(folder / ("5_" + wavs[0])));
    const Json history = task({{"op", "m08_call"}, {"action", "history"},
                               {"body", {{"project_id", PROJECT}, {"source", source}}}});
    ASSERT_EQ(history["ok"], true) << history.dump();
    bool alias_listed = false;
    for (const Json& d : history["value"]) alias_listed = alias_listed || (d["id"] == a && d["name"] == "renamed.wav");
    EXPECT_TRUE(alias_listed) << history.dump();

    // A saved copy of the other result runs as a job of its own.
    Json save = body;
    save["ids"] = Json::array({b});
    const Json saved = task({{"op", "m08_call"}, {"action", "save"}, {"body", save}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    const Json copy = finished(saved["value"]["id"]);
    ASSERT_EQ(copy["state"], "succeeded") << copy.dump();
    bool copy_named = false;
    for (const std::string& name : names(copy)) copy_named = copy_named || name.starts_with("v_0.10_0.90_modified_");
    EXPECT_TRUE(copy_named) << copy.dump();

    // Removing both deletes both copies; the removed results cannot be exported.
    Json remove = body;
    remove["ids"] = Json::array({a, b});
    const Json removed = task({{"op", "m08_call"}, {"action", "remove"}, {"body", remove}});
    ASSERT_EQ(removed["ok"], true) << removed.dump();
    EXPECT_EQ(removed["value"]["removed"], Json::array({a, b}));
    EXPECT_FALSE(fs::exists(folder / "5_renamed.wav"));
    EXPECT_FALSE(fs::exists(folder / wavs[1]));
    const Json gone = task({{"op", "m08_export"}, {"job", linear["id"]}, {"id", a}, {"directory", out}});
    EXPECT_EQ(gone["ok"], false);
    EXPECT_NE(gone.dump().find(text(M08_RESULT_UNAVAILABLE)), std::string::npos) << gone.dump();
    std::size_t left = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++left;
    EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace zav_desktop

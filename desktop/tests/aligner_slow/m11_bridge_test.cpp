// The forced-alignment bridge against the real local service, its worker and
// the project's own DTW aligner runtime: resources picked and granted, the
// runtime self-tested through the component route, a corpus folder read and
// imported, a job followed through its stages, its log and a verified save
// that leaves nothing behind when a file fails its check.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "support/desktop_services.h"
#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/desktop_session.h"
#include "zav_desktop/task_bridge.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using desktop_test::TempDir;

int shell(const std::string& command) { return std::system(command.c_str()); }

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

class M11BridgeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new TempDir();
        component_ = temp_->path() / "component";
        if (shell("sh " ZAV_DTW_TOOLS "/assemble.sh " + component_.string() + " " ZAV_DTW_ALIGN) != 0)
            throw std::runtime_error("the aligner runtime could not be assembled");
        // The service, its worker and this bridge share one component root.
        ::setenv("ZAV_M11_COMPONENT_ROOT", (temp_->path() / "components").c_str(), 1);
        ::unsetenv("ZAV_M11_BUNDLED_COMPONENTS");
        auto services = desktop_test::start_validated_services(temp_->path());
        files_root_ = services.files_root;
        session_ = services.session.release();
    }
    static void TearDownTestSuite() {
        delete session_;
        ::unsetenv("ZAV_M11_COMPONENT_ROOT");
        delete temp_;
    }

    // Runs an envelope as the shell does once it was accepted.
    static Json task(const Json& envelope) { return Json::parse(session_->run_task(envelope)); }
    static Json value(const Json& envelope) {
        const Json reply = task(envelope);
        EXPECT_EQ(reply["ok"], true) << envelope.dump() << " " << reply.dump();
        return reply["value"];
    }
    static Json pick(const std::string& purpose, const fs::path& chosen) {
        NativeHooks hooks;
        hooks.pick_directory = [chosen](std::string_view) { return std::optional<fs::path>(chosen); };
        hooks.pick_file = [chosen](std::string_view, std::string_view) { return std::optional<fs::path>(chosen); };
        return Json::parse(session_->invoke(Json{{"op", "m11_pick"}, {"purpose", purpose}}.dump(), hooks));
    }
    static std::string grant(const std::string& purpose, const fs::path& chosen) {
        const Json reply = pick(purpose, chosen);
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return reply["value"]["id"];
    }
    static std::string output_grant(const fs::path& folder) {
        NativeHooks hooks;
        hooks.pick_directory = [folder](std::string_view) { return std::optional<fs::path>(folder); };
        return Json::parse(session_->invoke(Json{{"op", "choose"}, {"purpose", "output"}}.dump(), hooks))["value"]["id"];
    }
    // A sentence rendered by espeak-ng and its transcript.
    static void utterance(const fs::path& wav, const std::string& text) {
        fs::create_directories(wav.parent_path());
        const fs::path times = temp_->path() / "times.json";
        ASSERT_EQ(shell(std::string(ZAV_DTW_ALIGN) + " render en-us+m3 150 '" + text + "' " + wav.string() + " " +
                        times.string()),
                  0);
        fs::path lab = wav;
        desktop_test::write_file(lab.replace_extension(".lab"), text);
    }
    static Json finished(const std::string& id, double seconds = 120) {
        Json view;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            view = value({{"op", "job"}, {"id", id}});
            const std::string state = view.value("state", "");
            if (state != "queued" && state != "running" && state != "cancel_requested") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return view;
    }

    static TempDir* temp_;
    static fs::path component_;
    static fs::path files_root_;
    static DesktopSession* session_;
};

TempDir* M11BridgeTest::temp_ = nullptr;
fs::path M11BridgeTest::component_;
fs::path M11BridgeTest::files_root_;
DesktopSession* M11BridgeTest::session_ = nullptr;

TEST_F(M11BridgeTest, ACorpusFolderIsAlignedFollowedAndSavedWithItsProvenance) {
    const fs::path models = component_ / "models";
    // The self-test through granted resources registers the runtime; a check
    // by registered ids finds the same runtime and model again.
    Json check{{"action", "check"}, {"runtime", grant("runtime", component_)},
               {"model", grant("model", models / "zav_dtw_english.zip")},
               {"dictionary", grant("dictionary", models / "zav_dtw_english.dict")}};
    const Json checked = value({{"op", "m11_component"}, {"body", check}});
    ASSERT_TRUE(checked.contains("runtime_id")) << checked.dump();
    EXPECT_EQ(checked["receipt"]["probe"], "public-formant-a/1");
    const Json by_ids{{"action", "check"}, {"runtime_id", checked["runtime_id"]}, {"model_id", checked["model_id"]}};
    EXPECT_EQ(value({{"op", "m11_component"}, {"body", by_ids}})["runtime_id"], checked["runtime_id"]);
    const Json catalogue = value({{"op", "m11_catalog"}});
    EXPECT_EQ(catalogue["execution_available"], true) << catalogue.dump();

    const fs::path corpus = temp_->path() / "corpus";
    utterance(corpus / "spk1" / "a.wav", "the lazy dog");
    utterance(corpus / "spk2" / "a.wav", "a good morning to you");
    const std::string corpus_id = grant("corpus", corpus);
    const Json entries = value({{"op", "m11_corpus"}, {"id", corpus_id}});
    ASSERT_EQ(entries.size(), 2U) << entries.dump();
    EXPECT_EQ(entries[0]["name"], "spk1/a.wav");
    EXPECT_EQ(entries[1]["transcript_format"], ".lab");
    EXPECT_EQ(entries[1]["audio"]["sha256"], zav_worker::sha256_hex(desktop_test::read_file(corpus / "spk2" / "a.wav")));
    // A recording of the granted corpus read back by its corpus name (the
    // page's waveform); nothing outside the folder, nothing but WAVs.
    const Json wav = value({{"op", "m11_audio"}, {"id", corpus_id}, {"name", "spk2/a.wav"}});
    EXPECT_EQ(wav["sha256"], entries[1]["audio"]["sha256"]);
    EXPECT_EQ(wav["base64"], base64_standard(desktop_test::read_file(corpus / "spk2" / "a.wav")));
    for (const char* name : {"../corpus/spk1/a.wav", "/etc/passwd", "spk1/a.lab", "spk1/none.wav"}) {
        EXPECT_EQ(task({{"op", "m11_audio"}, {"id", corpus_id}, {"name", name}})["ok"], false) << name;
    }

    Json body{{"project_id", PROJECT}, {"idempotency_key", "bridge-m11"}, {"runtime_id", checked["runtime_id"]},
              {"model_id", checked["model_id"]}, {"corpus", entries}};
    const Json created = value({{"op", "m11_create"}, {"body", body}});
    const std::string id = created["id"];
    const Json job = finished(id);
    ASSERT_EQ(job["state"], "succeeded") << job.dump();
    const Json listed = value({{"op", "m11_jobs"}});
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0]["id"], id);

    std::vector<std::string> stages;
    const Json events = value({{"op", "m11_events"}, {"id", id}});
    for (const Json& event : events["events"]) {
        const std::string code = event.value("code", Json("")).is_string() ? event["code"].get<std::string>() : "";
        if (code.starts_with("m11_")) stages.push_back(code);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"m11_runtime_checked", "m11_aligning", "m11_exporting", "m11_complete"}))
        << events.dump();

    // The log of the job's attempt, with its folder and a home folder redacted.
    std::vector<fs::path> attempts;
    for (const auto& entry : fs::directory_iterator(temp_->path() / "components" / "attempts"))
        if (entry.path().filename().string().starts_with(id + "-")) attempts.push_back(entry.path());
    ASSERT_EQ(attempts.size(), 1U);
    const std::string before = desktop_test::read_file(attempts[0] / "native.log");
    desktop_test::write_file(attempts[0] / "native.log",
                             before + "reading " + (attempts[0] / "corpus").string() + " as /home/alice/x\n");
    const Json log = value({{"op", "m11_log"}, {"id", id}});
    EXPECT_EQ(log["truncated"], false);
    const std::string text = log["text"];
    EXPECT_NE(text.find("reading <task>/corpus as /home/<user>/x"), std::string::npos) << text;
    EXPECT_EQ(text.find(temp_->path().string()), std::string::npos) << text;

    // A verified save into a new folder of its own, every file as published.
    const fs::path out = temp_->path() / "out";
    fs::create_directory(out);
    const std::string out_id = output_grant(out);
    const Json saved = value({{"op", "m11_save"}, {"job", id}, {"directory", out_id}});
    EXPECT_EQ(saved["count"], 3);
    const std::string folder = saved["directory"];
    EXPECT_TRUE(folder.starts_with("MFA-" + id.substr(0, 8) + "-") && folder.size() == 4 + 8 + 1 + 8) << folder;
    std::set<std::string> expected;
    for (const Json& file : job["result_manifest"]["files"]) {
        expected.insert(file["name"].get<std::string>());
        EXPECT_EQ(zav_worker::sha256_hex(desktop_test::read_file(out / folder / file["name"].get<std::string>())),
                  file["sha256"]);
    }
    EXPECT_EQ(names_in(out / folder), expected);
    EXPECT_EQ(expected, (std::set<std::string>{"a.TextGrid", "a_2.TextGrid", "m11-provenance.json"}));

    // A stored result that no longer matches its manifest fails the save
    // after earlier files were written: nothing of that save remains.
    const Json& last = job["result_manifest"]["files"].back();
    bool corrupted = false;
    for (const auto& entry : fs::recursive_directory_iterator(files_root_)) {
        if (!entry.is_regular_file() || entry.file_size() != last["size_bytes"].get<std::uint64_t>()) continue;
        std::string bytes = desktop_test::read_file(entry.path());
        if (zav_worker::sha256_hex(bytes) != last["sha256"]) continue;
        bytes[0] = bytes[0] == 'x' ? 'y' : 'x';
        desktop_test::write_file(entry.path(), bytes);
        corrupted = true;
    }
    ASSERT_TRUE(corrupted);
    const Json refused = task({{"op", "m11_save"}, {"job", id}, {"directory", out_id}});
    EXPECT_EQ(refused["error"], "结果校验失败。") << refused.dump();
    EXPECT_EQ(names_in(out), std::set<std::string>{folder});

    // Registry refusals of component operations pass their codes through.
    const auto component_error = [&](const Json& component) {
        return task({{"op", "m11_component"}, {"body", component}})["error"];
    };
    EXPECT_EQ(component_error({{"action", "check"}, {"runtime_id", "zavdtw100-0000000000000000"},
                               {"model_id", checked["model_id"]}}),
              "m11_component_not_registered");
    EXPECT_EQ(component_error({{"action", "rebuild"}, {"runtime_id", checked["runtime_id"]},
                               {"model_id", checked["model_id"]}}),
              "组件操作不受支持。");
    EXPECT_EQ(component_error({{"action", "download"}}), "m11_download_not_published");
    // A registered model whose managed copy changed is refused before any check runs.
    const fs::path managed = temp_->path() / "components" / "resources" / "model";
    ASSERT_TRUE(fs::is_directory(managed));
    for (const auto& entry : fs::directory_iterator(managed)) desktop_test::write_file(entry.path(), "changed");
    EXPECT_EQ(component_error(by_ids), "m11_model_changed");
}

TEST_F(M11BridgeTest, GrantsCorporaAndInputsAreRefusedWithTheirTexts) {
    const fs::path base = temp_->path() / "edges";
    const auto folder = [&](const std::string& name, const std::map<std::string, std::string>& files) {
        const fs::path root = base / name;
        fs::create_directories(root);
        for (const auto& [path, bytes] : files) {
            fs::create_directories((root / path).parent_path());
            desktop_test::write_file(root / path, bytes);
        }
        return root;
    };
    const std::string wav = desktop_test::mono_wav(16000, std::vector<std::int16_t>(160, 0));
    const auto corpus_error = [&](const fs::path& root, const std::string& source) {
        return task({{"op", "m11_corpus"}, {"id", grant("corpus", root)}, {"transcript_source", source}});
    };

    const fs::path both = folder("both", {{"a.wav", wav}, {"a.lab", "a"}, {"a.TextGrid", "x"}});
    const Json ambiguous = corpus_error(both, "auto");
    EXPECT_EQ(ambiguous["error"], "a.wav 需要唯一同名转写。有多种格式时，请选择转写来源后重新读取。");
    EXPECT_NE(ambiguous.dump().find("errors.mfa.uniqueTranscript"), std::string::npos) << ambiguous.dump();
    const Json chosen = corpus_error(both, ".lab");
    ASSERT_EQ(chosen["ok"], true) << chosen.dump();
    EXPECT_EQ(chosen["value"][0]["transcript_format"], ".lab");
    EXPECT_EQ(corpus_error(both, ".txt")["error"], "a.wav 缺少唯一同名 txt 转写，请检查所选格式。");

    // A refused folder names every recording without its one transcript,
    // and the pairing names every file left out, without importing any.
    const fs::path unpaired = folder("unpaired", {{"a.wav", wav}, {"b.wav", wav}, {"c.wav", wav}, {"c.lab", "c"}, {"d.lab", "d"}});
    const Json refused = corpus_error(unpaired, "auto");
    EXPECT_EQ(refused["error"], "a.wav, b.wav 需要唯一同名转写。有多种格式时，请选择转写来源后重新读取。");
    EXPECT_EQ(refused["display"]["values"]["name"], "a.wav, b.wav") << refused.dump();
    const Json found = value({{"op", "m11_pairing"}, {"id", grant("corpus", unpaired)}});
    EXPECT_EQ(found, Json({{"recordings", 3},
                           {"paired", 1},
                           {"left_out",
                            {{{"name", "a.wav"}, {"reason", "no_transcript"}},
                             {{"name", "b.wav"}, {"reason", "no_transcript"}},
                             {{"name", "d.lab"}, {"reason", "no_recording"}}}}}));

    // A relative name of 111 bytes in UTF-8 is over the budget, though far
    // fewer characters; 110 bytes pass.
    std::string chinese;
    for (int i = 0; i < 35; ++i) chinese += "语";  // 105 bytes
    const std::string long_name = chinese + "ab";    // + ".wav": 111 bytes
    const std::string shorter = chinese + "a";       // + ".wav": 110 bytes
    std::map<std::string, std::string> hundred_one;
    for (int i = 0; i < 101; ++i) {
        hundred_one["w" + std::to_string(i) + ".wav"] = wav;
        hundred_one["w" + std::to_string(i) + ".lab"] = "a";
    }
    const struct {
        fs::path root;
        std::string source;
        std::string error;
    } cases[] = {
        {folder("empty", {{"notes.lab", "a"}}), "auto", "目录中没有 WAV。"},
        {folder("long", {{long_name + ".wav", wav}, {long_name + ".lab", "a"}}), "auto",
         "相对路径超过当前中文编码预算，请选择更具体的语料目录。"},
        {folder("blank", {{"a.wav", wav}, {"a.lab", ""}}), "auto", "文件超过预算或转写为空。"},
        {folder("many", hundred_one), "auto", "单任务最多 100 份音频且总输入最多 64 MB。"},
        {both, ".doc", "转写来源不受支持。"},
    };
    for (const auto& c : cases) EXPECT_EQ(corpus_error(c.root, c.source)["error"], c.error) << c.root;
    // A name of 110 bytes passes.
    EXPECT_EQ(corpus_error(folder("short", {{shorter + ".wav", wav}, {shorter + ".lab", "a"}}), "auto")["ok"], true);

    // Grants: purposes, missing paths, and a grant used for another purpose.
    EXPECT_EQ(pick("video", base)["error"], "不支持的资源类型。");
    EXPECT_EQ(pick("model", base / "absent.zip")["error"], "文件不存在。");
    const fs::path dictionary = folder("dict", {{"empty.dict", ""}}) / "empty.dict";
    const std::string model_grant = grant("model", dictionary);
    EXPECT_EQ(task({{"op", "m11_dictionary"}, {"id", model_grant}})["error"], "请重新选择对应资源。");
    EXPECT_EQ(task({{"op", "m11_dictionary"}, {"id", grant("dictionary", dictionary)}})["error"], "词典为空。");

    // Inputs: role, Base64 budget before decoding, and the decoded budget.
    const std::size_t transcript_chars = (2'000'000 + 2) / 3 * 4;
    EXPECT_EQ(task({{"op", "m11_import"}, {"role", "video"}, {"name", "a"}, {"base64", "YQ=="}})["error"], "输入类型不正确。");
    EXPECT_EQ(task({{"op", "m11_import"}, {"role", "transcript"}, {"name", "a.lab"},
                    {"base64", std::string(transcript_chars + 4, 'A')}})["error"],
              "文件超出输入预算。");
    const Json imported = value({{"op", "m11_import"}, {"role", "transcript"}, {"name", "a.lab"}, {"base64", "YQ=="}});
    EXPECT_EQ(imported["sha256"], zav_worker::sha256_hex("a"));
    EXPECT_EQ(task({{"op", "m11_rename"}})["error"], "MFA 操作不受支持。");
}

}  // namespace
}  // namespace zav_desktop

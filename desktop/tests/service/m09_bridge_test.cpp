// The GPU interpreter of spectrogram to audio: grants from the native
// picker, the probe run by the granted interpreter, its registration and
// what invalidates it, every refusal with its catalogue text and key, and
// the vocoder component's status and download through the service.
//
// The interpreters are small shell programs named python3 that answer as a
// probe would (a GPU, no GPU, nonsense, too much, nothing in time); the
// system's own interpreter runs the real probe in bridge_slow/.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/desktop_support.h"
#include "zav_desktop/file_access.h"
#include "zav_desktop/file_provider.h"
#include "zav_desktop/local_service.h"
#include "zav_desktop/m09_bridge.h"
#include "zav_desktop/native_i18n.h"
#include "zav_desktop/task_bridge.h"
#include "zav_worker/m09_runtime.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
namespace runtime = zav_worker::m09_runtime;
using Json = nlohmann::json;
using desktop_test::TempDir;
using desktop_test::write_file;

const std::string GPU_ANSWER =
    R"({"cuda": true, "gpu_name": "Stand-in GPU 24 GB", "torch_version": "0.0", "python_version": "3.11.2", "model_checked": false})";

// An interpreter named python3 in its own folder `env` that prints `answer`.
fs::path fake_python(const TempDir& temp, const std::string& env, const std::string& body) {
    const fs::path folder = temp.path() / env / "bin";
    fs::create_directories(folder);
    const fs::path python = folder / "python3";
    write_file(python, "#!/bin/sh\n" + body + "\n");
    ::chmod(python.c_str(), 0755);
    return python;
}

fs::path answering_python(const TempDir& temp, const std::string& env, const std::string& answer, int status = 0) {
    return fake_python(temp, env, "cat <<'ZAV_EOF'\n" + answer + "\nZAV_EOF\nexit " + std::to_string(status));
}

// The refusal's text and the key of its display descriptor ("" without one).
std::pair<std::string, std::string> refusal_of(const std::function<void()>& run) {
    try {
        run();
    } catch (const FileAccessError& e) {
        const Json payload = native_error_payload(e);
        const Json key = payload.contains("display") ? payload["display"].value("key", Json("")) : Json("");
        return {e.what(), key.get<std::string>()};
    } catch (const std::invalid_argument& e) {
        // The runtime's own coded failures.
        return {e.what(), ""};
    }
    return {"<none>", ""};
}

std::string zh(std::string_view key) { return native_text(nullptr, key); }

class M09Grants : public ::testing::Test {
protected:
    void SetUp() override {
        registry = temp.path() / "components" / "gpu-python.json";
        ::setenv(std::string(runtime::REGISTRY_ENVIRONMENT).c_str(), registry.c_str(), 1);
    }
    void TearDown() override { ::unsetenv(std::string(runtime::REGISTRY_ENVIRONMENT).c_str()); }

    TempDir temp;
    fs::path registry;
    M09Bridge bridge;
};

TEST_F(M09Grants, AGpuInterpreterIsGrantedCheckedAndRegisteredUntilItIsTouched) {
    const fs::path python = answering_python(temp, "gpu-env", GPU_ANSWER);
    const Json granted = bridge.grant(python);
    EXPECT_EQ(granted["name"], "bin / python3");
    ASSERT_EQ(granted["id"].get<std::string>().size(), M09_GRANT_ID_CHARS);

    const Json answer = bridge.check(granted["id"]);
    EXPECT_EQ(answer["gpu_name"], "Stand-in GPU 24 GB");
    const Json record = Json::parse(desktop_test::read_file(registry));
    EXPECT_EQ(record["schema"], runtime::REGISTRY_SCHEMA);
    EXPECT_EQ(record["path"], fs::absolute(python).string());
    EXPECT_EQ(record["bytes"], fs::file_size(python));
    EXPECT_EQ(record[std::string(runtime::DIGEST_KEY)].get<std::string>().size(), 64U);
    EXPECT_EQ(record["cuda"], true);
    EXPECT_EQ(record["model_checked"], false);
    EXPECT_EQ(runtime::status(), (Json{{"gpu_ready", true}, {"gpu_name", "Stand-in GPU 24 GB"}, {"python_folder", "bin"}}));
    EXPECT_EQ(runtime::interpreter("/component/python", "auto").device, "cuda");
    EXPECT_EQ(runtime::interpreter("/component/python", "cuda").python, fs::absolute(python));
    EXPECT_EQ(runtime::interpreter("/component/python", "cpu").device, "cpu");

    // A new modification time, same bytes: no registration, and the grant
    // must be picked again.
    struct stat status {};
    ::stat(python.c_str(), &status);
    const timespec times[2] = {status.st_atim, {status.st_mtim.tv_sec + 5, status.st_mtim.tv_nsec}};
    ::utimensat(AT_FDCWD, python.c_str(), times, 0);
    EXPECT_EQ(runtime::status()["gpu_ready"], false);
    EXPECT_EQ(runtime::status()["gpu_name"], nullptr);
    const runtime::Choice fallback = runtime::interpreter("/component/python", "auto");
    EXPECT_EQ(fallback.python, "/component/python");
    EXPECT_EQ(fallback.device, "cpu");
    EXPECT_EQ(refusal_of([&] { runtime::interpreter("/component/python", "cuda"); }).first,
              std::string(runtime::GPU_UNAVAILABLE));
    const auto changed = refusal_of([&] { bridge.check(granted["id"]); });
    EXPECT_EQ(changed.first, zh("errors.m09.pythonChanged"));
    EXPECT_EQ(changed.second, "native.errors.m09.pythonChanged");
}

TEST_F(M09Grants, NewBytesBehindTheRecordedSizeAndTimeStopTheNextGpuRun) {
    const fs::path python = answering_python(temp, "gpu-env", GPU_ANSWER);
    bridge.check(bridge.grant(python)["id"]);
    struct stat before {};
    ::stat(python.c_str(), &before);
    std::string bytes = desktop_test::read_file(python);
    bytes[bytes.size() - 2] = bytes[bytes.size() - 2] == '0' ? '1' : '0';  // "exit 0" -> "exit 1"
    write_file(python, bytes);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, python.c_str(), times, 0);
    EXPECT_EQ(runtime::status()["gpu_ready"], true);
    EXPECT_EQ(refusal_of([&] { runtime::interpreter("/component/python", "auto"); }).first,
              std::string(runtime::PYTHON_CHANGED));
}

TEST_F(M09Grants, RegistriesThatDoNotCountAndTheProcessorThatNeverReadsThem) {
    const fs::path python = answering_python(temp, "gpu-env", GPU_ANSWER);
    bridge.check(bridge.grant(python)["id"]);
    const Json good = Json::parse(desktop_test::read_file(registry));
    for (const auto& [field, value] : {std::pair<std::string, Json>{"cuda", false}, {"schema", "zav-m09-gpu-python/0"},
                                       {"path", (temp.path() / "gone" / "python3").string()}}) {
        Json damaged = good;
        damaged[field] = value;
        write_file(registry, damaged.dump());
        EXPECT_EQ(runtime::status()["gpu_ready"], false) << field;
        EXPECT_EQ(runtime::interpreter("/component/python", "auto").device, "cpu") << field;
    }
    write_file(registry, "{not json");
    EXPECT_EQ(runtime::status()["gpu_ready"], false);
    EXPECT_EQ(runtime::interpreter("/component/python", "cpu").device, "cpu");
    // "cpu" does not look: a registry behind a link would be refused if read.
    fs::remove(registry);
    fs::create_symlink(temp.path() / "elsewhere.json", registry);
    EXPECT_EQ(runtime::interpreter("/component/python", "cpu").python, "/component/python");
    EXPECT_EQ(refusal_of([&] { runtime::interpreter("/component/python", "gpu"); }).first,
              std::string(runtime::INVALID_CONFIG));
}

TEST_F(M09Grants, EachProbeFailureIsRefusedWithItsTextAndKeyAndKeepsTheGrant) {
    struct Case {
        std::string name;
        std::string body;
        std::string key;
    };
    const std::string big(runtime::MAX_PROBE_OUTPUT_BYTES + 1, 'x');
    const Case cases[] = {
        {"no-gpu", "echo '{\"cuda\": false, \"error\": \"m09_gpu_unavailable\"}'", "errors.m09.gpuUnavailable"},
        {"no-torch", "echo '{\"cuda\": false, \"error\": \"m09_python_dependencies\"}'", "errors.m09.pythonDependencies"},
        {"trial", "echo '{\"cuda\": false, \"error\": \"m09_vocoder_failed\"}'", "errors.m09.vocoderTrialFailed"},
        {"other-code", "echo '{\"cuda\": false, \"error\": \"m09_disk_on_fire\"}'", "errors.m09.pythonCheckIncomplete"},
        {"not-json", "echo 'Traceback (most recent call last):'", "errors.m09.pythonCheckIncomplete"},
        {"array", "echo '[true]'", "errors.m09.pythonCheckIncomplete"},
        {"exit-1", "echo '" + GPU_ANSWER + "'; exit 1", "errors.m09.pythonCheckIncomplete"},
        {"too-much", "printf '%s' '" + big + "'", "errors.m09.pythonCheckIncomplete"},
        {"too-slow", "sleep 30", "errors.m09.pythonCheckIncomplete"},
    };
    for (const Case& c : cases) {
        const Json granted = bridge.grant(fake_python(temp, c.name, c.body));
        const auto started = std::chrono::steady_clock::now();
        const auto refused = refusal_of([&] { bridge.check(granted["id"], {.timeout = std::chrono::milliseconds(500)}); });
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
        EXPECT_EQ(refused.first, zh(c.key)) << c.name;
        EXPECT_EQ(refused.second, "native." + c.key) << c.name;
        EXPECT_FALSE(fs::exists(registry)) << c.name;
        // The grant stays for another try.
        EXPECT_EQ(refusal_of([&] { bridge.check(granted["id"], {.timeout = std::chrono::milliseconds(500)}); }).second,
                  "native." + c.key)
            << c.name;
    }
}

TEST_F(M09Grants, AFailedCheckLeavesTheEarlierRegistrationInForce) {
    bridge.check(bridge.grant(answering_python(temp, "gpu-env", GPU_ANSWER))["id"]);
    const std::string before = desktop_test::read_file(registry);
    const Json other = bridge.grant(answering_python(temp, "cpu-env", R"({"cuda": false, "error": "m09_gpu_unavailable"})"));
    EXPECT_EQ(refusal_of([&] { bridge.check(other["id"]); }).second, "native.errors.m09.gpuUnavailable");
    EXPECT_EQ(desktop_test::read_file(registry), before);
    EXPECT_EQ(runtime::status()["gpu_ready"], true);
}

TEST_F(M09Grants, OnlyTheLatestGrantIsValidAndNoLinkOrOtherProgramIsGranted) {
    const Json first = bridge.grant(answering_python(temp, "one", GPU_ANSWER));
    const Json second = bridge.grant(answering_python(temp, "two", GPU_ANSWER));
    const auto unknown = refusal_of([&] { bridge.check(first["id"]); });
    EXPECT_EQ(unknown.first, zh(M09_SELECT_ENVIRONMENT));
    EXPECT_EQ(unknown.second, "");
    EXPECT_EQ(bridge.check(second["id"])["cuda"], true);

    // A link to an interpreter, or a folder link on the way: refused before
    // any fingerprint, and the latest grant stays valid.
    const fs::path target = answering_python(temp, "three", GPU_ANSWER);
    fs::create_directories(temp.path() / "links");
    fs::create_symlink(target, temp.path() / "links" / "python3");
    fs::create_directory_symlink(target.parent_path(), temp.path() / "linked-bin");
    EXPECT_EQ(refusal_of([&] { bridge.grant(temp.path() / "links" / "python3"); }).first, std::string(LINK_GRANT_DENIED));
    EXPECT_EQ(refusal_of([&] { bridge.grant(temp.path() / "linked-bin" / "python3"); }).first,
              std::string(LINK_GRANT_DENIED));
    EXPECT_EQ(bridge.check(second["id"])["cuda"], true);

    // Not an interpreter by name, or not a file.
    const fs::path shell = temp.path() / "one" / "bin" / "bash";
    write_file(shell, "#!/bin/sh\n");
    fs::create_directories(temp.path() / "dir" / "python");
    for (const fs::path& wrong : {shell, temp.path() / "dir" / "python"}) {
        const auto refused = refusal_of([&] { bridge.grant(wrong); });
        EXPECT_EQ(refused.first, zh("errors.m09.pythonInvalid")) << wrong;
        EXPECT_EQ(refused.second, "native.errors.m09.pythonInvalid") << wrong;
    }
    // "Python.EXE" is a standard name in any letter case.
    const fs::path windows_name = temp.path() / "win" / "Python.EXE";
    fs::create_directories(windows_name.parent_path());
    write_file(windows_name, "MZ");
    EXPECT_EQ(bridge.grant(windows_name)["name"], "win / Python.EXE");
}

class M09Tasks : public M09Grants {
protected:
    void SetUp() override {
        M09Grants::SetUp();
        LocalService::Options options;
        options.local_files_root = temp.path() / "files";
        options.executable = desktop_test::fake_service_binary();
        service = std::make_unique<LocalService>((temp.path() / "jobs.sqlite3").string(), options);
        service->start();
        tasks = std::make_unique<TaskBridge>(provider, *service);
    }
    void TearDown() override {
        service->close();
        M09Grants::TearDown();
    }

    FileProvider provider;
    std::unique_ptr<LocalService> service;
    std::unique_ptr<TaskBridge> tasks;
};

TEST_F(M09Tasks, TheCheckTaskTakesOnlyAGrantAndTheVocoderCallsGoToTheService) {
    const Json granted = tasks->m09().grant(answering_python(temp, "gpu-env", GPU_ANSWER));
    EXPECT_EQ(tasks->invoke({{"op", "m09_python_check"}, {"grant", granted["id"]}})["gpu_name"], "Stand-in GPU 24 GB");
    // An interpreter path never arrives in an envelope.
    for (const Json& envelope :
         {Json{{"op", "m09_python_check"}, {"grant", granted["id"]}, {"path", "/usr/bin/python3"}},
          Json{{"op", "m09_python_check"}, {"python", "/usr/bin/python3"}}, Json{{"op", "m09_python_check"}},
          Json{{"op", "m09_python_check"}, {"grant", 7}}}) {
        EXPECT_EQ(refusal_of([&] { tasks->invoke(envelope); }).first, zh(M09_SELECT_ENVIRONMENT)) << envelope.dump();
    }
    // The earlier reconstructions are the project's spectrogram-to-audio jobs.
    const Json earlier = tasks->invoke({{"op", "reconstructions"}});
    ASSERT_EQ(earlier.size(), 1u) << earlier.dump();
    EXPECT_EQ(earlier[0]["operation"], "spectrogram_to_audio");
    EXPECT_EQ(tasks->invoke({{"op", "m09_vocoder_status"}})["stage"], "idle");
    EXPECT_EQ(refusal_of([&] { tasks->invoke({{"op", "m09_vocoder_download"}}); }).first, "声码器下载或校验未完成，请重试。");
}

}  // namespace
}  // namespace zav_desktop

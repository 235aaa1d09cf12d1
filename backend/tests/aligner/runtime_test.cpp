// Runtime identity, fingerprint, registry and selection of the aligner
// boundary, and the redacted log view.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "zav_worker/io/limits.h"
#include "zav_worker/mfa/components.h"
#include "zav_worker/mfa/logs.h"
#include "zav_worker/mfa/runtime.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace zav_worker::mfa;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string code_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

class Temp : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/zav-aligner-XXXXXX";
        dir = ::mkdtemp(name);
        ::unsetenv(std::string(BUNDLED_VARIABLE).c_str());
        reset_fingerprint_cache();
    }
    void TearDown() override { fs::remove_all(dir); }
    // A runtime folder <name>/env with an interpreter and one package record.
    fs::path runtime(const std::string& name, const std::string& record = "zav-dtw-aligner-1.0.0-0.json",
                     const std::string& version = "1.0.0") {
        const fs::path env = dir / name / "env";
        write(env / "bin" / "python", "#!/bin/sh\n");
        write(env / "conda-meta" / record, json{{"name", "x"}, {"version", version}}.dump());
        write(env / "lib" / "site" / "module.py", "x = 1\n");
        write(env / "lib" / "__pycache__" / "module.pyc", "cache");
        return dir / name;
    }
    fs::path dir;
};

TEST_F(Temp, ResolutionAcceptsEachKnownIdentityByItsOwnRecord) {
    const fs::path standin = runtime("a");
    const Resolved r = resolve_runtime(standin);
    EXPECT_EQ(r.root, standin / "env");
    EXPECT_EQ(r.interpreter, standin / "env" / "bin" / "python");
    EXPECT_EQ(r.identity, &DTW_ALIGNER);
    EXPECT_EQ(resolve_runtime(standin / "env").root, r.root);
    EXPECT_EQ(resolve_runtime(runtime("b", "montreal-forced-aligner-3.3.8-py_0.json", "3.3.8")).identity, &OUTSIDE_ALIGNER);

    const struct {
        std::string record, version, code;
    } refused[] = {
        {"montreal-forced-aligner-3.3.7-py_0.json", "3.3.7", "m11_version_mismatch"},
        {"zav-dtw-aligner-1.0.0-0.json", "3.3.8", "m11_version_mismatch"},
        {"numpy-1.26.json", "1.26", "m11_version_mismatch"},
    };
    int i = 0;
    for (const auto& c : refused) {
        const fs::path folder = runtime("r" + std::to_string(i++), c.record, c.version);
        EXPECT_EQ(code_of([&] { resolve_runtime(folder); }), c.code) << c.record;
    }
    // Two aligner records are no identity.
    write(standin / "env" / "conda-meta" / "montreal-forced-aligner-3.3.8-py_0.json", R"({"version":"3.3.8"})");
    EXPECT_EQ(code_of([&] { resolve_runtime(standin); }), "m11_version_mismatch");
    const fs::path bare = dir / "bare";
    fs::create_directories(bare / "conda-meta");
    EXPECT_EQ(code_of([&] { resolve_runtime(bare); }), "m11_runtime_missing");
    fs::create_directory_symlink(standin, dir / "linked");
    EXPECT_EQ(code_of([&] { resolve_runtime(dir / "linked"); }), "m11_component_link");
}

TEST_F(Temp, FingerprintFollowsContentAndNamesButNotTimesOrCaches) {
    const fs::path folder = runtime("a");
    const std::string first = fingerprint(folder);
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(fingerprint(folder / "env"), first);
    // Compiled caches and the root's component record do not count; a
    // component record below the root does.
    write(folder / "env" / "pkg" / "__pycache__" / "x.pyc", "other");
    write(folder / "env" / "zav-component.json", "{}");
    EXPECT_EQ(fingerprint(folder), first);
    write(folder / "env" / "pkg" / "zav-component.json", "{}");
    const std::string with_nested = fingerprint(folder);
    EXPECT_NE(with_nested, first);
    fs::remove(folder / "env" / "pkg" / "zav-component.json");
    EXPECT_EQ(fingerprint(folder), first);

    const fs::path module = folder / "env" / "lib" / "site" / "module.py";
    fs::last_write_time(module, fs::last_write_time(module) - std::chrono::hours(5));
    EXPECT_EQ(fingerprint(folder), first);
    write(module, "x = 2\n");
    const std::string changed = fingerprint(folder);
    EXPECT_NE(changed, first);
    write(module, "x = 1\n");
    fs::rename(module, folder / "env" / "lib" / "site" / "modulf.py");
    EXPECT_NE(fingerprint(folder), first);
    fs::rename(folder / "env" / "lib" / "site" / "modulf.py", module);
    EXPECT_EQ(fingerprint(folder), first);

    // An unchanged tree is re-checked from the cache without reading files;
    // an edit that keeps the size but moves the time stamp is read again.
    reset_fingerprint_cache();
    fingerprint(folder);
    const std::size_t files = fingerprint_stats().hashed;
    fingerprint(folder);
    EXPECT_EQ(fingerprint_stats().hashed, files);
    EXPECT_EQ(fingerprint_stats().reused, files);
    write(module, "x = 3\n");
    EXPECT_NE(fingerprint(folder), first);
    EXPECT_EQ(fingerprint_stats().hashed, files + 1);

    ::symlink("module.py", (folder / "env" / "lib" / "site" / "alias.py").c_str());
    EXPECT_EQ(code_of([&] { fingerprint(folder); }), "m11_component_link");
    fs::remove(folder / "env" / "lib" / "site" / "alias.py");
    int calls = 0;
    EXPECT_EQ(code_of([&] { fingerprint(folder, [&] { return ++calls > 2; }); }), "cancelled");
}

TEST_F(Temp, RegistryMergesTheBundledRecordsBehindTheUsersOwn) {
    const fs::path root = dir / "root";
    fs::create_directories(root);
    const json empty = load_registry(root);
    EXPECT_EQ(empty["runtimes"], json::array());
    EXPECT_EQ(empty["models"], json::array());

    const fs::path bundled = dir / "bundled";
    write(bundled / "rt" / "receipt.json", "{}");
    write(bundled / "m.zip", "m");
    write(bundled / "d.dict", "d");
    json doc{{"schema", REGISTRY_SCHEMA},
             {"runtimes", {{{"id", "shared"}, {"path", "rt"}, {"receipt", "rt/receipt.json"}, {"from", "bundle"}},
                           {{"id", "bundled-only"}, {"path", "rt"}, {"receipt", "rt/receipt.json"}}}},
             {"models", {{{"id", "m"}, {"model", "m.zip"}, {"dictionary", "d.dict"}}}}};
    write(bundled / BUNDLED_REGISTRY_FILE, doc.dump());
    atomic_json(root / REGISTRY_FILE, json{{"schema", REGISTRY_SCHEMA}, {"runtimes", {{{"id", "shared"}, {"from", "user"}}}}, {"models", json::array()}});
    ::setenv(std::string(BUNDLED_VARIABLE).c_str(), bundled.c_str(), 1);
    const json merged = load_registry(root);
    ASSERT_EQ(merged["runtimes"].size(), 2u);
    EXPECT_EQ(merged["runtimes"][0]["id"], "bundled-only");
    EXPECT_EQ(merged["runtimes"][0]["path"], (bundled / "rt").string());
    EXPECT_EQ(merged["runtimes"][1]["from"], "user");
    EXPECT_EQ(merged["models"][0]["dictionary"], (bundled / "d.dict").string());

    // Size bound, schema, unsafe and escaping paths.
    const std::string text = doc.dump();
    write(bundled / BUNDLED_REGISTRY_FILE, text + std::string(MAX_BUNDLED_REGISTRY_BYTES - text.size(), ' '));
    EXPECT_NO_THROW(load_registry(root));
    write(bundled / BUNDLED_REGISTRY_FILE, text + std::string(MAX_BUNDLED_REGISTRY_BYTES - text.size() + 1, ' '));
    EXPECT_EQ(code_of([&] { load_registry(root); }), "m11_manifest_invalid");
    const struct {
        json change;
        std::string code;
    } cases[] = {
        {{{"schema", "m11-registry/2"}}, "m11_manifest_invalid"},
        {{{"models", {{{"id", "m"}, {"model", "../outside.zip"}, {"dictionary", "d.dict"}}}}}, "m11_unsafe_path"},
        {{{"models", {{{"id", "m"}, {"model", "absent.zip"}, {"dictionary", "d.dict"}}}}}, "m11_component_missing"},
    };
    for (const auto& c : cases) {
        json changed = doc;
        changed.update(c.change);
        write(bundled / BUNDLED_REGISTRY_FILE, changed.dump());
        EXPECT_EQ(code_of([&] { load_registry(root); }), c.code) << c.change.dump();
    }
    ::unsetenv(std::string(BUNDLED_VARIABLE).c_str());
}

TEST_F(Temp, SelectionVerifiesEveryStoredClaim) {
    const fs::path root = dir / "root";
    const fs::path folder = runtime("rt");
    const std::string print = fingerprint(folder);
    write(root / "checks" / "c" / "receipt.json", json{{"success", true}, {"runtime_fingerprint", print}}.dump());
    write(root / "m.zip", "model");
    write(root / "d.dict", "a a\n");
    const json runtime_record{{"id", "rt1"}, {"path", (folder / "env").string()}, {"fingerprint", print},
                              {"validated", true}, {"receipt", (root / "checks" / "c" / "receipt.json").string()},
                              {"receipt_sha256", digest(root / "checks" / "c" / "receipt.json")}};
    const json model_record{{"id", "m1"}, {"model", (root / "m.zip").string()}, {"dictionary", (root / "d.dict").string()},
                            {"validated_runtime", "rt1"}, {"model_sha256", digest(root / "m.zip")},
                            {"dictionary_sha256", digest(root / "d.dict")}};
    atomic_json(root / REGISTRY_FILE, json{{"schema", REGISTRY_SCHEMA}, {"runtimes", {runtime_record}}, {"models", {model_record}}});
    EXPECT_EQ(select("rt1", "m1", true, {}, root).first["id"], "rt1");
    EXPECT_TRUE(runtime_verified(folder / "env", root));
    EXPECT_EQ(code_of([&] { select("rt2", "m1", true, {}, root); }), "m11_component_not_registered");

    write(folder / "env" / "lib" / "site" / "module.py", "x = 9\n");
    EXPECT_EQ(code_of([&] { select("rt1", "m1", true, {}, root); }), "m11_runtime_changed");
    EXPECT_NO_THROW(select("rt1", "m1", false, {}, root));
    write(folder / "env" / "lib" / "site" / "module.py", "x = 1\n");
    // A link inside the runtime is named as a link, whatever it points at.
    fs::create_symlink(root / "m.zip", folder / "env" / "lib" / "site" / "linked.py");
    EXPECT_EQ(code_of([&] { select("rt1", "m1", true, {}, root); }), "m11_component_link");
    fs::remove(folder / "env" / "lib" / "site" / "linked.py");
    EXPECT_EQ(select("rt1", "m1", true, {}, root).first["id"], "rt1");
    write(root / "d.dict", "a b\n");
    EXPECT_EQ(code_of([&] { select("rt1", "m1", true, {}, root); }), "m11_model_changed");
    write(root / "d.dict", "a a\n");
    fs::remove(root / "m.zip");
    EXPECT_EQ(code_of([&] { select("rt1", "m1", true, {}, root); }), "m11_model_missing");
    write(root / "m.zip", "model");
    // One changed byte of the receipt withdraws the self-test.
    write(root / "checks" / "c" / "receipt.json", json{{"success", true}, {"runtime_fingerprint", print}}.dump() + " ");
    EXPECT_EQ(code_of([&] { select("rt1", "m1", false, {}, root); }), "m11_self_test_required");
    EXPECT_FALSE(runtime_verified(folder / "env", root));
}

TEST(AlignerLog, RedactionReplacesRootsPathsSecretsAndUserFolders) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"reading /w/attempt/corpus/a.wav with /opt/rt/bin/python", "reading <task>/corpus/a.wav with <runtime>/bin/python"},
        {R"(open D:\Data\x.wav now, then "quoted")", "open <local-path>\"quoted\""},
        {"token = abc123, more text", "token = <redacted>, more text"},
        {"PASSWORD:hunter2;next api_key=k", "PASSWORD:<redacted>;next api_key=<redacted>"},
        {"file /home/alice/corpus/a.wav", "file /home/<user>/corpus/a.wav"},
        {"file /Users/alice/Music/a.wav", "file /Users/<user>/Music/a.wav"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redact(c.in, {"/w/attempt", "/opt/rt"}), c.out) << c.in;
    }
    EXPECT_EQ(redact(R"(C:\w\attempt\x.wav failed)", {R"(C:\w\attempt)"}), "<task>\\x.wav failed");
}

TEST(AlignerLog, TheViewShowsTheRedactedTail) {
    char name[] = "/tmp/zav-aligner-log-XXXXXX";
    const fs::path dir = ::mkdtemp(name);
    EXPECT_EQ(read_log(dir).text, "");
    std::string text(300'000, 'x');
    text += "\nat " + dir.string() + "/corpus password=1";
    write(dir / LOG_FILE, text);
    const LogView view = read_log(dir);
    EXPECT_TRUE(view.truncated);
    EXPECT_TRUE(view.text.ends_with("at <task>/corpus password=<redacted>"));
    EXPECT_EQ(view.text.size(), LOG_TAIL_BYTES - dir.string().size() + 6 - 1 + 10);
    write(dir / LOG_FILE, "short \xff end");
    EXPECT_EQ(read_log(dir).text, "short \xef\xbf\xbd end");
    EXPECT_FALSE(read_log(dir).truncated);
    fs::remove_all(dir);
}

}  // namespace

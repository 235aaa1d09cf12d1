// The pinned release road of the aligner's delivery with the project's own
// DTW aligner packed as a release: fetched from a loopback HTTPS host of the
// tests under a release record of the tests (pinned digests and size, no
// redirects, resumption only on an exact 206), picked as an archive or as an
// extracted folder, verified, self-tested and registered. The program's own
// release record stays unpublished.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "components/tls_server.h"
#include "zav_worker/mfa/delivery.h"
#include "zav_worker/mfa/probe.h"
#include "zav_worker/mfa/runtime.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace zav_worker::mfa;
namespace mfa = zav_worker::mfa;
using Mode = zav_test::TlsServer::Mode;

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

class PinnedRelease : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char name[] = "/tmp/zav-release-XXXXXX";
        dir = ::mkdtemp(name);
        const fs::path component = dir / "component";
        ASSERT_EQ(std::system(("sh " ZAV_DTW_TOOLS "/assemble.sh " + component.string() + " " ZAV_DTW_ALIGN).c_str()), 0);
        const json packed = json::parse(
            output_of("python3 " ZAV_DTW_TOOLS "/pack.py " + component.string() + " " + (dir / "packed").string() +
                      " --release"));
        archive = dir / "packed" / packed["filename"].get<std::string>();
        body = new std::string(file_bytes(archive));
        record.id = packed["id"];
        record.sha256 = packed["sha256"];
        record.manifest_sha256 = packed["manifest_sha256"];
        record.download_bytes = packed["download_bytes"];
        record.installed_bytes = packed["installed_bytes"];
        record.filename = packed["filename"];
        record.source = DTW_ALIGNER.source;
        record.kind = dtw_component_kind();
        record.model_path = "models/zav_dtw_english.zip";
        record.dictionary_path = "models/zav_dtw_english.dict";
        // The release as extracted by hand: the archive's files in a folder.
        extracted = dir / "extracted";
        ASSERT_EQ(std::system(("cd " + dir.string() + " && python3 -c 'import sys, zipfile; "
                               "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' " +
                               archive.string() + " " + extracted.string() + " && chmod 755 " +
                               (extracted / "env/bin/python").string() + " " +
                               (extracted / "env/bin/zav-dtw-align").string())
                                  .c_str()),
                  0);
    }
    static void TearDownTestSuite() {
        fs::remove_all(dir);
        delete body;
    }
    void SetUp() override {
        root = dir / ("root-" + std::to_string(++roots));
        server = std::make_unique<zav_test::TlsServer>(*body, dir);
    }

    mfa::Release served() const {
        mfa::Release r = record;
        r.url = server->url("/releases/components/mfa/1.0.0/" + r.filename);
        r.trusted_host = "127.0.0.1";
        return r;
    }
    std::string failure(const mfa::Release& r, const std::string& action = "download",
                        const std::optional<fs::path>& archive_path = std::nullopt,
                        const std::optional<fs::path>& folder = std::nullopt) {
        try {
            install(action, archive_path, folder, root, r, {.ca_file = server->ca_file()});
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(installed)";
    }
    fs::path part() const { return root / "downloads" / (record.sha256 + ".part"); }
    std::size_t rejected() const {
        std::size_t n = 0;
        for (const auto& item : fs::directory_iterator(part().parent_path())) {
            n += item.path().filename().string().find(".rejected-") != std::string::npos;
        }
        return n;
    }
    // The published registration: the stand-in under its own identity.
    void expect_registered() const {
        const json registry = load_registry(root);
        ASSERT_EQ(registry["runtimes"].size(), 1u) << registry.dump();
        const json& runtime = registry["runtimes"][0];
        EXPECT_EQ(runtime["source"], std::string(DTW_ALIGNER.source));
        EXPECT_EQ(runtime["archive_sha256"], record.sha256);
        EXPECT_EQ(runtime["download_bytes"], record.download_bytes);
        EXPECT_TRUE(runtime_verified(runtime["path"].get<std::string>(), root)) << runtime.dump();
        EXPECT_EQ(status()["stage"], "complete");
    }

    static inline fs::path dir, archive, extracted;
    static inline std::string* body = nullptr;
    static inline mfa::Release record;
    static inline int roots = 0;
    fs::path root;
    std::unique_ptr<zav_test::TlsServer> server;
};

TEST_F(PinnedRelease, TheProgramsOwnReleaseIsNotPublished) {
    EXPECT_THROW(release(), ComponentError);
    EXPECT_EQ(pinned_release().id, "mfa-338-windows-x64-r1");
    EXPECT_TRUE(pinned_release().sha256.empty());
    EXPECT_EQ(failure(pinned_release()), "m11_download_not_published");
}

TEST_F(PinnedRelease, ADownloadCutShortResumesOnlyOnAnExactPartialAnswerThenInstalls) {
    // The body stops half way: what arrived stays for the next attempt.
    server->set_mode(Mode::truncated);
    EXPECT_EQ(failure(served()), "m11_download_incomplete");
    const std::uint64_t kept = fs::file_size(part());
    EXPECT_EQ(kept, body->size() / 2);
    EXPECT_EQ(status()["stage"], "failed");
    // A host that answers the range with the whole file is refused, the part kept.
    server->set_mode(Mode::ignore_range);
    EXPECT_EQ(failure(served()), "m11_download_resume_rejected");
    EXPECT_EQ(fs::file_size(part()), kept);
    // Resumed from where it stopped.
    server->set_mode(Mode::honor_range);
    const auto reply = install("download", {}, {}, root, served(), {.ca_file = server->ca_file()});
    EXPECT_EQ(server->last_range(), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(reply["success"], true);
    expect_registered();
    // Extracted into a version folder of its own kind, the runtime inside it.
    const json registry = load_registry(root);
    EXPECT_EQ(registry["runtimes"][0]["id"], reply["runtime_id"]);
    EXPECT_EQ(fs::path(registry["runtimes"][0]["path"].get<std::string>()).parent_path().parent_path(), root / "versions");
    EXPECT_TRUE(fs::path(registry["runtimes"][0]["path"].get<std::string>()).parent_path().filename().string().starts_with(
        std::string(DTW_COMPONENT_PREFIX) + "-"));
}

TEST_F(PinnedRelease, RefusedDownloadsPublishNothing) {
    mfa::Release other_digest = served();
    other_digest.sha256 = std::string(64, 'a');
    mfa::Release other_host = served();
    other_host.trusted_host = "localhost";
    mfa::Release other_manifest = served();
    other_manifest.manifest_sha256 = std::string(64, 'b');
    const struct {
        Mode mode;
        mfa::Release release;
        std::string code;
    } cases[] = {
        {Mode::redirect, served(), "m11_download_redirect_rejected"},
        {Mode::not_found, served(), "m11_download_not_uploaded"},
        {Mode::honor_range, other_digest, "m11_archive_hash_mismatch"},
        {Mode::honor_range, other_host, "m11_download_source_rejected"},
        {Mode::honor_range, other_manifest, "m11_manifest_hash_mismatch"},
    };
    for (const auto& c : cases) {
        server->set_mode(c.mode);
        EXPECT_EQ(failure(c.release), c.code);
        EXPECT_EQ(load_registry(root)["runtimes"].size(), 0u) << c.code;
        EXPECT_FALSE(fs::exists(root / "current.json")) << c.code;
    }
    // The archive whose digest differed was moved aside, never extracted.
    EXPECT_EQ(rejected(), 1u);
    EXPECT_FALSE(fs::exists(root / "versions"));
}

TEST_F(PinnedRelease, APickedArchiveOrFolderIsCheckedAgainstTheRecord) {
    // An extra file in the extracted folder, then the folder as released
    // (its own zav-component.json in the root is passed over).
    std::ofstream(extracted / "env" / "extra.txt") << "not released";
    EXPECT_EQ(failure(served(), "install_folder", std::nullopt, extracted), "m11_folder_files_changed");
    fs::remove(extracted / "env" / "extra.txt");
    std::ofstream(extracted / "zav-component.json") << "{}";
    const std::string model = file_bytes(extracted / record.model_path);
    std::ofstream(extracted / record.model_path, std::ios::binary) << model << "x";
    EXPECT_EQ(failure(served(), "install_folder", std::nullopt, extracted), "m11_file_hash_mismatch");
    std::ofstream(extracted / record.model_path, std::ios::binary) << model;
    EXPECT_EQ(failure(served(), "install_folder", std::nullopt, extracted), "(installed)");
    expect_registered();
    EXPECT_EQ(server->requests(), 0);
}

TEST_F(PinnedRelease, APickedArchiveInstallsWithoutTheNetworkOneInstallationAtATime) {
    EXPECT_EQ(failure(served(), "install_zip"), "m11_archive_missing");
    // A slow self-test holds the installation; a second one is refused at
    // once while the first shows its stage.
    ::setenv("ZAV_DTW_KNOBS", "sleep=3", 1);
    std::string first;
    std::thread installing([&] { first = failure(served(), "install_zip", archive); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status()["stage"] != "checking" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status()["stage"], "checking");
    EXPECT_EQ(failure(served(), "install_zip", archive), "m11_component_busy");
    installing.join();
    ::unsetenv("ZAV_DTW_KNOBS");
    EXPECT_EQ(first, "(installed)");
    expect_registered();
    EXPECT_EQ(server->requests(), 0);
}

}  // namespace

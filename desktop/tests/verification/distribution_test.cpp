// The distribution check's host files in the compact one-file layout: every
// recorded file with its bytes, shared files counted by file identity, an
// older manifest skipped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/verification.h"
#include "zav_desktop/verification_distribution.h"

namespace fs = std::filesystem;
using desktop_test::TempDir;
using desktop_test::write_file;
using nlohmann::json;
namespace verification = zav_desktop::verification;

namespace {

json record(const std::string& bytes) { return {{"size", bytes.size()}, {"sha256", zav_worker::sha256_hex(bytes)}}; }

// A restored bundle: a.bin and lib/b.so and c.dat restored; b.so is the same
// file as the runtime's (hard link), c.dat a copy of it.
void restored(const fs::path& bundle, const std::string& schema) {
    fs::create_directories(bundle / "runtime");
    write_file(bundle / "a.bin", "host code");
    write_file(bundle / "runtime" / "b.so", "shared library bytes");
    fs::create_directories(bundle / "lib");
    fs::create_hard_link(bundle / "runtime" / "b.so", bundle / "lib" / "b.so");
    write_file(bundle / "runtime" / "c.dat", "shared data");
    write_file(bundle / "c.dat", "shared data");
    const json manifest = {{"schema", schema},
                           {"files", {{"a.bin", record("host code")},
                                      {"lib/b.so", record("shared library bytes")},
                                      {"c.dat", record("shared data")}}},
                           {"sharedFiles", {{"lib/b.so", "runtime/b.so"}, {"c.dat", "runtime/c.dat"}}}};
    write_file(bundle / "host-files.json", manifest.dump());
    write_file(bundle / ".zav-host-ready.json",
               json{{"schema", "zav-host-ready/2"}, {"restoration", {{"linked", 1}, {"copied", 1}}}}.dump());
}

std::string failure_of(const fs::path& bundle) {
    json report;
    try {
        verification::check_host_manifest(bundle, report);
    } catch (const verification::CheckFailure& failure) {
        EXPECT_FALSE(report.contains("shared_dependencies"));
        return failure.what();
    }
    return "passed";
}

TEST(DistributionHostFiles, VersionTwoChecksEveryFileAndCountsSharedFilesByIdentity) {
    TempDir dir;
    restored(dir / "bundle", "zav-host-files/2");
    json report;
    EXPECT_TRUE(verification::check_host_manifest(dir / "bundle", report));
    EXPECT_EQ(report["shared_dependencies"],
              (json{{"files", 2}, {"linked", 1}, {"copied", 1}, {"bytes", 20 + 11}, {"restoration", {{"linked", 1}, {"copied", 1}}}}));

    // One changed byte, or a file gone: named.
    write_file(dir / "bundle" / "a.bin", "host codE");
    EXPECT_EQ(failure_of(dir / "bundle"), "Package file does not match its recorded bytes: a.bin");
    write_file(dir / "bundle" / "a.bin", "host code");
    fs::remove(dir / "bundle" / "lib" / "b.so");
    EXPECT_EQ(failure_of(dir / "bundle"), "Package file is missing: lib/b.so");
}

TEST(DistributionHostFiles, AnOlderManifestIsSkipped) {
    TempDir dir;
    restored(dir / "bundle", "zav-host-files/1");
    write_file(dir / "bundle" / "a.bin", "changed, but not checked under version 1");
    json report = json::object();
    EXPECT_FALSE(verification::check_host_manifest(dir / "bundle", report));
    EXPECT_EQ(report, json::object());
}

}  // namespace

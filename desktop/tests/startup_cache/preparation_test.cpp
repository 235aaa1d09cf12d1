// Preparing the start-up cache from a launcher payload built with GNU tar.
#include <gtest/gtest.h>

#include <fstream>

#include "payload_fixture.h"
#include "support/desktop_support.h"
#include "zav_contracts/json_text.h"
#include "zav_desktop/startup_cache.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;
using namespace startup_fixture;

namespace zav_desktop {
namespace {

template <typename F>
std::string failure_text(F&& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "(no failure)";
}

struct Trace {
    std::vector<std::string> stages;  // consecutive repeats folded
    // The callback keeps a pointer to this Trace, so the Trace must stay in place for as long as
    // the callback can be called. Folding repeats makes the list independent of how often progress
    // is reported within a stage.
    StageProgress callback() {
        return [this](std::string_view stage, std::uint64_t, std::uint64_t) {
            if (stages.empty() || stages.back() != stage) stages.emplace_back(stage);
        };
    }
};

fs::path component_folder(const fs::path& cache, const Launcher& launcher, const std::string& name) {
    // The folder name is the first 32 of the id's 64 hex digits; the full id is kept in
    // ready.json. `name` must be a component in the description, since a const lookup doesn't
    // check for a missing key.
    return cache / name / launcher.description["components"][name]["id"].get<std::string>().substr(0, 32);
}

bool any_file_below(const fs::path& folder) {
    // Iterating over a missing folder would throw, so it counts as having no files. Empty folders
    // don't count either.
    if (!fs::exists(folder)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) return true;
    }
    return false;
}

TEST(ValidateRecords, RefusesBadManifests) {
    const std::string digest(64, 'a');
    auto record = [&](nlohmann::ordered_json size) { return nlohmann::ordered_json{{"size", size}, {"sha256", digest}}; };
    struct Case {
        nlohmann::ordered_json records;
        std::string expected;
    };
    nlohmann::ordered_json too_many = nlohmann::ordered_json::object();
    for (int i = 0; i < 30'001; ++i) too_many["f" + std::to_string(i)] = record(1);
    // The rows sit right at the limits. 536,870,912 bytes (512 MiB) is still a valid size, and one
    // byte more is refused. Six such files make exactly 3 GiB, so the single byte of `g` is what
    // breaks the total budget. Two names that differ just in case clash, a digest in capitals is
    // refused, and so are names that Windows can't hold or reads differently: `aux.txt`, a
    // trailing dot, a backslash, a colon.
    const std::vector<Case> cases = {
        {nlohmann::ordered_json::object(), "Invalid cache content manifest"},
        {nlohmann::ordered_json::array(), "Invalid cache content manifest"},
        {too_many, "Invalid cache content manifest"},
        {{{"a/File.txt", record(1)}, {"a/file.TXT", record(1)}}, "Invalid cache member"},
        {{{"a/x", record(true)}}, "Invalid cache member"},
        {{{"a/x", record(-1)}}, "Invalid cache member"},
        {{{"a/x", record(536'870'913)}}, "Invalid cache member"},
        {{{"a/x", {{"size", 1}, {"sha256", std::string(64, 'A')}}}}, "Invalid cache member"},
        {{{"../x", record(1)}}, "Invalid cache member"},
        {{{"a/aux.txt", record(1)}}, "Invalid cache member"},
        {{{"a/name.", record(1)}}, "Invalid cache member"},
        {{{"a\\b", record(1)}}, "Invalid cache member"},
        {{{"c:x", record(1)}}, "Invalid cache member"},
        {{{"/abs", record(1)}}, "Invalid cache member"},
        {{{"a", record(536'870'912)},
          {"b", record(536'870'912)},
          {"c", record(536'870'912)},
          {"d", record(536'870'912)},
          {"e", record(536'870'912)},
          {"f", record(536'870'912)},
          {"g", record(1)}},
         "Cache expansion exceeds budget"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_text([&] { validate_records(c.records); }), c.expected) << c.records.dump().substr(0, 80);
    }
    // An empty file is a valid record. `b` is listed before `a/c` on purpose, as sorting would
    // swap them.
    const auto ok = validate_records({{"b", record(0)}, {"a/c", record(3)}});
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_EQ(ok[0].first, "b") << "records keep their listed order";
}

TEST(Payload, RefusesBadTrailersOffsetsAndBudgets) {
    TempDir temp;
    const Launcher launcher = make_launcher(temp / "build", sample_files());
    EXPECT_NO_THROW(Payload(launcher.path, launcher.description));

    auto description = launcher.description;
    description["schema"] = "zav-cache-payload/2";
    EXPECT_EQ(failure_text([&] { Payload(launcher.path, description); }), "Unknown persistent payload format");

    // No magic in the last 88 bytes.
    const fs::path damaged = temp / "damaged";
    fs::copy_file(launcher.path, damaged);
    std::string bytes = read_file(damaged);
    bytes[bytes.size() - 88] ^= 0x01;
    write_file(damaged, bytes);
    EXPECT_EQ(failure_text([&] { Payload(damaged, launcher.description); }), "Invalid launcher archive footer");

    // A trailer length beyond the file.
    bytes[bytes.size() - 88] ^= 0x01;
    bytes[bytes.size() - 80] = 0x7f;
    write_file(damaged, bytes);
    EXPECT_EQ(failure_text([&] { Payload(damaged, launcher.description); }), "Invalid launcher payload offset");

    // Blobs that would start inside the first 1,024 bytes.
    const Launcher short_code = make_launcher(temp / "short", sample_files(), 1000);
    // The first blob starts where the code ends, here at 1000 and so below 1,024.
    EXPECT_EQ(failure_text([&] { Payload(short_code.path, short_code.description); }), "Invalid launcher payload offset");

    for (const auto& size : {nlohmann::ordered_json(0), nlohmann::ordered_json(500'000'001), nlohmann::ordered_json("9")}) {
        // Starts from the good description each round; otherwise the changed schema from above
        // would fail first and hide the size check.
        description = launcher.description;
        description["blobs"]["host"]["size"] = size;
        EXPECT_EQ(failure_text([&] { Payload(launcher.path, description); }), "Invalid embedded payload budget") << size;
    }
}

TEST(Prepare, FirstLaunchBuildsAndTheSecondReusesEverything) {
    TempDir temp;
    const Launcher launcher = make_launcher(temp / "build", sample_files());
    const Payload payload(launcher.path, launcher.description);
    const fs::path cache = temp / "data" / "startup-cache";

    Trace first;
    Prepared ready = prepare(payload, cache, first.callback());
    // Each component is built and then verified before the next begins. The application comes last
    // because it takes files from the finished science and host folders.
    EXPECT_EQ(first.stages, (std::vector<std::string>{"checking", "science", "verify-science", "host", "verify-host",
                                                      "apps", "verify-apps"}));
    EXPECT_EQ(ready.report["prepared"], nlohmann::ordered_json({"science", "host", "apps"}));
    EXPECT_TRUE(ready.report["reused"].empty());
    const fs::path apps = component_folder(cache, launcher, "apps");
    EXPECT_EQ(ready.application, apps / "Corvane");
    EXPECT_EQ(read_file(ready.application), "#!/bin/sh\necho program\n");
    // The numbers are the file counts of the two components: four in science, three in host with
    // the shared one. Zero copies means that each of them could be hard-linked.
    EXPECT_EQ(ready.report["scienceAttachment"], nlohmann::ordered_json({{"linked", 4}, {"copied", 0}}));
    EXPECT_EQ(ready.report["hostAttachment"], nlohmann::ordered_json({{"linked", 3}, {"copied", 0}}));
    // The shared file is one inode across science, host and the application.
    const auto science_z = fs::status(component_folder(cache, launcher, "science") / "shared/libz.so");
    // The four names are shared/libz.so in science, libz.so in host, and _internal/shared/libz.so
    // and _internal/libz.so in the application. A copy made anywhere along the way would lower the
    // count.
    EXPECT_EQ(fs::hard_link_count(component_folder(cache, launcher, "science") / "shared/libz.so"), 4u);
    (void)science_z;
    EXPECT_EQ(read_file(apps / "_internal/libz.so"), "zlib bytes");
    for (const std::string name : {"science", "host", "apps"}) {
        const auto marker = zav_worker::read_ordered_json(read_file(component_folder(cache, launcher, name) / "ready.json"));
        EXPECT_EQ(marker, nlohmann::ordered_json({{"schema", "zav-startup-cache/1"},
                                                  {"identity", launcher.description["components"][name]["id"]}}));
    }
    const auto last = zav_worker::read_ordered_json(read_file(cache / "last-launch.json"));
    EXPECT_EQ(last["application"], ready.application.string());
    {
        auto scope = maintenance(cache);
        EXPECT_EQ(active_leases(cache), 1) << "prepare answers a held lease";
    }
    ready.lease.close();

    Trace second;
    Prepared again = prepare(payload, cache, second.callback());
    // Reuse skips the build stages but not the checks: the three components are verified again on
    // each launch. No files are attached this time, so the report has no attachment entries.
    EXPECT_EQ(second.stages, (std::vector<std::string>{"checking", "verify-science", "verify-host", "verify-apps"}));
    EXPECT_EQ(again.report["reused"], nlohmann::ordered_json({"science", "host", "apps"}));
    EXPECT_TRUE(again.report["prepared"].empty());
    EXPECT_FALSE(again.report.contains("scienceAttachment"));
    EXPECT_EQ(again.application, ready.application);
}

TEST(Prepare, ADamagedFileIsRepairedOnlyWhenNoOtherProcessHoldsALease) {
    TempDir temp;
    const Launcher launcher = make_launcher(temp / "build", sample_files());
    const Payload payload(launcher.path, launcher.description);
    const fs::path cache = temp / "startup-cache";
    prepare(payload, cache).lease.close();

    const fs::path core = component_folder(cache, launcher, "science") / "runtimes/egg/lib/core.so";
    const std::string original = read_file(core);
    std::string bytes = original;
    // XOR with 0x20 flips the case of a letter; byte 1000 is `y` and becomes `Y`. With the size
    // unchanged, the damage shows up in the digest alone.
    bytes[1000] ^= 0x20;  // same size, other bytes, changed in place
    write_file(core, bytes);
    const std::string good_digest = sha256_of(original);

    // Another window runs from the cache: the repair is refused, nothing changes.
    FileLock other = [&] {
        // The maintenance lock is released when the lambda returns, while the lease lives on. So
        // prepare gets past the lock and is stopped by the lease when it wants to repair.
        auto scope = maintenance(cache);
        return lease(scope.root());
    }();
    EXPECT_EQ(failure_text([&] { prepare(payload, cache); }), std::string(VERIFICATION_FAILED));
    EXPECT_EQ(read_file(core), bytes);
    other.close();

    Trace trace;
    // Repairing science makes a new core.so instead of rewriting the old one. The application's
    // hard link still leads to the damaged bytes, so its own check fails and it is repaired as
    // well. The host shares nothing with core.so and is reused.
    Prepared repaired = prepare(payload, cache, trace.callback());
    EXPECT_EQ(trace.stages, (std::vector<std::string>{"checking", "verify-science", "repair", "science",
                                                      "verify-science", "verify-host", "verify-apps", "repair", "apps",
                                                      "verify-apps"}))
        << "the application's linked copy was damaged too and is rebuilt";
    EXPECT_EQ(sha256_of(read_file(core)), good_digest);
    EXPECT_EQ(sha256_of(read_file(component_folder(cache, launcher, "apps") / "_internal/runtimes/egg/lib/core.so")),
              good_digest);
    EXPECT_EQ(repaired.report["prepared"], nlohmann::ordered_json({"science", "apps"}));
    EXPECT_EQ(repaired.report["reused"], nlohmann::ordered_json({"host"}));
}

TEST(Prepare, RefusesBadBlobsBeforeWritingAndLeavesNothingPublished) {
    TempDir temp;
    const ComponentFiles files = sample_files();
    Launcher launcher = make_launcher(temp / "build", files);
    const fs::path cache = temp / "startup-cache";

    // A blob whose digest is wrong: refused before any file of it is written.
    auto description = launcher.description;
    // The digest still has the right form, so the refusal comes from comparing it with the blob's
    // bytes.
    description["blobs"]["science"]["sha256"] = std::string(64, '0');
    EXPECT_EQ(failure_text([&] { prepare(Payload(launcher.path, description), cache); }),
              std::string(APPLICATION_INTEGRITY_FAILED));
    EXPECT_FALSE(any_file_below(cache / "staging"));
    EXPECT_FALSE(fs::exists(cache / "science"));

    // Archives with a member outside the records, a folder member, a link
    // member or a duplicate; each refused with its text.
    struct Case {
        std::string label;
        std::function<void(const fs::path& src, const fs::path& out)> build;
        std::string expected;
    };
    // Each row gets a fresh copy of the science files, builds an archive from it and names the
    // expected refusal. The records stay those of the good launcher, so the archive is the odd one
    // out. The last row packs one of the four recorded files, which can't be noticed before the
    // archive has been read to its end.
    const std::vector<Case> cases = {
        {"extra member",
         [&](const fs::path& src, const fs::path& out) {
             write_file(src / "extra.txt", "x");
             make_tar(src, {"runtimes/egg/bin/python", "extra.txt"}, out);
         },
         "Unexpected cached archive member"},
        {"folder member",
         [&](const fs::path& src, const fs::path& out) { make_tar(src, {"runtimes/egg", "runtimes/egg/bin/python"}, out); },
         "Unexpected cached archive member"},
        {"symbolic link",
         [&](const fs::path& src, const fs::path& out) {
             fs::remove(src / "shared/libz.so");
             fs::create_symlink("/etc/passwd", src / "shared/libz.so");
             make_tar(src, {"shared/libz.so"}, out);
         },
         "Unexpected cached archive member"},
        {"hard link",
         [&](const fs::path& src, const fs::path& out) {
             fs::remove(src / "runtimes/m05/bin/python");
             // tar stores the second name of one inode as a link member without content. Both
             // names are in the records, so the member's type is what gets it refused.
             fs::create_hard_link(src / "runtimes/egg/bin/python", src / "runtimes/m05/bin/python");
             make_tar(src, {"runtimes/egg/bin/python", "runtimes/m05/bin/python"}, out);
         },
         "Unexpected cached archive member"},
        {"duplicate",
         [&](const fs::path& src, const fs::path& out) {
             make_tar(src, {"runtimes/egg/bin/python", "runtimes/egg/bin/python"}, out);
         },
         "Unexpected cached archive member"},
        {"larger than its record",
         [&](const fs::path& src, const fs::path& out) {
             // 27 bytes where the record says 19.
             write_file(src / "runtimes/egg/bin/python", "#!/bin/sh\necho egg, longer\n");
             make_tar(src, {"runtimes/egg/bin/python"}, out);
         },
         "Cached member exceeds its budget"},
        {"other bytes",
         [&](const fs::path& src, const fs::path& out) {
             // Again 19 bytes, so the size check passes and the digest has to catch the change.
             write_file(src / "runtimes/egg/bin/python", "#!/bin/sh\necho EGG\n");
             make_tar(src, {"runtimes/egg/bin/python"}, out);
         },
         "Cached member checksum mismatch"},
        {"incomplete",
         [&](const fs::path& src, const fs::path& out) { make_tar(src, {"runtimes/egg/bin/python"}, out); },
         "Incomplete cache payload"},
    };
    int round = 0;
    for (const auto& c : cases) {
        const fs::path work = temp / ("case" + std::to_string(round++));
        write_tree(work / "src", files.science);
        c.build(work / "src", work / "science.tar.xz");
        const std::string blob = read_file(work / "science.tar.xz");
        // The launcher with this science blob in place of the good one.
        const std::string whole = read_file(launcher.path);
        const auto old_size = launcher.description["blobs"]["science"]["size"].get<std::size_t>();
        const std::size_t start = 2048;
        // Science is the first blob and starts at 2048, the default code size of make_launcher.
        // The new blob may differ in length: the host and apps blobs and the closing archive move
        // along unchanged, and the trailer stays in the last 88 bytes.
        std::string replaced = whole.substr(0, start) + blob + whole.substr(start + old_size);
        write_file(work / "launcher", replaced);
        auto changed = launcher.description;
        // Size and digest are those of the new blob, so it passes the check of the blob as a whole
        // and the refusal has to come from its members.
        changed["blobs"]["science"] = {{"size", blob.size()}, {"sha256", sha256_of(blob)}};
        EXPECT_EQ(failure_text([&] { prepare(Payload(work / "launcher", changed), cache); }), c.expected) << c.label;
        EXPECT_FALSE(fs::exists(cache / "science" )) << c.label << ": nothing half-published";
    }
    // The failed stages stay until the next idle preparation removes them.
    EXPECT_TRUE(any_file_below(cache / "staging"));
    // No lease is held now, so this run may delete the stages left by the failed rounds. Its own
    // stages must be gone from the folder as well.
    Prepared ready = prepare(Payload(launcher.path, launcher.description), cache);
    int stages = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(cache / "staging")) ++stages;
    EXPECT_EQ(stages, 0);
}

TEST(Prepare, MarkerConflictPendingClearAndForeignStaging) {
    TempDir temp;
    const Launcher launcher = make_launcher(temp / "build", sample_files());
    const Payload payload(launcher.path, launcher.description);
    const fs::path cache = temp / "startup-cache";
    prepare(payload, cache).lease.close();

    const fs::path host = component_folder(cache, launcher, "host");
    const std::string marker = read_file(host / "ready.json");
    // This marker is well-formed but names another identity. Unlike a damaged file, that isn't
    // repaired: prepare stops even though no one holds a lease.
    write_file(host / "ready.json",
               nlohmann::ordered_json({{"schema", "zav-startup-cache/1"}, {"identity", std::string(64, 'b')}}).dump());
    EXPECT_EQ(failure_text([&] { prepare(payload, cache); }), std::string(MARKER_CONFLICT));
    EXPECT_TRUE(fs::exists(host / "qt/libQt6Core.so")) << "a marker conflict deletes nothing";
    // Puts the right marker back, so that the next refusal can come from the clear request alone.
    write_file(host / "ready.json", marker);

    request_clear(cache);
    EXPECT_EQ(failure_text([&] { prepare(payload, cache); }), std::string(CLEANUP_PENDING));
    // The waiting request blocks preparation until a clearing run has carried it out; the prepare
    // after it then builds from nothing.
    EXPECT_TRUE(clear_if_idle(cache, {.requested_only = true}).complete);
    EXPECT_FALSE(fs::exists(cache));
    prepare(payload, cache).lease.close();

    // An unknown name in staging stops the preparation instead of being deleted with the old
    // stages.
    fs::create_directories(cache / "staging" / "not-a-stage");
    EXPECT_EQ(failure_text([&] { prepare(payload, cache); }), "Unknown interrupted cache directory");
}

TEST(Prepare, RefusesABuildWithoutRoomForItPlusTheMargin) {
    // A small file system of its own: tmpfs needs root, which these test
    // machines have; elsewhere the check is skipped loudly.
    TempDir temp;
    // Built outside the small file system, so that the cache alone is short of room.
    const Launcher launcher = make_launcher(temp / "build", sample_files());
    const fs::path mount = temp / "small";
    fs::create_directories(mount);
    const auto mounted = desktop_test::run_program({"/usr/bin/mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", mount.string()});
    ASSERT_EQ(mounted.status, 0) << "mounting a small tmpfs failed: " << mounted.errors;
    // The sample files come to well under 32 MiB, most of it the 300,000 bytes of core.so, so the
    // refusal comes from the margin and not from the files' own size. The text is kept until after
    // the unmount, which has to happen before TempDir goes out of scope.
    const std::string text = failure_text([&] { prepare(Payload(launcher.path, launcher.description), mount / "cache"); });
    desktop_test::run_program({"/usr/bin/umount", mount.string()});
    EXPECT_EQ(text, std::string(INSUFFICIENT_DISK_SPACE));
}

}  // namespace
}  // namespace zav_desktop

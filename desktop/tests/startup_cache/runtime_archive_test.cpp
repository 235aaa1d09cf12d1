// The runtime archive: member name rules, the one-time expansion and the
// bundle's runtime bindings.
#include <gtest/gtest.h>

#include <functional>

#include "payload_fixture.h"
#include "support/desktop_support.h"
#include "zav_contracts/json_text.h"
#include "zav_desktop/bundle_manifest.h"
#include "zav_desktop/compact_host.h"
#include "zav_desktop/compact_runtime.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;
using namespace startup_fixture;

namespace zav_desktop {
namespace {

// Builds small real bundles on disk and checks how they are unpacked, bound and refused.
// make_bundle packs the runtimes with a manifest and descriptor whose digests agree, and
// make_host_bundle adds a host archive that borrows one runtime file. Tests then spoil a single
// value, write the JSON again and compare the exact error text through failure_text, which returns
// "(no failure)" when nothing is thrown. Because the texts are compared, the order of the checks
// matters as well as their result. runtime_bindings needs the runtimes expanded first, whereas
// expand_host brings them into place itself.
template <typename F>
std::string failure_text(F&& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "(no failure)";
}

TEST(MemberNames, FollowTheWindowsRules) {
    const std::string path_error = "Invalid runtime archive path";
    const std::string windows_error = "Invalid Windows runtime path";
    const std::string root_error = "Unexpected runtime archive root";
    // An empty second value means the name is accepted. The rules apply in turn: path, Windows,
    // then root, so "/runtimes/egg/x" fails for its empty first part and not for its root. Length
    // is judged twice: 13 + 1020 = 1033 characters break the path rule, while 13 + 256 = 269 pass
    // it and fail as a single part that is too long. The NUL case needs its explicit length of 16,
    // or the string would end at the NUL. Device names are refused in any letter case and with
    // extensions, but com0 is not one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"runtimes/egg/bin/python", ""},
        {"runtimes/m05/lib/a b.so", ""},
        {"runtimes/egg/a\\b", path_error},
        {std::string("runtimes/egg/a\0b", 16), path_error},
        {"runtimes/egg/" + std::string(1020, 'x'), path_error},
        {"runtimes/egg/" + std::string(256, 'x'), windows_error},
        {"runtimes/egg/../x", windows_error},
        {"runtimes/egg/./x", windows_error},
        {"runtimes//egg/x", windows_error},
        {"/runtimes/egg/x", windows_error},
        {"runtimes/egg/aux.txt", windows_error},
        {"runtimes/egg/CoM1", windows_error},
        {"runtimes/egg/lpt9.log.gz", windows_error},
        {"runtimes/egg/com0", ""},
        {"runtimes/egg/name.", windows_error},
        {"runtimes/egg/name ", windows_error},
        {"runtimes/egg/a:b", windows_error},
        {"runtimes/egg/a?b", windows_error},
        {"runtimes/egg/a\x1f", windows_error},
        {"runtimes/egg", root_error},
        {"runtimes/other/x", root_error},
        {"science/egg/x", root_error},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(failure_text([&] { relative_parts(name); }), expected.empty() ? "(no failure)" : expected) << name;
    }
    // The Windows rules alone do not ask for a runtimes root, so a plain relative path passes.
    EXPECT_EQ(windows_parts("a/b/c"), (std::vector<std::string>{"a", "b", "c"}));
}

// A bundle with a runtime archive made by GNU tar and its descriptor.
struct Bundle {
    fs::path folder;
    // Member name to expected bytes: the source for the archive, the manifest, the totals and the
    // later comparisons.
    std::map<std::string, std::string> files;
    // Ordered, so that keys are written in the order given here and the text is the same each
    // time.
    nlohmann::ordered_json descriptor;

    // Changes to descriptor reach the code under test only after this call, since that code reads
    // the file.
    void write_descriptor() const { write_file(folder / "desktop-bundle.json", descriptor.dump()); }
};

// members replaces only the list packed into the archive. The manifest, file count and byte total
// still describe the full set, which is how the tests get archives with missing or repeated
// members.
Bundle make_bundle(const fs::path& work, const std::vector<std::string>& members = {}) {
    Bundle bundle;
    bundle.folder = work / "_internal";
    // The sizes are 19, 70,000 and 19 bytes, so expandedBytes comes to 70,038. The large file also
    // serves as the shared library of the host bundle.
    bundle.files = {{"runtimes/egg/bin/python", "#!/bin/sh\necho egg\n"},
                    {"runtimes/egg/lib/site.py", std::string(70'000, 's')},
                    {"runtimes/m05/bin/python", "#!/bin/sh\necho m05\n"}};
    write_tree(work / "src", bundle.files);
    std::vector<std::string> names = members;
    // An empty list means all files, in the sorted order of the map, so it cannot be used to ask
    // for an empty archive.
    if (names.empty()) {
        for (const auto& [name, bytes] : bundle.files) names.push_back(name);
    }
    fs::create_directories(bundle.folder);
    make_tar(work / "src", names, bundle.folder / "runtime-payload.tar.xz");
    const nlohmann::ordered_json manifest = {{"schema", "zav-runtime-files/1"}, {"files", records_of(bundle.files)}};
    // The digest in the descriptor is taken over this same dump() text; writing it with other
    // spacing would break the match.
    write_file(bundle.folder / "runtime-files.json", manifest.dump());
    std::uint64_t total = 0;
    for (const auto& [name, bytes] : bundle.files) total += bytes.size();
    // Read back after packing, so size and digest fit even an archive with odd members. Such a
    // bundle passes the checksum and fails on its contents.
    const std::string archive = read_file(bundle.folder / "runtime-payload.tar.xz");
    // Platform and architecture are those of the running process. Only the egg runtime is bound
    // although two are packed, which is why the bindings later hold one entry.
    bundle.descriptor = {
        {"schema", "desktop-bundle/1"},
        {"portable", true},
        {"platform", bundle_platform()},
        {"architecture", bundle_architecture()},
        {"runtimes",
         {{"ZAV_EGG_PYTHON",
           {{"path", "runtimes/egg/bin/python"}, {"sha256", sha256_of(bundle.files["runtimes/egg/bin/python"])}}}}},
        {"runtimeArchive",
         {{"schema", "zav-runtime-archive/1"},
          {"archive", "runtime-payload.tar.xz"},
          {"manifest", "runtime-files.json"},
          {"size", archive.size()},
          {"sha256", sha256_of(archive)},
          {"manifestSha256", sha256_of(manifest.dump())},
          {"expandedBytes", total},
          {"files", bundle.files.size()}}},
    };
    bundle.write_descriptor();
    return bundle;
}

TEST(RuntimeArchive, ExpandsOnceBehindItsMarkerAndBindsTheRuntimes) {
    TempDir temp;
    const Bundle bundle = make_bundle(temp.path());
    expand(bundle.folder);
    for (const auto& [name, bytes] : bundle.files) EXPECT_EQ(read_file(bundle.folder / name), bytes) << name;
    // The marker records the digest of the archive it was made from, which ties the expanded
    // folder to this one payload.
    const auto marker = zav_worker::read_ordered_json(read_file(bundle.folder / "runtimes/.zav-runtime-complete.json"));
    EXPECT_EQ(marker, nlohmann::ordered_json({{"schema", "zav-runtime-ready/1"},
                                              {"archiveSha256", bundle.descriptor["runtimeArchive"]["sha256"]}}));
    // The second start returns on the marker without reading the archive.
    fs::remove(bundle.folder / "runtime-payload.tar.xz");
    EXPECT_NO_THROW(expand(bundle.folder));

    const auto bindings = runtime_bindings(bundle.folder);
    ASSERT_EQ(bindings.size(), 1u);
    // Bindings are absolute paths with links resolved, so the expected folder has to be made
    // canonical too.
    EXPECT_EQ(bindings.at("ZAV_EGG_PYTHON"), (fs::canonical(bundle.folder) / "runtimes/egg/bin/python").string());

    // A marker for another archive stops the start.
    write_file(bundle.folder / "runtimes/.zav-runtime-complete.json",
               R"({"schema":"zav-runtime-ready/1","archiveSha256":")" + std::string(64, 'c') + "\"}");
    // The archive is already deleted, so this text also shows that the marker is judged before the
    // payload is needed.
    EXPECT_EQ(failure_text([&] { expand(bundle.folder); }), "Unexpected existing scientific runtime");
}

TEST(RuntimeArchive, AnInterruptedExpansionNoLongerBlocksTheNextStart) {
    TempDir temp;
    const Bundle bundle = make_bundle(temp.path());
    // Imitates a start that was stopped halfway: the staging folder exists with a cut-off file,
    // but there is no runtimes folder and no marker.
    fs::create_directories(bundle.folder / ".zav-runtime-expanding/runtimes/egg/bin");
    write_file(bundle.folder / ".zav-runtime-expanding/runtimes/egg/bin/python", "partial");
    expand(bundle.folder);
    // The full bytes show that the leftover "partial" file was not taken over.
    EXPECT_EQ(read_file(bundle.folder / "runtimes/egg/bin/python"), bundle.files.at("runtimes/egg/bin/python"));
}

TEST(RuntimeArchive, RefusesBadArchivesAndPublishesNothing) {
    TempDir temp;
    // members shapes the archive itself; change alters the descriptor after the bundle is built.
    struct Case {
        std::string label;
        std::vector<std::string> members;
        std::function<void(Bundle&)> change;
        std::string expected;
    };
    // Renaming the archive in the descriptor is an invalid descriptor and not a missing file, as
    // only the fixed name is accepted. A budget of 1 byte stands against 70,038 real ones. GNU tar
    // stores a folder with a trailing slash, so "runtimes/egg" arrives with an empty last part and
    // fails the Windows rule, not the root rule seen in the name test.
    const std::vector<Case> cases = {
        {"archive digest", {}, [](Bundle& b) { b.descriptor["runtimeArchive"]["sha256"] = std::string(64, 'd'); },
         "Embedded runtime payload checksum mismatch"},
        {"descriptor schema", {}, [](Bundle& b) { b.descriptor["runtimeArchive"]["archive"] = "other.tar.xz"; },
         "Invalid embedded runtime descriptor"},
        {"expanded bytes", {}, [](Bundle& b) { b.descriptor["runtimeArchive"]["expandedBytes"] = 1; },
         "Embedded runtime expansion exceeds budget"},
        {"missing member", {"runtimes/egg/bin/python"}, [](Bundle&) {}, "Embedded runtime archive is incomplete"},
        {"duplicate member", {"runtimes/egg/bin/python", "runtimes/egg/bin/python"}, [](Bundle&) {},
         "Unexpected embedded runtime archive member"},
        {"folder member", {"runtimes/egg", "runtimes/egg/bin/python"}, [](Bundle&) {}, "Invalid Windows runtime path"},
    };
    int round = 0;
    for (const auto& c : cases) {
        // A new numbered folder for each case, so that no expansion or staging folder from an
        // earlier one can affect the result.
        Bundle bundle = make_bundle(temp / std::to_string(round++), c.members);
        c.change(bundle);
        // make_bundle has already written a valid descriptor, so the changed one must replace it
        // before expand reads it.
        bundle.write_descriptor();
        EXPECT_EQ(failure_text([&] { expand(bundle.folder); }), c.expected) << c.label;
        // A missing member can only be noticed after the archive has been read through, so files
        // must stay out of the final folder until the whole set is checked.
        EXPECT_FALSE(fs::exists(bundle.folder / "runtimes")) << c.label;
    }
}

TEST(RuntimeBindings, RefusesDescriptorsThatDoNotDescribeThisProcess) {
    TempDir temp;
    Bundle bundle = make_bundle(temp.path());
    // The bindings check the files on disk and their hashes, so the runtimes must be in place
    // before the descriptor is varied.
    expand(bundle.folder);
    struct Case {
        std::string label;
        std::function<void(nlohmann::ordered_json&)> change;
        std::string expected;
    };
    const std::string mismatch = "Bundle platform, architecture or portability mismatch";
    // Each change leaves the rest of the descriptor valid. portable must be the boolean true; the
    // text "true" is refused. The third runtime copies a valid path and hash, so only its name is
    // wrong. The ".." path leads to the right file and is still refused, while a leading "./" is
    // accepted. A missing file is reported as missing before its hash is compared.
    const std::vector<Case> cases = {
        {"portable absent", [](auto& d) { d.erase("portable"); }, mismatch},
        {"portable false", [](auto& d) { d["portable"] = false; }, mismatch},
        {"portable text", [](auto& d) { d["portable"] = "true"; }, mismatch},
        {"win32 here", [](auto& d) { d["platform"] = "win32"; }, mismatch},
        {"arm64 here", [](auto& d) { d["architecture"] = "arm64"; }, mismatch},
        {"third runtime",
         [](auto& d) { d["runtimes"]["ZAV_OTHER_PYTHON"] = d["runtimes"]["ZAV_EGG_PYTHON"]; },
         "Unsupported bundled runtime"},
        {"backslash", [](auto& d) { d["runtimes"]["ZAV_EGG_PYTHON"]["path"] = "runtimes\\egg\\bin\\python"; },
         "Invalid bundled path"},
        {"colon", [](auto& d) { d["runtimes"]["ZAV_EGG_PYTHON"]["path"] = "c:runtimes/egg/bin/python"; },
         "Invalid bundled path"},
        {"dot dot", [](auto& d) { d["runtimes"]["ZAV_EGG_PYTHON"]["path"] = "runtimes/../runtimes/egg/bin/python"; },
         "Invalid bundled path"},
        {"leading dot", [](auto& d) { d["runtimes"]["ZAV_EGG_PYTHON"]["path"] = "./runtimes/egg/bin/python"; }, ""},
        {"hash", [](auto& d) { d["runtimes"]["ZAV_EGG_PYTHON"]["sha256"] = std::string(64, 'e'); },
         "Bundled runtime hash mismatch"},
        {"missing", [](auto& d) { d["runtimes"]["ZAV_M05_PYTHON"] = {{"path", "runtimes/m05/none"}, {"sha256", ""}}; },
         "Bundled runtime missing"},
    };
    const auto original = bundle.descriptor;
    for (const auto& c : cases) {
        // Starting again from the original keeps one case's change from carrying over into the
        // next.
        bundle.descriptor = original;
        c.change(bundle.descriptor);
        bundle.write_descriptor();
        EXPECT_EQ(failure_text([&] { runtime_bindings(bundle.folder); }), c.expected.empty() ? "(no failure)" : c.expected)
            << c.label;
    }
    // A link inside the bundle is refused even when it stays inside.
    bundle.descriptor = original;
    // The link leads to the same bytes, so the recorded hash would match; the link itself is the
    // only reason to refuse.
    bundle.descriptor["runtimes"]["ZAV_EGG_PYTHON"]["path"] = "linked/bin/python";
    bundle.write_descriptor();
    fs::create_directory_symlink(bundle.folder / "runtimes/egg", bundle.folder / "linked");
    EXPECT_EQ(failure_text([&] { runtime_bindings(bundle.folder); }), "Bundled paths must not traverse symbolic links");
    // An explicit platform and architecture replace the process's (a
    // release checked before it is installed).
    bundle.descriptor = original;
    bundle.descriptor["platform"] = "win32";
    bundle.descriptor["architecture"] = "x86_64";
    bundle.write_descriptor();
    // The same platform value was refused above as "win32 here"; it passes now because it is
    // compared with the arguments.
    EXPECT_EQ(runtime_bindings(bundle.folder, "win32", "x86_64").count("ZAV_EGG_PYTHON"), 1u);
}

// A compact bundle: the runtime archive above and a version 2 host archive
// whose shared library is the runtime's site.py byte for byte.
struct HostBundle {
    Bundle runtime;
    // Files that the host archive must carry itself. The first literal is split after \x7f because
    // the E that follows is a hexadecimal digit and would be read as part of the escape.
    std::map<std::string, std::string> own = {{"Corvane", "\x7f" "ELF host"}, {"lib/libhost.so", std::string(5'000, 'h')}};
    // Host file name to the runtime member with the same bytes; these files are left out of the
    // host archive.
    std::map<std::string, std::string> shared = {{"lib/libshared.so", "runtimes/egg/lib/site.py"}};
    nlohmann::ordered_json manifest;
    nlohmann::ordered_json descriptor;

    // Writes the manifest and the descriptor (after `change` had its say).
    void write(const std::function<void(HostBundle&)>& change = {}) {
        // The change runs before the manifest is hashed, so an altered manifest still has a
        // matching digest and the test reaches the check it is meant for. A change to
        // manifestSha256 itself would be overwritten below.
        if (change) change(*this);
        write_file(runtime.folder / "host-files.json", manifest.dump());
        descriptor["manifestSha256"] = sha256_of(manifest.dump());
        write_file(runtime.folder / "host-archive.json", descriptor.dump());
    }
};

// As in make_bundle, members alters only what is packed; manifest and totals keep describing the
// complete host.
HostBundle make_host_bundle(const fs::path& work, std::vector<std::string> members = {}) {
    HostBundle host;
    host.runtime = make_bundle(work);
    std::map<std::string, std::string> all = host.own;
    // The shared file's bytes are copied from the runtime, so the manifest lists it with the same
    // digest as its source.
    for (const auto& [name, source] : host.shared) all[name] = host.runtime.files.at(source);
    write_tree(work / "host-src", all);
    // By default only the host's own files are packed; the shared ones have to come from the
    // expanded runtime.
    if (members.empty()) {
        for (const auto& [name, bytes] : host.own) members.push_back(name);
    }
    make_tar(work / "host-src", members, host.runtime.folder / "host-payload.tar.xz");
    const std::string archive = read_file(host.runtime.folder / "host-payload.tar.xz");
    std::uint64_t total = 0;
    for (const auto& [name, bytes] : all) total += bytes.size();
    // The two runtime digests tie this host to one runtime archive, since the shared files are
    // only correct with that one.
    host.manifest = {{"schema", "zav-host-files/2"},
                     {"files", records_of(all)},
                     {"sharedFiles", host.shared},
                     {"runtimeArchiveSha256", host.runtime.descriptor["runtimeArchive"]["sha256"]},
                     {"runtimeManifestSha256", host.runtime.descriptor["runtimeArchive"]["manifestSha256"]}};
    // Totals count own and shared files together: 9 + 5,000 + 70,000 = 75,009 bytes in 3 files, of
    // which 1 file and 70,000 bytes are shared. sharedBytes is read from site.py alone, so a
    // further entry in shared would need its size added here. write fills in manifestSha256.
    host.descriptor = {{"schema", "zav-host-archive/2"},
                       {"size", archive.size()},
                       {"sha256", sha256_of(archive)},
                       {"manifestSha256", ""},
                       {"expandedBytes", total},
                       {"files", all.size()},
                       {"sharedFiles", host.shared.size()},
                       {"sharedBytes", host.runtime.files.at("runtimes/egg/lib/site.py").size()}};
    host.write();
    return host;
}

TEST(CompactHost, RestoresOwnFilesAndLinksSharedOnesOnceBehindItsMarker) {
    TempDir temp;
    HostBundle host = make_host_bundle(temp.path());
    const fs::path bundle = host.runtime.folder;
    // expand was not called before, so the runtime file compared below is there because
    // expand_host put the runtimes in place.
    expand_host(bundle);
    for (const auto& [name, bytes] : host.own) EXPECT_EQ(read_file(bundle / name), bytes) << name;
    // Compares file identity and not contents: a copy with equal bytes would fail here.
    EXPECT_TRUE(fs::equivalent(bundle / "lib/libshared.so", bundle / "runtimes/egg/lib/site.py"));
    const auto marker = zav_worker::read_ordered_json(read_file(bundle / ".zav-host-ready.json"));
    // Compared as text, so the order of the keys counts too. One file of 70,000 bytes was linked
    // and none was copied, in agreement with the identity check above.
    EXPECT_EQ(marker.dump(), nlohmann::ordered_json({{"schema", "zav-host-ready/2"},
                                                     {"sha256", host.descriptor["sha256"]},
                                                     {"manifestSha256", host.descriptor["manifestSha256"]},
                                                     {"restoration",
                                                      {{"linkedFiles", 1},
                                                       {"copiedFiles", 0},
                                                       {"linkedBytes", 70'000},
                                                       {"copiedBytes", 0}}}})
                                 .dump());
    // The next start returns on the marker without reading the archive.
    fs::remove(bundle / "host-payload.tar.xz");
    EXPECT_NO_THROW(expand_host(bundle));
    write_file(bundle / ".zav-host-ready.json",
               R"({"schema":"zav-host-ready/2","sha256":")" + std::string(64, 'c') + R"(","manifestSha256":"x"})");
    // The host payload is gone by now, so the marker must be refused before the payload is looked
    // for.
    EXPECT_EQ(failure_text([&] { expand_host(bundle); }), "Unexpected compact host completion marker");
}

TEST(CompactHost, RefusesWhatItCannotAccountForAndOverwritesNothing) {
    using Change = std::function<void(HostBundle&)>;
    // members comes last and has a default, so that most cases can leave it out.
    struct Case {
        std::string what;
        Change change;
        std::string failure;
        std::vector<std::string> members = {};
    };
    // These cases leave all other values consistent, so each reaches its own check. The wrong
    // shared source has 19 bytes where the manifest records 70,000; the record count says 9 where
    // there are 3 files. The two archive cases pass an empty change and vary the packed members
    // instead: one packs the shared library as well, the other leaves out lib/libhost.so.
    const std::vector<Case> cases = {
        {"a shipped file in the way",
         [](HostBundle& h) { write_file(h.runtime.folder / "Corvane", "shipped"); },
         "Compact host target collides with the bootstrap"},
        {"a shared name whose runtime bytes differ",
         [](HostBundle& h) { h.manifest["sharedFiles"]["lib/libshared.so"] = "runtimes/egg/bin/python"; },
         "Shared dependency does not match original host bytes"},
        {"a shared size beyond the descriptor's",
         [](HostBundle& h) { h.descriptor["sharedBytes"] = 1; }, "Shared dependency budget mismatch"},
        {"a shared map naming no host file",
         [](HostBundle& h) { h.manifest["sharedFiles"]["lib/other.so"] = "runtimes/egg/lib/site.py"; },
         "Invalid shared dependency map"},
        {"another runtime archive",
         [](HostBundle& h) { h.manifest["runtimeArchiveSha256"] = std::string(64, 'a'); },
         "Shared scientific identity mismatch"},
        {"a record count other than the descriptor's",
         [](HostBundle& h) { h.descriptor["files"] = 9; }, "Compact host exceeds its expansion budget"},
        {"an archive holding a shared file", {}, "Unexpected compact host archive member",
         {"Corvane", "lib/libhost.so", "lib/libshared.so"}},
        {"an archive missing a file", {}, "Incomplete compact host archive", {"Corvane"}},
        {"a changed payload",
         [](HostBundle& h) { h.descriptor["sha256"] = std::string(64, 'b'); }, "Compact host payload checksum mismatch"},
        {"no descriptor", [](HostBundle& h) { fs::remove(h.runtime.folder / "host-archive.json"); },
         "Compact host archive descriptor is missing"},
    };
    for (const auto& c : cases) {
        TempDir temp;
        HostBundle host = make_host_bundle(temp.path(), c.members);
        // This change deletes the descriptor, and write would create it again, so it is called
        // directly.
        if (c.what == "no descriptor") {
            c.change(host);
        } else if (c.change) {
            // write applies the change and then stores both JSON files. Cases with an empty change
            // skip this, as make_host_bundle has already written theirs.
            host.write(c.change);
        }
        EXPECT_EQ(failure_text([&] { expand_host(host.runtime.folder); }), c.failure) << c.what;
        // Without a marker, a later start cannot mistake the refused host for a finished one.
        EXPECT_FALSE(fs::exists(host.runtime.folder / ".zav-host-ready.json")) << c.what;
        // The file that was there first must keep its bytes; an error raised after overwriting it
        // would not be enough.
        if (c.what == "a shipped file in the way") EXPECT_EQ(read_file(host.runtime.folder / "Corvane"), "shipped");
    }
}

}  // namespace
}  // namespace zav_desktop

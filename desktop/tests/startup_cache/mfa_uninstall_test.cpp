// Removing the program-managed copies of the forced aligner from its
// component store.
#include <gtest/gtest.h>

#include <set>

#include "support/desktop_support.h"
#include "zav_contracts/json_text.h"
#include "zav_desktop/mfa_uninstall.h"
#include "zav_desktop/startup_cache.h"

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;
using desktop_test::write_file;
using Json = nlohmann::json;

namespace zav_desktop {
namespace {

// Creates the parent folders as well, so a store can be built file by file in any order.
void write_new(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
}

std::string hex(char digit, std::size_t count) { return std::string(count, digit); }

// A store with one removable copy and the records around it.
struct Store {
    explicit Store(const fs::path& data) : data(data), store(data / "components" / "mfa") {}

    // Lays down what identifies a managed copy: the program file and a marker with version and
    // receipt. The default version is the removable one; passing another gives a copy that must be
    // left alone.
    fs::path copy(const std::string& name, const std::string& version = "3.3.8") const {
        const fs::path folder = store / "versions" / name;
        write_new(folder / "env" / "bin" / "mfa", "#!/bin/sh\n");
        const Json marker = {{"manifest", {{"schema", "m11-component/1"}, {"mfa_version", version}}},
                             {"receipt", {{"success", true}}}};
        write_new(folder / "zav-component.json", marker.dump());
        return folder;
    }
    // The file's content is its own relative path, so files differ from each other but do not
    // match the digest in their names.
    fs::path file(const std::string& relative) const {
        write_new(store / relative, relative);
        return store / relative;
    }

    fs::path data;
    fs::path store;
};

// Builds one store in which removable and protected items lie side by side. What goes is decided
// by the names, the markers and the references in the registry, and a file still used by a
// remaining entry must stay.
TEST(ManagedAligner, RemovesOnlyManagedCopiesWithTheirRecordsAndSharedFilesStay) {
    TempDir temp;
    const Store s(temp / "data");
    const fs::path managed = s.copy("mfa338-" + hex('a', 16));
    // Fifteen digits in place of sixteen, so the name does not fit a managed copy although its
    // marker does.
    const fs::path short_name = s.copy("mfa338-" + hex('b', 15));
    // The name fits, but the marker gives version 3.3.7.
    const fs::path other_version = s.copy("mfa338-" + hex('c', 16), "3.3.7");
    // Never created on disk; only the registry mentions it. Its entries must be cleared all the
    // same.
    const fs::path gone = s.store / "versions" / ("mfa338-" + hex('d', 16));
    const fs::path receipt = s.file("checks/" + hex('1', 32) + "/receipt.json");
    const fs::path kept_receipt = s.file("checks/" + hex('2', 32) + "/receipt.json");
    const fs::path shared_model = s.file("resources/model/" + hex('e', 64) + ".zip");
    const fs::path own_dictionary = s.file("resources/dictionary/" + hex('f', 64) + ".dict");
    // Named both by the model of the missing copy and by the one that stays, so the second
    // reference must protect it.
    const fs::path kept_dictionary = s.file("resources/dictionary/" + hex('9', 64) + ".dict");
    const fs::path gone_model = s.file("resources/model/" + hex('8', 64) + ".zip");
    const fs::path part = s.file("downloads/" + hex('7', 64) + ".part");
    // The rejected download has a suffix after ".part" and must be recognised too, while notes.txt
    // in the same folder must not.
    const fs::path rejected = s.file("downloads/" + hex('7', 64) + ".part.rejected-0a1b2c3d");
    const fs::path note = s.file("downloads/notes.txt");
    const auto model = [](const std::string& runtime, const fs::path& zip, const std::string& zip_digest,
                          const fs::path& dict, const std::string& dict_digest) {
        return Json{{"id", "model-" + runtime}, {"validated_runtime", runtime}, {"model", zip.string()},
                    {"model_sha256", zip_digest}, {"dictionary", dict.string()}, {"dictionary_sha256", dict_digest}};
    };
    const Json kept_runtime = {{"id", "mfa338-c"}, {"path", (other_version / "env").string()}, {"receipt", kept_receipt.string()}};
    // An aligner installed by the user outside the store. Its entry must survive the pruning
    // unchanged.
    const Json user_runtime = {{"id", "mfa338-u"}, {"path", "/opt/aligner/env"}, {"receipt", kept_receipt.string()}};
    const Json kept_model = model("mfa338-c", shared_model, hex('e', 64), kept_dictionary, hex('9', 64));
    // Runtimes a and d are to go, c and u to stay. Models refer to a runtime by id, so the models
    // of a and d go with them, and their files only where the model of c does not name them.
    const Json registry = {
        {"schema", "m11-registry/1"},
        {"runtimes",
         {{{"id", "mfa338-a"}, {"path", (managed / "env").string()}, {"receipt", receipt.string()}},
          {{"id", "mfa338-d"}, {"path", (gone / "env").string()}, {"receipt", "/elsewhere/receipt.json"}},
          kept_runtime, user_runtime}},
        {"models",
         {model("mfa338-a", shared_model, hex('e', 64), own_dictionary, hex('f', 64)),
          model("mfa338-d", gone_model, hex('8', 64), kept_dictionary, hex('0', 64)), kept_model}}};
    write_new(s.store / "registry.json", registry.dump());
    // Points at the managed copy, so it has to disappear with it or it would name a missing
    // folder.
    write_new(s.store / "current.json", Json{{"id", "a"}, {"path", managed.string()}}.dump());

    const auto report = remove_managed_mfa(MfaUninstallRoots{s.data, s.data / "startup-cache"});
    EXPECT_EQ(report["complete"], false);
    // Compared as a set because the order in which the version folders are read from disk is not
    // fixed. These two retained copies are also why the run is not complete.
    EXPECT_EQ(std::set<std::string>(report["retained"].begin(), report["retained"].end()),
              (std::set<std::string>{short_name.string(), other_version.string()}));
    for (const fs::path& removed : {managed, receipt.parent_path(), own_dictionary, gone_model, part, rejected,
                                    s.store / "current.json"}) {
        // symlink_status looks at the entry itself, so even a dangling link left at the path would
        // be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(removed))) << removed;
    }
    for (const fs::path& kept : {short_name, other_version, kept_receipt, shared_model, kept_dictionary, note}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    const Json pruned = zav_worker::read_json(read_file(s.store / "registry.json"));
    // Whole entries are compared, so the pruning must keep each remaining one unchanged and in its
    // former order.
    EXPECT_EQ(pruned["runtimes"], Json::array({kept_runtime, user_runtime}));
    EXPECT_EQ(pruned["models"], Json::array({kept_model}));
    EXPECT_EQ(read_file(s.data / "mfa-uninstall-report.json"), report.dump());
}

// Every refusal must come before the first deletion, so the managed copy is checked again after
// each attempt and removed only at the end.
TEST(ManagedAligner, RefusesWhileTheCacheIsUsedOrTheRegistryIsForeignAndRemovesNothing) {
    TempDir temp;
    const Store s(temp / "data");
    const fs::path managed = s.copy("mfa338-" + hex('a', 16));
    const MfaUninstallRoots roots{s.data, s.data / "startup-cache"};
    // Checks a refusal from all sides: the exact text, the copy still on disk, and a report that
    // carries the error with empty lists. The report is thus written even when the call throws.
    const auto refused = [&](std::string_view text) {
        try {
            remove_managed_mfa(roots);
            ADD_FAILURE() << "not refused";
        } catch (const std::exception& failure) {
            EXPECT_EQ(failure.what(), std::string(text));
        }
        EXPECT_TRUE(fs::exists(managed / "zav-component.json"));
        const Json report = zav_worker::read_json(read_file(s.data / "mfa-uninstall-report.json"));
        EXPECT_EQ(report, (Json{{"complete", false}, {"removed", Json::array()}, {"retained", Json::array()},
                                {"error", std::string(text)}}));
    };
    {
        auto scope = maintenance(roots.startup_root);
        FileLock window = lease(scope.root());
        // The scope is released while the lease stays, so the refusal is due to the open window
        // and not to a maintenance still in progress.
        scope.release();
        refused(MFA_CLOSE_ALL_WINDOWS);
    }
    // The lists are empty and only the schema number differs, so the version alone is enough for a
    // refusal.
    write_new(s.store / "registry.json", R"({"schema":"m11-registry/2","runtimes":[],"models":[]})");
    refused(MFA_REGISTRATION_UNVERIFIED);
    // A portable copy's start-up cache lies outside the user data root.
    fs::remove(s.store / "registry.json");
    const MfaUninstallRoots portable{s.data, temp / "Corvane-cache" / "startup-cache"};
    // No lease is held at this point; the place of the start-up cache alone leads to the refusal.
    EXPECT_THROW(remove_managed_mfa(portable), std::exception);
    EXPECT_TRUE(fs::exists(managed));
    // Once nothing holds the cache (the stale lease is deleted) it goes.
    EXPECT_EQ(remove_managed_mfa(roots)["complete"], true);
    // The registry file was deleted above, so a store without one is accepted and its managed copy
    // is still removed.
    EXPECT_FALSE(fs::exists(managed));
    fs::remove_all(s.data / "components");
    // With no component store at all there is nothing to remove, and that counts as success and
    // not as an error.
    EXPECT_EQ(remove_managed_mfa(roots).dump(), R"({"complete":true,"removed":[],"retained":[]})");
}

}  // namespace
}  // namespace zav_desktop

// Imports and downloads of the pinned component against archives made here
// and a loopback HTTPS server with a throw-away certificate.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <regex>

#include "components/tls_server.h"
#include "zav_worker/mfa/components.h"
#include "zav_contracts/sha256.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zav_worker::mfa;

// One entry to be written by make_zip. A name ending in "/" becomes a directory and its content is
// ignored. The mode includes the file type bits, which is how a test makes a link (0120777) or a
// fifo (010644).
struct Entry {
    std::string name;
    std::string content;
    std::uint32_t mode = 0100644;  // Unix mode in the external attributes
};

// 2024-01-01 00:00:00 UTC.
constexpr time_t ENTRY_TIME = 1'704'067'200;

// A ZIP archive of the entries, in order.
std::string make_zip(const fs::path& path, const std::vector<Entry>& entries) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (zip == nullptr) throw std::runtime_error("zip_open");
    for (const Entry& entry : entries) {
        zip_int64_t index = 0;
        if (entry.name.ends_with("/")) {
            index = zip_dir_add(zip, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The last argument 0 leaves the buffer with the caller, and libzip reads it as late
            // as zip_close. The entries must therefore stay alive and unchanged until then.
            zip_source_t* source = zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
            index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        }
        if (index < 0) throw std::runtime_error("zip add");
        // A fixed time, so that the same entries always make the same bytes
        // (the archive keeps each entry's time to two seconds).
        if (zip_file_set_mtime(zip, static_cast<zip_uint64_t>(index), ENTRY_TIME, 0) != 0) {
            throw std::runtime_error("zip mtime");
        }
        // The Unix mode sits in the upper 16 bits of the external attributes: 0100755 is 0x81ED
        // and is stored as 0x81ED0000.
        zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, entry.mode << 16);
    }
    // libzip writes the archive here, so the bytes can be read back only after this succeeds.
    if (zip_close(zip) != 0) throw std::runtime_error("zip_close");
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Size and digest are both computed from the content given, so passing content other than the
// entry's makes a record that is consistent in itself but disagrees with the archive.
json file_record(const std::string& path, const std::string& content) {
    return {{"path", path}, {"bytes", content.size()}, {"sha256", zav_worker::sha256_hex(content)}};
}

// Gives each test its own temporary folder holding an install root and one archive path. The
// helpers build an archive with a matching manifest, run an import and reduce its outcome to a
// text that can be compared.
class Components : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zav-components-XXXXXX";
        base_ = ::mkdtemp(pattern);
        root_ = base_ / "root";
        archive_ = base_ / "component.zip";
    }
    void TearDown() override { fs::remove_all(base_); }

    // Builds a new manager for each call, so what one call leaves for the next is found on disk.
    // The platform is fixed, which keeps the results independent of the machine running the tests.
    ComponentManager manager(DownloadSettings download = {}) {
        return ComponentManager(root_, ComponentKind{}, std::move(download), HostPlatform{"linux", "x86_64"});
    }

    // An archive of `entries` and the manifest that matches it (the files of
    // `records`, by default every file entry).
    json archive_and_manifest(const std::vector<Entry>& entries, std::optional<json> records = std::nullopt) {
        const std::string bytes = make_zip(archive_, entries);
        json files = json::array();
        std::uint64_t total = 0;
        for (const Entry& entry : entries) {
            // Directories get no record: the manifest lists files, and an archive may hold
            // directory entries beside them.
            if (entry.name.ends_with("/")) continue;
            files.push_back(file_record(entry.name, entry.content));
            total += entry.content.size();
        }
        // The total is worked out again from the given records, so that installed_bytes agrees
        // with them and the import gets past the budget check to the mismatch under test.
        if (records) {
            files = *records;
            total = 0;
            for (const auto& r : files) total += r["bytes"].get<std::uint64_t>();
        }
        return {{"schema", "m11-component/1"}, {"id", "mfa-338-linux"},  {"platform", "linux"},
                {"arch", "x86_64"},            {"mfa_version", "3.3.8"},   {"source", "conda-forge"},
                {"dependencies", json::array()}, {"download_bytes", bytes.size()},
                {"sha256", zav_worker::sha256_hex(bytes)}, {"files", files}, {"installed_bytes", total}};
    }

    // Runs an import and returns the code of its ComponentError. An import that unexpectedly
    // succeeds gives "(imported)", which shows up as an ordinary mismatch in EXPECT_EQ. Exceptions
    // of other types pass through and fail the test.
    std::string import_failure(const json& manifest, SelfTest test = passing) {
        try {
            manager().import_archive(archive_, manifest, test);
        } catch (const ComponentError& error) {
            return error.what();
        }
        return "(imported)";
    }

    // Counts what lies in the versions folder, failed installs included, and gives 0 when that
    // folder was never made.
    std::size_t version_folders() const {
        std::size_t count = 0;
        if (fs::exists(root_ / "versions")) {
            for ([[maybe_unused]] const auto& item : fs::directory_iterator(root_ / "versions")) ++count;
        }
        return count;
    }

    // The smallest answer that counts as a pass is a boolean true under "success". The extra key
    // lets a test see that the whole answer is kept as the receipt.
    static json passing(const fs::path&) { return {{"success", true}, {"aligner", "ok"}}; }

    fs::path base_;
    fs::path root_;
    fs::path archive_;
    // One directory and three files: an executable, a large file and a plain text. The files hold
    // 23 + 3,000,000 + 15 = 3,000,038 bytes, which becomes installed_bytes.
    const std::vector<Entry> good_ = {
        {"bin/", "", 040755},
        {"bin/mfa", "#!/bin/sh\necho aligner\n", 0100755},
        {"lib/model.dat", std::string(3'000'000, 'm')},
        {"README.txt", "pinned aligner\n"},
    };
};

TEST_F(Components, ImportInstallsAVersionFolderAndRecordsIt) {
    const json manifest = archive_and_manifest(good_);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    fs::path seen_by_test;
    const fs::path folder = manager().import_archive(
        archive_, manifest,
        [&](const fs::path& f) {
            seen_by_test = f;
            return passing(f);
        },
        [&](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); });

    EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("mfa338-[0-9a-f]{16}")));
    EXPECT_EQ(folder.parent_path(), root_ / "versions");
    // The self-test runs in the final folder, not in a staging place, so paths it records stay
    // valid afterwards.
    EXPECT_EQ(seen_by_test, folder);
    std::ifstream script(folder / "bin/mfa");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(script), {}), "#!/bin/sh\necho aligner\n");
    EXPECT_EQ(fs::file_size(folder / "lib/model.dat"), 3'000'000u);
    // The archive says 0755 but the installed file is 0700: the owner's execute right is carried
    // over while group and others get nothing.
    EXPECT_EQ(fs::status(folder / "bin/mfa").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder / "README.txt").permissions() & fs::perms::owner_exec, fs::perms::none);

    // The folder keeps its own copy of the manifest and the receipt, separate from current.json,
    // which just points at the install in use.
    const json record = json::parse(std::ifstream(folder / "zav-component.json"));
    EXPECT_EQ(record["manifest"], manifest);
    EXPECT_EQ(record["receipt"]["aligner"], "ok");
    const json current = json::parse(std::ifstream(root_ / "current.json"));
    EXPECT_EQ(current, (json{{"id", "mfa-338-linux"}, {"path", folder.string()}, {"receipt", passing(folder)}}));
    const std::uint64_t total = manifest["installed_bytes"];
    // One report for each of the three files, the last with done equal to total.
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress.back(), std::make_pair(total, total));
}

TEST_F(Components, UnsafeNamesAreRefused) {
    // Refused are parent and empty segments, absolute paths, backslashes, colons, control
    // characters, trailing dots or blanks, and the Windows device names. Those count in any case,
    // in any folder and with any extension, so "nul.tar.gz" is out although the tests run as
    // linux.
    for (const char* bad : {"..", "a/../b", "./a", "a//b", "a/", "/abs", "a\\b", "c:x", "AUX.txt", "lib/aux",
                            "com1.dll", "LPT9", "nul.tar.gz", "dot.", "blank ", "ctl\x01" "x"}) {
        EXPECT_THROW(safe_name(bad), ComponentError) << bad;
        // The archive itself is the good one and just the record carries the bad name, so the
        // refusal has to come from reading the manifest.
        const json manifest = archive_and_manifest(good_, json::array({file_record(bad, "x")}));
        EXPECT_EQ(import_failure(manifest), "m11_unsafe_path") << bad;
    }
    EXPECT_THROW(safe_name(std::string(1025, 'a')), ComponentError);
    // These come close to the rules without breaking them: "COM10" is no device name, "auxiliary"
    // merely begins like one, and the dots in "x..y" do not form a segment.
    for (const char* fine : {"a", "lib/auxiliary.dat", "COM10", "con_file", "a.b/c", "语音/文件.txt", "x..y"}) {
        EXPECT_EQ(safe_name(fine), fine);
    }
    EXPECT_EQ(version_folders(), 0u);
}

TEST_F(Components, ManifestRefusalsComeBeforeAnyFolder) {
    const json good = archive_and_manifest(good_);
    // Copies the good manifest and replaces one field, so that each case differs from an accepted
    // manifest in that field alone.
    const auto with = [&](const std::string& key, json value) {
        json m = good;
        m[key] = std::move(value);
        return m;
    };
    json duplicate = good;
    // "readme.TXT" equals "README.txt" once case is folded, so the two would be one file on a file
    // system that ignores case.
    duplicate["files"].push_back(file_record("readme.TXT", "x"));
    // The added record is 1 byte long. Raising the total by 1 keeps the sum right, which leaves
    // the duplicate name as the reason for refusal.
    duplicate["installed_bytes"] = good["installed_bytes"].get<int>() + 1;
    json bad_bytes = good;
    bad_bytes["files"][0]["bytes"] = 1.5;
    // A JSON true must not pass as the number 1.
    json bool_bytes = good;
    bool_bytes["files"][0]["bytes"] = true;
    // Digests have to be lowercase hex; 64 characters of the right length are not enough.
    json upper_hash = good;
    upper_hash["files"][0]["sha256"] = std::string(64, 'A');
    // Each manifest is paired with the exact code expected. The codes separate a malformed field,
    // the wrong machine, an archive that does not match, and totals that do not add up or list no
    // files.
    const std::vector<std::pair<json, std::string>> cases = {
        {with("schema", "m11-component/2"), "m11_manifest_invalid"},
        {with("id", "bad id"), "m11_manifest_invalid"},
        {with("id", std::string(81, 'a')), "m11_manifest_invalid"},
        {with("platform", "windows"), "m11_platform_mismatch"},
        {with("arch", "aarch64"), "m11_platform_mismatch"},
        {with("mfa_version", "3.3.9"), "m11_manifest_invalid"},
        {with("source", ""), "m11_manifest_invalid"},
        {with("dependencies", "none"), "m11_manifest_invalid"},
        {with("download_bytes", good["download_bytes"].get<int>() + 1), "m11_archive_hash_mismatch"},
        {with("sha256", std::string(64, '0')), "m11_archive_hash_mismatch"},
        {duplicate, "m11_manifest_invalid"},
        {bad_bytes, "m11_manifest_invalid"},
        {bool_bytes, "m11_manifest_invalid"},
        {upper_hash, "m11_manifest_invalid"},
        {with("installed_bytes", 1), "m11_component_budget"},
        {with("files", json::array()), "m11_component_budget"},
        {with("files", json::array({"a.txt"})), "m11_manifest_invalid"},
        {with("files", json::array({json{{"path", 7}, {"bytes", 1}, {"sha256", std::string(64, 'a')}}})),
         "m11_unsafe_path"},
    };
    for (const auto& [manifest, code] : cases) EXPECT_EQ(import_failure(manifest), code) << manifest.dump();
    // None of the refusals above may leave a version folder or a current.json behind.
    EXPECT_EQ(version_folders(), 0u);
    EXPECT_FALSE(fs::exists(root_ / "current.json"));
}

TEST_F(Components, ArchivesThatDifferFromTheManifestAreRefusedBeforeExtraction) {
    // The entries go into the archive and the records into the manifest, so every case here is a
    // disagreement between the two or an entry of a forbidden kind.
    struct Case {
        std::vector<Entry> entries;
        json records;
        std::string code;
    };
    // A ZIP entry for a symbolic link holds the target path as its content.
    const std::string link_target = "bin/mfa";
    const std::vector<Case> cases = {
        // One file more than the manifest.
        {{{"a.txt", "a"}, {"extra.txt", "e"}}, json::array({file_record("a.txt", "a")}), "m11_archive_manifest_mismatch"},
        // A name differing only in case from its record.
        {{{"A.txt", "a"}}, json::array({file_record("a.txt", "a")}), "m11_archive_manifest_mismatch"},
        // Two names in the archive that fold to the same text.
        {{{"a.txt", "a"}, {"A.TXT", "a"}}, json::array({file_record("a.txt", "a")}), "m11_archive_manifest_mismatch"},
        // A recorded size that differs from the entry's.
        {{{"a.txt", "abc"}}, json::array({file_record("a.txt", "ab")}), "m11_archive_manifest_mismatch"},
        // A file missing from the archive.
        {{{"a.txt", "a"}}, json::array({file_record("a.txt", "a"), file_record("b.txt", "b")}),
         "m11_archive_manifest_mismatch"},
        // A symbolic link and a device entry.
        {{{"a.txt", "a"}, {"link", link_target, 0120777}}, json::array({file_record("a.txt", "a")}), "m11_unsafe_archive"},
        {{{"a.txt", "a"}, {"fifo", "", 010644}}, json::array({file_record("a.txt", "a")}), "m11_unsafe_archive"},
        // An entry name that is unsafe in itself.
        {{{"a.txt", "a"}, {"../escape", "x"}}, json::array({file_record("a.txt", "a")}), "m11_unsafe_path"},
    };
    for (const auto& c : cases) {
        // The digest and size of the archive are taken from the file just written, so they match
        // and the import goes on to compare the entries.
        const json manifest = archive_and_manifest(c.entries, c.records);
        EXPECT_EQ(import_failure(manifest), c.code) << manifest["files"].dump();
    }
    // Nothing was extracted into any of the folders left behind.
    for (const auto& folder : fs::directory_iterator(root_ / "versions")) EXPECT_TRUE(fs::is_empty(folder.path()));
    EXPECT_FALSE(fs::exists(root_ / "current.json"));
}

TEST_F(Components, ContentThatDiffersFromItsDigestFailsTheImport) {
    json records = json::array({file_record("a.txt", "abc")});
    // "abc" and "abd" have the same length, so the size comparison passes and the difference is
    // found by the digest of the extracted file.
    records[0]["sha256"] = zav_worker::sha256_hex("abd");
    const json manifest = archive_and_manifest({{"a.txt", "abc"}}, records);
    EXPECT_EQ(import_failure(manifest), "m11_file_hash_mismatch");
}

TEST_F(Components, AFailedSelfTestKeepsTheEarlierInstallCurrent) {
    const json manifest = archive_and_manifest(good_);
    const fs::path first = manager().import_archive(archive_, manifest, passing);
    const json before = json::parse(std::ifstream(root_ / "current.json"));
    // A number, a text, a missing key and an answer that is not an object are all failures;
    // nothing is converted to true.
    for (const json& answer : {json{{"success", 1}}, json{{"success", "true"}}, json{{"ok", true}}, json::array()}) {
        EXPECT_EQ(import_failure(manifest, [&](const fs::path&) { return answer; }), "m11_self_test_failed");
    }
    // current.json must still name the first install, since a failed one may not replace a working
    // one.
    EXPECT_EQ(json::parse(std::ifstream(root_ / "current.json")), before);
    EXPECT_EQ(before["path"], first.string());
}

TEST_F(Components, OnlyTheNewestFailedInstallsAreKept) {
    const json manifest = archive_and_manifest(good_);
    const fs::path good = manager().import_archive(archive_, manifest, passing);
    // Each failure leaves a folder of its own until pruning, so six in a row are meant to go past
    // the limit.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(import_failure(manifest, [](const fs::path&) { return json{{"success", false}}; }),
                  "m11_self_test_failed");
    }
    // The good install and the newest failed ones.
    EXPECT_EQ(version_folders(), 1 + KEPT_FAILED_INSTALLS);
    // The good install is the oldest folder here, so pruning by age alone would have removed it.
    EXPECT_TRUE(fs::exists(good / "zav-component.json"));
}

// Adds a local HTTPS server that offers the good archive. Tests prepare the part file or the
// server's mode, call download, and then look at the code, at what is on disk and at the requests
// the server saw.
class Downloads : public Components {
protected:
    void SetUp() override {
        // Has to come first: the archive path and the folder for the certificate are set there.
        Components::SetUp();
        body_ = make_zip(archive_, good_);
        server_ = std::make_unique<zav_test::TlsServer>(body_, base_);
    }

    // Holds the fields a download needs and no file list, so it cannot be used for an import. The
    // installed_bytes of 1000 is not the archive's real total, and downloads succeed all the same.
    json manifest(const std::string& path = "/mfa/mfa-3.3.8.zip") const {
        return {{"sha256", zav_worker::sha256_hex(body_)}, {"download_bytes", body_.size()},
                {"installed_bytes", 1000},                 {"url", server_->url(path)},
                {"trusted_host", "127.0.0.1"}};
    }
    // The part is named after the digest of the whole archive, so bytes left from another archive
    // are not picked up when resuming.
    fs::path part() const { return root_ / "downloads" / (zav_worker::sha256_hex(body_) + ".part"); }
    // Puts bytes where an interrupted download would have left them, replacing any earlier part.
    void write_part(const std::string& bytes) const {
        fs::create_directories(part().parent_path());
        std::ofstream(part(), std::ios::binary) << bytes;
    }
    // Like import_failure, but for download, with the server's own certificate as the trusted one.
    // "(downloaded)" stands for success.
    std::string download_failure(const json& m) {
        try {
            manager({.ca_file = server_->ca_file()}).download(m);
        } catch (const ComponentError& error) {
            return error.what();
        }
        return "(downloaded)";
    }
    std::size_t rejected_parts() const {
        std::size_t count = 0;
        for (const auto& item : fs::directory_iterator(part().parent_path())) {
            // The comparison adds 1 for a name that contains the marker and 0 for any other.
            count += item.path().filename().string().find(".rejected-") != std::string::npos;
        }
        return count;
    }

    std::string body_;
    std::unique_ptr<zav_test::TlsServer> server_;
};

TEST_F(Downloads, FetchesAndResumesOverVerifiedTls) {
    std::vector<std::uint64_t> done;
    const fs::path got = manager({.ca_file = server_->ca_file()})
                             .download(manifest(), [&](std::uint64_t d, std::uint64_t) { done.push_back(d); });
    EXPECT_EQ(got, part());
    EXPECT_EQ(digest(got), zav_worker::sha256_hex(body_));
    // A fresh download also sends a Range, starting at 0; the server answers it with a plain 200.
    EXPECT_EQ(server_->last_range(), "bytes=0-");
    // Progress starts with a report of 0, before any data, and ends at the full size.
    EXPECT_EQ(done.front(), 0u);
    EXPECT_EQ(done.back(), body_.size());

    // Resumed from half way.
    fs::remove(part());
    write_part(body_.substr(0, body_.size() / 2));
    EXPECT_EQ(manager({.ca_file = server_->ca_file()}).download(manifest()), part());
    // Only the missing second half is asked for: a part of n bytes gives "bytes=n-", as the first
    // missing byte has index n.
    EXPECT_EQ(server_->last_range(), "bytes=" + std::to_string(body_.size() / 2) + "-");
    EXPECT_EQ(fs::file_size(part()), body_.size());

    // A complete part is checked without a request.
    const int requests = server_->requests();
    EXPECT_EQ(manager({.ca_file = server_->ca_file()}).download(manifest()), part());
    EXPECT_EQ(server_->requests(), requests);

    // A first download answered 206 from 0 is accepted.
    fs::remove(part());
    server_->set_mode(zav_test::TlsServer::Mode::always_partial);
    EXPECT_EQ(download_failure(manifest()), "(downloaded)");
}

TEST_F(Downloads, ServerAnswersThatAreRefused) {
    using Mode = zav_test::TlsServer::Mode;
    struct Case {
        Mode mode;
        bool resume;
        std::string code;
    };
    // Resuming is safe only when the answer starts at the byte asked for. A 200 brings the body
    // from 0, and a Content-Range of 101 after asking for 100 would leave a gap. Appending either
    // would spoil the part.
    for (const Case& c : {Case{Mode::ignore_range, true, "m11_download_resume_rejected"},
                          Case{Mode::wrong_content_range, true, "m11_download_resume_rejected"},
                          Case{Mode::redirect, false, "m11_download_redirect_rejected"},
                          Case{Mode::not_found, false, "m11_download_failed"},
                          Case{Mode::not_found, true, "m11_download_failed"}}) {
        std::error_code ignored;
        fs::remove(part(), ignored);
        if (c.resume) write_part(body_.substr(0, 100));
        server_->set_mode(c.mode);
        EXPECT_EQ(download_failure(manifest()), c.code);
        if (c.resume) {
            EXPECT_EQ(fs::file_size(part()), 100u) << c.code;  // nothing appended
        }
    }
}

TEST_F(Downloads, OversizedAndCorruptPartsAreMovedAsideAndPruned) {
    // One byte too many cannot be put right by resuming, so the part has to go before the next
    // call can start again.
    write_part(body_ + "x");
    EXPECT_EQ(download_failure(manifest()), "m11_download_size_mismatch");
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(rejected_parts(), 1u);
    // The next call starts from 0.
    EXPECT_EQ(download_failure(manifest()), "(downloaded)");
    EXPECT_EQ(server_->last_range(), "bytes=0-");

    // A corrupt part of the right size is rejected by its digest; only the
    // newest rejected parts stay.
    for (int i = 0; i < 5; ++i) {
        // The size is right, so no transfer is needed and the digest alone decides.
        write_part(std::string(body_.size(), 'z'));
        EXPECT_EQ(download_failure(manifest()), "m11_archive_hash_mismatch");
    }
    // With the oversized part from above, six parts were rejected in all, and the older ones are
    // pruned.
    EXPECT_EQ(rejected_parts(), KEPT_REJECTED_PARTS);
}

TEST_F(Downloads, SourcesOutsideThePinnedHostAreRefused) {
    const auto with = [&](const std::string& key, json value) {
        json m = manifest();
        m[key] = std::move(value);
        return m;
    };
    json unpublished = manifest();
    unpublished.erase("url");
    const std::string port = std::to_string(server_->port());
    EXPECT_EQ(download_failure(unpublished), "m11_download_not_published");
    // Each address breaks one rule: another scheme, user details, a query, a fragment, a host that
    // differs as text although it leads to the same machine, a "latest" path in any case, or no
    // address at all.
    for (const std::string& url : std::vector<std::string>{"http://127.0.0.1:" + port + "/a.zip", "https://user@127.0.0.1:" + port + "/a.zip",
          "https://u:p@127.0.0.1:" + port + "/a.zip", "https://127.0.0.1:" + port + "/a.zip?x=1",
          "https://127.0.0.1:" + port + "/a.zip#f", "https://localhost:" + port + "/a.zip",
          "https://127.0.0.1:" + port + "/Latest/a.zip", "ftp://127.0.0.1/a.zip", std::string("not a url")}) {
        EXPECT_EQ(download_failure(with("url", url)), "m11_download_source_rejected") << url;
    }
    EXPECT_EQ(download_failure(with("trusted_host", "example.org")), "m11_download_source_rejected");
    EXPECT_EQ(download_failure(with("sha256", "ABC")), "m11_manifest_invalid");
    EXPECT_EQ(download_failure(with("download_bytes", 0)), "m11_manifest_invalid");
    // One byte above ten billion is already refused.
    EXPECT_EQ(download_failure(with("download_bytes", 10'000'000'001LL)), "m11_manifest_invalid");
    // Every refusal above has to come before a connection is made.
    EXPECT_EQ(server_->requests(), 0);
}

TEST_F(Downloads, AnUntrustedCertificateFailsTheTransfer) {
    // No CA file is given here, so the self-signed certificate cannot be verified. The failure has
    // its own type, apart from the codes of rejected sources.
    EXPECT_THROW(manager().download(manifest()), DownloadError);
}

TEST_F(Downloads, ADownloadedArchiveImports) {
    const fs::path got = manager({.ca_file = server_->ca_file()}).download(manifest());
    // Writes the archive a second time to get a manifest with a file list. It matches the download
    // because fixed entry times make the bytes identical, which the next line checks.
    json m = archive_and_manifest(good_);  // the same archive again
    EXPECT_EQ(m["sha256"], zav_worker::sha256_hex(body_));
    const fs::path folder = manager().import_archive(got, m, passing);
    EXPECT_TRUE(fs::exists(folder / "lib/model.dat"));
}

}  // namespace

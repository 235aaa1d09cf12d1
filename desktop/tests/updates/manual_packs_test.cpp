// Translated manual packs: chunked import, verified reads, the index and
// its commit, and the packs that are refused with nothing changed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <regex>

#include "support/desktop_support.h"
#include "updates/release_server.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/file_access.h"
#include "zav_desktop/manual_packs.h"
#include "zav_desktop/startup_cache.h"
#include "zav_desktop/updates.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

const std::string SOURCE_DIGEST(64, 'c');

struct Pack {
    std::map<std::string, std::string> files;  // without the manifest
    json manifest;
};

Pack good_pack(const std::string& version, std::size_t image_bytes = 2'500'000, const std::string& locale = "en") {
    Pack pack;
    pack.files["project.json"] = json({{"schemaVersion", "zav-manual/1"}, {"id", "manual"}, {"language", locale},
                                       {"chapters", {{{"path", "chapters/intro.json"}}}}}).dump();
    pack.files["chapters/intro.json"] = json({{"title", "Introduction"}, {"blocks", {"Acoustic analysis", "音響分析"}}}).dump();
    pack.files["assets/plain.svg"] =
        R"svg(<svg xmlns="http://www.w3.org/2000/svg"><defs><g id="a"/></defs><use href="#a" fill="url(#g)"/></svg>)svg";
    std::mt19937 random(7);
    std::string image = "\x89PNG";
    while (image.size() < image_bytes) image.push_back(static_cast<char>(random()));
    pack.files["assets/figure.png"] = image;
    json hashes = json::object();
    for (const auto& [name, bytes] : pack.files) hashes[name] = zav_worker::sha256_hex(bytes);
    pack.manifest = {{"schemaVersion", "zav-manual-language-pack/1"}, {"locale", locale}, {"version", version},
                     {"sourceDigest", SOURCE_DIGEST}, {"projectId", "manual"}, {"hashes", hashes},
                     {"assetOverrides", {{"figure-1", "assets/figure.png"}}}, {"distribution", "public"}};
    return pack;
}

// The pack as a ZIP archive (Python's zipfile, deflated); its SHA-256.
std::string write_pack(const Pack& pack, const fs::path& out, const fs::path& scratch) {
    fs::remove_all(scratch);
    std::vector<std::string> names;
    std::map<std::string, std::string> all = pack.files;
    all["language-pack.json"] = pack.manifest.dump();
    for (const auto& [name, bytes] : all) {
        fs::create_directories((scratch / name).parent_path());
        std::ofstream(scratch / name, std::ios::binary) << bytes;
        names.push_back(name);
    }
    std::string command = "cd '" + scratch.string() + "' && /usr/bin/python3 -c 'import sys, zipfile\n"
                          "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                          "    [z.write(n, n) for n in sys.argv[2:]]' '" + out.string() + "'";
    for (const auto& name : names) command += " '" + name + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("zip failed");
    return zav_worker::sha256_hex(read_file(out));
}

json spec_for(const std::string& version, const std::string& sha256, const std::string& locale = "en") {
    return {{"locale", locale}, {"version", version}, {"sha256", sha256}, {"sourceDigest", SOURCE_DIGEST}};
}

std::string code_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ManualPackError& error) {
        return error.what();
    }
    return "no failure";
}

class ManualPacks : public ::testing::Test {
public:  // the case tables change the fixture's packs
    // Imports an archive in 1 MiB chunks; the pack's metadata.
    json import(const fs::path& archive, const json& wanted) {
        const std::string bytes = read_file(archive);
        const std::string id = packs_.invoke("importBegin", {{"spec", wanted}, {"bytes", bytes.size()}})["id"];
        for (std::size_t offset = 0; offset < bytes.size(); offset += PACK_CHUNK) {
            const std::string piece = bytes.substr(offset, PACK_CHUNK);
            const json written = packs_.invoke("importChunk", {{"id", id}, {"offset", offset}, {"base64", base64_standard(piece)}});
            EXPECT_EQ(written, json({{"written", offset + piece.size()}}));
        }
        return packs_.invoke("importFinish", {{"id", id}});
    }
    std::vector<std::string> pack_folders(const std::string& locale = "en") {
        std::vector<std::string> out;
        if (!fs::exists(root_ / "packs" / locale)) return out;
        for (const auto& entry : fs::directory_iterator(root_ / "packs" / locale)) out.push_back(entry.path().filename().string());
        return out;
    }

    desktop_test::TempDir dir_;
    fs::path root_ = dir_ / "manual-packs";
    ManualPackManager packs_{root_};
};

TEST_F(ManualPacks, AChunkedImportIsListedReadVerifiedAndReplacedByTheNextVersion) {
    const Pack pack = good_pack("1.0.0");
    const std::string sha = write_pack(pack, dir_ / "v1.zip", dir_ / "scratch");
    ASSERT_GT(fs::file_size(dir_ / "v1.zip"), 2 * PACK_CHUNK);  // three chunks

    // A chunk at the wrong offset or past the declared size is refused and the import stays open.
    const std::string head = read_file(dir_ / "v1.zip").substr(0, 100);
    const std::string id = packs_.invoke("importBegin", {{"spec", spec_for("1.0.0", sha)}, {"bytes", 150}})["id"];
    EXPECT_EQ(code_of([&] { packs_.invoke("importChunk", {{"id", id}, {"offset", 5}, {"base64", base64_standard(head)}}); }),
              "manual.pack.invalidArchive");
    EXPECT_EQ(packs_.invoke("importChunk", {{"id", id}, {"offset", 0}, {"base64", base64_standard(head)}})["written"], 100);
    EXPECT_EQ(code_of([&] { packs_.invoke("importChunk", {{"id", id}, {"offset", 100}, {"base64", base64_standard(head)}}); }),
              "manual.pack.invalidArchive");
    EXPECT_EQ(code_of([&] { packs_.invoke("importFinish", {{"id", id}}); }), "manual.pack.invalidArchive");  // 100 of 150
    EXPECT_EQ(code_of([&] { packs_.invoke("importCancel", {{"id", id}}); }), "manual.pack.invalidSpec");     // already gone

    const json metadata = import(dir_ / "v1.zip", spec_for("1.0.0", sha));
    EXPECT_EQ(metadata["locale"], "en");
    EXPECT_EQ(metadata["version"], "1.0.0");
    EXPECT_EQ(metadata["projectId"], "manual");
    EXPECT_EQ(metadata["assetOverrides"], json({{"figure-1", "assets/figure.png"}}));
    EXPECT_TRUE(std::regex_match(metadata["installedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")));
    EXPECT_EQ(packs_.invoke("list", json::object()), json::array({metadata}));
    EXPECT_EQ(packs_.invoke("readJson", {{"locale", "en"}, {"path", "chapters/intro.json"}}),
              json::parse(pack.files.at("chapters/intro.json")));
    const json image = packs_.invoke("readAsset", {{"locale", "en"}, {"path", "assets/figure.png"}});
    EXPECT_EQ(image["mime"], "image/png");
    EXPECT_EQ(image["base64"], base64_standard(pack.files.at("assets/figure.png")));
    EXPECT_EQ(code_of([&] { packs_.invoke("readJson", {{"locale", "ja"}, {"path", "project.json"}}); }), "manual.pack.missingFile");
    EXPECT_EQ(code_of([&] { packs_.invoke("readJson", {{"locale", "en"}, {"path", "assets/figure.png"}}); }), "manual.pack.invalidPath");
    EXPECT_EQ(code_of([&] { packs_.invoke("readJson", {{"locale", "en"}, {"path", "../index.json"}}); }), "manual.pack.invalidPath");
    const std::string index = read_file(root_ / "index.json");
    EXPECT_NE(index.find("{\"en\": {\"directory\": \"packs/en/" + sha.substr(0, 16) + "-"), std::string::npos) << index;
    EXPECT_NE(index.find("\"archiveSha256\": \"" + sha + "\""), std::string::npos);

    // An installed file changed on disk is refused when read.
    const std::vector<std::string> first = pack_folders();
    ASSERT_EQ(first.size(), 1u);
    std::ofstream(root_ / "packs" / "en" / first[0] / "chapters" / "intro.json", std::ios::app) << " ";
    EXPECT_EQ(code_of([&] { packs_.invoke("readJson", {{"locale", "en"}, {"path", "chapters/intro.json"}}); }),
              "manual.pack.hashMismatch");

    // The next version replaces it; the superseded folder goes.
    const std::string sha2 = write_pack(good_pack("1.1.0"), dir_ / "v2.zip", dir_ / "scratch");
    EXPECT_EQ(import(dir_ / "v2.zip", spec_for("1.1.0", sha2))["version"], "1.1.0");
    const std::vector<std::string> second = pack_folders();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_TRUE(second[0].starts_with(sha2.substr(0, 16) + "-"));
    EXPECT_EQ(packs_.invoke("readJson", {{"locale", "en"}, {"path", "chapters/intro.json"}}),
              json::parse(good_pack("1.1.0").files.at("chapters/intro.json")));
    EXPECT_TRUE(fs::is_empty(root_ / ".downloads"));
    EXPECT_TRUE(fs::is_empty(root_ / ".staging"));
}

// The window's own Chinese manual, its project in another language, packed
// as that language's pack: it installs and reads back chapter by chapter,
// so a translation made from it can stand in for it in the reader.
TEST_F(ManualPacks, TheShippedManualMadeIntoAPackInstallsAndReadsBack) {
    const fs::path manual = fs::path(ZAV_SOURCE_DIR) / "frontend/src/manual";
    json project = json::parse(read_file(manual / "project.json"));
    project["language"] = "ja";
    Pack pack;
    pack.files["project.json"] = project.dump();
    for (const json& chapter : project["chapters"]) {
        const std::string path = chapter["path"];
        pack.files[path] = read_file(manual / path);
    }
    json hashes = json::object();
    for (const auto& [name, bytes] : pack.files) hashes[name] = zav_worker::sha256_hex(bytes);
    pack.manifest = {{"schemaVersion", "zav-manual-language-pack/1"}, {"locale", "ja"}, {"version", "1.0.0"},
                     {"sourceDigest", SOURCE_DIGEST}, {"projectId", project["id"]}, {"hashes", hashes},
                     {"assetOverrides", json::object()}, {"distribution", "software"}};
    const std::string sha = write_pack(pack, dir_ / "ja.zip", dir_ / "scratch");
    EXPECT_EQ(import(dir_ / "ja.zip", spec_for("1.0.0", sha, "ja"))["projectId"], project["id"]);
    EXPECT_EQ(packs_.invoke("readJson", {{"locale", "ja"}, {"path", "project.json"}}), project);
    ASSERT_EQ(project["chapters"].size(), 15u);
    for (const json& chapter : project["chapters"]) {
        const std::string path = chapter["path"];
        EXPECT_EQ(packs_.invoke("readJson", {{"locale", "ja"}, {"path", path}}), json::parse(read_file(manual / path))) << path;
    }
}

TEST_F(ManualPacks, BadPacksAreRefusedAndLeaveTheIndexAsItWas) {
    const std::string sha = write_pack(good_pack("1.0.0", 4'000), dir_ / "v1.zip", dir_ / "scratch");
    import(dir_ / "v1.zip", spec_for("1.0.0", sha));
    const std::string index = read_file(root_ / "index.json");
    const std::vector<std::string> folders = pack_folders();

    struct Case {
        const char* name;
        std::function<void(Pack&, json& wanted)> change;
        const char* code;
    };
    const auto with_svg = [](const std::string& svg) {
        return [svg](Pack& p, json&) {
            p.files["assets/plain.svg"] = svg;
            p.manifest["hashes"]["assets/plain.svg"] = zav_worker::sha256_hex(svg);
        };
    };
    const std::vector<Case> cases = {
        {"a member digest wrong", [](Pack& p, json&) { p.manifest["hashes"]["chapters/intro.json"] = std::string(64, '0'); },
         "manual.pack.hashMismatch"},
        {"another locale's manifest", [](Pack& p, json&) { p.manifest["locale"] = "ja"; }, "manual.pack.incompatible"},
        {"a member the manifest does not list", [](Pack& p, json&) { p.files["chapters/extra.json"] = "{}"; },
         "manual.pack.invalidManifest"},
        {"a program among the assets", [](Pack& p, json&) {
             p.files["assets/run.exe"] = "MZ";
             p.manifest["hashes"]["assets/run.exe"] = zav_worker::sha256_hex("MZ");
         }, "manual.pack.invalidArchive"},
        {"a project in another language", [](Pack& p, json&) {
             p.files["project.json"] = json({{"schemaVersion", "zav-manual/1"}, {"id", "manual"}, {"language", "ja"},
                                             {"chapters", json::array()}}).dump();
             p.manifest["hashes"]["project.json"] = zav_worker::sha256_hex(p.files["project.json"]);
         }, "manual.pack.invalidManifest"},
        {"an override outside the files", [](Pack& p, json&) { p.manifest["assetOverrides"]["x"] = "assets/none.png"; },
         "manual.pack.invalidManifest"},
        {"an SVG with a script", with_svg(R"svg(<svg><script>alert(1)</script></svg>)svg"), "manual.pack.invalidArchive"},
        {"an SVG with an event attribute", with_svg(R"svg(<svg onload="alert(1)"></svg>)svg"), "manual.pack.invalidArchive"},
        {"an SVG with foreignObject", with_svg(R"svg(<svg><foreignObject><div/></foreignObject></svg>)svg"), "manual.pack.invalidArchive"},
        {"an SVG with an external image", with_svg(R"svg(<svg><image href="https://example.org/x.png"/></svg>)svg"),
         "manual.pack.invalidArchive"},
        {"an SVG with an external style", with_svg(R"svg(<svg><rect style="fill:url(http://e.org/p)"/></svg>)svg"),
         "manual.pack.invalidArchive"},
        {"an archive of another digest", [](Pack&, json& wanted) { wanted["sha256"] = std::string(64, 'f'); },
         "manual.pack.hashMismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pack pack = good_pack("2.0.0", 4'000);
        json wanted;
        c.change(pack, wanted);
        const std::string digest = write_pack(pack, dir_ / "bad.zip", dir_ / "scratch");
        json request = spec_for("2.0.0", digest);
        if (wanted.contains("sha256")) request["sha256"] = wanted["sha256"];
        EXPECT_EQ(code_of([&] { import(dir_ / "bad.zip", request); }), c.code);
        EXPECT_EQ(read_file(root_ / "index.json"), index);
        EXPECT_EQ(pack_folders(), folders);
        EXPECT_TRUE(fs::is_empty(root_ / ".staging"));
        EXPECT_TRUE(fs::is_empty(root_ / ".downloads"));
    }
    // Two imports at a time; a third waits its turn.
    const json wanted = spec_for("2.0.0", std::string(64, 'a'));
    const json a = packs_.invoke("importBegin", {{"spec", wanted}, {"bytes", 100}});
    packs_.invoke("importBegin", {{"spec", wanted}, {"bytes", 100}});
    EXPECT_EQ(code_of([&] { packs_.invoke("importBegin", {{"spec", wanted}, {"bytes", 100}}); }), "manual.pack.installBusy");
    packs_.invoke("importCancel", {{"id", a["id"]}});
    packs_.invoke("importBegin", {{"spec", wanted}, {"bytes", 100}});
    // Closing deletes open imports and refuses what follows.
    packs_.close();
    EXPECT_TRUE(fs::is_empty(root_ / ".downloads"));
    EXPECT_EQ(code_of([&] { packs_.invoke("list", json::object()); }), "manual.pack.cancelled");
}

TEST_F(ManualPacks, InstallFromALinkFollowsOnlyAllowedRedirectsAndDownloadsAnIntactPackOnce) {
    const std::string first = write_pack(good_pack("1.0.0", 4'000), dir_ / "v1.zip", dir_ / "scratch");
    const std::string second = write_pack(good_pack("1.1.0", 4'000), dir_ / "v2.zip", dir_ / "scratch");
    const std::map<std::string, zav_test::ServedReply> routes = {
        {"corvane.app/manual/en.zip", {.body = read_file(dir_ / "v1.zip")}},
        {"github.com/corvane/corvane/releases/download/m2/en.zip",
         {.status = 302, .headers = {{"Location", "https://objects.githubusercontent.com/assets/en.zip"}}}},
        {"objects.githubusercontent.com/assets/en.zip", {.body = read_file(dir_ / "v2.zip")}},
        {"corvane.app/manual/away.zip", {.status = 302, .headers = {{"Location", "https://evil.example/en.zip"}}}},
        {"corvane.app/manual/huge.zip", {.body = "x", .content_length = PACK_MAX_ARCHIVE + 1, .cut_after = 1}},
    };
    zav_test::ReleaseServer server(dir_.path(),
                                   {"corvane.app", "github.com", "objects.githubusercontent.com", "evil.example"},
                                   [&routes](const zav_test::ServedRequest& request) {
                                       const auto it = routes.find(request.host + request.target);
                                       return it == routes.end() ? zav_test::ServedReply{.status = 404, .body = "missing"} : it->second;
                                   });
    ManualPackManager packs(dir_ / "linked", std::make_shared<HttpsTransport>(
                                                 HttpsOptions{.ca_file = server.ca_file(), .connect_to = server.connect_to()}));
    const auto install = [&](const std::string& url, const std::string& version, const std::string& sha) {
        json wanted = spec_for(version, sha);
        wanted["url"] = url;
        return packs.invoke("install", wanted);
    };
    for (const char* refused : {"http://corvane.app/manual/en.zip", "https://corvane.app:8443/manual/en.zip",
                                "https://user@corvane.app/manual/en.zip", "https://evil.example/en.zip",
                                "https://github.com/corvane/corvane/archive/main.zip",
                                "https://objects.githubusercontent.com/assets/en.zip",
                                "https://corvane.app/manual/%2e%2e/en.zip"}) {
        EXPECT_EQ(code_of([&] { install(refused, "1.0.0", first); }), "manual.pack.invalidUrl") << refused;
    }
    EXPECT_TRUE(server.log().empty());

    const json metadata = install("https://corvane.app/manual/en.zip", "1.0.0", first);
    EXPECT_EQ(metadata["version"], "1.0.0");
    ASSERT_EQ(server.log().size(), 1u);
    EXPECT_EQ(server.log()[0].headers.at("user-agent"), "Corvane-Manual/1");
    EXPECT_EQ(install("https://corvane.app/manual/en.zip", "1.0.0", first), metadata);  // intact: not downloaded again
    EXPECT_EQ(server.log().size(), 1u);

    EXPECT_EQ(code_of([&] { install("https://corvane.app/manual/away.zip", "1.1.0", second); }), "manual.pack.invalidUrl");
    for (const auto& request : server.log()) EXPECT_NE(request.host, "evil.example");
    EXPECT_EQ(code_of([&] { install("https://corvane.app/manual/missing.zip", "1.1.0", second); }), "manual.pack.downloadFailed");
    EXPECT_EQ(code_of([&] { install("https://corvane.app/manual/huge.zip", "1.1.0", second); }), "manual.pack.invalidArchive");
    EXPECT_EQ(code_of([&] { install("https://corvane.app/manual/en.zip", "1.1.0", second); }), "manual.pack.hashMismatch");

    EXPECT_EQ(install("https://github.com/corvane/corvane/releases/download/m2/en.zip", "1.1.0", second)["version"], "1.1.0");
    EXPECT_EQ(packs.invoke("list", json::object()).size(), 1u);
    EXPECT_TRUE(fs::is_empty(dir_ / "linked" / ".downloads"));
}

TEST_F(ManualPacks, RepeatedReadsAndTheIntactCheckFollowTheFilesOnDisk) {
    const Pack pack = good_pack("1.0.0", 4'000);
    const std::string sha = write_pack(pack, dir_ / "v1.zip", dir_ / "scratch");
    import(dir_ / "v1.zip", spec_for("1.0.0", sha));
    const fs::path folder = root_ / "packs" / "en" / pack_folders()[0];
    const json chapter = {{"locale", "en"}, {"path", "chapters/intro.json"}};
    EXPECT_EQ(packs_.invoke("readJson", chapter), json::parse(pack.files.at("chapters/intro.json")));
    EXPECT_EQ(packs_.invoke("readJson", chapter), json::parse(pack.files.at("chapters/intro.json")));

    // Bytes of the same length put in the file's place are not answered from
    // what was read before; the original put back reads again.
    const auto replace = [](const fs::path& file, const std::string& bytes) {
        std::ofstream(file.string() + ".new", std::ios::binary) << bytes;
        fs::rename(file.string() + ".new", file);
    };
    std::string forged = pack.files.at("chapters/intro.json");
    forged.replace(forged.find("Introduction"), 12, "Introductiom");
    replace(folder / "chapters" / "intro.json", forged);
    EXPECT_EQ(code_of([&] { packs_.invoke("readJson", chapter); }), "manual.pack.hashMismatch");
    replace(folder / "chapters" / "intro.json", pack.files.at("chapters/intro.json"));
    EXPECT_EQ(packs_.invoke("readJson", chapter), json::parse(pack.files.at("chapters/intro.json")));
    // A changed manifest, even one that still parses, is refused by its digest.
    replace(folder / "language-pack.json", pack.manifest.dump() + " ");
    EXPECT_EQ(code_of([&] { packs_.invoke("readJson", chapter); }), "manual.pack.hashMismatch");
    replace(folder / "language-pack.json", pack.manifest.dump());

    // Another window's install shows in this one's list and reads.
    const Pack japanese = good_pack("2.0.0", 4'000, "ja");
    const std::string ja_sha = write_pack(japanese, dir_ / "ja.zip", dir_ / "scratch");
    EXPECT_EQ(packs_.invoke("list", json::object()).size(), 1u);
    ManualPackManager(root_).install_archive(dir_ / "ja.zip", spec_for("2.0.0", ja_sha, "ja"));
    EXPECT_EQ(packs_.invoke("list", json::object()).size(), 2u);
    EXPECT_EQ(packs_.invoke("readJson", {{"locale", "ja"}, {"path", "project.json"}})["language"], "ja");

    // The install shortcut: an intact pack is not fetched again, a pack whose
    // image changed on disk is.
    std::atomic<int> downloads = 0;
    const std::string archive = read_file(dir_ / "v1.zip");
    zav_test::ReleaseServer server(dir_.path(), {"corvane.app"}, [&](const zav_test::ServedRequest&) {
        ++downloads;
        return zav_test::ServedReply{.body = archive};
    });
    ManualPackManager linked(root_, std::make_shared<HttpsTransport>(
                                        HttpsOptions{.ca_file = server.ca_file(), .connect_to = server.connect_to()}));
    json wanted = spec_for("1.0.0", sha);
    wanted["url"] = "https://corvane.app/manual/en.zip";
    const json installed = linked.invoke("install", wanted);
    EXPECT_EQ(downloads, 0);
    EXPECT_EQ(linked.invoke("install", wanted), installed);
    EXPECT_EQ(downloads, 0);
    std::string image = pack.files.at("assets/figure.png");
    image.back() ^= 1;
    replace(folder / "assets" / "figure.png", image);
    EXPECT_EQ(linked.invoke("install", wanted)["version"], "1.0.0");
    EXPECT_EQ(downloads, 1);
    EXPECT_EQ(linked.invoke("readAsset", {{"locale", "en"}, {"path", "assets/figure.png"}})["base64"],
              base64_standard(pack.files.at("assets/figure.png")));
}

TEST_F(ManualPacks, AnotherProcessCommittingKeepsTheIndexAndTheNewFolderOut) {
    const std::string sha = write_pack(good_pack("1.0.0", 4'000), dir_ / "v1.zip", dir_ / "scratch");
    ManualPackManager packs(root_, nullptr, 0.5);
    FileLock other(root_ / "index.commit.lock");  // as another window's commit would hold it
    other.acquire(0);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of([&] { packs.install_archive(dir_ / "v1.zip", spec_for("1.0.0", sha)); }), "manual.pack.installBusy");
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(450));
    EXPECT_FALSE(fs::exists(root_ / "index.json"));
    EXPECT_TRUE(pack_folders().empty());
    other.close();
    EXPECT_EQ(packs.install_archive(dir_ / "v1.zip", spec_for("1.0.0", sha))["version"], "1.0.0");
}

TEST(ManualPackRules, FileNamesAndImages) {
    for (const char* allowed : {"project.json", "language-pack.json", "chapters/a-b_1.2.json", "assets/fig/x.png", "assets/y.svg"}) {
        EXPECT_TRUE(pack_path_allowed(allowed)) << allowed;
    }
    for (const char* refused : {"", "/project.json", "chapters/../project.json", "chapters/a/b.json", "assets/x.PNG",
                                "assets/x.html", "assets//x.png", "assets/%2e.png", "assets\\x.png", "other.json"}) {
        EXPECT_FALSE(pack_path_allowed(refused)) << refused;
    }
    EXPECT_TRUE(svg_plain(R"svg(<svg><linearGradient id="g"/><rect fill="url(#g)"/><use xlink:href="#g"/></svg>)svg"));
    for (const char* refused : {R"svg(<svg><use xlink:href="other.svg#g"/></svg>)svg", R"svg(<SVG ONCLICK="x()"/>)svg",
                                R"svg(<!DOCTYPE svg [<!ENTITY x SYSTEM "file:///etc/passwd">]><svg>&x;</svg>)svg",
                                R"svg(<svg><a href="javascript:alert(1)">x</a></svg>)svg", R"svg(<svg><style>@import "x.css";</style></svg>)svg"}) {
        EXPECT_FALSE(svg_plain(refused)) << refused;
    }
}

}  // namespace
}  // namespace zav_desktop

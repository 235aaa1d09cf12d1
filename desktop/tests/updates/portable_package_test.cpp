// Portable update packages: our ZIP reader against libzip and unzip, the
// member rules, and extraction into a new folder beside the old one.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <fstream>

#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/update_apply.h"
#include "zav_desktop/update_zip.h"
#include "zav_desktop/updates.h"

#ifndef ZAV_UPDATE_TEST_DIR
#error "ZAV_UPDATE_TEST_DIR must name the test folder"
#endif

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[65536];
    while (const auto n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return out;
}

// Builds fixtures with Python's zipfile (or raw records), all in one run.
void make_zips(const std::vector<std::tuple<std::string, fs::path, std::string>>& fixtures) {
    std::string command = "/usr/bin/python3 " + std::string(ZAV_UPDATE_TEST_DIR) + "/make_zip.py";
    for (const auto& [name, out, argument] : fixtures) command += " " + name + " " + out.string() + " '" + argument + "'";
    run(command);
}

fs::path make_zip(const desktop_test::TempDir& dir, const std::string& name) {
    const fs::path out = dir / (name + ".zip");
    make_zips({{name, out, ""}});
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

TEST(PortablePackage, OurReaderAgreesWithLibzipAndUnzip) {
    desktop_test::TempDir dir;
    const fs::path package = make_zip(dir, "good");
    ZipArchive ours(package);
    // Names in directory order as unzip lists them.
    std::string names;
    for (const auto& e : ours.entries()) names += e.name + "\n";
    EXPECT_EQ(names, run("unzip -Z1 " + package.string()));
    int error = 0;
    zip_t* theirs = zip_open(package.c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(theirs, nullptr);
    ASSERT_EQ(zip_get_num_entries(theirs, 0), static_cast<zip_int64_t>(ours.entries().size()));
    for (zip_uint64_t i = 0; i < ours.entries().size(); ++i) {
        const ZipEntry& e = ours.entries()[i];
        zip_stat_t stat;
        ASSERT_EQ(zip_stat_index(theirs, i, 0, &stat), 0);
        EXPECT_EQ(e.name, stat.name);
        EXPECT_EQ(e.size, stat.size) << e.name;
        EXPECT_EQ(e.compressed, stat.comp_size) << e.name;
        EXPECT_EQ(e.method, stat.comp_method) << e.name;
        EXPECT_EQ(e.crc32, stat.crc) << e.name;
        // The same bytes.
        std::string expanded;
        ours.extract(e, [&](std::string_view piece) { expanded.append(piece); }, e.size);
        std::string reference(e.size, '\0');
        zip_file_t* file = zip_fopen_index(theirs, i, 0);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(zip_fread(file, reference.data(), reference.size()), static_cast<zip_int64_t>(reference.size()));
        zip_fclose(file);
        EXPECT_EQ(expanded, reference) << e.name;
    }
    zip_close(theirs);
}

TEST(PortablePackage, ExtractsIntoANewFolderAndNeverOverAnOldOne) {
    desktop_test::TempDir dir;
    const fs::path package = make_zip(dir, "good");
    fs::create_directories(dir / "install" / "Corvane");
    std::ofstream(dir / "install" / "Corvane" / "old.txt") << "old";
    const fs::path destination = dir / "install" / "Corvane-1.4.0-0123abcd";
    const fs::path exe = extract_portable(package, destination, "1.4.0");
    EXPECT_EQ(exe, destination / "Corvane" / "Corvane.exe");
    run("cd " + (dir / "unzipped").string() + " 2>/dev/null || mkdir " + (dir / "unzipped").string() + " && unzip -q " +
        package.string() + " -d " + (dir / "unzipped").string());
    for (const auto& entry : fs::recursive_directory_iterator(dir / "unzipped")) {
        const fs::path ours = destination / entry.path().lexically_relative(dir / "unzipped");
        ASSERT_TRUE(fs::exists(ours)) << ours;
        if (entry.is_regular_file()) EXPECT_EQ(read_file(ours), read_file(entry.path())) << ours;
    }
    EXPECT_EQ(read_file(dir / "install" / "Corvane" / "old.txt"), "old");
    // Never over an existing folder (nor a link).
    try {
        extract_portable(package, destination, "1.4.0");
        FAIL();
    } catch (const UpdateError& error) {
        EXPECT_EQ(error.code(), "APPLY_DESTINATION");
    }
    fs::create_directory_symlink(dir / "install" / "Corvane", dir / "install" / "linked");
    EXPECT_THROW(extract_portable(package, dir / "install" / "linked", "1.4.0"), UpdateError);
    // The version must be the one announced.
    EXPECT_THROW(extract_portable(package, dir / "install" / "other", "1.5.0"), UpdateError);
}

TEST(PortablePackage, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
    desktop_test::TempDir dir;
    struct Case {
        std::string fixture;
        std::string argument;
        std::string code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bad-name", "../evil.txt", "ZIP_PATH", "更新包包含非法 Windows 路径。"},
        {"bad-name", "Corvane/../../evil.txt", "ZIP_PATH", "更新包包含非法 Windows 路径。"},
        {"bad-name", "/Corvane/evil.txt", "ZIP_PATH", "更新包路径无效。"},
        {"bad-name", "Corvane\\..\\evil.txt", "ZIP_PATH", "更新包路径无效。"},
        {"bad-name", "Corvane//evil.txt", "ZIP_PATH", "更新包路径无效。"},
        {"bad-name", "C:/evil.txt", "ZIP_PATH", "更新包包含非法 Windows 路径。"},
        {"bad-name", "Corvane/c:evil.txt", "ZIP_PATH", "更新包包含非法 Windows 路径。"},
        {"bad-name", "Corvane/aux.txt", "ZIP_PATH", "更新包包含非法 Windows 路径。"},
        {"bad-name", "Corvane/LPT9", "ZIP_PATH", "更新包包含非法 Windows 路径。"},
        {"bad-name", "Corvane/trailing.", "ZIP_PATH", "更新包包含非法 Windows 路径。"},
        {"bad-name", "Other/x", "ZIP_PATH", "更新包包含非法 Windows 路径。"},
        {"bad-name", "Corvane/" + std::string(256, 'a'), "ZIP_PATH", "更新包路径超过限制。"},
        {"case-clash", "", "ZIP_MEMBER", "更新包存在重复路径、链接或不支持的成员。"},
        {"link", "", "ZIP_MEMBER", "更新包存在重复路径、链接或不支持的成员。"},
        {"encrypted", "", "ZIP_MEMBER", "更新包存在重复路径、链接或不支持的成员。"},
        {"file-then-folder", "", "ZIP_MEMBER", "更新包文件与目录冲突。"},
        {"bomb", "", "ZIP_BUDGET", "更新包展开大小超过安全限制。"},
        {"many", "", "ZIP_PATH", "更新包路径无效。"},
        {"no-layout", "", "ZIP_LAYOUT", "更新包缺少完整的应用布局。"},
        {"onedir-without-runtime", "", "ZIP_LAYOUT", "更新包缺少完整的运行文件。"},
        {"overrun", "", "ZIP_BUDGET", "更新包成员超出声明大小。"},
    };
    std::vector<std::tuple<std::string, fs::path, std::string>> fixtures;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        fixtures.emplace_back(cases[i].fixture, dir / ("case-" + std::to_string(i) + ".zip"), cases[i].argument);
    }
    make_zips(fixtures);
    int n = 0;
    for (const auto& c : cases) {
        const fs::path package = dir / ("case-" + std::to_string(n) + ".zip");
        const fs::path destination = dir / ("new-" + std::to_string(n++));
        std::string got = "extracted";
        try {
            extract_portable(package, destination, "1.4.0");
        } catch (const UpdateError& error) {
            got = error.code() + " " + error.what();
        }
        EXPECT_EQ(got, c.code + " " + c.message) << c.fixture << " " << c.argument;
        EXPECT_FALSE(fs::exists(destination)) << c.fixture;
    }
    // Nothing landed outside the destinations.
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_TRUE(entry.path().extension() == ".zip") << entry.path();
    }
}

}  // namespace
}  // namespace zav_desktop

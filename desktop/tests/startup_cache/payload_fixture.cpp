/*
 * Builds a fake launcher on disk, together with the JSON description that a reader needs to unpack
 * it. make_launcher writes one source tree per component, packs each with the system's tar, and
 * joins filler code, the three archives and a closing archive into one file. Sizes and digests are
 * taken from the bytes actually written, so the description matches the file until a test alters
 * one of them. Files shared between host and science are packed once, in the science archive, but
 * stay listed in the host's records.
 */
#include "payload_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"

namespace fs = std::filesystem;

namespace startup_fixture {

std::string sha256_of(const std::string& bytes) { return zav_worker::sha256_hex(bytes); }

void write_tree(const fs::path& folder, const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) {
        fs::create_directories((folder / name).parent_path());
        desktop_test::write_file(folder / name, bytes);
    }
}

void make_tar(const fs::path& folder, const std::vector<std::string>& names, const fs::path& out,
              const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"/usr/bin/tar", "--format=gnu", "-C", folder.string(), "-cJf", out.string(),
                                     "--no-recursion"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Ends the options, so a member name that starts with a dash is still read as a name.
    argv.push_back("--");
    argv.insert(argv.end(), names.begin(), names.end());
    const auto finished = desktop_test::run_program(argv);
    if (finished.status != 0) throw std::runtime_error("tar failed: " + finished.errors);
}

nlohmann::ordered_json records_of(const std::map<std::string, std::string>& files) {
    nlohmann::ordered_json records = nlohmann::ordered_json::object();
    for (const auto& [name, bytes] : files) records[name] = {{"size", bytes.size()}, {"sha256", sha256_of(bytes)}};
    return records;
}

namespace {

std::string file_bytes(const fs::path& path) { return desktop_test::read_file(path); }

std::vector<std::string> names_of(const std::map<std::string, std::string>& files) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files) names.push_back(name);
    return names;
}

}  // namespace

Launcher make_launcher(const fs::path& work, const ComponentFiles& files, std::size_t code_bytes,
                       std::size_t archive_bytes) {
    fs::create_directories(work);
    // Shared names are left out of the host archive. With sample_files, the host's records list
    // three files but its archive holds the two under qt/.
    std::map<std::string, std::string> host_own;
    for (const auto& [name, bytes] : files.host) {
        if (!files.shared.count(name)) host_own[name] = bytes;
    }
    write_tree(work / "science-src", files.science);
    write_tree(work / "host-src", host_own);
    write_tree(work / "apps-src", files.apps);
    make_tar(work / "science-src", names_of(files.science), work / "science.tar.xz");
    make_tar(work / "host-src", names_of(host_own), work / "host.tar.xz");
    make_tar(work / "apps-src", names_of(files.apps), work / "apps.tar.xz");

    // The application's records cover its own files plus science and host below _internal/: 3 + 4
    // + 3 = 10 with sample_files. Its archive holds the first three alone.
    std::map<std::string, std::string> whole_apps = files.apps;
    for (const auto& [name, bytes] : files.science) whole_apps["_internal/" + name] = bytes;
    for (const auto& [name, bytes] : files.host) whole_apps["_internal/" + name] = bytes;

    Launcher launcher;
    launcher.path = work / "Corvane-launcher";
    std::ofstream out(launcher.path, std::ios::binary);
    out << std::string(code_bytes, 'L');
    nlohmann::ordered_json blobs = nlohmann::ordered_json::object();
    // The order matters: the description gives sizes but no offsets, so a reader has to work out
    // each position from this sequence.
    for (const std::string name : {"science", "host", "apps"}) {
        const std::string blob = file_bytes(work / (name + ".tar.xz"));
        out << blob;
        blobs[name] = {{"size", blob.size()}, {"sha256", sha256_of(blob)}};
    }
    std::string archive(archive_bytes, 'A');
    static constexpr unsigned char magic[8] = {0x4D, 0x45, 0x49, 0x0C, 0x0B, 0x0A, 0x0B, 0x0E};
    std::string trailer(88, '\0');
    std::copy(magic, magic + 8, trailer.begin());
    // The length covers the whole closing archive, trailer included, and is stored big-endian in
    // trailer bytes 8 to 11. The default 512 is 0x200, stored as 00 00 02 00.
    const auto length = static_cast<std::uint32_t>(archive_bytes);
    trailer[8] = static_cast<char>(length >> 24);
    trailer[9] = static_cast<char>(length >> 16);
    trailer[10] = static_cast<char>(length >> 8);
    trailer[11] = static_cast<char>(length);
    // Needs archive_bytes of at least 88; with less, the position wraps round and replace throws.
    archive.replace(archive.size() - 88, 88, trailer);
    out << archive;
    out.close();

    // The salt gives two components different ids even if their records are equal.
    auto identity = [](const nlohmann::ordered_json& records, const std::string& salt) {
        return sha256_of(salt + records.dump());
    };
    nlohmann::ordered_json shared = nlohmann::ordered_json::object();
    for (const auto& [host_name, science_name] : files.shared) shared[host_name] = science_name;
    launcher.description = {
        {"schema", "zav-cache-payload/1"},
        {"blobs", blobs},
        {"components",
         {{"science", {{"id", identity(records_of(files.science), "science")}, {"files", records_of(files.science)}}},
          {"host", {{"id", identity(records_of(files.host), "host")}, {"files", records_of(files.host)}}},
          {"apps", {{"id", identity(records_of(whole_apps), "apps")}, {"files", records_of(whole_apps)}}}}},
        {"sharedFiles", shared},
        {"applicationFiles", records_of(files.apps)},
    };
    return launcher;
}

ComponentFiles sample_files() {
    ComponentFiles files;
    std::string big;
    // The 64-bit counter keeps the product in range: 299,999 * 7919 is 2,375,692,081, more than a
    // 32-bit int holds. The letters start a, p, e and repeat after 26.
    for (std::uint64_t i = 0; i < 300'000; ++i) big.push_back(static_cast<char>('a' + (i * 7919) % 26));
    files.science = {{"runtimes/egg/bin/python", "#!/bin/sh\necho egg\n"},
                     {"runtimes/egg/lib/core.so", big},
                     {"runtimes/m05/bin/python", "#!/bin/sh\necho m05\n"},
                     {"shared/libz.so", "zlib bytes"}};
    files.host = {{"qt/libQt6Core.so", "qt core bytes"}, {"qt/plugins/platforms/xcb.so", "xcb"},
                  {"libz.so", "zlib bytes"}};
    // Both sides must hold equal bytes, because the host's file is supplied from science.
    files.shared = {{"libz.so", "shared/libz.so"}};
    files.apps = {{"Corvane", "#!/bin/sh\necho program\n"}, {"_internal/desktop-bundle.json", "{}"},
                  {"_internal/frontend/dist/index.html", "<html></html>"}};
    return files;
}

}  // namespace startup_fixture

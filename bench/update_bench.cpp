// Updater figures, run by hand:
//   build/bench/update_bench [download MiB, default 1024] [package MiB, default 1024]
//
// 1. Download: UpdateService::download of a package served over loopback
//    HTTPS (the tests' release server, the production host name mapped onto
//    it), SHA-256 computed while it streams and the file forced to disk,
//    against `curl -o` of the same URL in the same run.
// 2. Check: one manual check with both sources answering on loopback.
// 3. Extraction: extract_portable of a portable ZIP of the given expanded
//    size (made by Python's zipfile, deflated), rule checks included,
//    against `unzip -q` of the same file.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "updates/release_server.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/update_apply.h"
#include "zav_desktop/updates.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace zav_desktop;

namespace {

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t download_mib = argc > 1 ? std::stoul(argv[1]) : 1024;
    const std::size_t package_mib = argc > 2 ? std::stoul(argv[2]) : 1024;
    const fs::path dir = fs::temp_directory_path() / ("zav-update-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    std::string payload(download_mib << 20, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= payload.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(payload.data() + i, &word, 8);
    }
    const std::string digest = zav_worker::sha256_hex(payload);
    const json manifest = {{"schemaVersion", "zav-release/1"},
                           {"version", "1.4.0"},
                           {"packages", {{{"kind", "portable"}, {"platform", "windows-x64"}, {"name", "Corvane-1.4.0.zip"},
                                          {"size", payload.size()}, {"sha256", digest},
                                          {"url", "https://corvane.app/releases/p.zip"}}}}};
    zav_test::ReleaseServer server(dir, {"corvane.app", "api.github.com"}, [&](const zav_test::ServedRequest& request) {
        if (request.target == "/releases/p.zip") return zav_test::ServedReply{.body = payload};
        if (request.target.starts_with("/releases/")) return zav_test::ServedReply{.body = manifest.dump()};
        return zav_test::ServedReply{.body = "[]"};
    });
    UpdateService service({.current_version = "1.3.0",
                           .data_root = dir / "data",
                           .state_root = dir / "state",
                           .transport = std::make_shared<HttpsTransport>(
                               HttpsOptions{.ca_file = server.ca_file(), .connect_to = server.connect_to()}),
                           .trusted_keys = TrustedKeys{}});

    double best_check = 1e9;
    std::string id;
    for (int i = 0; i < 5; ++i) {
        const double start = now_seconds();
        const json result = service.check({.manual = true, .source = "server"});
        best_check = std::min(best_check, now_seconds() - start);
        id = result["candidate"]["id"];
    }
    std::printf("check, both sources on loopback: best of 5 %.1f ms\n", best_check * 1000);

    const std::string curl = "curl -s -o " + (dir / "curl.bin").string() + " --cacert " + server.ca_file().string() +
                             " --connect-to corvane.app:443:127.0.0.1:" + std::to_string(server.port()) +
                             " https://corvane.app/releases/p.zip";
    double ours = 1e9;
    double theirs = 1e9;
    for (int i = 0; i < 2; ++i) {
        double start = now_seconds();
        if (run(curl) != 0) return 1;
        theirs = std::min(theirs, now_seconds() - start);
        fs::remove(dir / "curl.bin");
        start = now_seconds();
        service.download({.candidate_id = id, .confirmed = true});
        ours = std::min(ours, now_seconds() - start);
        fs::remove_all(dir / "data" / "downloads");
    }
    const double mib = static_cast<double>(download_mib);
    std::printf("download %zu MiB: ours %.2f s (%.0f MiB/s, digest and fsync included), curl -o %.2f s (%.0f MiB/s): %.0f %% of curl\n",
                download_mib, ours, mib / ours, theirs, mib / theirs, 100.0 * theirs / ours);
    payload.clear();
    payload.shrink_to_fit();

    // A portable package: application.json, Corvane.exe and data files of 8 MiB, half compressible.
    const fs::path package = dir / "portable.zip";
    const std::string script =
        "import hashlib,json,random,zipfile,sys\n"
        "r=random.Random(3)\n"
        "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED,compresslevel=6) as z:\n"
        " z.writestr('Corvane/application.json',json.dumps({'schema':'zav-desktop-release/1','version':'1.4.0',"
        "'entry':'Corvane.exe','layout':'onefile/1','executable':{'size':2,'sha256':"
        "hashlib.sha256(b'MZ').hexdigest()}}))\n"
        " z.writestr('Corvane/Corvane.exe',b'MZ')\n"
        " for i in range(int(sys.argv[2])//8):\n"
        "  z.writestr('Corvane/data/%d.bin'%i, r.randbytes(4<<20)+bytes(4<<20))\n";
    {
        std::ofstream(dir / "make.py") << script;
    }
    if (run("python3 " + (dir / "make.py").string() + " " + package.string() + " " + std::to_string(package_mib)) != 0) return 1;
    double start = now_seconds();
    if (run("unzip -q " + package.string() + " -d " + (dir / "unzipped").string()) != 0) return 1;
    const double unzip_seconds = now_seconds() - start;
    fs::remove_all(dir / "unzipped");
    start = now_seconds();
    extract_portable(package, dir / "ours", "1.4.0");
    const double ours_seconds = now_seconds() - start;
    std::printf("extract %zu MiB: ours %.2f s (rule checks, fsync per member), unzip -q %.2f s: %.2fx\n", package_mib,
                ours_seconds, unzip_seconds, ours_seconds / unzip_seconds);
    fs::remove_all(dir);
    return 0;
}

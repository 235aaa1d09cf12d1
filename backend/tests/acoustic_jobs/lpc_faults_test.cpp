// What the worker publishes of an LPC job whose child misbehaves: a child
// killed by a signal, a bundle for other inputs, a bundle with other file
// names, and an error record, which keeps its own job code.
#include <sys/stat.h>

#include <set>

#include "acoustic_jobs/job_fixture.h"
#include "zav_worker/lpc_jobs.h"

namespace acoustic_jobs_test {
namespace {

// A stand-in interpreter: it answers the child run as its "mode" file says.
constexpr const char* FAKE_CHILD = R"SH(#!/bin/sh
here=$(dirname "$0")
case "$(cat "$here/mode")" in
  killed) kill -KILL $$ ;;
  *) exec python3 "$here/answer.py" "$(cat "$here/mode")" "$@" ;;
esac
)SH";

// Bundles written from the request the executor wrote (its last argument):
// "foreign" names another recording, "renamed" the right inputs but other
// file names, "refused" is the error record of an LPC code.
constexpr const char* ANSWER = R"PY(import hashlib, json, struct, sys
mode, request = sys.argv[1], sys.argv[-1]
with open(request, "rb") as f:
    header = json.loads(f.readline())
out = sys.stdout.buffer
if mode == "refused":
    text = json.dumps({"error": "lpc_solver_failed"}).encode()
    out.write(struct.pack("<Q", len(text)) + text)
    sys.exit(0)
names = ["lpc.zav.json", "lpc_SPECTRUM.png", "lpc_AUDIO.wav"]
if mode == "renamed":
    names = ["lpc.zav.json", "lpc_AUDIO.wav", "lpc_SPECTRUM.png"]
payloads = [(b"{}", names[0]), (b"png bytes", names[1]), (b"wav bytes", names[2])]
manifest = {"kind": "prepared_lpc",
            "audio_sha256": "0" * 64 if mode == "foreign" else header["sha256"],
            "textgrid_sha256": header["textgrid_sha256"],
            "files": [{"name": n, "format": n.rsplit(".", 1)[1], "size_bytes": len(b),
                       "sha256": hashlib.sha256(b).hexdigest()} for b, n in payloads]}
text = json.dumps(manifest, separators=(",", ":")).encode()
out.write(struct.pack("<Q", len(text)) + text)
for b, _ in payloads:
    out.write(b)
)PY";

// The files under the store's root, by path, so that a failure names them.
std::set<std::string> stored_files(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) names.insert(fs::relative(entry.path(), root).string());
    }
    return names;
}

TEST_F(AcousticJobs, AnLpcChildThatIsKilledOrAnswersOtherFilesPublishesNothing) {
    const fs::path fake = dir_.path() / "fake-child";
    std::ofstream(fake) << FAKE_CHILD;
    std::ofstream(dir_.path() / "answer.py") << ANSWER;
    ::chmod(fake.c_str(), 0700);
    write_profile(fake);
    start_worker();
    const Json audio = import(vowel_wav(0.5, 16000), "vowel a.wav", "audio");
    const std::set<std::string> before = stored_files(paths_.local_files_root);
    struct Case {
        const char* mode;
        const char* code;
    };
    // A bundle that names other inputs or files fails through source_mismatch,
    // which is no public code of its own.
    const Case cases[] = {{"killed", "execution_failed"},
                          {"foreign", "execution_failed"},
                          {"renamed", "execution_failed"},
                          {"refused", "lpc_solver_failed"}};
    int n = 0;
    for (const Case& c : cases) {
        std::ofstream(dir_.path() / "mode") << c.mode;
        const Json request{{"project_id", zav_worker::LOCAL_PROJECT},
                           {"idempotency_key", "lpc-fault-" + std::to_string(++n)},
                           {"audio", {{"asset_id", audio["asset_id"]}, {"sha256", audio["sha256"]}}},
                           {"textgrid", nullptr},
                           {"config", {{"roi_start", 0.1}, {"roi_end", 0.25}}}};
        const Json created = zav_worker::lpc_jobs::submit(*store_, std::string(zav_worker::LOCAL_OWNER), request);
        const Json view = wait(created["id"].get<std::string>());
        EXPECT_EQ(view["state"], "failed") << c.mode;
        EXPECT_EQ(view["error_code"], c.code) << c.mode;
        EXPECT_TRUE(view["result_manifest"].is_null()) << c.mode;
        EXPECT_EQ(stored_files(paths_.local_files_root), before) << c.mode;
    }
}

}  // namespace
}  // namespace acoustic_jobs_test

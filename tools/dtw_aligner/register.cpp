// zav-dtw-register: self-tests the DTW aligner runtime that the build
// assembled and registers it, with its English model and dictionary, in an
// aligner component root (`make run` uses the checkout's development root,
// which the program binds in a development layout).
//
//   zav-dtw-register <component root> <assembled runtime folder>
//
// Does nothing when that root already holds a self-tested pair on a runtime
// with the same content; exits 1 with the refusal's code when the self-test
// fails, 2 on a usage error.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "zav_worker/mfa/probe.h"
#include "zav_worker/mfa/runtime.h"

namespace fs = std::filesystem;
namespace mfa = zav_worker::mfa;

namespace {

// The model and dictionary the assembly lays out beside the runtime.
constexpr const char* MODEL = "models/zav_dtw_english.zip";
constexpr const char* DICTIONARY = "models/zav_dtw_english.dict";

bool already_registered(const fs::path& root, const fs::path& runtime) {
    const std::string fingerprint = mfa::fingerprint(runtime);
    const nlohmann::json registry = mfa::load_registry(root);
    for (const auto& record : registry.value("runtimes", nlohmann::json::array())) {
        if (record.value("fingerprint", "") != fingerprint || !record.value("validated", false)) continue;
        for (const auto& model : registry.value("models", nlohmann::json::array())) {
            if (model.value("validated_runtime", "") != record.value("id", "")) continue;
            try {
                mfa::select(record.value("id", ""), model.value("id", ""), true, {}, root);
                return true;
            } catch (const std::exception&) {
            }
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zav-dtw-register <component root> <assembled runtime folder>\n");
        return 2;
    }
    try {
        fs::create_directories(argv[1]);
        const fs::path root = fs::canonical(argv[1]);
        const fs::path runtime = fs::canonical(argv[2]);
        if (already_registered(root, runtime)) {
            std::printf("zav-dtw-register: the DTW aligner is registered in %s\n", root.c_str());
            return 0;
        }
        const mfa::Registration registration =
            mfa::register_runtime(runtime, runtime / MODEL, runtime / DICTIONARY, root, true);
        std::printf("zav-dtw-register: self-test passed; runtime %s with model %s registered in %s\n",
                    registration.runtime_id.c_str(), registration.model_id.c_str(), root.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zav-dtw-register: the DTW aligner's self-test failed: %s\n", error.what());
        return 1;
    }
}

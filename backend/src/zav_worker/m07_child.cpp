#include "zav_worker/m07_child.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/child_request.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/m07_errors.h"
#include "zav_worker/m07_science.h"
#include "zav_worker/managed_scratch.h"
#include "zav_worker/native/reaper.h"
#include "zav_worker/prepared_bundle32.h"

namespace zav_worker::m07_child {

namespace {

class ChildError : public std::runtime_error {
public:
    explicit ChildError(std::string_view code) : std::runtime_error(std::string(code)) {}
};

[[noreturn]] void refuse(std::string_view code) { throw ChildError(code); }

std::string answer_with(std::string_view request, bool allow_native) {
    try {
        if (request.size() > MAX_REQUEST_BYTES) return failure_bundle("m07_input_budget");
        const std::size_t lf = request.substr(0, MAX_HEADER_BYTES).find('\n');
        if (lf == std::string_view::npos) refuse("m07_execution_failed");
        const nlohmann::json header = read_json(request.substr(0, lf));
        std::size_t at = lf + 1;
        std::map<std::string, std::string> blobs;
        for (const nlohmann::json& input : header.at("inputs")) {
            const nlohmann::json& size = input.at("size_bytes");
            if (!size.is_number_integer() || size.get<std::int64_t>() <= 0 || size.get<std::int64_t>() > MAX_INPUT_BYTES)
                refuse("m07_input_budget");
            const auto n = static_cast<std::size_t>(size.get<std::int64_t>());
            if (request.size() - at < n) refuse("m07_input_changed");
            const std::string_view bytes = request.substr(at, n);
            at += n;
            if (sha256_hex(bytes) != input.at("sha256").get<std::string>()) refuse("m07_input_changed");
            blobs[input.at("role").get<std::string>()] = std::string(bytes);
        }
        if (at != request.size()) refuse("m07_invalid_bundle");
        const std::string request_hash = header.at("request_hash").get<std::string>();
        BundleFiles files;
        const std::string scratch = header.value("native_scratch", std::string());
        if (allow_native && !scratch.empty()) {
            ReservedNativeScratch slot(scratch, NATIVE_SCRATCH_BYTES);
            native::Reaper program(header.at("reaper_binary").get<std::string>(), slot,
                                   io::Limits({.input_bytes = REAPER_INPUT_BYTES,
                                               .output_bytes = REAPER_OUTPUT_BYTES,
                                               .process_bytes = REAPER_PROCESS_BYTES,
                                               .timeout_seconds = REAPER_SECONDS}));
            const m07_science::ReaperRunner runner = [&program](const phonetic_core::models::AudioInput& audio,
                                                                double shift, double lo, double hi,
                                                                const phonetic_core::ports::ReaperOptions& options) {
                return program(audio, shift, lo, hi, options);
            };
            files = m07_science::compute(header, blobs, &runner);
        } else {
            files = m07_science::compute(header, blobs, nullptr);
        }
        return write_prepared_bundle({BUNDLE_KIND, "request_hash", request_hash}, files, M07_BUNDLE_CODES);
    } catch (const std::bad_alloc&) {
        return failure_bundle("m07_execution_failed");
    } catch (const std::exception& e) {
        return failure_bundle(m07_errors::public_error(e));
    }
}

}  // namespace

std::string request_file(const nlohmann::json& header, const std::vector<std::string>& inputs) {
    std::string out = header.dump();
    out.push_back('\n');
    for (const std::string& bytes : inputs) out += bytes;
    return out;
}

std::string answer(std::string_view request) { return answer_with(request, false); }

int m07_child_main(const std::vector<std::string>& argv) {
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
    ::setenv("OMP_NUM_THREADS", "1", 1);
    ::setenv("MKL_NUM_THREADS", "1", 1);
    if (argv.size() != 3) {
        std::fprintf(stderr, "usage: %s REQUEST OUTPUT\n", std::string(MODULE).c_str());
        return 2;
    }
    std::string bundle;
    {
        std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
        if (!in) {
            bundle = failure_bundle("m07_execution_failed");
        } else if (static_cast<std::size_t>(in.tellg()) > MAX_REQUEST_BYTES) {
            bundle = failure_bundle("m07_input_budget");
        } else {
            in.seekg(0);
            const std::string bytes((std::istreambuf_iterator<char>(in)), {});
            bundle = answer_with(bytes, true);
        }
    }
    try {
        write_child_output(argv[2], bundle);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "m07_child_output_failed reason=%s\n", e.what());
        return 2;
    }
    return 0;
}

}  // namespace zav_worker::m07_child

#include "zav_worker/m14_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "phonetic_core/transcription/phonology/errors.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/child_request.h"
#include "zav_worker/native/descriptors.h"

namespace zav_worker::m14_child {
namespace {

namespace ph = phonetic_core::transcription::phonology;

constexpr std::string_view EXECUTION_FAILED = "m14_execution_failed";

void put_length(std::string& out, std::size_t n) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
}

std::string public_code(std::string_view text) {
    if (text.starts_with("m14_") && text.size() < MAX_CODE_CHARS) return std::string(text);
    return std::string(EXECUTION_FAILED);
}

}  // namespace

std::string success_frame(std::string_view input_sha256, const m14_jobs::M14Files& files) {
    nlohmann::ordered_json manifest;
    manifest["kind"] = BUNDLE_KIND;
    manifest["input_sha256"] = input_sha256;
    manifest["files"] = nlohmann::ordered_json::array();
    std::size_t total = 0;
    for (const auto& [name, bytes] : files) {
        manifest["files"].push_back({{"name", name}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
        total += bytes.size();
    }
    const std::string text = write_json(manifest, COMPACT_JSON);
    std::string frame;
    frame.reserve(4 + text.size() + total);
    put_length(frame, text.size());
    frame += text;
    for (const auto& [name, bytes] : files) frame += bytes;
    return frame;
}

std::string failure_frame(std::string_view code) {
    nlohmann::ordered_json error;
    error["error"] = public_code(code);
    const std::string text = write_json(error, ASCII_JSON);
    std::string frame;
    put_length(frame, text.size());
    return frame + text;
}

std::string request(const nlohmann::json& config, std::string_view name, std::string_view table) {
    nlohmann::ordered_json header;
    header["config"] = config;
    header["name"] = name;
    header["sha256"] = sha256_hex(table);
    std::string out = write_json(header, ASCII_JSON);
    out.push_back('\n');
    out += table;
    return out;
}

std::string answer(std::string_view request_bytes) {
    try {
        const std::size_t lf = request_bytes.find('\n');
        if (lf == std::string_view::npos) return failure_frame(EXECUTION_FAILED);
        const nlohmann::json header = read_json(request_bytes.substr(0, lf));
        const std::string_view table = request_bytes.substr(lf + 1);
        const std::string digest = header.at("sha256").get<std::string>();
        if (sha256_hex(table) != digest) return failure_frame("m14_input_changed");
        const auto raw = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(table.data()), table.size());
        const m14_jobs::M14Files files =
            m14_jobs::execute(raw, header.at("name").get<std::string>(), header.at("config"));
        return success_frame(digest, files);
    } catch (const ph::PhonologyError& e) {
        return failure_frame(e.code());
    } catch (const std::exception& e) {
        return failure_frame(EXECUTION_FAILED);
    }
}

int m14_child_main(const std::vector<std::string>& argv) {
    ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
    ::setenv("OMP_NUM_THREADS", "1", 1);
    ::setenv("MKL_NUM_THREADS", "1", 1);
    if (argv.size() != 3) {
        std::fprintf(stderr, "usage: %s REQUEST OUTPUT\n", std::string(MODULE).c_str());
        return EXIT_UNREPORTED;
    }
    std::string frame;
    {
        std::ifstream in(argv[1], std::ios::binary);
        std::string bytes;
        if (in) {
            bytes.assign(std::istreambuf_iterator<char>(in), {});
            frame = bytes.size() > MAX_REQUEST_BYTES ? failure_frame("m14_input_budget") : answer(bytes);
        } else {
            frame = failure_frame(EXECUTION_FAILED);
        }
    }
    try {
        write_child_output(argv[2], frame);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "m14_child_output_failed reason=%s\n", e.what());
        return EXIT_UNREPORTED;
    }
    return EXIT_OK;
}

}  // namespace zav_worker::m14_child

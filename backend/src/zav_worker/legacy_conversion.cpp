#include "zav_worker/legacy_conversion.h"

#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <new>

#include <nlohmann/json.hpp>

#include "zav_contracts/coded_error.h"
#include "zav_worker/io/lip.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/spectrogram_preview.h"

namespace zav_worker {
namespace {

namespace fs = std::filesystem;

std::uint32_t u32(const char* p) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[3])) << 24;
}

std::string error_reply(std::string_view code) { return "{\"error\":\"" + std::string(code) + "\"}"; }

[[noreturn]] void fail(std::string_view code, int status) { throw PreviewError(std::string(code), status); }

// A private folder the child runs in, removed afterwards.
class RunFolder {
public:
    RunFolder() {
        std::string pattern = (fs::temp_directory_path() / "zav-legacy-lip-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) fail(LEGACY_CONVERSION_INVALID, http_status::UNPROCESSABLE);
        path_ = pattern;
    }
    ~RunFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

LegacyConversionReply legacy_conversion_reply(std::string_view framed) {
    if (framed.size() < 4) return {error_reply(LEGACY_CONVERSION_INVALID)};
    const std::uint32_t announced = u32(framed.data());
    if (announced < LEGACY_CONVERSION_MIN_INPUT || announced > LEGACY_CONVERSION_MAX_INPUT) {
        return {error_reply(LEGACY_CONVERSION_BUDGET)};
    }
    const std::string_view body = framed.substr(4);
    if (body.size() != announced) return {error_reply(LEGACY_CONVERSION_INVALID)};
    const std::uint64_t lip_size = u32(body.data());
    const std::uint64_t companion_size = u32(body.data() + 4);
    if (lip_size == 0 || lip_size > LEGACY_LIP_MAX_FILE || companion_size > LEGACY_LIP_MAX_COMPANION ||
        8 + lip_size + companion_size != body.size()) {
        return {error_reply(LEGACY_CONVERSION_INVALID)};
    }
    std::string document;
    try {
        std::optional<std::span<const std::uint8_t>> companion;
        if (companion_size > 0) companion = io::as_bytes(body.substr(8 + lip_size));
        document = io::convert_local_legacy_lip(io::as_bytes(body.substr(8, lip_size)), io::Limits(), companion);
    } catch (const io::LimitError&) {
        return {error_reply(LEGACY_CONVERSION_BUDGET)};
    } catch (const std::bad_alloc&) {
        return {error_reply(LEGACY_CONVERSION_BUDGET)};
    } catch (const std::exception&) {
        return {error_reply(LEGACY_CONVERSION_INVALID)};
    }
    if (document.size() > LEGACY_CONVERSION_MAX_OUTPUT) return {"", 2};
    return {std::move(document)};
}

int legacy_conversion_main(const std::vector<std::string>&) {
    // The process id first: nothing of the file is touched before the owner
    // has it.
    std::printf("%ld\n", static_cast<long>(::getpid()));
    std::fflush(stdout);
    std::string framed;
    char buffer[65'536];
    while (framed.size() < 4 + LEGACY_CONVERSION_MAX_INPUT + 1) {
        const std::size_t n = std::fread(buffer, 1, sizeof buffer, stdin);
        if (n == 0) break;
        framed.append(buffer, n);
    }
    const LegacyConversionReply reply = legacy_conversion_reply(framed);
    std::fwrite(reply.bytes.data(), 1, reply.bytes.size(), stdout);
    std::fflush(stdout);
    return reply.status;
}

std::string convert_legacy_lip(std::span<const std::uint8_t> request, double timeout_seconds) {
    if (request.size() < LEGACY_CONVERSION_MIN_INPUT || request.size() > LEGACY_CONVERSION_MAX_INPUT) {
        fail(LEGACY_CONVERSION_BUDGET, http_status::PAYLOAD_TOO_LARGE);
    }
    std::string input(4, '\0');
    for (int k = 0; k < 4; ++k) input[k] = static_cast<char>(request.size() >> (8 * k));
    input.append(reinterpret_cast<const char*>(request.data()), request.size());

    std::string output;
    {
        RunFolder folder;
        const io::Limits limits({.input_bytes = static_cast<std::int64_t>(input.size()),
                                 .output_bytes = static_cast<std::int64_t>(LEGACY_CONVERSION_MAX_OUTPUT +
                                                                           LEGACY_CONVERSION_PID_LINE_BYTES),
                                 .process_bytes = LEGACY_CONVERSION_MEMORY_BYTES,
                                 .timeout_seconds = timeout_seconds});
        try {
            output = native::run_bounded(native::linux_command(LEGACY_CONVERSION_ENTRY, "-"), input, folder.path(),
                                         limits);
        } catch (const io::LimitError& e) {
            if (e.code() == "native_timeout") fail(LEGACY_CONVERSION_TIMEOUT, http_status::UNAVAILABLE);
            fail(LEGACY_CONVERSION_BUDGET, http_status::PAYLOAD_TOO_LARGE);
        } catch (const io::FormatError& e) {
            const std::string_view code = e.what();
            // Without a verified runtime profile this host has no bounded
            // child to run the conversion in.
            if (code == "linux_runtime_unavailable" || code == native::BOUNDARY_UNAVAILABLE) {
                fail(LEGACY_CONVERSION_PLATFORM_UNVERIFIED, http_status::UNAVAILABLE);
            }
            if (code.starts_with("native_exit_")) fail(LEGACY_CONVERSION_BUDGET, http_status::PAYLOAD_TOO_LARGE);
            fail(LEGACY_CONVERSION_INVALID, http_status::UNPROCESSABLE);
        } catch (const std::exception&) {
            fail(LEGACY_CONVERSION_INVALID, http_status::UNPROCESSABLE);
        }
    }
    // The process id line: decimal digits of a positive id.
    const std::size_t newline = output.find('\n');
    if (newline == std::string::npos || newline == 0 || newline >= LEGACY_CONVERSION_PID_LINE_BYTES) {
        fail(LEGACY_CONVERSION_INVALID, http_status::UNPROCESSABLE);
    }
    long pid = 0;
    const auto [end, ec] = std::from_chars(output.data(), output.data() + newline, pid);
    if (ec != std::errc() || end != output.data() + newline || pid <= 0) {
        fail(LEGACY_CONVERSION_INVALID, http_status::UNPROCESSABLE);
    }
    std::string document = output.substr(newline + 1);
    if (document.size() > LEGACY_CONVERSION_MAX_OUTPUT) fail(LEGACY_CONVERSION_BUDGET, http_status::PAYLOAD_TOO_LARGE);
    nlohmann::json reply;
    try {
        reply = nlohmann::json::parse(document);
    } catch (const nlohmann::json::exception&) {
        fail(LEGACY_CONVERSION_INVALID, http_status::UNPROCESSABLE);
    }
    if (reply.is_object() && reply.contains("error")) {
        if (reply["error"] == LEGACY_CONVERSION_BUDGET) fail(LEGACY_CONVERSION_BUDGET, http_status::PAYLOAD_TOO_LARGE);
        fail(LEGACY_CONVERSION_INVALID, http_status::UNPROCESSABLE);
    }
    if (!reply.is_object() || !reply.contains("schema") || reply["schema"] != io::LIP_SCHEMA) {
        fail(LEGACY_CONVERSION_INVALID, http_status::UNPROCESSABLE);
    }
    return document;
}

}  // namespace zav_worker

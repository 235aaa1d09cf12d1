#include "zav_worker/science_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "phonetic_core/services/acoustic.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/acoustic_result.h"
#include "zav_worker/io/annotations.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/managed_scratch.h"
#include "zav_worker/native/reaper.h"
#include "zav_worker/reaper_policy.h"
#include "zav_worker/segmentation.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {

namespace {

namespace fs = std::filesystem;
namespace models = phonetic_core::models;
namespace ports = phonetic_core::ports;
using nlohmann::ordered_json;

using Bytes = std::vector<std::uint8_t>;

// Reads exactly `count` bytes (fewer at the end of the file).
Bytes read_some(std::ifstream& in, std::size_t count) {
    Bytes out(count);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// The header line (at most ANALYSIS_HEADER_MAX_BYTES, line feed included).
Json read_header(std::ifstream& in) {
    std::string line;
    char c = 0;
    while (line.size() < ANALYSIS_HEADER_MAX_BYTES && in.get(c)) {
        if (c == '\n') return Json::parse(line);
        line.push_back(c);
    }
    throw io::FormatError(std::string(INVALID_ANALYSIS_REQUEST));
}

void set_thread_variables() {
    for (const char* name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"}) ::setenv(name, "1", 1);
}

// A failure of `body` other than a bound becomes AcousticFailure(code).
template <class F>
auto decoding(std::string_view code, bool limits_pass, F&& body) {
    try {
        return body();
    } catch (const io::LimitError&) {
        if (limits_pass) throw;
        throw AcousticFailure(code);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw AcousticFailure(code);
    }
}

std::string text_of(const Json& value, const char* key) {
    const auto found = value.find(key);
    if (found == value.end() || !found->is_string()) throw io::FormatError(std::string(INVALID_ANALYSIS_REQUEST));
    return found->get<std::string>();
}

// A bundle as it goes out: the length and manifest (or the whole error
// record), then the payloads, which are never copied into one buffer.
struct Outgoing {
    Bytes head;
    std::vector<Bytes> payloads;
};

Outgoing analyse(const fs::path& request_path) {
    const io::Limits& limits = analysis_limits();
    std::ifstream in(request_path, std::ios::binary);
    if (!in) throw std::runtime_error("Request file unreadable");
    const Json header = read_header(in);
    if (!header.is_object() || !header.contains("request") || !header.contains("inputs") ||
        !header["inputs"].is_array()) {
        throw io::FormatError(std::string(INVALID_ANALYSIS_REQUEST));
    }
    const Json request = zav_api::AcousticRequest().validate(header["request"]);
    const std::string native_scratch = text_of(header, "native_scratch");
    const std::string reaper_binary = text_of(header, "reaper_binary");

    std::map<std::string, Bytes> by_role;
    std::map<std::string, std::string> digest_by_role;
    Json snapshots = Json::array();
    for (const Json& entry : header["inputs"]) {
        if (!entry.is_object()) throw io::FormatError(std::string(INVALID_ANALYSIS_REQUEST));
        const std::string role = text_of(entry, "role");
        const std::string sha = text_of(entry, "sha256");
        const std::int64_t allowed = role == "audio" ? limits.input_bytes() : limits.text_bytes();
        const Json& size = entry.contains("size_bytes") ? entry["size_bytes"] : Json();
        if (!size.is_number_integer() || size.get<std::int64_t>() <= 0 || size.get<std::int64_t>() > allowed) {
            throw io::LimitError(std::string(SCIENTIFIC_INPUT_BUDGET));
        }
        Bytes bytes = read_some(in, static_cast<std::size_t>(size.get<std::int64_t>()));
        // A recording sent as its format and data chunks alone keeps the
        // stored file's digest as its name; its bytes match the sent digest.
        const std::string sent = entry.contains("sent_sha256") ? text_of(entry, "sent_sha256") : sha;
        if (static_cast<std::int64_t>(bytes.size()) != size.get<std::int64_t>() || digest(bytes) != sent) {
            throw std::invalid_argument(std::string(INPUT_CHANGED));
        }
        if (by_role.contains(role)) throw io::FormatError(std::string(INVALID_ANALYSIS_REQUEST));
        by_role[role] = std::move(bytes);
        digest_by_role[role] = sha;
        snapshots.push_back(Json{{"asset_id", text_of(entry, "id")},
                                 {"role", role},
                                 {"sha256", sha},
                                 {"expires_at", entry.contains("expires_at") ? entry["expires_at"] : Json()}});
    }
    char extra = 0;
    if (in.get(extra)) throw std::invalid_argument(std::string(TRAILING_INPUT));
    if (!by_role.contains("audio")) throw io::FormatError(std::string(INVALID_ANALYSIS_REQUEST));

    const models::AudioInput audio =
        decoding("invalid_audio", true, [&] { return io::decode_wav(by_role["audio"], limits); });
    if (audio.frames() == 0) throw AcousticFailure("no_parameter_frames");
    std::vector<models::Tier> tiers;
    if (by_role.contains("textgrid")) {
        tiers = decoding("invalid_textgrid", false, [&] { return io::decode_textgrid(by_role["textgrid"], limits); });
    }
    // No lip decoder is part of this build: a lip input cannot be read.
    if (by_role.contains("lip")) throw AcousticFailure("invalid_lip");
    const models::AcousticAssociations associations(nullptr, std::nullopt, std::move(tiers));

    const Json& config = request["config"];
    const std::string policy = config["backend_policy"]["reaper"].get<std::string>();
    AnalysisOutputs outputs;
    {
        ReservedNativeScratch scratch(native_scratch, NATIVE_SCRATCH_BYTES);
        ports::AcousticBackends backends;
        std::optional<PolicyReaper> reaper;
        if (policy != REAPER_DISABLED) {
            reaper.emplace(policy, [&]() -> NativeReaper {
                native::Reaper adapter(reaper_binary, scratch, limits);
                const std::string sha = adapter.sha256();
                return {std::move(adapter), sha};
            });
            backends.reaper = std::ref(*reaper);
        }
        const models::AnalysisResult result =
            phonetic_core::services::analyze_audio(audio, to_core_config(config), associations, backends);
        if (result.time_axis.empty()) throw AcousticFailure("no_parameter_frames");
        std::optional<std::string> native_sha;
        if (reaper) native_sha = reaper->native_sha256();
        outputs = analysis_outputs(result, audio, request, snapshots, native_sha, limits);
        scratch.close();
    }

    ordered_json manifest;
    manifest["kind"] = PREPARED_ANALYSIS_KIND;
    manifest["files"] = ordered_json::array();
    struct File {
        std::string_view name;
        std::string_view format;
        const Bytes* bytes;
        const std::string* sha256;
    };
    const File files[] = {
        {io::XLSX_FILE_NAME, "xlsx", &outputs.xlsx, &outputs.xlsx_sha256},
        {io::SQLITE_FILE_NAME, "sqlite", &outputs.sqlite, &outputs.sqlite_sha256},
        {RESULT_DOCUMENT_NAME, "json", &outputs.document, &outputs.document_sha256},
    };
    std::uint64_t total = BUNDLE_LENGTH_BYTES;
    for (const File& file : files) {
        ordered_json item;
        item["name"] = file.name;
        item["format"] = file.format;
        item["size_bytes"] = file.bytes->size();
        item["sha256"] = *file.sha256;
        manifest["files"].push_back(item);
        total += file.bytes->size();
    }
    manifest["audio_sha256"] = digest_by_role["audio"];
    total += write_json(manifest, ASCII_JSON).size();
    if (total > static_cast<std::uint64_t>(limits.output_bytes())) {
        throw io::LimitError(std::string(SCIENTIFIC_OUTPUT_BUDGET));
    }
    Outgoing out{pack_bundle(manifest, {}), {}};
    out.payloads.push_back(std::move(outputs.xlsx));
    out.payloads.push_back(std::move(outputs.sqlite));
    out.payloads.push_back(std::move(outputs.document));
    return out;
}

Outgoing prepared(const fs::path& request) {
    try {
        return analyse(request);
    } catch (...) {
        return {error_record(public_error(std::current_exception())), {}};
    }
}

void write_fully(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "output write");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The length and manifest in one write, then each payload in blocks.
void write_output(const std::string& path, const Outgoing& bundle) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "output open");
    try {
        write_fully(fd, bundle.head.data(), bundle.head.size());
        for (const Bytes& payload : bundle.payloads) {
            for (std::size_t at = 0; at < payload.size(); at += ANALYSIS_WRITE_BLOCK_BYTES) {
                write_fully(fd, payload.data() + at, std::min(ANALYSIS_WRITE_BLOCK_BYTES, payload.size() - at));
            }
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "output close");
}

}  // namespace

AnalysisOutputs analysis_outputs(const models::AnalysisResult& result, const models::AudioInput& audio,
                                 const Json& request, const Json& snapshots,
                                 const std::optional<std::string>& native_sha256, const io::Limits& limits) {
    // The table first: it refuses a table over the cell limit with the
    // export's own bound, before the document runs into the same bound.
    const io::ExportTable table = io::analysis_table(result, limits);
    AnalysisOutputs out;
    const auto document = build_acoustic_result(result, audio, request, snapshots, native_sha256);
    const std::string text = write_json(document, COMPACT_JSON);
    if (text.size() > MAX_RESULT_DOCUMENT_BYTES) throw io::LimitError(std::string(SCIENTIFIC_RESULT_BUDGET));
    out.document_sha256 = sha256_hex(text);
    out.document.assign(text.begin(), text.end());
    // The workbook names the settings the document records; a recording of
    // several channels was analysed as their mean.
    const auto& metadata = document.at("metadata");
    const io::WorkbookProperties properties = io::acoustic_properties(
        metadata.at("schema_version").get<std::string>(), metadata.at("core_version").get<std::string>(),
        nlohmann::json(metadata.at("config")), metadata.at("config_sha256").get<std::string>(),
        metadata.at("decoded").at("channels").get<std::int64_t>(), std::nullopt);
    io::ExportPair pair = io::build_pair(table, limits, properties);
    out.xlsx = std::move(pair.xlsx);
    out.sqlite = std::move(pair.sqlite);
    out.xlsx_sha256 = digest(out.xlsx);
    out.sqlite_sha256 = digest(out.sqlite);
    return out;
}

const io::Limits& analysis_limits() {
    static const io::Limits limits({.input_bytes = ANALYSIS_INPUT_BYTES,
                                    .output_bytes = ANALYSIS_OUTPUT_BYTES,
                                    .process_bytes = ANALYSIS_PROCESS_BYTES,
                                    .timeout_seconds = ANALYSIS_TIMEOUT_SECONDS});
    return limits;
}

std::vector<std::uint8_t> run_analysis_request(const fs::path& request) {
    Outgoing bundle = prepared(request);
    Bytes bytes = std::move(bundle.head);
    for (const Bytes& payload : bundle.payloads) bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

int science_child_main(const std::vector<std::string>& argv) {
    set_thread_variables();
    if (argv.size() != 3) {
        std::fprintf(stderr, "usage: %s REQUEST OUTPUT\n", std::string(SCIENCE_CHILD_MODULE).c_str());
        return SCIENCE_CHILD_EXIT_UNREPORTED;
    }
    const Outgoing bundle = prepared(argv[1]);
    try {
        write_output(argv[2], bundle);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "science_child_output_failed reason=%s\n", e.what());
        return SCIENCE_CHILD_EXIT_UNREPORTED;
    }
    return SCIENCE_CHILD_EXIT_OK;
}

}  // namespace zav_worker

#include "zav_worker/io/export_worker.h"

#include <algorithm>
#include <fstream>
#include <iostream>

#include "phonetic_core/catalog.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/entries.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace zav_worker::io {

namespace {

[[noreturn]] void format(std::string_view reason) { throw FormatError(std::string(reason)); }

bool lower_hex(std::string_view text) {
    return text.size() == EXPORT_NAME_HEX_DIGITS &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string random_hex() {
    std::string id = random_uuid();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

void append_length(std::vector<std::uint8_t>& out, std::uint64_t n) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

std::uint64_t read_length(std::span<const std::uint8_t> bytes) {
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(bytes[static_cast<std::size_t>(i)]) << (8 * i);
    return n;
}

LimitValue limit_value(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) return value.get<double>();
    throw std::invalid_argument("Invalid limit");
}

ExportPair export_table(const ExportTable& table, Scratch& scratch, const PipeCollector& collect,
                        const ExportRun& run) {
    const auto stopped = [&] { return run.stop && run.stop(); };
    if (stopped()) throw Cancelled();
    if (!collect) throw AcousticFailure(EXPORT_PLATFORM_UNAVAILABLE);
    const std::string request = export_request(table, run.limits, run.stop);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    const std::filesystem::path path = scratch.create(bytes, EXPORT_REQUEST_SUFFIX);
    struct RemoveRequest {
        Scratch& scratch;
        const std::filesystem::path& path;
        ~RemoveRequest() {
            try {
                scratch.remove(path);
            } catch (...) {  // the scratch's own close removes what is left
            }
        }
    } remove_request{scratch, path};
    const std::string pipe = new_export_pipe_name();
    const std::vector<std::uint8_t> payload = collect(command(EXPORT_WORKER_MODULE, {path.string(), pipe}),
                                                      scratch.root(), pipe, run.limits, run.stop, run.on_started);
    return split_pair(payload, table);
}

}  // namespace

bool is_export_request_name(std::string_view file_name) {
    return file_name.size() == EXPORT_NAME_HEX_DIGITS + EXPORT_REQUEST_SUFFIX.size() &&
           file_name.ends_with(EXPORT_REQUEST_SUFFIX) && lower_hex(file_name.substr(0, EXPORT_NAME_HEX_DIGITS));
}

bool is_export_pipe_name(std::string_view pipe_name) {
    return pipe_name.starts_with(EXPORT_PIPE_PREFIX) && lower_hex(pipe_name.substr(EXPORT_PIPE_PREFIX.size()));
}

std::string new_export_pipe_name() { return std::string(EXPORT_PIPE_PREFIX) + random_hex(); }

nlohmann::ordered_json limits_to_json(const Limits& limits) {
    nlohmann::ordered_json out;
    out["input_bytes"] = limits.input_bytes();
    out["samples"] = limits.samples();
    out["channels"] = limits.channels();
    out["text_bytes"] = limits.text_bytes();
    out["text_items"] = limits.text_items();
    out["tiers"] = limits.tiers();
    out["cells"] = limits.cells();
    out["output_bytes"] = limits.output_bytes();
    out["xml_bytes"] = limits.xml_bytes();
    out["process_bytes"] = limits.process_bytes();
    out["timeout_seconds"] = limits.timeout_seconds();
    return out;
}

Limits limits_from_json(const nlohmann::json& value) {
    static constexpr std::string_view FIELDS[] = {"input_bytes", "samples",      "channels",      "text_bytes",
                                                  "text_items",  "tiers",        "cells",         "output_bytes",
                                                  "xml_bytes",   "process_bytes", "timeout_seconds"};
    if (!value.is_object() || value.size() != std::size(FIELDS)) throw std::invalid_argument("Invalid limits");
    for (std::string_view field : FIELDS) {
        if (!value.contains(std::string(field))) throw std::invalid_argument("Invalid limits");
    }
    return Limits(LimitOverrides{
        .input_bytes = limit_value(value["input_bytes"]),
        .samples = limit_value(value["samples"]),
        .channels = limit_value(value["channels"]),
        .text_bytes = limit_value(value["text_bytes"]),
        .text_items = limit_value(value["text_items"]),
        .tiers = limit_value(value["tiers"]),
        .cells = limit_value(value["cells"]),
        .output_bytes = limit_value(value["output_bytes"]),
        .xml_bytes = limit_value(value["xml_bytes"]),
        .process_bytes = limit_value(value["process_bytes"]),
        .timeout_seconds = limit_value(value["timeout_seconds"]),
    });
}

std::string export_request(const ExportTable& table, const Limits& limits, const std::function<bool()>& stop) {
    LimitedBuffer buffer(limits.input_bytes());
    const auto poll = [&] {
        if (stop && stop()) throw Cancelled();
    };
    poll();
    buffer.write("{\"table\":{\"columns\":");
    buffer.write(write_json(nlohmann::json(table.columns), COMPACT_JSON));
    buffer.write(",\"kinds\":");
    buffer.write(write_json(nlohmann::json(table.kinds), COMPACT_JSON));
    buffer.write(",\"rows\":[");
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        poll();
        nlohmann::json row = nlohmann::json::array();
        for (const ExportValue& value : table.rows[r]) {
            std::visit(
                [&](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, std::monostate>) {
                        row.push_back(nullptr);
                    } else {
                        row.push_back(v);
                    }
                },
                value);
        }
        if (r > 0) buffer.write(",");
        buffer.write(write_json(row, COMPACT_JSON));
    }
    buffer.write("]},\"limits\":");
    buffer.write(write_json(limits_to_json(limits), COMPACT_JSON));
    buffer.write("}");
    const auto bytes = buffer.release();
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> frame_pair(const ExportPair& pair) {
    std::vector<std::uint8_t> out;
    out.reserve(EXPORT_FRAME_HEADER_BYTES + pair.xlsx.size() + pair.sqlite.size());
    append_length(out, pair.xlsx.size());
    append_length(out, pair.sqlite.size());
    out.insert(out.end(), pair.xlsx.begin(), pair.xlsx.end());
    out.insert(out.end(), pair.sqlite.begin(), pair.sqlite.end());
    return out;
}

ExportPair split_pair(std::span<const std::uint8_t> payload, const ExportTable& table) {
    if (payload.size() < EXPORT_FRAME_HEADER_BYTES) format(INCOMPLETE_EXPORT_PAIR);
    const std::uint64_t xlsx = read_length(payload.subspan(0, 8));
    const std::uint64_t sqlite = read_length(payload.subspan(8, 8));
    const std::uint64_t rest = payload.size() - EXPORT_FRAME_HEADER_BYTES;
    if (xlsx > rest || sqlite != rest - xlsx) format(INCOMPLETE_EXPORT_PAIR);
    ExportPair pair;
    const auto files = payload.subspan(EXPORT_FRAME_HEADER_BYTES);
    pair.xlsx.assign(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(xlsx));
    pair.sqlite.assign(files.begin() + static_cast<std::ptrdiff_t>(xlsx), files.end());
    pair.columns = table.columns;
    pair.row_count = table.rows.size();
    return pair;
}

void write_pipe(std::span<const std::uint8_t> bytes, const PipeWrite& write) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const auto piece = bytes.subspan(offset, std::min(EXPORT_PIPE_WRITE_BYTES, bytes.size() - offset));
        std::size_t done = 0;
        while (done < piece.size()) {
            const std::size_t n = write(piece.subspan(done));
            if (n == 0) format(CLOSED_EXPORT_PIPE);
            done += n;
        }
        offset += piece.size();
    }
}

void run_export_worker(const std::vector<std::string>& arguments, const std::filesystem::path& working_directory,
                       const PipeOpener& open_pipe) {
    if (arguments.size() != 2) format(INVALID_WORKER_ARGUMENTS);
    const std::filesystem::path request(arguments[0]);
    const std::filesystem::path folder = std::filesystem::absolute(request).parent_path().lexically_normal();
    if (folder != std::filesystem::absolute(working_directory).lexically_normal() ||
        !is_export_request_name(request.filename().string())) {
        format(INVALID_OWNED_REQUEST);
    }
    if (!is_export_pipe_name(arguments[1])) format(INVALID_OWNED_PIPE);
    no_links(request);
    std::ifstream in(request, std::ios::binary);
    if (!in) format(INVALID_OWNED_REQUEST);
    std::string text;
    text.resize(static_cast<std::size_t>(MAX_EXPORT_REQUEST_BYTES) + 1);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > static_cast<std::size_t>(MAX_EXPORT_REQUEST_BYTES)) format(REQUEST_EXCEEDS_ENVELOPE);

    const nlohmann::json parsed = nlohmann::json::parse(text);
    if (!parsed.is_object() || !parsed.contains("table") || !parsed.contains("limits")) format(INVALID_OWNED_REQUEST);
    const Limits limits = limits_from_json(parsed["limits"]);
    const ExportPair pair = build_pair(table_from_json(parsed["table"]), limits);
    const std::vector<std::uint8_t> stream = frame_pair(pair);
    write_pipe(stream, open_pipe(arguments[1]));
}

int export_worker_main(const std::vector<std::string>& argv) {
    try {
        const std::vector<std::string> arguments(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
#ifdef _WIN32
        const PipeOpener open = [](const std::string& name) -> PipeWrite {
            const std::wstring wide(name.begin(), name.end());  // the name is ASCII
            HANDLE pipe = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_WRITE_THROUGH, nullptr);
            if (pipe == INVALID_HANDLE_VALUE) format(CLOSED_EXPORT_PIPE);
            auto handle = std::shared_ptr<void>(pipe, [](HANDLE h) { CloseHandle(h); });
            return [handle](std::span<const std::uint8_t> bytes) -> std::size_t {
                DWORD written = 0;
                if (!WriteFile(handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return 0;
                return written;
            };
        };
#else
        const PipeOpener open = [](const std::string&) -> PipeWrite {
            throw AcousticFailure(EXPORT_PLATFORM_UNAVAILABLE);
        };
#endif
        run_export_worker(arguments, std::filesystem::current_path(), open);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "export_worker_failed reason=" << e.what() << '\n';
        return EXPORT_WORKER_FAILED;
    }
}

ExportPair export_pair(const phonetic_core::models::DataFrame& frame, Scratch& scratch, const PipeCollector& collect,
                       const ExportRun& run) {
    if (run.stop && run.stop()) throw Cancelled();
    return export_table(table_from_frame(frame, run.limits), scratch, collect, run);
}

ExportPair export_analysis(const phonetic_core::models::AnalysisResult& result, Scratch& scratch,
                           const PipeCollector& collect, const ExportRun& run) {
    if (run.stop && run.stop()) throw Cancelled();
    return export_table(analysis_table(result, run.limits), scratch, collect, run);
}

}  // namespace zav_worker::io

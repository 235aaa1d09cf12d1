#include "zav_worker/acoustic_executor.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "zav_contracts/lpc_models.h"
#include "zav_contracts/wire_model.h"

#include "zav_worker/acoustic_errors.h"
#include "zav_worker/acoustic_stream_executor.h"
#include "zav_worker/cli.h"
#include "zav_contracts/coded_error.h"
#include "zav_worker/egg_executor.h"
#include "zav_worker/executor_heartbeat.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/lpc_child.h"
#include "zav_worker/lpc_jobs.h"
#include "phonetic_core/synthesis/klatt/api.h"
#include "zav_worker/m06_child.h"
#include "zav_worker/m06_executor.h"
#include "zav_worker/m06_task.h"
#include "zav_worker/m07_child.h"
#include "zav_worker/m07_executor.h"
#include "zav_worker/m07_task.h"
#include "zav_worker/m14_child.h"
#include "zav_worker/m14_executor.h"
#include "zav_worker/m14_task.h"
#include "phonetic_core/transcription/phonology/errors.h"
#include "zav_worker/m08_child.h"
#include "zav_worker/m08_stream.h"
#include "zav_worker/m08_task.h"
#include "zav_worker/managed_scratch.h"
#include "zav_worker/io/wav_audio_reader.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/native/linux_runtime.h"
#include "zav_worker/science_child.h"
#include "zav_worker/segmentation.h"
#include "zav_worker/spectrogram_audio_child.h"
#include "zav_worker/spectrogram_audio_drawing.h"
#include "zav_worker/spectrogram_audio_jobs.h"
#include "zav_worker/store.h"

namespace zav_worker {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

bool on_linux() {
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

// The job's managed scratch seen as a scratch of the segment preparation.
class PortScratch : public io::Scratch {
public:
    PortScratch(ManagedScratch& managed, const fs::path& parent) : io::Scratch(parent, 0), managed_(managed) {}
    fs::path create(std::span<const std::uint8_t> data, std::string_view suffix) override {
        return managed_.create(data, suffix);
    }
    void remove(const fs::path& path) override { managed_.remove(path); }

private:
    ManagedScratch& managed_;
};

// A temporary output handed to a child as a file, released when it goes.
class TemporarySlot {
public:
    TemporarySlot(AcousticResourcesPort& port, const JobIdentity& job, std::string_view name, std::int64_t bytes)
        : port_(port), job_(job) {
        const Json record = port.output(job, std::string(name), OUTPUT_TEMPORARY, bytes);
        id_ = record.at("id").get<std::string>();
        path_ = port.scratch_path(job, id_);
    }
    ~TemporarySlot() {
        try {
            port_.release_scratch(job_, id_);
        } catch (...) {  // the port's own clean-up removes what is left
        }
    }
    const fs::path& path() const { return path_; }

private:
    AcousticResourcesPort& port_;
    const JobIdentity& job_;
    std::string id_;
    fs::path path_;
};

std::string text_member(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) throw std::invalid_argument(std::string("Missing ") + key);
    return found->get<std::string>();
}

struct Result {
    std::string name;
    Bytes bytes;
};

// The bundle's files with their payloads, which leave the bundle.
std::vector<Result> results_of(SegmentBundle& bundle) {
    std::vector<Result> out;
    const auto& files = bundle.manifest()["files"];
    std::vector<Bytes> payloads = bundle.take_payloads();
    for (std::size_t i = 0; i < files.size(); ++i) {
        out.push_back({files[i]["name"].get<std::string>(), std::move(payloads.at(i))});
    }
    return out;
}

// The job's result files as the pitch stream's receiver writes them.
class PortResults final : public m08_stream::ResultFiles {
public:
    PortResults(AcousticResourcesPort& port, const JobIdentity& job) : port_(port), job_(job) {}
    std::string output(const std::string& name, std::int64_t size) override {
        return port_.output(job_, name, OUTPUT_RESULT, size).at("id").get<std::string>();
    }
    void write(const std::string& id, std::int64_t offset, std::span<const std::uint8_t> bytes) override {
        port_.write(job_, id, offset, bytes);
    }
    void seal(const std::string& id) override { port_.seal(job_, id); }

private:
    AcousticResourcesPort& port_;
    const JobIdentity& job_;
};

class Execution {
public:
    Execution(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
              const std::function<void(pid_t)>& on_started, native::Evidence* evidence)
        : store_(store),
          port_(*store.acoustic_files()),
          job_{row.get<std::string>("id"), worker_id, row.get<std::int64_t>("generation")},
          project_(row.get<std::string>("project_id")),
          snapshot_(snapshot_of(row)),
          request_hash_(row.has("request_hash") ? std::string(zav_api::wire::strip_spaces(row.get<std::string>("request_hash"))) : std::string()),
          stop_(stop),
          on_started_(on_started),
          evidence_(evidence),
          heartbeat_(store, port_, job_, stop, PROGRESS_STARTED) {}

    void run() {
        try {
            if (!heartbeat_.beat()) throw io::Cancelled();
            heartbeat_.start();
            read_inputs();
            progress(PROGRESS_INPUTS_READ);
            std::vector<Result> results;
            {
                ManagedScratch scratch(port_, job_, MANAGED_SCRATCH_BUDGET, scratch_chunk());
                results = prepare(scratch);
                scratch.close();
            }
            std::int64_t total = 0;
            for (const Result& r : results) total += static_cast<std::int64_t>(r.bytes.size());
            if (total > MAX_RESULT_BYTES) throw io::LimitError(std::string(OUTPUT_BUDGET_EXCEEDED));
            progress(PROGRESS_RESULTS_READY);
            publish(results);
            const bool ended = heartbeat_.finish();
            if (!ended || stopped()) throw io::Cancelled();
            port_.complete(job_);
        } catch (...) {
            heartbeat_.finish();
            const auto recorded = heartbeat_.first_code();
            std::string code = recorded ? *recorded : public_error(std::current_exception());
            // The store refuses a table whose content changed since admission;
            // a phonology job reports that under its own code.
            if (code == INPUT_UNAVAILABLE_CODE && text_member(snapshot_, "operation") == m14_task::OPERATION)
                code = "m14_input_changed";
            if (code == INPUT_UNAVAILABLE_CODE && text_member(snapshot_, "operation") == m06_task::OPERATION)
                code = "m06_input_changed";
            if (code == INPUT_UNAVAILABLE_CODE && text_member(snapshot_, "operation") == m07_task::OPERATION)
                code = std::string(m07_executor::INPUT_CHANGED);
            if (text_member(snapshot_, "operation") == m07_task::OPERATION && !m07_errors::ERRORS.contains(code) &&
                !m07_errors::KEPT_CODES.contains(code))
                code = "m07_execution_failed";
            port_.fail(job_, code);
        }
    }

private:
    bool stopped() const { return heartbeat_.aborted() || stop_.is_set(); }
    // Request files go to the local store in its own blocks (one synced
    // write each), to the server's in the scratch's usual ones.
    std::int64_t scratch_chunk() const {
        return store_.postgres() ? MANAGED_SCRATCH_WRITE_CHUNK
                                 : std::clamp<std::int64_t>(port_.block_bytes(), 1, MAX_MANAGED_SCRATCH_WRITE_CHUNK);
    }
    void check_stop() const {
        if (stopped()) throw io::Cancelled();
    }
    void progress(double value) { heartbeat_.progress(value); }

    void read_inputs() {
        const std::int64_t block = port_.block_bytes();
        const bool analysis = text_member(snapshot_, "operation") == "acoustic_analysis";
        for (const Json& asset : snapshot_.at("input_assets")) {
            const std::string id = text_member(asset, "id");
            const std::string role = text_member(asset, "role");
            const std::int64_t size = asset.at("size_bytes").get<std::int64_t>();
            names_[role] = asset.contains("name") && asset["name"].is_string() ? asset["name"].get<std::string>() : "";
            if (analysis && role == "audio") {
                if (auto compact = compact_audio(id, size, text_member(asset, "sha256"))) {
                    inputs_[role] = std::move(*compact);
                    compacted_.insert(role);
                    continue;
                }
            }
            Bytes bytes;
            bytes.reserve(static_cast<std::size_t>(size));
            while (static_cast<std::int64_t>(bytes.size()) < size) {
                check_stop();
                const std::int64_t want = std::min(block, size - static_cast<std::int64_t>(bytes.size()));
                const Bytes block = port_.read_input(job_, id, static_cast<std::int64_t>(bytes.size()), want);
                if (block.empty()) break;
                bytes.insert(bytes.end(), block.begin(), block.end());
            }
            if (static_cast<std::int64_t>(bytes.size()) != size || digest(bytes) != text_member(asset, "sha256")) {
                if (text_member(snapshot_, "operation") == m14_task::OPERATION)
                    throw phonetic_core::transcription::phonology::PhonologyError("m14_input_changed");
                throw JobError(std::string(INPUT_UNAVAILABLE_CODE), 410);
            }
            inputs_[role] = std::move(bytes);
        }
    }

    // A recording whose other chunks (padding, metadata) are large, as its
    // format and data chunks alone: the chunk headers are walked through
    // reads at their offsets, and the whole file is still read once, block by
    // block, to check its digest, but only the samples are kept, so padding
    // never reaches the request file or the child's input budget. Nothing
    // when the file's other chunks are small or its header does not walk
    // (the child then reads and judges it whole).
    std::optional<Bytes> compact_audio(const std::string& id, std::int64_t size, const std::string& sha256) {
        const std::int64_t block = port_.block_bytes();
        const io::WavReadAt read_at = [&](std::uint64_t offset, std::uint8_t* out, std::size_t n) {
            std::size_t got = 0;
            while (got < n) {
                check_stop();
                const auto want = static_cast<std::int64_t>(std::min<std::uint64_t>(n - got, block));
                const Bytes piece = port_.read_input(job_, id, static_cast<std::int64_t>(offset + got), want);
                if (piece.empty()) break;
                std::copy(piece.begin(), piece.end(), out + got);
                got += piece.size();
            }
            return got;
        };
        io::WavChunks chunks;
        try {
            chunks = io::walk_wav_chunks(static_cast<std::uint64_t>(size), read_at);
        } catch (const io::FormatError&) {
            return std::nullopt;
        }
        if (chunks.other_bytes <= io::MAX_PASSED_CHUNK_BYTES) return std::nullopt;
        // Samples beyond the analysis's input bound go the usual way, to be
        // refused by the child as they always were.
        if (chunks.data_bytes + chunks.format_bytes > static_cast<std::uint64_t>(ANALYSIS_INPUT_BYTES)) return std::nullopt;

        Bytes format(static_cast<std::size_t>(chunks.format_bytes));
        const std::string header = io::wav_header(format, chunks.data_bytes);
        Bytes out(header.size() + static_cast<std::size_t>(chunks.data_bytes));
        Sha256 whole;
        std::int64_t offset = 0;
        while (offset < size) {
            check_stop();
            const Bytes piece = port_.read_input(job_, id, offset, std::min(block, size - offset));
            if (piece.empty()) break;
            whole.update(piece.data(), piece.size());
            const auto copy = [&](std::uint64_t from, std::uint64_t bytes, std::uint8_t* to) {
                const std::uint64_t start = std::max<std::uint64_t>(from, offset);
                const std::uint64_t end = std::min<std::uint64_t>(from + bytes, offset + piece.size());
                if (start < end) std::copy(piece.begin() + (start - offset), piece.begin() + (end - offset), to + (start - from));
            };
            copy(chunks.format_at, chunks.format_bytes, format.data());
            copy(chunks.data_at, chunks.data_bytes, out.data() + header.size());
            offset += static_cast<std::int64_t>(piece.size());
        }
        if (offset != size || whole.hex() != sha256) throw JobError(std::string(INPUT_UNAVAILABLE_CODE), 410);
        const std::string filled = io::wav_header(format, chunks.data_bytes);
        std::copy(filled.begin(), filled.end(), out.begin());
        return out;
    }

    std::function<bool()> stop_test() const {
        return [this] { return stopped(); };
    }

    Bytes collect(std::string_view entry, const fs::path& request, const io::Limits& limits,
                  std::function<void(std::string_view)> on_chunk = {}) {
        return collect_scientific({.entry = entry,
                                   .request = request,
                                   .cwd = port_.scratch_root(),
                                   .limits = limits,
                                   .stop = stop_test(),
                                   .on_started = on_started_,
                                   .evidence = evidence_,
                                   .on_chunk = std::move(on_chunk)});
    }

    std::vector<Result> prepare(ManagedScratch& scratch) {
        const std::string operation = text_member(snapshot_, "operation");
        if (operation == "acoustic_analysis") return analyse(scratch);
        if (operation == "textgrid_segment") return segment(scratch);
        if (operation == lpc_jobs::OPERATION) return lpc(scratch);
        if (operation == spectrogram_audio_jobs::OPERATION) return spec2wav(scratch);
        if (operation == m14_task::OPERATION) return phonology(scratch);
        if (operation == m08_task::OPERATION) return pitch(scratch);
        if (operation == m06_task::OPERATION) return klatt(scratch);
        if (operation == m07_task::OPERATION) return phonation(scratch);
        throw std::runtime_error(std::string(EXECUTOR_UNAVAILABLE));
    }

    std::vector<Result> analyse(ManagedScratch& scratch) {
        const Json& config = snapshot_.at("config");
        ordered_json request;
        request["project_id"] = project_;
        request["idempotency_key"] = job_.job_id;
        Json refs = snapshot_.at("input_refs");
        refs.erase("parent_result");
        refs.erase("legacy_result");
        request["inputs"] = refs;
        request["config"] = config.contains("analysis") ? config["analysis"] : Json();
        // Released with the request file when the scratch closes.
        const fs::path native_slot = scratch.reserve(NATIVE_SCRATCH_SLOT, NATIVE_SCRATCH_BYTES);
        const auto reaper = port_.reaper_binary();
        ordered_json header;
        header["request"] = request;
        header["inputs"] = snapshot_.at("input_assets");
        // A recording sent as its format and data chunks keeps the stored
        // file's digest as its identity; the child checks the bytes it gets
        // against the digest of what was sent.
        for (Json& entry : header["inputs"]) {
            const std::string role = text_member(entry, "role");
            if (!compacted_.contains(role)) continue;
            entry["size_bytes"] = inputs_.at(role).size();
            entry["sent_sha256"] = digest(inputs_.at(role));
        }
        header["native_scratch"] = native_slot.string();
        header["reaper_binary"] = reaper ? reaper->string() : std::string(NO_REAPER_BINARY);
        std::string text = write_json(header, SPACED_JSON);
        if (text.size() + 1 > ANALYSIS_HEADER_MAX_BYTES) throw std::length_error("Analysis request header too long");
        text.push_back('\n');
        Bytes request_bytes(text.begin(), text.end());
        for (const Json& asset : snapshot_.at("input_assets")) {
            const Bytes& bytes = inputs_.at(text_member(asset, "role"));
            request_bytes.insert(request_bytes.end(), bytes.begin(), bytes.end());
        }
        const fs::path path = scratch.create(request_bytes, ".json");
        const io::Limits limits = child_limits("acoustic_analysis");
        const Bytes output = collect(ANALYSIS_ENTRY, path, limits);
        SegmentBundle bundle = unpack_bundle(output, limits.output_bytes());
        const auto& manifest = bundle.manifest();
        if (manifest.value("kind", "") != PREPARED_ANALYSIS_KIND || !manifest.contains("audio_sha256") ||
            manifest["audio_sha256"] != audio_identity()) {
            throw io::FormatError(std::string(SOURCE_MISMATCH));
        }
        return results_of(bundle);
    }

    // The LPC child's request file: one header line, the audio bytes, then
    // the TextGrid bytes when the job has one. Its bundle must name the same
    // inputs and hold exactly the three LPC files, in their order.
    std::vector<Result> lpc(ManagedScratch& scratch) {
        const Bytes& audio = inputs_.at("audio");
        const auto grid = inputs_.find("textgrid");
        std::optional<std::span<const std::uint8_t>> textgrid;
        if (grid != inputs_.end()) textgrid = grid->second;
        const Json& config = snapshot_.at("config");
        const std::string name = names_.count("audio") && !names_["audio"].empty() ? names_["audio"] : "audio.wav";
        const fs::path path = scratch.create(
            lpc_child::request_file(config.contains("analysis") ? config["analysis"] : Json::object(), audio, textgrid,
                                    name),
            ".json");
        const io::Limits limits = child_limits(lpc_jobs::OPERATION);
        const Bytes output = collect(lpc_child::ENTRY, path, limits);
        SegmentBundle bundle = unpack_bundle(output, limits.output_bytes());
        if (!lpc_child::bundle_matches(bundle.manifest(), digest(audio),
                                       textgrid ? Json(digest(*textgrid)) : Json(nullptr))) {
            throw io::FormatError(std::string(SOURCE_MISMATCH));
        }
        return results_of(bundle);
    }

    // The spectrogram-to-audio child's request file: the header line with
    // the config snapshot (the drawing's strokes put back when the job has
    // one) and the source bytes. Its bundle must name the same source and
    // hold the four files in their order.
    std::vector<Result> spec2wav(ManagedScratch& scratch) {
        const Json& config = snapshot_.at("config");
        Json analysis = config.contains("analysis") ? config["analysis"] : Json::object();
        const auto drawing = inputs_.find(std::string(spectrogram_audio_drawing::ROLE));
        if (drawing != inputs_.end()) analysis = spectrogram_audio_drawing::expand(analysis, drawing->second);
        const Bytes& raw = inputs_.count("audio") ? inputs_.at("audio") : inputs_.at("image");
        const fs::path path = scratch.create(spectrogram_audio_child::request_file(analysis, raw), ".json");
        const io::Limits limits = child_limits(spectrogram_audio_jobs::OPERATION);
        const Bytes output = collect(spectrogram_audio_child::ENTRY, path, limits);
        SegmentBundle bundle = unpack_bundle(output, limits.output_bytes());
        if (!spectrogram_audio_child::bundle_matches(bundle.manifest(), digest(raw))) {
            throw io::FormatError(std::string(SOURCE_MISMATCH));
        }
        return results_of(bundle);
    }

    // The phonology child's request file: the header line, LF, the table.
    // Its answer is checked against the table's digest and the action's file
    // names; a run past its time is m14_timeout, any other bound of the
    // bounded-process layer execution_failed.
    std::vector<Result> phonology(ManagedScratch& scratch) {
        const Bytes& table = inputs_.at("table");
        const Json& analysis = snapshot_.at("config").at("analysis");
        const std::string name = names_.count("table") && !names_["table"].empty() ? names_["table"] : "table.csv";
        const std::string request = m14_child::request(
            analysis, name, std::string_view(reinterpret_cast<const char*>(table.data()), table.size()));
        const fs::path path = scratch.create(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), ".json");
        Bytes output;
        try {
            output = collect(m14_child::ENTRY, path, child_limits(m14_task::OPERATION));
        } catch (const io::Cancelled&) {
            throw;
        } catch (const io::LimitError& e) {
            if (TIMEOUT_TEXTS.contains(e.what())) throw phonetic_core::transcription::phonology::PhonologyError("m14_timeout");
            throw std::runtime_error(std::string(EXECUTION_FAILED));
        } catch (const std::exception&) {
            throw std::runtime_error(std::string(EXECUTION_FAILED));
        }
        scratch.remove(path);
        std::vector<Result> results;
        for (auto& [file, bytes] : m14_executor::unpack(
                 std::string_view(reinterpret_cast<const char*>(output.data()), output.size()), digest(table),
                 analysis.value("action", std::string()))) {
            results.push_back({file, Bytes(bytes.begin(), bytes.end())});
        }
        return results;
    }

    // A Klatt action: the parameter file is imported here first, so that a
    // file that cannot be read fails the job before any child starts; a
    // REAPER extraction gets the registered program and a native slot. The
    // child's bundle must echo the audio digest and hold the action's files
    // in order.
    std::vector<Result> klatt(ManagedScratch& scratch) {
        const Json& config = snapshot_.at("config");
        const std::string action = text_member(config, "action");
        const auto seed = config.at("seed").get<std::uint32_t>();
        const Bytes& table = inputs_.at("table");
        const std::string_view parameters(reinterpret_cast<const char*>(table.data()), table.size());
        static const Bytes no_audio;
        const Bytes& audio_bytes = inputs_.count("audio") ? inputs_.at("audio") : no_audio;
        const std::string_view audio(reinterpret_cast<const char*>(audio_bytes.data()), audio_bytes.size());
        const phonetic_core::synthesis::klatt::Json imported = phonetic_core::synthesis::klatt::import_parameters(parameters);
        std::optional<TemporarySlot> slot;
        std::optional<std::string> native_scratch, reaper_binary;
        if (action == "extract" && imported.value("f0_method", std::string()) == "reaper") {
            const fs::path binary = m06_executor::checked_reaper(port_.reaper_binary());
            slot.emplace(port_, job_, m06_executor::NATIVE_SLOT_NAME, m06_executor::NATIVE_SLOT_BYTES);
            native_scratch = slot->path().string();
            reaper_binary = binary.string();
        }
        const std::string request =
            m06_child::request_file(parameters, action, seed, audio, native_scratch, reaper_binary);
        const fs::path path =
            scratch.create(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), ".json");
        Bytes output;
        try {
            output = collect(m06_child::ENTRY, path, m06_executor::limits());
        } catch (const io::Cancelled&) {
            throw;
        } catch (const io::LimitError& e) {
            if (TIMEOUT_TEXTS.contains(e.what())) throw std::runtime_error(std::string(m06_executor::TIMEOUT));
            throw std::runtime_error(std::string(EXECUTION_FAILED));
        } catch (const std::exception&) {
            throw std::runtime_error(std::string(EXECUTION_FAILED));
        }
        slot.reset();
        scratch.remove(path);
        std::vector<Result> results;
        for (auto& [file, bytes] : m06_executor::unpack(
                 std::string_view(reinterpret_cast<const char*>(output.data()), output.size()), digest(audio_bytes),
                 action)) {
            results.push_back({file, Bytes(bytes.begin(), bytes.end())});
        }
        return results;
    }

    // A phonation action: the request file holds the header line and every
    // input in the order of the snapshot's input assets (a pair of one asset
    // twice); a REAPER analysis gets the registered program and a native
    // slot. The bundle must echo the job's request hash and hold the
    // action's files in order.
    std::vector<Result> phonation(ManagedScratch& scratch) {
        const Json& request = snapshot_.at("request");
        std::optional<TemporarySlot> slot;
        std::optional<std::string> native_scratch, reaper_binary;
        if (m07_executor::needs_reaper(request)) {
            const fs::path binary = m06_executor::checked_reaper(port_.reaper_binary(), m07_task::REAPER_UNAVAILABLE);
            slot.emplace(port_, job_, m07_executor::NATIVE_SLOT_NAME, m07_executor::NATIVE_SLOT_BYTES);
            native_scratch = slot->path().string();
            reaper_binary = binary.string();
        }
        std::vector<std::string> blobs;
        for (const Json& asset : snapshot_.at("input_assets")) {
            const Bytes& bytes = inputs_.at(text_member(asset, "role"));
            blobs.emplace_back(bytes.begin(), bytes.end());
        }
        const std::string text = m07_child::request_file(
            m07_executor::request_header(snapshot_, job_.job_id, request_hash_, native_scratch, reaper_binary), blobs);
        blobs.clear();
        const fs::path path =
            scratch.create(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), ".json");
        Bytes output;
        try {
            output = collect(m07_child::ENTRY, path, m07_executor::limits());
        } catch (const io::Cancelled&) {
            throw;
        } catch (const io::LimitError& e) {
            if (TIMEOUT_TEXTS.contains(e.what())) throw std::runtime_error(std::string(m07_executor::TIMEOUT));
            throw std::runtime_error("m07_execution_failed");
        } catch (const std::exception&) {
            throw std::runtime_error("m07_execution_failed");
        }
        slot.reset();
        scratch.remove(path);
        std::vector<Result> results;
        for (auto& [file, bytes] : m07_executor::unpack(
                 std::string_view(reinterpret_cast<const char*>(output.data()), output.size()), request_hash_, request)) {
            results.push_back({file, Bytes(bytes.begin(), bytes.end())});
        }
        return results;
    }

    // A pitch manipulation: the child's framed stream goes to the receiver
    // as it arrives, which writes and seals each result file through the
    // port; nothing is left to publish afterwards. A saved copy runs no
    // child.
    std::vector<Result> pitch(ManagedScratch& scratch) {
        if (snapshot_.value("saved_copy", false)) return saved_copy();
        const Bytes& audio = inputs_.at("audio");
        const std::string audio_digest = digest(audio);
        const fs::path audio_path = scratch.create(audio, ".wav");
        TemporarySlot slot(port_, job_, M08_NATIVE_SLOT, M08_NATIVE_SLOT_BYTES);
        const std::string name = names_.count("audio") && !names_["audio"].empty() ? names_["audio"] : "audio.wav";
        const std::string text =
            m08_child::request_file(snapshot_.at("config").at("analysis"), audio_digest, audio_path, slot.path(), name);
        const fs::path request = scratch.create(Bytes(text.begin(), text.end()), ".json");
        PortResults files(port_, job_);
        const auto chunk = static_cast<std::size_t>(
            std::clamp<std::int64_t>(port_.block_bytes(), 1, static_cast<std::int64_t>(m08_stream::MAX_WRITE_CHUNK)));
        m08_stream::Receiver receiver(files, audio_digest, chunk);
        // The child's praat folder goes with the run, also when the child
        // was stopped before it could clean up.
        struct PraatFolder {
            fs::path path;
            ~PraatFolder() {
                std::error_code ignored;
                if (!fs::is_symlink(fs::symlink_status(path))) fs::remove_all(path, ignored);
            }
        } praat_folder{m08_child::praat_folder_of(slot.path())};
        collect(m08_child::ENTRY, request, child_limits(m08_task::OPERATION), [&](std::string_view piece) {
            receiver.write(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
        });
        receiver.finish();
        return {};
    }

    // The copy under its name with the copied result's bytes, and its
    // metadata naming that one result.
    std::vector<Result> saved_copy() {
        const std::string copy_name = text_member(snapshot_, "copy_name");
        ordered_json item = snapshot_.at("copy_result");
        item["name"] = copy_name;
        ordered_json metadata;
        metadata["schema_version"] = "m08/1";
        metadata["audio_sha256"] = snapshot_.at("source_ref").at("sha256");
        metadata["results"] = ordered_json::array({item});
        const std::string text = metadata.dump();
        return {{copy_name, inputs_.at("audio")}, {std::string(m08_stream::METADATA_NAME), Bytes(text.begin(), text.end())}};
    }

    std::vector<Result> segment(ManagedScratch& scratch) {
        PortScratch view(scratch, port_.scratch_root());
        SegmentOptions options;
        options.audio_name = names_.count("audio") ? names_["audio"] : "audio.wav";
        if (inputs_.count("parent_result")) options.parent_result = inputs_["parent_result"];
        if (inputs_.count("legacy_result")) {
            options.legacy_result = inputs_["legacy_result"];
            options.legacy_name = names_["legacy_result"];
        }
        options.limits = child_limits("textgrid_segment");
        options.stop = stop_test();
        options.on_started = [this](long pid) {
            if (on_started_) on_started_(static_cast<pid_t>(pid));
        };
        SegmentBundle bundle = prepare_segments(
            inputs_.at("audio"), inputs_.at("textgrid"), text_member(snapshot_, "layer"), view, options,
            [this](const ScientificRun& run) { return collect(run.entry, run.request, run.limits); });
        std::vector<Result> results = results_of(bundle);
        const std::string document = write_json(bundle.manifest(), SPACED_JSON);
        results.push_back({std::string(SEGMENTS_DOCUMENT_NAME), Bytes(document.begin(), document.end())});
        return results;
    }

    // The results' outputs are made together and sealed together once every
    // one is written; each is written from offset 0 in the port's blocks.
    void publish(const std::vector<Result>& results) {
        if (results.empty()) return;
        check_stop();
        std::vector<OutputRequest> requests;
        for (const Result& r : results) {
            requests.push_back({r.name, OUTPUT_RESULT, static_cast<std::int64_t>(r.bytes.size())});
        }
        const std::vector<Json> records = port_.outputs(job_, requests);
        std::vector<std::string> ids;
        const auto block = static_cast<std::size_t>(port_.block_bytes());
        for (std::size_t i = 0; i < results.size(); ++i) {
            check_stop();
            const Bytes& bytes = results[i].bytes;
            ids.push_back(records.at(i).at("id").get<std::string>());
            for (std::size_t at = 0; at < bytes.size(); at += block) {
                const std::size_t n = std::min(block, bytes.size() - at);
                port_.write(job_, ids.back(), static_cast<std::int64_t>(at), std::span(bytes).subspan(at, n));
            }
        }
        port_.seal_all(job_, ids);
    }

    JobStore& store_;
    AcousticResourcesPort& port_;
    JobIdentity job_;
    std::string project_;
    Json snapshot_;
    std::string request_hash_;
    const StopEvent& stop_;
    std::function<void(pid_t)> on_started_;
    native::Evidence* evidence_;
    ExecutorHeartbeat heartbeat_;
    std::map<std::string, Bytes> inputs_;
    std::map<std::string, std::string> names_;
    // Roles whose bytes are the format and data chunks of the stored file.
    std::set<std::string> compacted_;

    // The digest that names the audio input: the stored file's, which the
    // bytes read were checked against (whole, or walked for a compacted
    // recording).
    std::string audio_identity() const {
        for (const Json& asset : snapshot_.at("input_assets")) {
            if (text_member(asset, "role") == "audio") return text_member(asset, "sha256");
        }
        return {};
    }
};

}  // namespace

io::Limits child_limits(std::string_view operation) {
    if (operation == m14_task::OPERATION) {
        return segment_limits().replace({.input_bytes = M14_CHILD_INPUT_BYTES,
                                         .output_bytes = M14_CHILD_OUTPUT_BYTES,
                                         .process_bytes = M14_CHILD_PROCESS_BYTES,
                                         .timeout_seconds = M14_CHILD_SECONDS});
    }
    if (operation == m06_task::OPERATION) return m06_executor::limits();
    if (operation == m07_task::OPERATION) return m07_executor::limits();
    if (operation == m08_task::OPERATION) {
        return segment_limits().replace({.output_bytes = m08_stream::MAX_STREAM_BYTES,
                                         .process_bytes = M08_CHILD_PROCESS_BYTES,
                                         .timeout_seconds = M08_CHILD_SECONDS});
    }
    if (operation == lpc_jobs::OPERATION) {
        return segment_limits().replace({.output_bytes = lpc_child::OUTPUT_BYTES,
                                         .process_bytes = LPC_CHILD_PROCESS_BYTES,
                                         .timeout_seconds = LPC_CHILD_SECONDS});
    }
    if (operation == spectrogram_audio_jobs::OPERATION) {
        return segment_limits().replace({.output_bytes = spectrogram_audio_child::OUTPUT_BYTES + 8,
                                         .process_bytes = spectrogram_audio_jobs::CHILD_PROCESS_BYTES,
                                         .timeout_seconds = spectrogram_audio_jobs::CHILD_SECONDS});
    }
    const double seconds = operation == "textgrid_segment" ? SEGMENT_CHILD_SECONDS : ANALYSIS_TIMEOUT_SECONDS;
    return segment_limits().replace({.output_bytes = ANALYSIS_OUTPUT_BYTES,
                                     .process_bytes = ANALYSIS_PROCESS_BYTES,
                                     .timeout_seconds = seconds});
}

std::vector<std::uint8_t> collect_scientific(const ScienceRun& run) {
    if (!on_linux()) throw AcousticFailure(SCIENTIFIC_PLATFORM_UNAVAILABLE);
    native::BoundedOptions options;
    options.stop = run.stop;
    options.evidence = run.evidence;
    if (run.on_started) options.on_started = [&](pid_t pid) { run.on_started(pid); };
    options.on_chunk = run.on_chunk;
    const std::string out = native::run_linux_entry(run.entry, run.request.string(), run.cwd, run.limits, options);
    return Bytes(out.begin(), out.end());
}

void execute_acoustic_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                            const std::function<void(pid_t)>& on_started, native::Evidence* process_evidence) {
    if (store.acoustic_files() == nullptr) throw std::runtime_error(std::string(EXECUTOR_UNAVAILABLE));
    // EGG analyses have an executor of their own, on both stores.
    if (snapshot_of(row).value("operation", "") == "egg_analysis") {
        egg_executor::execute_claim(store, row, worker_id, stop, on_started, process_evidence);
        return;
    }
    // Extended analyses and segmentations of bounded parents take the
    // streaming road.
    if (streaming_job(snapshot_of(row))) {
        execute_stream_claim(store, row, worker_id, stop, on_started, process_evidence);
        return;
    }
    Execution(store, row, worker_id, stop, on_started, process_evidence).run();
}

}  // namespace zav_worker

/*
 * Admits recording jobs and carries a claimed one from its stored inputs to its published outputs.
 * submit validates the request and checks that the server can run it before handing it to the
 * admission port; readmit takes the same path for a retry. execute_claim drives Execution::run,
 * which keeps a heartbeat around the work and reports either completion or one failure code. In
 * between, the inputs are read and hashed, the outputs reserved, the child run on scratch copies,
 * and its frame split and published, with stop requests checked along the way.
 */
#include "zav_worker/recording_jobs.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "zav_contracts/coded_error.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/recording_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/acoustic_executor.h"
#include "zav_worker/executor_heartbeat.h"
#include "zav_worker/files.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/job_resources.h"
#include "zav_worker/managed_scratch.h"
#include "zav_worker/native/capabilities.h"
#include "zav_worker/recording_child.h"
#include "zav_worker/store.h"

namespace zav_worker::recording_jobs {

namespace {

using namespace http_status;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::ordered_json;

// Frames x channels of a WAV header, read without decoding the samples.
std::int64_t sample_bytes(const Bytes& wav) {
    // Read-only cursor over the WAV for libsndfile's callbacks. It lives on the stack, which is
    // enough because the handle is closed before the function returns.
    struct View {
        const Bytes* bytes;
        sf_count_t at = 0;
    } view{&wav};
    SF_VIRTUAL_IO io{
        [](void* u) { return static_cast<sf_count_t>(static_cast<View*>(u)->bytes->size()); },
        [](sf_count_t offset, int whence, void* u) -> sf_count_t {
            auto* v = static_cast<View*>(u);
            const auto size = static_cast<sf_count_t>(v->bytes->size());
            const sf_count_t to = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? v->at : size) + offset;
            if (to < 0 || to > size) return -1;
            return v->at = to;
        },
        [](void* ptr, sf_count_t count, void* u) -> sf_count_t {
            auto* v = static_cast<View*>(u);
            const sf_count_t n =
                std::max<sf_count_t>(0, std::min(count, static_cast<sf_count_t>(v->bytes->size()) - v->at));
            if (n > 0) std::memcpy(ptr, v->bytes->data() + v->at, static_cast<std::size_t>(n));
            v->at += n;
            return n;
        },
        [](const void*, sf_count_t, void*) -> sf_count_t { return 0; },
        [](void* u) { return static_cast<View*>(u)->at; },
    };
    SF_INFO info{};
    SNDFILE* handle = sf_open_virtual(&io, SFM_READ, &info, &view);
    if (handle == nullptr) throw std::runtime_error("Unreadable recording input header");
    sf_close(handle);
    // The result is in bytes, at 4 per sample as for 32-bit floats, whatever the file's own sample
    // format: 48,000 stereo frames give 48,000 x 2 x 4 = 384,000.
    return static_cast<std::int64_t>(info.frames) * info.channels * 4;
}

std::string text_of(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) throw std::runtime_error(std::string("Missing ") + key);
    return found->get<std::string>();
}

class Execution {
public:
    Execution(JobStore& store, AcousticResourcesPort& port, const db::Row& row, const std::string& worker_id,
              const StopEvent& stop)
        : port_(port),
          job_{row.get<std::string>("id"), worker_id, row.get<std::int64_t>("generation")},
          snapshot_(snapshot_of(row)),
          stop_(stop),
          heartbeat_(store, port, job_, stop, PROGRESS_STARTED) {}

    // The work counts as complete only if the first beat succeeds, execute returns, and the
    // heartbeat finishes without a stop. Anything thrown on the way, including by complete itself,
    // ends in the single fail call below.
    void run() {
        try {
            if (!heartbeat_.beat()) throw io::Cancelled();
            heartbeat_.start();
            execute();
            const bool ended = heartbeat_.finish();
            if (!ended || stopped()) throw io::Cancelled();
            port_.complete(job_);
        } catch (...) {
            // Also reached when finish has already been called above, so finish must bear a second
            // call. A code recorded by the heartbeat takes precedence over the one derived from
            // the exception, which may be just the cancellation that followed from it.
            heartbeat_.finish();
            const auto recorded = heartbeat_.first_code();
            port_.fail(job_, recorded ? *recorded : code_of(std::current_exception()));
        }
    }

private:
    // Rethrows the stored exception to sort it by type. Cancellation and coded errors keep their
    // meaning; everything else is reduced to one general code, so its text does not reach the
    // port.
    static std::string code_of(const std::exception_ptr& failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const io::Cancelled&) {
            return "cancelled";
        } catch (const CodedError& e) {
            return e.code();
        } catch (...) {
            return "execution_failed";
        }
    }

    // Two sources end a run: the heartbeat's abort and the worker's stop event. The child's stop
    // callback uses this same test.
    bool stopped() const { return heartbeat_.aborted() || stop_.is_set(); }
    void check_stop() const {
        if (stopped()) throw io::Cancelled();
    }

    // Reads every input in port blocks; an input past MAX_INPUT_BYTES or
    // with another digest than at admission ends the run.
    std::vector<Bytes> read_inputs() {
        std::vector<Bytes> inputs;
        const std::int64_t block = port_.block_bytes();
        for (const Json& asset : snapshot_.at("input_assets")) {
            const std::string id = text_of(asset, "id");
            Bytes bytes;
            while (true) {
                check_stop();
                const Bytes piece = port_.read_input(job_, id, static_cast<std::int64_t>(bytes.size()), block);
                bytes.insert(bytes.end(), piece.begin(), piece.end());
                // Tested after each piece, so an oversized input is given up within one block of
                // the limit instead of being read whole.
                if (static_cast<std::int64_t>(bytes.size()) > MAX_INPUT_BYTES)
                    throw JobError("output_budget_exceeded", PAYLOAD_TOO_LARGE);
                // Only a piece shorter than the block marks the end. With a block of 4, an 8-byte
                // input is read at offsets 0 and 4 and needs a third read at 8, whose short answer
                // ends the loop.
                if (static_cast<std::int64_t>(piece.size()) < block) break;
            }
            const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (sha256_hex(text) != text_of(asset, "sha256")) throw JobError("input_unavailable", GONE);
            inputs.push_back(std::move(bytes));
        }
        return inputs;
    }

    void execute() {
        const Json& config = snapshot_.at("config");
        const std::string action = text_of(config, "action");
        std::vector<Bytes> inputs = read_inputs();
        heartbeat_.progress(PROGRESS_INPUTS_READ);

        // The reservations, before any child runs: the WAV by its estimate,
        // then the metadata.
        const bool has_wav = action != "noise";
        std::string wav_id;
        if (has_wav) {
            // Four bytes per sample is the widest of the child's output formats, so the estimate
            // also covers PCM_16 and PCM_24. A mono input of 480,000 frames reserves 1,920,000 +
            // 1,024 = 1,921,024 bytes.
            std::int64_t estimate = sample_bytes(inputs.front()) + WAV_ESTIMATE_ALLOWANCE;
            // A paste can be as long as both recordings together. With a single input, front and
            // back are the same element and it is counted twice.
            if (action == "paste") estimate += sample_bytes(inputs.back());
            wav_id = reserve(wav_name(action), std::min(MAX_WAV_BYTES, estimate));
        }
        const std::string metadata_id = reserve(std::string(METADATA_NAME), METADATA_BYTES);

        // Declared outside the scratch block because the WAV span taken from it by split_frame is
        // still read when publishing.
        Bytes output;
        {
            // Two inputs at the 100,000,000-byte limit leave 1,000,000 bytes of the budget for the
            // request file. The scratch object has to outlive the child, which opens these paths.
            ManagedScratch scratch(port_, job_, SCRATCH_BUDGET);
            Json paths = Json::array();
            for (const Bytes& input : inputs) paths.push_back(scratch.create(input, ".wav").string());
            // The copies on disk are enough from here on, so the memory, up to 100,000,000 bytes
            // for each input, is released before the child starts.
            inputs.clear();
            const std::string request = write_json(Json{{"paths", paths}, {"config", config}}, COMPACT_JSON);
            const auto path = scratch.create(
                std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), ".json");
            const io::Limits limits = io::Limits().replace({.input_bytes = 1,
                                                            .output_bytes = CHILD_OUTPUT_BYTES,
                                                            .process_bytes = CHILD_PROCESS_BYTES,
                                                            .timeout_seconds = CHILD_SECONDS});
            try {
                output = collect_scientific({.entry = recording_child::ENTRY,
                                             .request = path,
                                             .cwd = port_.scratch_root(),
                                             .limits = limits,
                                             .stop = [this] { return stopped(); }});
            } catch (const io::Cancelled&) {
                throw;
            } catch (const std::exception&) {
                // A child that fails because the job was stopped is reported as cancelled; only a
                // failure without a stop becomes execution_failed.
                check_stop();
                throw std::runtime_error("execution_failed");
            }
        }
        check_stop();
        const auto [header, rest] = split_frame(output);
        // A missing "ok" counts as a refusal. The child's own error text stays in the header and
        // is not passed on; the job gets the fixed invalid-input code.
        if (header.value("ok", false) != true) throw JobError(std::string(INVALID_INPUT), UNPROCESSABLE);
        heartbeat_.progress(PROGRESS_CHILD_DONE);
        if (has_wav) {
            if (rest.size() < 4 || std::memcmp(rest.data(), "RIFF", 4) != 0) throw std::runtime_error("not a WAV");
            publish(wav_id, rest);
        }
        const std::string metadata = write_json(header.at("metadata"), COMPACT_JSON);
        // The frame header may hold 10,000 bytes but the metadata output only 4,096, so a valid
        // frame can still fail here. By then the WAV, if there is one, has been published.
        if (static_cast<std::int64_t>(metadata.size()) > METADATA_BYTES)
            throw JobError("output_budget_exceeded", PAYLOAD_TOO_LARGE);
        publish(metadata_id, std::span(reinterpret_cast<const std::uint8_t*>(metadata.data()), metadata.size()));
    }

    // An output of up to `bytes`; its exact length is set when it is written.
    std::string reserve(const std::string& name, std::int64_t bytes) {
        check_stop();
        const Json record = port_.output(job_, name, OUTPUT_RESULT, bytes);
        // Remembered so that publish can hold the final length against the reserved one.
        reserved_[record.at("id").get<std::string>()] = bytes;
        return record.at("id").get<std::string>();
    }

    // Puts the whole content into a reserved output in a fixed order: set the exact length, write
    // the blocks, then seal. Empty content is refused, and so is anything longer than its
    // reservation; an id that was never reserved makes at throw.
    void publish(const std::string& id, std::span<const std::uint8_t> bytes) {
        check_stop();
        if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > reserved_.at(id))
            throw JobError("output_budget_exceeded", PAYLOAD_TOO_LARGE);
        // resize is reached through FilePipeline, so a port of another kind fails here before
        // anything is written.
        auto* files = dynamic_cast<FilePipeline*>(&port_);
        if (files == nullptr) throw std::runtime_error("execution_failed");
        files->resize(job_, id, static_cast<std::int64_t>(bytes.size()));
        const auto block = static_cast<std::size_t>(port_.block_bytes());
        // The last block is cut to what remains: 10 bytes with a block of 4 go out as 4, 4 and 2
        // at offsets 0, 4 and 8.
        for (std::size_t at = 0; at < bytes.size(); at += block)
            port_.write(job_, id, static_cast<std::int64_t>(at), bytes.subspan(at, std::min(block, bytes.size() - at)));
        port_.seal(job_, id);
    }

    AcousticResourcesPort& port_;
    JobIdentity job_;
    Json snapshot_;
    const StopEvent& stop_;
    // Members are built in declaration order and the constructor passes job_ to the heartbeat, so
    // this must stay below job_.
    ExecutorHeartbeat heartbeat_;
    std::map<std::string, std::int64_t> reserved_;
};

}  // namespace

std::string wav_name(std::string_view action) { return "录音-" + std::string(action) + ".wav"; }

Json submit(JobStore& store, const std::string& owner, const Json& body, const std::optional<std::string>& retry_of) {
    // Validation comes first, so a malformed body is reported as such even on a server that cannot
    // run recordings.
    const Json request = zav_api::RecordingRequest().validate(body);
    JobResourcesPort* port = store.files();
    ServerAdmissionPort* admission = port != nullptr ? port->admission() : nullptr;
    if (admission == nullptr || !admission->web_workspaces() || store.acoustic_files() == nullptr ||
        native::platform_name() != "linux")
        throw JobError(std::string(UNAVAILABLE), http_status::UNAVAILABLE);
    const native::LinuxCapabilities linux_ops = native::linux_capabilities(store);
    if (std::find(linux_ops.ready.begin(), linux_ops.ready.end(), OPERATION) == linux_ops.ready.end())
        throw JobError(std::string(UNAVAILABLE), http_status::UNAVAILABLE);
    return admission->submit(owner, request, retry_of);
}

Json readmit(JobStore& store, const Readmission& call) {
    return submit(store, call.owner, call.request, call.retry_of);
}

std::pair<Json, std::span<const std::uint8_t>> split_frame(std::span<const std::uint8_t> output) {
    if (output.size() < 4) throw std::runtime_error("recording child frame too short");
    std::uint32_t n = 0;
    // Goes from the highest byte down to undo the little-endian order: 10 27 00 00 (hex) gives
    // 0x2710 = 10,000, the largest length accepted.
    for (int i = 3; i >= 0; --i) n = (n << 8) | output[static_cast<std::size_t>(i)];
    if (n == 0 || n > MAX_HEADER_BYTES || 4 + std::size_t(n) > output.size())
        throw std::runtime_error("recording child header length");
    Json header = Json::parse(output.begin() + 4, output.begin() + 4 + n);
    if (!header.is_object()) throw std::runtime_error("recording child header");
    // The returned span points into output, so the caller must keep that buffer alive while using
    // it.
    return {std::move(header), output.subspan(4 + n)};
}

void execute_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop) {
    AcousticResourcesPort* port = store.acoustic_files();
    // Without a port there is nowhere to record a failure, so this one goes to the caller, whereas
    // run reports its failures through the port.
    if (port == nullptr) throw std::runtime_error("execution_failed");
    Execution(store, *port, row, worker_id, stop).run();
}

}  // namespace zav_worker::recording_jobs

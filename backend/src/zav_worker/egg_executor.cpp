/*
 * Carries one claimed job through on the calling thread: the recording goes into job storage, the
 * child analyses it, and its files come back as sealed results. Control runs straight down `run`,
 * and whatever throws there lands in its one catch, which records the failure. The heartbeat and
 * the stop event are asked before and after each long step and between blocks, so a cancelled job
 * ends at the next block. The ids in `temporaries_` are the state shared by the steps: `header`
 * adds to them, and both ways out of `run` release them.
 */
#include "zav_worker/egg_executor.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "zav_contracts/egg_models.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/acoustic_executor.h"
#include "zav_worker/cli.h"
#include "zav_contracts/coded_error.h"
#include "zav_worker/egg_child.h"
#include "zav_worker/egg_jobs.h"
#include "zav_worker/executor_heartbeat.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/managed_scratch.h"
#include "zav_worker/segmentation.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/store.h"

namespace zav_worker::egg_executor {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::ordered_json;

constexpr std::string_view AUDIO_ROLE = "audio";

// A missing member and one of another type fail alike, so a damaged snapshot cannot pass as an
// empty id or digest.
std::string text_member(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) throw std::invalid_argument(std::string("Missing ") + key);
    return found->get<std::string>();
}

// Holds one job from claim to outcome and serves a single call of `run`. It keeps references to
// the port and the stop event, so both must outlive it. The snapshot is its own copy, and
// references into it stay good for the whole run.
class Execution {
public:
    Execution(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
              const std::function<void(pid_t)>& on_started, native::Evidence* evidence)
        : port_(*store.acoustic_files()),
          job_{row.get<std::string>("id"), worker_id, row.get<std::int64_t>("generation")},
          snapshot_(snapshot_of(row)),
          server_(store.postgres()),
          stop_(stop),
          on_started_(on_started),
          evidence_(evidence),
          heartbeat_(store, port_, job_, stop, PROGRESS_START) {}

    // Failures of the steps do not reach the caller: the catch turns them into the job's recorded
    // state. What the catch itself throws, from `port_.fail` for instance, does go on to the
    // caller.
    void run() {
        try {
            // One beat is made here before the thread starts, so a claim that is already lost ends
            // before a slot is made or a byte copied.
            if (!heartbeat_.beat()) throw io::Cancelled();
            heartbeat_.start();
            const Json& source = source_record();
            const Json& config = snapshot_.at("config");
            // A config without the revision compares as null, which is unequal, and so gets the
            // smaller server output limit.
            const bool desktop_revision = config.value("egg_bundle_revision", Json()) == egg_jobs::BUNDLE_REVISION;
            // Declared outside the scratch block because the files are published after the scratch
            // has been closed.
            std::vector<Result> results;
            {
                ManagedScratch scratch(port_, job_, MANAGED_SCRATCH_BUDGET, copy_block());
                // This must come before `copy_source`: on the desktop it makes the source slot and
                // sets `source_id_`, to which the copy is written.
                const Bytes head = header(source, config.at("analysis"));
                fs::path path;
                if (server_) {
                    path = stream_request(scratch, head, source);
                } else {
                    // The copy is complete and its digest checked before the request naming it
                    // exists, so the child cannot be started on half a recording.
                    copy_source(source);
                    path = scratch.create(head, ".json");
                }
                const io::Limits limits = child_limits(desktop_revision);
                const Bytes output = collect_scientific({.entry = egg_child::ENTRY,
                                                         .request = path,
                                                         .cwd = port_.scratch_root(),
                                                         .limits = limits,
                                                         .stop = [this] { return stopped(); },
                                                         .on_started = on_started_,
                                                         .evidence = evidence_});
                // Output collected while a stop came in is dropped here, before unpacking and
                // checking it.
                check_stop();
                results = checked(unpack_bundle(output, limits.output_bytes()), source, config.at("analysis"));
                scratch.close();
            }
            publish(results);
            check_stop();
            release_temporaries();
            // The heartbeat ends before the job is completed, so no beat runs against a finished
            // job. Its answer and a last look at the stop event decide whether completion may
            // still happen.
            const bool ended = heartbeat_.finish();
            if (!ended || stopped()) throw io::Cancelled();
            port_.complete(job_);
        } catch (...) {
            // This may be the second call of `finish`, when the failure came after the one above;
            // the release below likewise handles just the ids still listed.
            heartbeat_.finish();
            release_temporaries();
            // A code noted by the heartbeat goes first, because the exception caught here may be
            // no more than the `Cancelled` that followed from it.
            const auto recorded = heartbeat_.first_code();
            port_.fail(job_, recorded ? *recorded : public_error(std::current_exception()));
        }
    }

private:
    struct Result {
        std::string name;
        Bytes bytes;
    };

    // Two sources end a run: the heartbeat giving the job up, and the worker's own stop event. The
    // child's runner polls this too, through the `stop` callback.
    bool stopped() const { return heartbeat_.aborted() || stop_.is_set(); }
    void check_stop() const {
        if (stopped()) throw io::Cancelled();
    }

    // The first asset with the audio role is taken and later ones are ignored. Its size is checked
    // here, before a slot of that size is asked for. The reference returned points into
    // `snapshot_`.
    const Json& source_record() const {
        for (const Json& asset : snapshot_.at("input_assets")) {
            if (asset.value("role", "") == AUDIO_ROLE) {
                if (asset.at("size_bytes").get<std::int64_t>() > MAX_SOURCE_BYTES) {
                    throw AcousticFailure("egg_input_budget");
                }
                return asset;
            }
        }
        throw JobError(std::string(INPUT_UNAVAILABLE_CODE), 410);
    }

    // A temporary output of the job, released before completion.
    std::string temporary(std::string_view name, std::int64_t bytes) {
        const std::string id = port_.output(job_, std::string(name), OUTPUT_TEMPORARY, bytes).at("id").get<std::string>();
        temporaries_.push_back(id);
        return id;
    }

    // Each id leaves the list before its release is tried, so a failing release is not repeated
    // and the loop ends whatever the port does.
    void release_temporaries() {
        while (!temporaries_.empty()) {
            const std::string id = temporaries_.back();
            temporaries_.pop_back();
            try {
                port_.release_scratch(job_, id);
            } catch (...) {  // the port's own clean-up removes what is left
            }
        }
    }

    // The largest block the port reads and writes at once: the server's file
    // store takes smaller blocks than the copy's own.
    std::int64_t copy_block() const { return std::min(COPY_BLOCK_BYTES, port_.block_bytes()); }

    [[noreturn]] static void unavailable() { throw JobError(std::string(INPUT_UNAVAILABLE_CODE), 410); }

    // Reads the source block by block through the port, handing each block
    // and its offset to `sink`, and hashes it on the way: a short or changed
    // source fails the job.
    void read_source_blocks(const Json& source, const std::function<void(const Bytes&, std::int64_t)>& sink) {
        const std::string input = text_member(source, "id");
        const std::int64_t size = source.at("size_bytes").get<std::int64_t>();
        Sha256 sha;
        // The offset moves by what was really received, so a block shorter than asked for is fine,
        // while an empty one before the end means the source is cut short. With 1 MiB blocks,
        // 2,621,440 bytes are asked for as 1,048,576 twice and then 524,288. A source of size 0
        // skips the loop and its division.
        for (std::int64_t at = 0; at < size;) {
            check_stop();
            const Bytes block = port_.read_input(job_, input, at, std::min(copy_block(), size - at));
            if (block.empty()) unavailable();
            sha.update(block.data(), block.size());
            sink(block, at);
            at += static_cast<std::int64_t>(block.size());
            // Half way through, this gives 0.01 + 0.09 x 0.5 = 0.055.
            heartbeat_.progress(PROGRESS_START + PROGRESS_COPY_SPAN * static_cast<double>(at) / static_cast<double>(size));
        }
        // The digest is known only after the last block has gone to `sink`, so what the sink wrote
        // may not be used until this function returns.
        if (sha.hex() != text_member(source, "sha256")) unavailable();
    }

    // Streams the source into "egg-source.wav" through the port.
    void copy_source(const Json& source) {
        read_source_blocks(source, [&](const Bytes& block, std::int64_t at) { port_.write(job_, source_id_, at, block); });
    }

    // The server's request file: the header, then the recording's bytes,
    // each block written to the scratch as it is read and hashed on the
    // way. A short or changed source fails the job before any child starts
    // and its request file is released again.
    fs::path stream_request(ManagedScratch& scratch, std::span<const std::uint8_t> head, const Json& source) {
        const std::int64_t size = source.at("size_bytes").get<std::int64_t>();
        // Tighter than the bound in `source_record`, and checked before space for the header and
        // the recording is reserved.
        if (size > egg_jobs::BYTES_SOURCE_MAX_BYTES) throw AcousticFailure("egg_input_budget");
        const auto total = static_cast<std::int64_t>(head.size()) + size;
        return scratch.create_streamed(total, ".json", [&](const ManagedScratch::Append& append) {
            append(head);
            read_source_blocks(source, [&](const Bytes& block, std::int64_t) { append(block); });
        });
    }

    // Besides building the text, this makes the temporary slots whose paths the text carries, so
    // calling it twice would make them twice.
    Bytes header(const Json& source, const Json& analysis) {
        ordered_json h;
        h["config"] = analysis;
        h["sha256"] = text_member(source, "sha256");
        h["input_name"] = source.contains("name") && source["name"].is_string() ? source["name"].get<std::string>()
                                                                              : std::string(egg_child::DEFAULT_INPUT_NAME);
        if (!server_) {
            // The copy is made after the header's other fields; its path is
            // known once the slot exists.
            source_id_ = temporary(SOURCE_SLOT, source.at("size_bytes").get<std::int64_t>());
            h["source_path"] = port_.scratch_path(job_, source_id_).string();
        }
        // The slot for the native program is made only when its track is wanted, the mode is not
        // "inverse" and the port names a program.
        const bool reaper = analysis.value("keep_reaper_f0", false) && analysis.value("mode", "") != "inverse";
        if (const auto binary = port_.reaper_binary(); reaper && binary) {
            const std::string native = temporary(NATIVE_SLOT, NATIVE_SLOT_BYTES);
            h["native_scratch"] = port_.scratch_path(job_, native).string();
            h["reaper_binary"] = binary->string();
        }
        std::string text = write_json(h, SPACED_JSON);
        // The line feed counts towards the limit: 16,383 characters of JSON pass, 16,384 do not.
        if (text.size() + 1 > egg_child::HEADER_MAX_BYTES) throw std::length_error("EGG request header too long");
        text.push_back('\n');
        return Bytes(text.begin(), text.end());
    }

    // The bundle's files, after the checks of its source and its file set.
    std::vector<Result> checked(SegmentBundle bundle, const Json& source, const Json& analysis) {
        // An absent kind or digest reads as empty text and so fails the comparison like a wrong
        // one.
        const auto& manifest = bundle.manifest();
        if (manifest.value("kind", "") != egg_child::PREPARED_KIND ||
            manifest.value("audio_sha256", "") != text_member(source, "sha256")) {
            throw std::runtime_error("EGG bundle of another source");
        }
        std::vector<std::string> names, expected;
        for (const auto& file : manifest.at("files")) names.push_back(file.at("name").get<std::string>());
        const Json config = zav_api::EggTaskConfig().validate(analysis);
        for (std::string_view name : zav_api::expected_names(config)) expected.emplace_back(name);
        // The sorting is done on a copy, since `names` must keep the manifest's order to match the
        // payloads by index below. Comparing sorted lists, not sets, also refuses a name that
        // appears twice.
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        std::sort(expected.begin(), expected.end());
        if (sorted != expected) throw std::runtime_error("EGG bundle with another file set");
        std::vector<Bytes> payloads = bundle.take_payloads();
        std::vector<Result> out;
        for (std::size_t i = 0; i < names.size(); ++i) out.push_back({names[i], std::move(payloads.at(i))});
        return out;
    }

    void publish(const std::vector<Result>& results) {
        std::int64_t total = 0;
        for (const Result& r : results) total += static_cast<std::int64_t>(r.bytes.size());
        total = std::max<std::int64_t>(total, 1);
        std::int64_t written = 0;
        heartbeat_.progress(PROGRESS_PUBLISH_START);
        if (results.empty()) return;
        // The outputs are made together, written in turn and sealed together.
        check_stop();
        std::vector<OutputRequest> requests;
        for (const Result& r : results) requests.push_back({r.name, OUTPUT_RESULT, static_cast<std::int64_t>(r.bytes.size())});
        // The records are matched to the results by position, so requests and results must stay in
        // the same order.
        const std::vector<Json> records = port_.outputs(job_, requests);
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < results.size(); ++i) {
            const Result& r = results[i];
            check_stop();
            const std::string id = records.at(i).at("id").get<std::string>();
            ids.push_back(id);
            // An empty file writes no block, but its id is in the list and it is sealed with the
            // others.
            for (std::size_t at = 0; at < r.bytes.size(); at += COPY_BLOCK_BYTES) {
                check_stop();
                const std::size_t n = std::min<std::size_t>(COPY_BLOCK_BYTES, r.bytes.size() - at);
                port_.write(job_, id, static_cast<std::int64_t>(at), std::span(r.bytes).subspan(at, n));
                written += static_cast<std::int64_t>(n);
                heartbeat_.progress(PROGRESS_PUBLISH_START + PROGRESS_PUBLISH_SPAN * static_cast<double>(written) /
                                                                 static_cast<double>(total));
            }
        }
        // Sealing waits until the last file is written: a failure or stop before this point leaves
        // none of the outputs sealed.
        port_.seal_all(job_, ids);
    }

    AcousticResourcesPort& port_;
    JobIdentity job_;
    Json snapshot_;
    bool server_;
    const StopEvent& stop_;
    std::function<void(pid_t)> on_started_;
    native::Evidence* evidence_;
    // Built from `port_` and `job_`, so it must stay declared after them: members are initialised
    // in the order of declaration.
    ExecutorHeartbeat heartbeat_;
    std::vector<std::string> temporaries_;
    std::string source_id_;
};

}  // namespace

// Only these three bounds are replaced; the others remain those of `segment_limits`.
io::Limits child_limits(bool desktop_revision) {
    return segment_limits().replace({.output_bytes = desktop_revision ? DESKTOP_OUTPUT_BYTES : SERVER_OUTPUT_BYTES,
                                     .process_bytes = CHILD_PROCESS_BYTES,
                                     .timeout_seconds = CHILD_SECONDS});
}

void execute_claim(JobStore& store, const db::Row& row, const std::string& worker_id, const StopEvent& stop,
                   const std::function<void(pid_t)>& on_started, native::Evidence* evidence) {
    // Checked before the constructor dereferences the pointer. This failure goes to the caller and
    // is not recorded on the job.
    if (store.acoustic_files() == nullptr) throw std::runtime_error(std::string(EXECUTOR_UNAVAILABLE));
    Execution(store, row, worker_id, stop, on_started, evidence).run();
}

}  // namespace zav_worker::egg_executor

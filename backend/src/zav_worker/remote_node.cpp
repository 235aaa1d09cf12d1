/*
 * Runs one claimed attempt on a compute node from start to end. The inputs named by the claim are
 * read in chunks over a NodeLink and checked, turned into a request file for a scientific child
 * process, and the files in the child's bundle are uploaded before the attempt is completed. A
 * failure inside that sequence is turned into one of the protocol's codes and reported through the
 * same link. While the child runs, a second thread keeps the lease alive; it is joined before the
 * upload phase begins, so the two threads do not use the link at the same time.
 */
#include "zav_worker/remote_node.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_contracts/egg_models.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/lpc_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/acoustic_executor.h"
#include "zav_worker/egg_child.h"
#include "zav_worker/egg_executor.h"
#include "zav_worker/egg_jobs.h"
#include "zav_worker/lpc_child.h"
#include "zav_worker/lpc_jobs.h"
#include "zav_worker/segmentation.h"

namespace zav_worker {

// ---- CoordinatorLink

std::string CoordinatorLink::read(const std::string& attempt_id, std::int64_t generation, const std::string& asset_id,
                                  std::int64_t offset, std::int64_t size) {
    // The link supplies the token on each call, so the code that runs an attempt never handles it.
    // Exceptions of the coordinator pass through unchanged.
    return coordinator_.read(token_, attempt_id, generation, asset_id, offset, size);
}
Json CoordinatorLink::heartbeat(const std::string& attempt_id, std::int64_t generation, const std::string& phase,
                                std::int64_t node_bytes) {
    return coordinator_.heartbeat(token_, attempt_id, generation, phase, node_bytes);
}
Json CoordinatorLink::output(const std::string& attempt_id, const RemoteOutput& body) {
    return coordinator_.output(token_, attempt_id, body);
}
Json CoordinatorLink::write(const std::string& attempt_id, std::int64_t generation, const std::string& upload_id,
                            std::int64_t offset, std::string_view data, const std::string& sha256) {
    return coordinator_.write(token_, attempt_id, generation, upload_id, offset, data, sha256);
}
Json CoordinatorLink::complete(const std::string& attempt_id, std::int64_t generation) {
    return coordinator_.complete(token_, attempt_id, generation);
}
void CoordinatorLink::fail(const std::string& attempt_id, std::int64_t generation, const std::string& code) {
    coordinator_.fail(token_, attempt_id, generation, code);
}

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::ordered_json;

// Bytes that arrived other than the claim described them.
class TransferMismatch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The node stopped: shutting down, or the attempt is no longer ours.
class NodeStopped : public std::runtime_error {
public:
    NodeStopped() : std::runtime_error("node stopped") {}
};

// One output file, with the name the bundle's manifest gives it; that name also feeds the protocol
// key at upload.
struct Result {
    std::string name;
    Bytes bytes;
};

// A missing key and a value that is not a string are refused alike, so callers can use the result
// without further checks.
std::string text(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) throw std::invalid_argument(std::string("claim without ") + key);
    return found->get<std::string>();
}

// Beats the attempt's lease in the compute phase until stopped; a refused
// beat (a stale attempt, a revoked token) marks the attempt lost.
class ComputeHeartbeat {
public:
    // The thread starts in the constructor's body, when the mutex, condition variable and flags
    // already exist. The link is held by reference and must outlive this object.
    ComputeHeartbeat(NodeLink& link, std::string attempt, std::int64_t generation, double period)
        : link_(link), attempt_(std::move(attempt)), generation_(generation), period_(period) {
        thread_ = std::thread([this] { loop(); });
    }
    // Joining here matters when the child run throws: destroying a thread that is still joinable
    // would terminate the process.
    ~ComputeHeartbeat() { stop(); }
    // May be called again, as the destructor does after an explicit stop; the second call finds
    // nothing to join. It can block until a beat already under way returns.
    void stop() {
        {
            // The flag changes under the mutex so that the loop cannot test it, miss the
            // notification and then sleep a whole period.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Polled by the child's stop condition while the loop may be writing it, hence the atomic.
    bool lost() const { return lost_; }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        // Returns false only when the period passed without a stop, so the first beat comes one
        // full period after the start; run() has already sent one on entering the phase.
        while (!wake_.wait_for(lock, std::chrono::duration<double>(period_), [this] { return done_; })) {
            // The lock is dropped during the call so that stop() can set its flag without waiting
            // for the link.
            lock.unlock();
            try {
                link_.heartbeat(attempt_, generation_, "compute", 0);
            } catch (...) {
                // One exception of whatever kind is enough, and it must not leave the thread
                // function, which would terminate the process. The loop then ends and sends no
                // further beats.
                lost_ = true;
            }
            lock.lock();
            if (lost_) return;
        }
    }

    NodeLink& link_;
    std::string attempt_;
    std::int64_t generation_;
    double period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> lost_{false};
    std::thread thread_;
};

// An output key of the protocol (ASCII letters, digits, '_', '-'; 1 to 64)
// from a file name and its place.
std::string output_key(std::size_t index, const std::string& name) {
    // The one-based position keeps keys distinct when replacement makes names equal: "a.b" and
    // "a_b" in the first two places become "f1_a_b" and "f2_a_b".
    std::string key = "f" + std::to_string(index + 1) + "_";
    for (char c : name) {
        // The prefix counts towards the 64 characters, so a long name loses its tail.
        if (key.size() >= 64) break;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        // Works byte by byte, so a UTF-8 character of several bytes becomes several underscores.
        key.push_back(plain ? c : '_');
    }
    return key;
}

// The state of a single attempt: download() fills inputs_, compute() reads them, upload() sends
// what compute() returned. Link, claim and options are kept as references and must outlive the
// run.
class NodeRun {
public:
    // A claim without a usable attempt id or generation throws from here, before run() can catch
    // it, because fail() needs both values.
    NodeRun(NodeLink& link, const Json& claim, const fs::path& folder, const NodeOptions& options)
        : link_(link),
          claim_(claim),
          folder_(folder),
          options_(options),
          attempt_(text(claim, "attempt_id")),
          generation_(claim.at("generation").get<std::int64_t>()) {}

    NodeOutcome run() {
        NodeOutcome outcome;
        try {
            download();
            // Also tests the lease between phases: a refused beat throws, and the computation is
            // not started.
            link_.heartbeat(attempt_, generation_, "compute", downloaded_);
            std::vector<Result> results = compute();
            link_.heartbeat(attempt_, generation_, "upload", downloaded_);
            upload(results);
            outcome.result_manifest = link_.complete(attempt_, generation_);
            // Set only after complete() has returned; if that call throws, the attempt takes the
            // failure path below.
            outcome.completed = true;
            return outcome;
        } catch (...) {
            // Kept because it is examined twice, once for the code and once for the message.
            const std::exception_ptr failure = std::current_exception();
            // A requested shutdown wins over the exception's own type, since stopping is what
            // makes the child or a check throw. Without one, NodeStopped means a lost lease and
            // becomes "cancelled", which, unlike "node_shutdown", is not among the retryable
            // codes.
            outcome.code = stopping() ? "node_shutdown" : node_failure_code(failure);
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                outcome.detail = e.what();
            } catch (...) {
                outcome.detail = "unknown failure";
            }
            try {
                link_.fail(attempt_, generation_, outcome.code);
            } catch (const std::exception& e) {  // the attempt already ended (lease lost, revoked)
                // The refusal is appended, so the original cause stays first in the detail and the
                // outcome keeps its code.
                outcome.detail += std::string("; fail refused: ") + e.what();
            }
            return outcome;
        }
    }

private:
    // Without a stop object the run cannot be asked to shut down.
    bool stopping() const { return options_.stop != nullptr && options_.stop->is_set(); }
    void check_stop() const {
        if (stopping()) throw NodeStopped();
    }

    // The claim's inputs by asset id, each read whole and checked.
    void download() {
        for (const Json& input : claim_.at("inputs")) {
            const std::string id = text(input, "id");
            const std::int64_t size = input.at("size_bytes").get<std::int64_t>();
            Bytes bytes;
            bytes.reserve(static_cast<std::size_t>(size));
            while (static_cast<std::int64_t>(bytes.size()) < size) {
                check_stop();
                const auto at = static_cast<std::int64_t>(bytes.size());
                // The offset is the number of bytes held so far. An input of 2'500'000 bytes is
                // read as 1'048'576 at 0, 1'048'576 at 1'048'576 and 402'848 at 2'097'152.
                const std::string block = link_.read(attempt_, generation_, id, at, std::min(REMOTE_CHUNK_BYTES, size - at));
                // An empty block makes no progress and would otherwise repeat the same read
                // forever.
                if (block.empty()) throw TransferMismatch("input " + id + " ended early");
                bytes.insert(bytes.end(), block.begin(), block.end());
            }
            // The size test catches a block longer than requested; the hash covers the whole
            // input, including an empty one, for which no read is made.
            if (static_cast<std::int64_t>(bytes.size()) != size || digest(bytes) != text(input, "sha256")) {
                throw TransferMismatch("input " + id + " differs from its claim");
            }
            downloaded_ += size;
            inputs_[id] = std::move(bytes);
        }
    }

    // The downloaded bytes of the input in `role` of the snapshot, if any.
    const Bytes* role(const char* name) const {
        // An absent or null reference means an optional input was not given and yields a null
        // pointer; a reference to an asset that was not downloaded is an error. The pointer stays
        // valid because inputs_ is not changed after download().
        const Json& refs = claim_.at("snapshot").at("input_refs");
        const auto ref = refs.find(name);
        if (ref == refs.end() || ref->is_null()) return nullptr;
        const auto found = inputs_.find(text(*ref, "asset_id"));
        if (found == inputs_.end()) throw std::invalid_argument(std::string("claim without its ") + name + " input");
        return &found->second;
    }

    // Each operation's branch prepares three things: the request bytes, the child's entry with its
    // limits, and a check that ties the returned bundle to the inputs sent. Writing the file,
    // running the child and unpacking are then common to them.
    std::vector<Result> compute() {
        const std::string operation = text(claim_, "operation");
        const Json& analysis = claim_.at("snapshot").at("config").at("analysis");
        const Bytes* audio = role("audio");
        if (audio == nullptr) throw std::invalid_argument("claim without its audio input");

        Bytes request;
        std::string_view entry;
        io::Limits limits = child_limits(lpc_jobs::OPERATION);
        std::function<std::vector<Result>(SegmentBundle)> check;
        if (operation == lpc_jobs::OPERATION) {
            const Bytes* grid = role("textgrid");
            std::optional<std::span<const std::uint8_t>> textgrid;
            // A view of the downloaded bytes, not a copy.
            if (grid != nullptr) textgrid = *grid;
            request = lpc_child::request_file(analysis, *audio, textgrid, "audio.wav");
            entry = lpc_child::ENTRY;
            const std::string audio_sha = digest(*audio);
            const Json grid_sha = grid ? Json(digest(*grid)) : Json(nullptr);
            check = [audio_sha, grid_sha](SegmentBundle bundle) {
                // The bundle must carry the hashes of the very inputs sent; the grid's is null
                // when no TextGrid was given.
                if (!lpc_child::bundle_matches(bundle.manifest(), audio_sha, grid_sha)) {
                    throw io::FormatError(std::string(SOURCE_MISMATCH));
                }
                return results(std::move(bundle));
            };
        } else if (operation == egg_jobs::OPERATION) {
            // The server's form of the request: the recording's bytes follow
            // the header line.
            if (static_cast<std::int64_t>(audio->size()) > egg_jobs::BYTES_SOURCE_MAX_BYTES) {
                throw AcousticFailure("egg_input_budget");
            }
            // The ordered type writes the keys in the order they are set here.
            ordered_json header;
            header["config"] = analysis;
            header["sha256"] = digest(*audio);
            header["input_name"] = std::string(egg_child::DEFAULT_INPUT_NAME);
            std::string line = write_json(header, SPACED_JSON);
            // The added one is the newline that ends the header.
            if (line.size() + 1 > egg_child::HEADER_MAX_BYTES) throw std::length_error("EGG request header too long");
            line.push_back('\n');
            request.assign(line.begin(), line.end());
            request.insert(request.end(), audio->begin(), audio->end());
            entry = egg_child::ENTRY;
            const bool desktop_revision =
                claim_.at("snapshot").at("config").value("egg_bundle_revision", Json()) == egg_jobs::BUNDLE_REVISION;
            // Replaces the limits set above; a snapshot without a bundle revision compares unequal
            // and counts as not the desktop revision.
            limits = egg_executor::child_limits(desktop_revision);
            const std::string audio_sha = digest(*audio);
            const Json config = zav_api::EggTaskConfig().validate(analysis);
            check = [audio_sha, config](SegmentBundle bundle) {
                const auto& manifest = bundle.manifest();
                if (manifest.value("kind", "") != egg_child::PREPARED_KIND ||
                    manifest.value("audio_sha256", "") != audio_sha) {
                    throw io::FormatError(std::string(SOURCE_MISMATCH));
                }
                std::vector<std::string> names, expected;
                for (const auto& file : manifest.at("files")) names.push_back(file.at("name").get<std::string>());
                for (std::string_view name : zav_api::expected_names(config)) expected.emplace_back(name);
                // Sorting both lists makes the order in the bundle irrelevant, while a missing,
                // extra or repeated file still makes them differ.
                std::sort(names.begin(), names.end());
                std::sort(expected.begin(), expected.end());
                if (names != expected) throw io::FormatError(std::string(SOURCE_MISMATCH));
                return results(std::move(bundle));
            };
        } else {
            throw std::invalid_argument("operation without a node runner: " + operation);
        }
        // The smaller of the child's own limit and the claim's budget plus framing applies: a
        // budget of 100'000'000 allows at most 102'000'000 bytes of bundle.
        limits = limits.replace({.output_bytes =
                                     std::min(limits.output_bytes(), claim_.at("max_output_bytes").get<std::int64_t>() +
                                                                         BUNDLE_FRAME_ALLOWANCE)});

        const fs::path path = folder_ / NODE_REQUEST_NAME;
        // Declared before the file is written, so a partly written request is removed too, on
        // every way out of this function. The error_code form keeps the destructor from throwing.
        struct Remove {
            fs::path path;
            ~Remove() {
                std::error_code ec;
                fs::remove(path, ec);
            }
        } remove{path};
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(request.data()), static_cast<std::streamsize>(request.size()));
            // Flushing brings buffered write errors to light here; the enclosing block then closes
            // the file before the child is started.
            if (!out.flush()) throw std::runtime_error("cannot write the request file");
        }
        // The request now exists on disk, so its copy in memory is given up before the child runs.
        request.clear();
        request.shrink_to_fit();

        const double lease = claim_.value("lease_remaining_seconds", 60.0);
        // A configured period wins. Otherwise it is a third of the remaining lease, so 60 seconds
        // gives a beat every 20 unless the floor is higher; this leaves room for a late beat
        // before the lease ends.
        const double period = options_.heartbeat_seconds > 0 ? options_.heartbeat_seconds
                                                             : std::max(HEARTBEAT_FLOOR_SECONDS, lease / 3.0);
        ComputeHeartbeat beat(link_, attempt_, generation_, period);
        // The stop condition lets a lost lease or a shutdown end the child early.
        const Bytes output = collect_scientific({.entry = entry,
                                                 .request = path,
                                                 .cwd = folder_,
                                                 .limits = limits,
                                                 .stop = [&] { return beat.lost() || stopping(); },
                                                 .on_started = options_.on_started});
        // Joined before the flag is read, so the outcome of the last beat is known and no
        // "compute" beat can follow the "upload" one.
        beat.stop();
        if (beat.lost()) throw NodeStopped();
        check_stop();
        return check(unpack_bundle(output, limits.output_bytes()));
    }

    static std::vector<Result> results(SegmentBundle bundle) {
        std::vector<std::string> names;
        // Names are copied before the payloads are taken out of the bundle; the two are then
        // paired by position, and too few payloads make at() throw.
        for (const auto& file : bundle.manifest().at("files")) names.push_back(file.at("name").get<std::string>());
        std::vector<Bytes> payloads = bundle.take_payloads();
        std::vector<Result> out;
        for (std::size_t i = 0; i < names.size(); ++i) out.push_back({names[i], std::move(payloads.at(i))});
        return out;
    }

    void upload(const std::vector<Result>& results) {
        for (std::size_t i = 0; i < results.size(); ++i) {
            check_stop();
            const Result& r = results[i];
            const std::string_view all(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
            // Size and hash of the whole file are declared before its bytes are sent. An empty
            // file is declared but gets no writes.
            const Json declared = link_.output(attempt_, {generation_, output_key(i, r.name), r.name,
                                                          static_cast<std::int64_t>(r.bytes.size()), sha256_hex(all)});
            const std::string upload_id = text(declared, "upload_id");
            // A repeated declaration answers how far the earlier one got.
            for (auto at = static_cast<std::size_t>(declared.value("offset", std::int64_t{0})); at < all.size();) {
                check_stop();
                // substr stops at the end of the file, so the last chunk may be shorter. If the
                // declaration answered offset 1'048'576, sending resumes with the second chunk.
                const std::string_view chunk = all.substr(at, static_cast<std::size_t>(REMOTE_CHUNK_BYTES));
                link_.write(attempt_, generation_, upload_id, static_cast<std::int64_t>(at), chunk, sha256_hex(chunk));
                at += chunk.size();
            }
        }
    }

    // The bundle's framing beyond its files' bytes (manifest and lengths).
    static constexpr std::int64_t BUNDLE_FRAME_ALLOWANCE = 2'000'000;

    NodeLink& link_;
    const Json& claim_;
    fs::path folder_;
    const NodeOptions& options_;
    std::string attempt_;
    std::int64_t generation_;
    // Holds only inputs whose size and hash matched the claim, by asset id.
    std::map<std::string, Bytes> inputs_;
    std::int64_t downloaded_ = 0;
};

// Matches whole codes, not prefixes or suffixes.
bool resource_code(const std::string& code) {
    static constexpr std::string_view CODES[] = {"analysis_output_limit", "analysis_resource_limit",
                                                 "analysis_sample_limit", "deadline_exceeded",
                                                 "output_budget_exceeded"};
    return std::find(std::begin(CODES), std::end(CODES), code) != std::end(CODES);
}

}  // namespace

// Maps an exception to a code that fail() accepts; the specific types are tried before the
// catch-all. The pointer must not be null, as rethrowing a null one is undefined.
std::string node_failure_code(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NodeStopped&) {
        return "cancelled";
    } catch (const TransferMismatch&) {
        // Listed among the retryable codes, so bytes damaged on the way need not end the job.
        return "network_error";
    } catch (const io::Cancelled&) {
        return "cancelled";
    } catch (const std::bad_alloc&) {
        return "resource_limit";
    } catch (const AcousticFailure& e) {
        if (resource_code(e.code())) return "resource_limit";
        // The suffix test accepts the mismatch codes of different runtimes, whatever their prefix.
        if (e.code().ends_with("runtime_mismatch") || e.code() == SCIENTIFIC_PLATFORM_UNAVAILABLE) {
            return "missing_model";
        }
        if (e.code() == "execution_failed") return "algorithm_error";
        return "invalid_input";
    } catch (...) {
        // For other exceptions only the public code's membership in the resource list matters; the
        // rest count as a failure of the algorithm.
        return resource_code(public_error(failure)) ? "resource_limit" : "algorithm_error";
    }
}

// Failures within the run come back as an outcome, not as an exception. The references need to
// last only for this call.
NodeOutcome run_claim(NodeLink& link, const Json& claim, const fs::path& work_folder, const NodeOptions& options) {
    return NodeRun(link, claim, work_folder, options).run();
}

}  // namespace zav_worker

/*
 * Answers check requests by driving the bridge and its recording service directly, and throws with
 * a text when a request cannot be met. Two things last between requests: sample blocks kept under
 * a name for later comparison, and a counter shared with the hook that slows "status" requests.
 * The loan comes first and needs an idle service; the hook stays in place until "release", and
 * "give_back" ends the loan and drops the kept samples.
 */
#include "zav_desktop/m16_check_seam.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "zav_contracts/sha256.h"
#include "zav_desktop/m16_test_backend.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace zav_desktop {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::string digest(const std::vector<float>& samples) {
    return zav_worker::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)));
}

// Reads in 1 MiB pieces. The last, short read ends the loop, but gcount still tells how many bytes
// arrived, so the tail is hashed too: 2.5 MiB takes two full reads and one half.
std::string file_digest(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("Cannot read " + path.string());
    zav_worker::Sha256 hash;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        hash.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return hash.hex();
}

// The program image of a running process, or nothing once it has ended.
json image_of(const json& pid) {
    // A job without a process id gives a null image, so "state" still answers.
    if (!pid.is_number_integer()) return nullptr;
    std::error_code ec;
    const fs::path image = fs::read_symlink("/proc/" + std::to_string(pid.get<long>()) + "/exe", ec);
    return ec ? json() : json(image.string());
}

std::size_t index_of(const json& request, const char* key) {
    // A missing key counts as 0, so a request may leave out the first take's index; a negative or
    // non-integer value fails.
    const json& value = request.value(key, json(0));
    if (!value.is_number_integer() || value.get<long long>() < 0) fail(std::string("Bad ") + key);
    return value.get<std::size_t>();
}

}  // namespace

json M16CheckSeam::run(M16Bridge& bridge, const json& request) {
    recording::RecordingService& service = bridge.service();
    const std::string op = request.value("op", "");
    if (op == "lend") {
        // Stricter than the bridge's own test: an open project also blocks the loan, so the check
        // cannot start on top of a user's work.
        const json state = service.inspect();
        if (!state["capture"].is_null() || !state["job"].is_null() || state["player"] == true || !state["project"].is_null())
            fail(M16_CHECK_NOT_IDLE);
        const fs::path project = request.at("project").get<std::string>();
        const fs::path exports = request.at("exports").get<std::string>();
        // The paths are captured by value because the chooser outlives this request. Every purpose
        // but "export" gets the project folder.
        if (!bridge.lend(std::make_unique<m16_test_backend::Backend>(),
                         [project, exports](std::string_view purpose) -> std::optional<fs::path> {
                             return purpose == "export" ? exports : project;
                         }))
            fail(M16_CHECK_NOT_IDLE);
        return {{"lent", true}};
    }
    if (op == "state") {
        json state = service.inspect();
        // The child's program image sits beside this process's own, so the caller can tell whether
        // the job ran in a separate process of the expected program.
        if (state["last_job"].is_object()) state["last_job"]["image"] = image_of(state["last_job"]["pid"]);
        state["own_pid"] = ::getpid();
        state["own_image"] = fs::read_symlink("/proc/self/exe").string();
        return state;
    }
    if (op == "samples") {
        const auto block = service.read_version(index_of(request, "take"), request.value("version", -1));
        const std::vector<float>& samples = block.samples();
        bool finite = true;
        // Scans all samples, since one NaN or infinity is enough to make `finite` false.
        for (float v : samples) finite = finite && std::isfinite(v);
        json out = {{"frames", block.frames()}, {"channels", block.channels()}, {"sha256", digest(samples)}, {"finite", finite}};
        // Comparing comes before keeping, so one request may use the same name for both: it is
        // checked against the old samples, then replaces them.
        if (request.contains("compare")) {
            const auto kept = kept_.find(request["compare"].get<std::string>());
            if (kept == kept_.end()) fail("No kept samples " + request["compare"].dump());
            // This is float equality, not a comparison of digests: a NaN makes it false even for
            // identical bytes, while 0.0 and -0.0 count as equal.
            out["equal"] = kept->second == samples;
            // Frames [start, end) of the kept samples left out.
            if (request.contains("without")) {
                // Frames become positions in the interleaved samples: with two channels, leaving
                // out frames 100 to 300 drops samples 200 up to, but not including, 600.
                const std::size_t channels = block.channels();
                const std::size_t start = request["without"].at(0).get<std::size_t>() * channels;
                const std::size_t end = request["without"].at(1).get<std::size_t>() * channels;
                // Must come before the iterator arithmetic below, which is undefined outside the
                // kept samples.
                if (start > end || end > kept->second.size()) fail("Range outside the kept samples");
                std::vector<float> expected(kept->second.begin(), kept->second.begin() + static_cast<long>(start));
                expected.insert(expected.end(), kept->second.begin() + static_cast<long>(end), kept->second.end());
                out["equal"] = expected == samples;
            }
        }
        if (request.contains("keep")) kept_[request["keep"].get<std::string>()] = samples;
        return out;
    }
    if (op == "raw_hashes") {
        // The chunk files named by the spans of the take's first version, as committed.
        const json state = service.inspect();
        if (!state["project"].is_string()) fail("No open project");
        const fs::path root = state["project"].get<std::string>();
        // Read from disk and not from the service, so the digests describe what has been saved. A
        // missing or broken file parses to a discarded value and ends in the same failure as a
        // take out of range.
        std::ifstream in(root / "project.json", std::ios::binary);
        const json manifest = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
        const std::size_t take = index_of(request, "take");
        if (manifest.is_discarded() || !manifest.contains("takes") || take >= manifest["takes"].size())
            fail("The project has no take " + std::to_string(take));
        json out = json::array();
        // A chunk file named by two spans is listed twice, in span order.
        for (const json& span : manifest["takes"][take]["versions"][0]["spans"]) {
            const std::string file = span.at("file").get<std::string>();
            out.push_back({{"file", file}, {"sha256", file_digest(root / file)}});
        }
        return out;
    }
    if (op == "hold_status") {
        const double seconds = request.value("seconds", 0.4);
        // Reset before the hook goes in, so the count covers this hold only.
        status_seen_->store(0);
        // The hook owns a share of the counter, so it stays valid even if the seam goes first. It
        // counts before it sleeps, so "status_seen" can report a request that is still being held.
        service.set_request_hook([seen = status_seen_, seconds](const recording::Json& r) {
            if (r.value("op", "") != "status") return;
            seen->fetch_add(1);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        });
        return {{"holding", true}};
    }
    if (op == "status_seen") return {{"seen", status_seen_->load()}};
    if (op == "release") {
        service.set_request_hook(nullptr);
        return {{"holding", false}};
    }
    if (op == "close") return {{"closed", bridge.close()}};
    if (op == "give_back") {
        // Cleared even when the bridge then refuses to give back, so later comparisons need newly
        // kept samples.
        kept_.clear();
        return {{"given_back", bridge.give_back()}};
    }
    fail("Unknown recording check request " + op);
}

}  // namespace zav_desktop

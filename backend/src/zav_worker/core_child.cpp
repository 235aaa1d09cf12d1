#include "zav_worker/core_child.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

#include "phonetic_core/probe.h"
#include "phonetic_core/version.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/owner_watch.h"

namespace zav_worker {

namespace {

using nlohmann::json;

// A whole JSON number (never a truth value or a fraction) as a 64-bit
// integer, or `failure` thrown as a probe error.
std::int64_t whole_parameter(const json& value, const char* failure) {
    if (!value.is_number_integer()) throw phonetic_core::ProbeError(failure);
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
        throw phonetic_core::ProbeError(failure);
    }
    return value.get<std::int64_t>();
}

bool text_equals(const json& object, const char* key, std::string_view expected) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

// One protocol line: json.dumps with its default separators and ASCII escapes.
std::string protocol_line(const nlohmann::ordered_json& message) {
    std::string line = write_json(message, ASCII_JSON) + "\n";
    if (line.size() > CORE_LINE_MAX_CHARS) throw std::length_error("Oversized core response");
    return line;
}

}  // namespace

void run_core_request(const json& request, std::string_view core_version,
                      const std::function<void(const std::string& line)>& emit) {
    if (!request.is_object()) throw std::invalid_argument(std::string(UNSUPPORTED_CORE_REQUEST));
    const json& snapshot = request.value("snapshot", json());
    if (!snapshot.is_object() || !text_equals(snapshot, "operation", PIPELINE_CHECK_OPERATION) ||
        !text_equals(snapshot, "core_version", core_version)) {
        throw std::invalid_argument(std::string(UNSUPPORTED_CORE_REQUEST));
    }
    const json& delay_value = request.value("step_delay", json(0));
    if (!delay_value.is_number() || !(delay_value.get<double>() >= 0.0) ||
        delay_value.get<double>() > MAX_PROBE_STEP_DELAY) {
        throw std::invalid_argument(std::string(INVALID_PROBE_DELAY));
    }
    const double step_delay = delay_value.get<double>();

    const json& config = snapshot.value("config", json());
    if (!config.is_object() || config.size() != 2 || !config.contains("sample_count") || !config.contains("seed")) {
        throw std::invalid_argument(std::string(INVALID_PROBE_CONFIG));
    }
    const std::int64_t sample_count = whole_parameter(config["sample_count"], phonetic_core::INVALID_PROBE_SAMPLE_COUNT);
    const std::int64_t seed = whole_parameter(config["seed"], phonetic_core::INVALID_PROBE_SEED);

    phonetic_core::blocks(sample_count, seed, [&](const phonetic_core::ProbeMessage& message) {
        nlohmann::ordered_json line;
        if (const auto* progress = std::get_if<phonetic_core::ProbeProgress>(&message)) {
            line["progress"] = progress->fraction;
        } else {
            const auto& result = std::get<phonetic_core::ProbeResult>(message);
            line["result"] = {
                {"sha256", result.sha256},
                {"sample_count", result.sample_count},
                {"complete", true},
                {"kind", PIPELINE_CHECK_KIND},
                {"core_version", core_version},
            };
        }
        emit(protocol_line(line));
        if (step_delay != 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(step_delay));
    });
}

int core_child_main(const std::vector<std::string>& /*args*/) {
    // A vanished reader is a write failure here, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        native::LineReader input(STDIN_FILENO);
        const native::LineRead first = input.read_line(MAX_CORE_REQUEST_BYTES);
        if (first.kind != native::LineRead::Kind::end && !first.text.ends_with('\n')) {
            throw std::length_error("Oversized core request");
        }
        const json request = read_json(first.text);
        OwnerWatch watch(std::move(input), [] { std::_Exit(CORE_CHILD_OWNER_GONE_EXIT); });
        run_core_request(request, phonetic_core::version(),
                         [](const std::string& line) { native::write_all(STDOUT_FILENO, line); });
        return CORE_CHILD_EXIT_OK;
    } catch (const std::exception&) {
        std::fprintf(stderr, "%s\n", std::string(CORE_PROBE_FAILED).c_str());
        return CORE_CHILD_EXIT_FAILED;
    }
}

}  // namespace zav_worker

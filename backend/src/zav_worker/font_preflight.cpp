#include "zav_worker/font_preflight.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <system_error>

#include "zav_contracts/font_models.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/entries.h"
#include "zav_worker/fonts.h"
#include "zav_worker/io/limits.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/native/bounded_child.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/spectrogram_preview.h"

namespace zav_worker {
namespace {

using Json = nlohmann::ordered_json;

std::atomic<bool> font_slot_taken{false};

constexpr const char* PREFLIGHT_FAILED = "font_preflight_failed";

}  // namespace

FontSlot::FontSlot() {
    if (font_slot_taken.exchange(true)) throw PreviewError("font_preflight_busy", http_status::TOO_MANY_REQUESTS);
}

FontSlot::~FontSlot() { font_slot_taken.store(false); }

Json parse_font_preflight_output(std::string_view output) {
    const PreviewError failed(PREFLIGHT_FAILED, http_status::UNAVAILABLE);
    if (output.size() > FONT_PREFLIGHT_OUTPUT_MAX_BYTES) throw failed;
    Json reply;
    try {
        reply = Json::parse(output);
    } catch (const nlohmann::json::exception&) {
        throw failed;
    }
    if (reply.is_object() && reply.size() == 1 && reply.contains("error") && reply.at("error").is_string() &&
        !reply.at("error").get<std::string>().empty()) {
        throw PreviewError(reply.at("error").get<std::string>(), http_status::UNAVAILABLE);
    }
    try {
        return zav_api::FontPreflight().validate(reply);
    } catch (const std::exception&) {
        throw failed;
    }
}

Json inspect_fonts(const Json& snapshot, double timeout_seconds) {
    const Json checked = zav_api::FigureFontSnapshot().validate(snapshot);
#ifndef __linux__
    throw PreviewError("font_preflight_platform_unverified", http_status::UNAVAILABLE);
#else
    const FontSlot slot;
    const std::string input = write_json(checked, COMPACT_JSON) + "\n";
    if (input.size() > FONT_PREFLIGHT_INPUT_MAX_BYTES) throw PreviewError(PREFLIGHT_FAILED, http_status::UNAVAILABLE);
    std::string output;
    try {
        const io::Limits limits(io::LimitOverrides{
            .input_bytes = static_cast<std::int64_t>(FONT_PREFLIGHT_INPUT_MAX_BYTES),
            .output_bytes = static_cast<std::int64_t>(FONT_PREFLIGHT_OUTPUT_MAX_BYTES),
            .process_bytes = FONT_PREFLIGHT_MEMORY_BYTES,
            .timeout_seconds = timeout_seconds});
        output = native::run_profile_entry(FONT_PREFLIGHT_LINUX_ENTRY, FONT_PREFLIGHT_ARGUMENT, input, limits);
    } catch (const io::LimitError& e) {
        if (e.code() == "native_timeout") throw PreviewError("font_preflight_timeout", http_status::UNAVAILABLE);
        throw PreviewError(PREFLIGHT_FAILED, http_status::UNAVAILABLE);
    } catch (const std::exception&) {
        throw PreviewError(PREFLIGHT_FAILED, http_status::UNAVAILABLE);
    }
    return parse_font_preflight_output(output);
#endif
}

int font_preflight_main(const std::vector<std::string>& argv) {
    if (argv.size() != 2 || argv[1] != FONT_PREFLIGHT_ARGUMENT) return FONT_PREFLIGHT_EXIT_USAGE;
    ::signal(SIGPIPE, SIG_IGN);
    std::string reply;
    try {
        native::LineReader lines(STDIN_FILENO);
        const native::LineRead line = lines.read_line(FONT_PREFLIGHT_INPUT_MAX_BYTES);
        reply = write_json(check_fonts(Json::parse(line.text)), COMPACT_JSON);
    } catch (...) {
        reply = write_json(Json{{"error", public_error(std::current_exception())}}, COMPACT_JSON);
    }
    try {
        native::write_all(STDOUT_FILENO, reply);
    } catch (const std::system_error&) {
        return FONT_PREFLIGHT_EXIT_USAGE;
    }
    return FONT_PREFLIGHT_EXIT_OK;
}

}  // namespace zav_worker

/*
 * Turns a stroke list into canonical JSON text, names it by the hash of that text and imports it
 * among the store's local files; the way back parses such bytes into a configuration and takes its
 * snapshot. Both directions pass the same size check.
 */
#include "zav_worker/spectrogram_audio_drawing.h"

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_contracts/spectrogram_audio_job_models.h"
#include "zav_worker/local_acoustic_files.h"

namespace zav_worker::spectrogram_audio_drawing {

namespace {
void check_size(std::size_t size) {
    // Both ends are inclusive: 1 and 1,000,000 bytes pass, 0 and 1,000,001 are refused.
    if (size < 1 || static_cast<std::int64_t>(size) > MAX_BYTES)
        throw JobError("spectrogram_budget", http_status::UNPROCESSABLE);
}
}  // namespace

std::string content(const Json& strokes) { return canonical_json(strokes); }

std::string name_of(std::string_view text) { return sha256_hex(text) + std::string(SUFFIX); }

Json persist(JobStore& store, const std::string& owner, const std::string& project, const Json& strokes) {
    const std::string text = content(strokes);
    check_size(text.size());
    LocalAcousticFiles* files = store.local_files();
    // Only the desktop's local store keeps drawing inputs; the server store
    // cannot take them yet.
    if (files == nullptr) throw JobError("task_service_unavailable", http_status::UNAVAILABLE);
    (void)owner;
    (void)project;
    // The span only borrows the buffer of text, so text has to stay alive and unchanged until
    // import_input returns.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return files->import_input(bytes, name_of(text), std::string(ROLE)).to_json();
}

Json expand(const Json& config, std::span<const std::uint8_t> raw) {
    check_size(raw.size());
    Json full = config;
    full["strokes"] = Json::parse(raw.begin(), raw.end());
    return zav_api::spectrogram_audio_config_snapshot(full);
}

}  // namespace zav_worker::spectrogram_audio_drawing

// Spectrogram to audio: the source preview and the reconstruction job of a
// granted picture (or of a recording, in the audio-draw mode). The file is
// copied whole into the local store under its role, then the preview or
// the create route is called with the fixed local project; the service's
// refusals become the page's texts under "errors.reconstruction.". Also the
// GPU interpreter's check (m09_bridge.h), the vocoder component's status
// and download through the service, and its install from a picked archive.
#include <filesystem>

#include "zav_desktop/task_bridge.h"
#include "zav_desktop/tasks/support.h"
#include "zav_desktop/update_signatures.h"
#include "zav_contracts/sha256.h"

namespace zav_desktop {

using tasks::Json;
using tasks::refuse;
using tasks::text_field;

namespace {

constexpr std::string_view KEY_PREFIX = "s2w-";

// The page's text for each refusal of the service, by its `detail`.
constexpr std::pair<std::string_view, std::string_view> RECONSTRUCTION_TEXTS[] = {
    {"invalid_spectrogram_audio", "errors.reconstruction.invalidAudio"},
    {"invalid_image_corners", "errors.reconstruction.invalidCorners"},
    {"spectrogram_budget", "errors.reconstruction.inputBudget"},
    {"input_budget_exceeded", "errors.reconstruction.inputBudget"},
    {"preview_busy", "errors.reconstruction.previewBusy"},
    {"preview_timeout", "errors.reconstruction.previewTimeout"},
    {"input_unavailable", "errors.reconstruction.inputUnavailable"},
    {"m09_parameter_model_invalid", "errors.reconstruction.predictionUnavailable"},
    {"m09_prediction_out_of_range", "errors.reconstruction.predictionOutOfRange"},
};
constexpr std::string_view RECONSTRUCTION_FALLBACK = "errors.reconstruction.invalidInput";
constexpr std::string_view VOCODER_STATUS_ROUTE = "/api/v1/jobs/spec2wav/vocoder";
constexpr std::string_view VOCODER_DOWNLOAD_ROUTE = "/api/v1/jobs/spec2wav/vocoder/download";
// Any HTTP refusal of the download.
constexpr std::string_view VOCODER_DOWNLOAD_FAILED = "errors.tasks.vocoderIncomplete";
// A picture copy: the keys of its envelope, its scales and its bytes' start.
constexpr std::string_view PICTURE_COPY_KEYS[] = {"op", "id", "percent", "base64"};
constexpr int MIN_COPY_PERCENT = 1;
constexpr int MAX_COPY_PERCENT = 99;
constexpr std::string_view PNG_SIGNATURE = "\x89PNG\r\n\x1a\n";
// Any refusal of a copy: the page checks the same before sending.
constexpr std::string_view PICTURE_COPY_REFUSED = "errors.reconstruction.invalidInput";
// The only keys of a check envelope: an interpreter never arrives as a path.
constexpr std::string_view CHECK_KEYS[] = {"op", "grant"};

[[noreturn]] void refuse_reply(const ServiceHttpError& failure) {
    const Json body = Json::parse(failure.body(), nullptr, false);
    const Json detail = body.is_object() ? body.value("detail", Json()) : Json();
    if (detail.is_string()) {
        for (const auto& [code, key] : RECONSTRUCTION_TEXTS)
            if (detail.get<std::string>() == code) refuse(key);
    }
    refuse(RECONSTRUCTION_FALLBACK);
}

}  // namespace

Json TaskBridge::spectrogram_audio_call(const Json& envelope, std::string_view route) {
    const std::string file_id = text_field(envelope, "id");
    const Json config = envelope.value("config", Json::object());
    const bool audio = config.is_object() && config.value("mode", Json("image")) == "audio_draw";
    const auto key_field = envelope.find("key");
    const std::string key = key_field != envelope.end() && key_field->is_string()
                                ? key_field->get<std::string>()
                                : std::string(KEY_PREFIX) + zav_worker::random_uuid();
    provider_.validate(file_id);
    const auto entry = provider_.find_entry(file_id);
    if (!entry) tasks::file_grant_expired();
    auto [bytes, digest] = provider_.read(file_id);
    try {
        const Json source = service_.import_input(bytes, entry->name, audio ? "audio" : "image");
        return service_.request(route, "POST",
                                Json{{"project_id", PROJECT}, {"idempotency_key", key}, {"image", source}, {"config", config}});
    } catch (const ServiceHttpError& failure) {
        refuse_reply(failure);
    }
}

Json TaskBridge::op_reconstruction_preview(const Json& envelope) {
    return spectrogram_audio_call(envelope, "/api/v1/jobs/spec2wav/preview");
}

Json TaskBridge::op_reconstruct(const Json& envelope) { return spectrogram_audio_call(envelope, "/api/v1/jobs/spec2wav/create"); }

// A picture that the page scaled down from a granted one, because the
// reconstruction takes at most a million pixels: kept in memory as a
// picture of its own, named after its source and the scale ("plot.png" at
// 84% is "plot (84%).png"), and answered as a listed file. The source must
// still be granted; the copy must be a PNG.
Json TaskBridge::op_picture_copy(const Json& envelope) {
    for (const auto& [key, value] : envelope.items()) {
        if (!tasks::one_of(key, PICTURE_COPY_KEYS)) refuse(PICTURE_COPY_REFUSED);
    }
    const std::string file_id = text_field(envelope, "id");
    const Json percent = envelope.value("percent", Json());
    if (!percent.is_number_integer() || percent.get<std::int64_t>() < MIN_COPY_PERCENT ||
        percent.get<std::int64_t>() > MAX_COPY_PERCENT) {
        refuse(PICTURE_COPY_REFUSED);
    }
    provider_.validate(file_id);
    const auto entry = provider_.find_entry(file_id);
    if (!entry) tasks::file_grant_expired();
    auto bytes = strict_base64_decode(text_field(envelope, "base64"));
    if (!bytes || !bytes->starts_with(PNG_SIGNATURE)) refuse(PICTURE_COPY_REFUSED);
    const std::string name =
        std::filesystem::path(entry->name).stem().string() + " (" + std::to_string(percent.get<std::int64_t>()) + "%).png";
    const auto kept = provider_.keep_copy(name, std::move(*bytes));
    if (!kept) refuse(PICTURE_COPY_REFUSED);
    return {{"id", kept->id}, {"name", kept->name}, {"kind", kept->kind}, {"size", kept->size}};
}

// The earlier reconstructions of the desktop's project.
Json TaskBridge::op_reconstructions(const Json&) { return jobs_of("spectrogram_to_audio"); }

Json TaskBridge::op_m09_python_check(const Json& envelope) {
    for (const auto& [key, value] : envelope.items()) {
        if (!tasks::one_of(key, CHECK_KEYS)) refuse(M09_SELECT_ENVIRONMENT);
    }
    const auto grant = envelope.find("grant");
    if (grant == envelope.end() || !grant->is_string()) refuse(M09_SELECT_ENVIRONMENT);
    return m09_.check(grant->get<std::string>());
}

Json TaskBridge::op_m09_vocoder_install(const Json& envelope) {
    for (const auto& [key, value] : envelope.items()) {
        if (!tasks::one_of(key, CHECK_KEYS)) refuse(M09_ARCHIVE_INVALID);
    }
    const auto grant = envelope.find("grant");
    if (grant == envelope.end() || !grant->is_string()) refuse(M09_ARCHIVE_INVALID);
    return m09_.install_archive(grant->get<std::string>());
}

Json TaskBridge::op_m09_vocoder_status(const Json&) { return service_.get(VOCODER_STATUS_ROUTE); }

Json TaskBridge::op_m09_vocoder_download(const Json&) {
    try {
        return service_.request(VOCODER_DOWNLOAD_ROUTE, "POST", Json::object());
    } catch (const ServiceHttpError&) {
        refuse(VOCODER_DOWNLOAD_FAILED);
    }
}

}  // namespace zav_desktop

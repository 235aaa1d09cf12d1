#include "zav_api/preferences.h"

#include "phonetic_core/vocal_tract/perturbation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

#include "zav_api/account_store.h"
#include "zav_api/auth.h"
#include "zav_api/language_codes.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/db/postgres.h"
#include "zav_worker/db/postgres_pool.h"

namespace zav_api {

namespace {

using beast::http::verb;
using http::HttpError;
using http::Request;
using http::Response;
using Keys = std::vector<std::string>;

constexpr const char* INVALID_FIELD = "invalid_settings_field";
constexpr const char* TOO_LARGE = "settings_too_large";

[[noreturn]] void refuse(const std::string& detail) { throw SettingsRefused(detail); }

const std::map<std::string, Keys, std::less<>>& fields() {
    static const std::map<std::string, Keys, std::less<>> table{
        {"APP", {"theme", "palette", "collapsed", "buttonAppearance", "waveformAppearance", "pageScale",
                 "backgroundAppearance", "customPaletteColor", "homeIconScale", "fonts", "panelWidths",
                 "automaticAudioGain", "uiLocale"}},
        {"M01", {"settings", "sameDirectory", "recursive", "parameters", "showBoth", "showSpectrogram",
                 "max_duration_s", "audio_channel", "egg", "panelWidths"}},
        {"M02", {"groups", "reaper", "correction", "recursive", "showBoth", "showSpectrogram", "panelWidths"}},
        {"M03", {"autoDbEnabled", "order", "signal_mode", "flip_channels", "micro_width_ms", "gci_method",
                 "goi_method", "peak_prominence", "valley_prominence", "auto_prominence", "highpass_cutoff",
                 "lowpass_cutoff", "spec_window_ms", "spec_vmin", "spec_vmax", "keep_praat_f0", "keep_gci_f0",
                 "keep_reaper_f0", "f0_min_hz", "f0_max_hz", "silence_threshold", "generate_images", "batchConfig",
                 "showBoth", "showSpectrogram", "panelWidths"}},
        {"M04", {"draft", "showSpectrum", "showBoth", "showSpectrogram", "panelWidths"}},
        {"M05", {"camera", "microphone", "filter", "cutoff", "fps", "delegate", "mirror", "quality", "saveAll",
                 "saveVideo", "saveAnimation", "panelWidths"}},
        {"M06", {"duration", "sample_rate", "fade_in", "fade_out", "smooth", "f0_range", "f0_method", "f0_transform",
                 "selectedPreset", "windowMs", "curveOverrides", "panelWidths"}},
        {"M07", {"target_sample_rate", "f0_backend", "min_f0_hz", "max_f0_hz", "f0_frame_interval_ms", "frame_length",
                 "frame_shift", "lpc_order", "preemphasis", "window_name", "negative_peak_threshold",
                 "pulse_inner_periods", "pulse_outer_periods", "trim_silence", "silence_threshold_db",
                 "silence_padding_ms", "voiced_margin_ms", "step_count", "energy_match", "normalize_to_source",
                 "output_peak_limit", "alignment", "count", "kind", "reverse", "axisRange", "panelWidths"}},
        {"M08", {"speed", "pitch_ratio", "pitch_hz", "pitchMode", "offset", "minInput", "maxInput", "ymin", "ymax",
                 "refInput", "refs", "timeRefInput", "timeRefs", "refDirection", "directPlayback", "panelWidths"}},
        {"M09", {"invert_image", "vocoder", "algorithm", "reconstruction_profile", "inference_device",
                 "phase_initialization", "frequency_axis", "auto_parameters", "dynamic_range", "min_db", "max_db",
                 "win_length_ms", "n_iter", "target_sr", "seed", "durationInput", "freqStartInput", "freqEndInput",
                 "audioFft", "channel", "audioFrequencyMax", "audioCanvasHeight", "panelWidths"}},
        {"M10", {"frame", "panelWidths", "webNoticeSeen"}},
        {"M11", {"config", "transcriptSource", "panelWidths"}},
        {"M12", {"suffix", "showOpen", "showWidth", "sidebar", "settingsOpen", "phoneSplit", "durationInput",
                 "nudgeStep", "snapEnabled", "linkWordPhone", "linkWordExtra", "linkPhoneExtra", "showBoth",
                 "showSpectrogram", "panelWidths"}},
        {"M13", {"standard", "display", "layout", "hanziSize", "ipaSize", "ipaSizeUserSet", "gap", "lineHeight", "bold",
                 "italic", "underline", "showTone", "ipaColor", "hanziColor", "hanziFont", "equalWidth",
                 "panelWidths"}},
        {"M14", {"options", "panelWidths"}},
        {"M15", {"paradigm", "title", "introText", "interTrialText", "responsePrompt", "showResponsePrompt",
                 "introLargeText", "showInterTrialText", "largeText", "advanceMode", "autoPlay", "showFilename",
                 "interTrialInterval", "isi", "playbackVolume", "useBeep", "validKeys", "seed", "resultFormat",
                 "panelWidths"}},
        {"M16", {"config", "outputDevice", "playChannel", "playVolume", "showSpectrum", "showAllChannels",
                 "displayScale", "strength", "gainDb", "subtype", "rawExport", "exportMode", "leftWidth",
                 "panelWidths"}},
        {"M17", {"system", "introductions", "textSize", "textSizeVersion", "editorHeight", "playOnClick",
                 "panelWidths"}},
        {"M18", {"citeStyle", "language", "details", "showObtained", "readerZoom", "readerFit", "readerText",
                 "readerSidebar", "annotationColor", "exportLanguage", "exportAnnotated", "paperAutoReceive",
                 "paperInterval", "panelWidths"}},
    };
    return table;
}

// Keys of nested objects by module and path.
const std::map<std::string, Keys, std::less<>>& nested() {
    static const std::map<std::string, Keys, std::less<>> table = [] {
        const Keys pose{"params", "manualRoot", "larynxHeight", "tongueShape", "lipShape", "lipWidth"};
        const Keys perturbation{"jitter", "shimmer", "seed"};
        const Keys model{"f0", "source", "keepVowel", "pose", "perturbation"};
        std::map<std::string, Keys, std::less<>> t{
            {"M01 settings", {"silence_threshold", "energy_window_ms", "frameshift_ms", "windowsize_ms",
                              "smooth_win_size", "lip_smooth_win_size", "only_voiced", "n_periods", "num_formants",
                              "max_formant", "min_f0", "max_f0", "reaper_hilbert", "reaper_no_highpass"}},
            {"M01 egg", {"enabled", "values"}},
            {"M01 egg.values", {"egg_channel", "storage", "smooth_ms", "max_gap_ms", "derived", "highpass_cutoff",
                                "lowpass_cutoff", "gci_method", "goi_method", "auto_prominence", "peak_prominence",
                                "valley_prominence", "silence_threshold"}},
            {"M02 groups[]", {"id", "title", "parameters"}},
            {"M03 batchConfig",
             {"mode", "signal_mode", "flip_channels", "roi_start", "roi_end", "micro_center", "micro_width_ms",
              "gci_method", "goi_method", "peak_prominence", "valley_prominence", "auto_prominence", "highpass_cutoff",
              "lowpass_cutoff", "spec_window_ms", "spec_vmin", "spec_vmax", "keep_praat_f0", "keep_gci_f0",
              "keep_reaper_f0", "f0_policy", "f0_min_hz", "f0_max_hz", "glottal_movement", "silence_threshold",
              "generate_images", "lp_order", "export_policy"}},
            {"M04 draft", {"order", "freq_max_hz", "amp_min_db", "amp_max_db", "dynamic_y", "analysis_channel"}},
            {"M06 f0_transform", {"preset", "offset_hz"}},
            {"M07 axisRange", {"minimum", "maximum"}},
            {"M10 frame", {"view", "audio", "sectionCount", "f0", "source", "keepVowel", "pose", "perturbation",
                           "speaker", "models"}},
            {"M10 frame.perturbation", perturbation},
            {"M10 frame.view", {"mode", "teeth", "head", "nose", "labels", "fullModel"}},
            {"M10 frame.audio", {"device", "volume", "gain_db"}},
            {"M10 frame.pose", pose},
            {"M10 frame.models", {"JD2", "W02"}},
            {"M11 config", {"beam", "retry_beam"}},
            {"M14 options", {"skip_first_row", "consonant_only_as_zero_initial", "computation_revision",
                             "character_column", "ipa_column", "note_column", "start_row", "table_index", "encoding",
                             "delimiter"}},
            {"M15 validKeys[]", {"key", "label"}},
            {"M16 config", {"device", "sample_rate", "channels", "roles", "gain_db"}},
            {"APP fonts", {"version", "zh", "latin", "mono", "ipa", "bodySize", "figure"}},
            {"APP fonts.figure", {"follow", "zh", "latin", "size"}},
        };
        for (const char* name : {"JD2", "W02"}) {
            const std::string base = std::string("M10 frame.models.") + name;
            t[base] = model;
            t[base + ".pose"] = pose;
            t[base + ".perturbation"] = perturbation;
        }
        return t;
    }();
    return table;
}

bool primitive_map(std::string_view path) {
    static const Keys maps{"panelWidths",          "curveOverrides",         "buttonAppearance",
                           "waveformAppearance",   "backgroundAppearance",   "frame.source",
                           "frame.models.JD2.source", "frame.models.W02.source"};
    return std::find(maps.begin(), maps.end(), path) != maps.end();
}

std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

bool primitive(const Json& value) {
    return value.is_null() || value.is_string() || value.is_boolean() || value.is_number();
}

bool finite_number(const Json& value) {
    return value.is_number_integer() || value.is_number_unsigned() ||
           (value.is_number_float() && std::isfinite(value.get<double>()));
}

void walk(std::string_view module, const Json& value, const std::string& path, std::size_t depth) {
    if (depth > SETTINGS_MAX_DEPTH) refuse(TOO_LARGE);
    if (value.is_object()) {
        const Keys* keys = nullptr;
        if (path.empty()) {
            keys = module_fields(module);
        } else {
            const auto found = nested().find(std::string(module) + " " + path);
            if (found != nested().end()) keys = &found->second;
        }
        const bool free_keys = keys == nullptr;
        if (free_keys && !primitive_map(path)) refuse(INVALID_FIELD);
        for (const auto& [key, member] : value.items()) {
            if (keys != nullptr && std::find(keys->begin(), keys->end(), key) == keys->end()) refuse(INVALID_FIELD);
            if (code_points(key) > SETTINGS_MAX_KEY_CHARS || key == "__proto__" || key == "constructor" ||
                key == "prototype") {
                refuse(INVALID_FIELD);
            }
            if (free_keys && !primitive(member)) refuse(INVALID_FIELD);
            walk(module, member, path.empty() ? key : path + "." + key, depth + 1);
        }
        return;
    }
    if (value.is_array()) {
        if (value.size() > SETTINGS_MAX_ARRAY_ITEMS) refuse(TOO_LARGE);
        for (const Json& item : value) walk(module, item, path + "[]", depth + 1);
        return;
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (code_points(text) > SETTINGS_MAX_TEXT_CHARS || text.starts_with("data:") || text.starts_with("blob:")) {
            refuse(TOO_LARGE);
        }
        return;
    }
    if (value.is_null() || value.is_boolean() || finite_number(value)) return;
    refuse(INVALID_FIELD);
}

std::mutex& check_mutex() {
    static std::mutex mutex;
    return mutex;
}
// The vocal-tract engine's own check: its failure text, or nothing.
std::optional<std::string> engine_perturbation_check(const Json& value) {
    try {
        phonetic_core::vocal_tract::validate_perturbation(nlohmann::json(value));
        return std::nullopt;
    } catch (const std::invalid_argument& e) {
        return std::string(e.what());
    }
}

PerturbationCheck& perturbation_check() {
    static PerturbationCheck check = engine_perturbation_check;
    return check;
}

void check_perturbation(const Json& value) {
    PerturbationCheck check;
    {
        const std::lock_guard lock(check_mutex());
        check = perturbation_check();
    }
    if (!check) return;
    if (auto failure = check(value)) refuse(*failure);
}

// An empty value in the sense of the front end: null, false, zero, an empty
// text or an empty array.
bool falsy(const Json& value) {
    return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
           (value.is_number() && value.get<double>() == 0.0) || (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           (value.is_array() && value.empty());
}

Json row_view(const zav_worker::db::Row& row) {
    Json view = Json::object();
    view["module"] = row.get<std::string>("module_id");
    view["revision"] = row.get<std::int64_t>("revision");
    view["values"] = zav_worker::read_ordered_json(row.get<std::string>("settings"));
    view["updated_at"] = row.get<std::string>("updated_at");
    return view;
}

const char* const ROW_COLUMNS =
    "module_id, revision::int8 AS revision, settings::text AS settings, "
    "to_char(updated_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') AS updated_at ";

}  // namespace

const std::vector<std::string>& module_ids() {
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> out;
        for (const auto& [id, keys] : fields()) out.push_back(id);
        return out;  // "APP" sorts before "M01"
    }();
    return ids;
}

const std::vector<std::string>* module_fields(std::string_view module) {
    const auto found = fields().find(module);
    return found == fields().end() ? nullptr : &found->second;
}

Json allowed_fields() {
    Json out = Json::object();
    for (const auto& [id, keys] : fields()) out[id] = keys;
    return out;
}

void set_perturbation_check(PerturbationCheck check) {
    const std::lock_guard lock(check_mutex());
    perturbation_check() = std::move(check);
}

Json validate_values(std::string_view module, const Json& values) {
    if (module_fields(module) == nullptr || !values.is_object()) refuse(INVALID_FIELD);
    if (module == "APP") {
        if (const auto locale = values.find("uiLocale"); locale != values.end()) {
            if (!locale->is_string() ||
                std::find(SUPPORTED_UI_LOCALES.begin(), SUPPORTED_UI_LOCALES.end(),
                          locale->get_ref<const std::string&>()) == SUPPORTED_UI_LOCALES.end()) {
                refuse(INVALID_FIELD);
            }
        }
        if (const auto gain = values.find("automaticAudioGain"); gain != values.end() && !gain->is_boolean()) {
            refuse(INVALID_FIELD);
        }
    }
    if (module == "M15") {
        if (const auto volume = values.find("playbackVolume"); volume != values.end()) {
            if (!finite_number(*volume) || volume->get<double>() < 0.0 || volume->get<double>() > 1.0) {
                refuse(INVALID_FIELD);
            }
        }
    }
    walk(module, values, "", 0);
    if (module == "M10") {
        const auto frame = values.find("frame");
        if (frame != values.end() && frame->is_object()) {
            if (const auto p = frame->find("perturbation"); p != frame->end()) check_perturbation(*p);
            if (const auto speaker = frame->find("speaker"); speaker != frame->end()) {
                if (!speaker->is_string() || (*speaker != "JD2" && *speaker != "W02")) refuse(INVALID_FIELD);
            }
            if (const auto models = frame->find("models"); models != frame->end()) {
                if (models->is_object()) {
                    for (const auto& [name, model] : models->items()) {
                        if (!model.is_object()) continue;
                        if (const auto p = model.find("perturbation"); p != model.end()) check_perturbation(*p);
                    }
                } else if (!falsy(*models)) {
                    refuse(INVALID_FIELD);
                }
            }
        }
    }
    if (zav_worker::write_json(values, zav_worker::SPACED_JSON).size() > SETTINGS_MAX_BYTES) refuse(TOO_LARGE);
    return values;
}

Json merge_values(const Json& stored, const Json& changes) {
    Json out = stored.is_object() ? stored : Json::object();
    for (const auto& [key, change] : changes.items()) {
        const auto found = out.find(key);
        if (change.is_object() && found != out.end() && found->is_object()) {
            *found = merge_values(*found, change);
        } else {
            out[key] = change;
        }
    }
    return out;
}

std::vector<Json> list_preferences(zav_worker::db::PgConnection& conn, const std::string& owner) {
    std::vector<Json> out;
    for (const auto& row : conn.execute(std::string("SELECT ") + ROW_COLUMNS +
                                            "FROM zav_accounts.module_preferences WHERE owner_id = $1::uuid "
                                            "ORDER BY module_id",
                                        {owner})) {
        out.push_back(row_view(row));
    }
    return out;
}

Json patch_preferences(zav_worker::db::PgConnection& conn, const std::string& owner, const std::string& module,
                       std::int64_t expected_revision, const Json& changes) {
    validate_values(module, changes);
    if (conn.execute("SELECT 1 FROM zav_accounts.users WHERE id = $1::uuid AND active FOR UPDATE", {owner}).empty()) {
        throw HttpError(401, "authentication_required");
    }
    const auto stored = conn.execute(std::string("SELECT ") + ROW_COLUMNS +
                                         "FROM zav_accounts.module_preferences WHERE owner_id = $1::uuid AND "
                                         "module_id = $2",
                                     {owner, module})
                            .first();
    const std::int64_t current = stored ? stored->get<std::int64_t>("revision") : 0;
    if (current != expected_revision) throw HttpError(409, "settings_revision_conflict");
    const Json before = stored ? zav_worker::read_ordered_json(stored->get<std::string>("settings")) : Json::object();
    const Json merged = validate_values(module, merge_values(before, changes));
    const std::string text = zav_worker::write_json(merged, zav_worker::COMPACT_JSON);
    const auto row = conn.execute(std::string("INSERT INTO zav_accounts.module_preferences (owner_id, module_id, "
                                              "revision, settings) VALUES ($1::uuid, $2, 1, $3::jsonb) "
                                              "ON CONFLICT (owner_id, module_id) DO UPDATE SET revision = "
                                              "module_preferences.revision + 1, settings = EXCLUDED.settings, "
                                              "updated_at = clock_timestamp() RETURNING ") + ROW_COLUMNS,
                                  {owner, module, text})
                         .first();
    return row_view(*row);
}

const WireModel& PreferencePatch() {
    using namespace wire;
    static const WireModel model(
        "PreferencePatch",
        {{"expected_revision", whole().at_least(0).at_most(MAX_EXPECTED_REVISION)},
         {"changes", map_of(text(), any_json())}});
    return model;
}

const WireModel& PreferenceView() {
    using namespace wire;
    static const WireModel model("PreferenceView", {{"module", text()},
                                                    {"revision", whole()},
                                                    {"values", map_of(text(), any_json())},
                                                    {"updated_at", text()}});
    return model;
}

const WireModel& PreferencesView() {
    using namespace wire;
    static const WireModel model("PreferencesView", {{"modules", list_of(nested(PreferenceView()))},
                                                     {"allowed_fields", map_of(text(), list_of(text()))}});
    return model;
}

namespace {

// The store's transactional connection string, or 503 settings_service_unavailable.
const std::string& settings_dsn(const AccountContext& accounts) {
    const auto* store = dynamic_cast<const PostgresAccountStore*>(accounts.store());
    if (store == nullptr) throw HttpError(503, "settings_service_unavailable");
    return store->dsn();
}

template <class Work>
auto in_account_transaction(const std::string& dsn, Work work) {
    auto conn = zav_worker::db::connection(dsn);
    conn->begin();
    auto out = work(*conn);
    conn->commit();
    return out;
}

}  // namespace

void create_preferences_router(http::Router& router, const AccountContext& accounts) {
    const AccountContext* context = &accounts;

    router.add(
        verb::get, "/api/v1/preferences",
        [context](Request& request) -> asio::awaitable<Response> {
            const SessionRecord who = co_await context->session(request);
            const std::string dsn = settings_dsn(*context);
            auto rows = co_await request.blocking(
                [&] { return in_account_transaction(dsn, [&](auto& conn) { return list_preferences(conn, who.id); }); });
            Json view = Json::object();
            view["modules"] = Json::array();
            for (auto& row : rows) view["modules"].push_back(std::move(row));
            view["allowed_fields"] = allowed_fields();
            co_return Response::json(200, view);
        },
        {.operation_id = "get_account_preferences", .reply = &PreferencesView()});

    router.add(
        verb::patch, "/api/v1/preferences/{module}",
        [context](Request& request) -> asio::awaitable<Response> {
            const SessionRecord who = co_await context->mutation(request);
            const std::string dsn = settings_dsn(*context);
            const std::string module = request.param("module");
            if (module_fields(module) == nullptr) throw HttpError(422, "invalid_request");
            const Json patch = PreferencePatch().validate(request.json_body());
            const std::int64_t expected = patch["expected_revision"].get<std::int64_t>();
            try {
                Json row = co_await request.blocking([&] {
                    return in_account_transaction(
                        dsn, [&](auto& conn) { return patch_preferences(conn, who.id, module, expected, patch["changes"]); });
                });
                co_return Response::json(200, row);
            } catch (const SettingsRefused& e) {
                throw HttpError(422, e.what());
            }
        },
        {.operation_id = "patch_account_preferences", .reply = &PreferenceView()});
}

}  // namespace zav_api

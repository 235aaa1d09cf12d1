/*
 * Turns one acoustic analysis into a checked JSON document and holds the models that check it.
 * build_acoustic_result compares the request with the configuration, sample rate and inputs that
 * actually ran, assembles metadata and columns, and passes the finished document through
 * AcousticResult. That model nests the two column models, and its cross-field rules tie the
 * columns, time axis, configuration and column order together. The builder and the numeric model
 * share parameter_unit, so a change there alters both what is written and what is accepted.
 */
#include "zav_worker/acoustic_result.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "phonetic_core/catalog.h"
#include "phonetic_core/version.h"
#include "zav_contracts/acoustic_models.h"
#include "zav_contracts/json_text.h"

namespace zav_worker {

using namespace zav_api::wire;
using zav_api::RuleViolation;
using zav_api::WireModel;

namespace {

constexpr std::size_t MAX_LABEL_CHARS = 180;
constexpr std::size_t MAX_UNIT_CHARS = 100;
// Upper end of the mask codes 0 to 3 that the builder writes; a new code needs this bound, the
// model's description and the builder's mapping changed together.
constexpr std::int64_t MAX_NONFINITE_CODE = 3;
constexpr std::string_view CATALOG_SCOPE = "catalog";
constexpr std::string_view EXTENSION_SCOPE = "legacy_service_extension";
constexpr std::string_view TIME_KEY = "Time_s";
constexpr std::string_view TEXT_PREFIX = "text_";
// Members of a numeric column and of the document (key, label, unit, scope,
// values, nonfinite, reason; schema_version, metadata, times_s, numeric,
// text, column_order).
constexpr std::size_t NUMERIC_COLUMN_FIELDS = 7;
constexpr std::size_t RESULT_FIELDS = 6;

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_soe(std::string_view key) {
    return std::find(zav_api::SOE_KEYS.begin(), zav_api::SOE_KEYS.end(), key) != zav_api::SOE_KEYS.end();
}

std::string sample_dtype(phonetic_core::models::SampleType type) {
    using T = phonetic_core::models::SampleType;
    switch (type) {
        case T::uint8: return "uint8";
        case T::int8: return "int8";
        case T::uint16: return "uint16";
        case T::int16: return "int16";
        case T::uint32: return "uint32";
        case T::int32: return "int32";
        case T::uint64: return "uint64";
        case T::int64: return "int64";
        case T::float32: return "float32";
        case T::float64: return "float64";
    }
    // Reached when the value matches none of the enumerators above, since the switch has no
    // default branch.
    return "unknown";
}

// Compares by name, not by position. Equal sizes plus a match for each name of a in b is enough,
// because names in a map are unique: a record with one extra or one renamed setting fails either
// the size test or the lookup.
bool same_record(const phonetic_core::OrderedMap<phonetic_core::models::ConfigValue>& a,
                 const phonetic_core::OrderedMap<phonetic_core::models::ConfigValue>& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [name, value] : a) {
        const auto* other = b.find(name);
        if (other == nullptr || !(*other == value)) return false;
    }
    return true;
}

}  // namespace

std::string parameter_unit(std::string_view key) {
    // Exact names are tested before the prefixes, and the set can hold views because string
    // literals live as long as the program.
    static const std::set<std::string_view> hertz{"pF0", "rF0", "pF1", "pF2", "pF3", "pF4", "pB1", "pB2", "pB3", "pB4"};
    if (hertz.contains(key)) return "Hz";
    if (starts_with(key, "CPP_") || starts_with(key, "HNR")) return "dB";
    if (key == "Intensity") return std::string(LEGACY_INTENSITY_UNIT);
    if (starts_with(key, "SHR_")) return "amplitude_ratio";
    if (starts_with(key, "SpectralSlope_")) return "dB_per_decade";
    if (starts_with(key, "Jitter_") || starts_with(key, "Shimmer_")) return "percent";
    if (starts_with(key, "Lip")) return "unknown_without_input_metadata";
    if (is_soe(key)) return "normalized_ZFF_difference";
    // The general catalogue test has to stay behind the specific ones: it accepts any catalogue
    // key, so placed earlier it would give the uncalibrated dB unit to catalogue keys that have a
    // unit of their own above.
    if (phonetic_core::is_catalog_key(key)) return "dB_uncalibrated_magnitude_or_difference";
    throw std::invalid_argument("Unknown parameter");
}

const WireModel& AcousticNumericColumn() {
    // The model is built on the first call and kept for the life of the program, so the returned
    // reference stays valid and AcousticResult can nest it.
    static const WireModel model(
        "AcousticNumericColumn",
        {
            {"key", zav_api::OutputKey()},
            {"label", text().min_chars(1).max_chars(MAX_LABEL_CHARS)},
            {"unit", text().min_chars(1).max_chars(MAX_UNIT_CHARS)},
            {"scope", literal({CATALOG_SCOPE, EXTENSION_SCOPE})},
            {"values", list_of(fractional().nullable()).max_items(zav_api::MAX_ROWS)},
            {"nonfinite", list_of(any_json().refine(
                                      [](Json& code) {
                                          // The type test comes first and short-circuits, so get
                                          // is not called on a string or null. A fractional 1.0 is
                                          // refused too, because it is not stored as an integer.
                                          if (!code.is_number_integer() || code.get<std::int64_t>() < 0 ||
                                              code.get<std::int64_t>() > MAX_NONFINITE_CODE) {
                                              throw RuleViolation("Mask must be an integer code");
                                          }
                                      },
                                      "0 finite, 1 NaN, 2 +Infinity, 3 -Infinity"))
                              .max_items(zav_api::MAX_ROWS)},
            {"reason", list_of(literal({NONFINITE_REASON}).nullable()).max_items(zav_api::MAX_ROWS)},
        },
        {
            [](Json& c) {
                // The sample rule at the end of this list indexes all three arrays with the length
                // of values, so it depends on the lengths being equal.
                if (c["values"].size() != c["nonfinite"].size() || c["values"].size() != c["reason"].size()) {
                    throw RuleViolation("Column arrays must have equal lengths");
                }
            },
            [](Json& c) {
                const std::string key = c["key"].get<std::string>();
                const std::string unit = c["unit"].get<std::string>();
                // Intensity has two accepted units: the legacy one from parameter_unit and the SPL
                // one that the builder writes for the reviewed revision. Any other key must carry
                // exactly the unit parameter_unit gives it.
                const bool unit_ok = unit == parameter_unit(key) || (key == "Intensity" && unit == SPL_INTENSITY_UNIT);
                if (c["label"] != phonetic_core::parameter_label(key) || !unit_ok) {
                    throw RuleViolation("Parameter label or unit mismatch");
                }
            },
            [](Json& c) {
                const bool catalog = phonetic_core::is_catalog_key(c["key"].get<std::string>());
                if (c["scope"] != (catalog ? CATALOG_SCOPE : EXTENSION_SCOPE)) {
                    throw RuleViolation("Parameter scope mismatch");
                }
            },
            [](Json& c) {
                const Json& values = c["values"];
                const Json& codes = c["nonfinite"];
                const Json& reasons = c["reason"];
                for (std::size_t i = 0; i < values.size(); ++i) {
                    // Value, code and reason must tell the same story at each index. Code 0 goes
                    // with a number and a null reason, as in 71.5, 0, null; codes 1 to 3 go with a
                    // null value and the reason text. The two tests below refuse the mixed cases,
                    // such as a null value with code 0.
                    const bool finite = codes[i] == 0;
                    const Json& value = values[i];
                    const Json& reason = reasons[i];
                    if (finite && (value.is_null() || !reason.is_null())) {
                        throw RuleViolation("Finite sample requires value and null reason");
                    }
                    if (!finite && (!value.is_null() || reason.is_null())) {
                        throw RuleViolation("Nonfinite sample requires null value and explicit unknown cause");
                    }
                }
            },
        });
    return model;
}

const WireModel& AcousticTextColumn() {
    static const WireModel model(
        "AcousticTextColumn",
        {
            {"key", text().min_chars(TEXT_PREFIX.size() + 1).max_chars(MAX_COLUMN_KEY_CHARS).pattern("text_[\\s\\S]+")},
            {"values", list_of(text().max_chars(MAX_ANNOTATION_CHARS)).max_items(zav_api::MAX_ROWS)},
        });
    return model;
}

const WireModel& AcousticResult() {
    static const WireModel model(
        "AcousticResult",
        {
            {"schema_version", literal({zav_api::SCHEMA_VERSION}), zav_api::SCHEMA_VERSION},
            {"metadata", nested(zav_api::AcousticMetadata())},
            {"times_s", list_of(zav_api::TimeSeconds()).max_items(zav_api::MAX_ROWS)},
            {"numeric", list_of(nested(AcousticNumericColumn())).max_items(MAX_NUMERIC_COLUMNS)},
            {"text", list_of(nested(AcousticTextColumn())).max_items(MAX_TEXT_COLUMNS)},
            {"column_order",
             list_of(text().max_chars(MAX_COLUMN_KEY_CHARS)).min_items(1).max_items(MAX_COLUMN_ORDER)},
        },
        {
            [](Json& d) {
                // The budget counts the table as a sheet would show it: one header row above the
                // data and one time column beside the others. With 100 times, 2 numeric columns
                // and 1 text column that is 101 * 4 = 404 cells.
                const auto rows = static_cast<std::int64_t>(d["times_s"].size());
                const auto columns = static_cast<std::int64_t>(1 + d["numeric"].size() + d["text"].size());
                if ((rows + 1) * columns > zav_api::MAX_CELLS) throw RuleViolation("Result cell budget exceeded");
            },
            [](Json& d) {
                const Json& t = d["times_s"];
                for (std::size_t i = 1; i < t.size(); ++i) {
                    // Written as a negated "greater than" so that equal times fail, and so would a
                    // NaN, for which every ordered comparison is false.
                    if (!(t[i].get<double>() > t[i - 1].get<double>())) {
                        throw RuleViolation("Times must increase strictly");
                    }
                }
            },
            [](Json& d) {
                // Frame i must lie at i times the frame shift, so the axis starts at 0 and has no
                // gaps. With a shift of 5 ms, frame 3 belongs at 0.015 s. The grid time is
                // multiplied out rather than summed step by step, which keeps rounding errors from
                // piling up over long recordings.
                const double shift = d["metadata"]["config"]["settings"]["frameshift_ms"].get<double>() / 1000.0;
                const Json& t = d["times_s"];
                for (std::size_t i = 0; i < t.size(); ++i) {
                    const double time = t[i].get<double>();
                    const double grid = static_cast<double>(i) * shift;
                    // The bound is absolute up to 1 s and grows with the time after that: 1e-12 at
                    // 0.5 s, but 1e-10 at 100 s, where doubles themselves are spaced more
                    // coarsely.
                    const double tolerance =
                        std::max(FRAME_GRID_TOLERANCE, FRAME_GRID_TOLERANCE * std::max(std::fabs(time), std::fabs(grid)));
                    if (std::fabs(time - grid) > tolerance) {
                        throw RuleViolation("Times disagree with recorded frame grid");
                    }
                }
            },
            [](Json& d) {
                const Json& t = d["times_s"];
                // An empty axis is accepted here; without this return, back() below would be
                // called on an empty array.
                if (t.empty()) return;
                const Json& decoded = d["metadata"]["decoded"];
                // Both counts are converted before dividing, since integer division would drop the
                // fraction: 24000 samples at 16000 Hz last 1.5 s, not 1. A frame exactly at the
                // end is refused. Testing the last time is enough because times must increase.
                const double duration = static_cast<double>(decoded["sample_count"].get<std::int64_t>()) /
                                        static_cast<double>(decoded["sample_rate_hz"].get<std::int64_t>());
                if (!(t.back().get<double>() < duration)) throw RuleViolation("Frame time exceeds audio");
            },
            [](Json& d) {
                const std::size_t rows = d["times_s"].size();
                // Checking values alone covers a numeric column's codes and reasons as well,
                // because the column model already demands equal lengths for the three.
                for (const Json& c : d["numeric"]) {
                    if (c["values"].size() != rows) throw RuleViolation("Result columns must match time axis");
                }
                for (const Json& c : d["text"]) {
                    if (c["values"].size() != rows) throw RuleViolation("Result columns must match time axis");
                }
            },
            [](Json& d) {
                // The time column is not stored among the groups, so its key is seeded here and
                // the count starts at 1. A key used twice, even once as numeric and once as text,
                // leaves the set smaller than the count and is refused.
                std::set<std::string> keys{std::string(TIME_KEY)};
                std::size_t count = 1;
                for (const char* group : {"numeric", "text"}) {
                    for (const Json& c : d[group]) {
                        keys.insert(c["key"].get<std::string>());
                        ++count;
                    }
                }
                const Json& order = d["column_order"];
                std::set<std::string> ordered;
                for (const Json& key : order) ordered.insert(key.get<std::string>());
                // Equal sizes and equal sets together mean that column_order is a permutation of
                // the keys without repeats, with the time column first. The size test also
                // protects front(): count is at least 1, so an empty order fails before front() is
                // evaluated.
                if (keys.size() != count || order.size() != count || order.front() != TIME_KEY || ordered != keys) {
                    throw RuleViolation("Result column order mismatch");
                }
            },
            [](Json& d) {
                const Json& selection = d["metadata"]["config"]["selection"];
                // The legacy mode has no key list to compare with. In catalogue mode the rule runs
                // one way: a column outside the selection is refused, but a selected key without a
                // column does not fail here.
                if (selection["mode"] != "catalog") return;
                std::set<std::string> selected;
                for (const Json& key : selection["keys"]) selected.insert(key.get<std::string>());
                for (const Json& c : d["numeric"]) {
                    if (!selected.contains(c["key"].get<std::string>())) throw RuleViolation("Unselected numeric output");
                }
            },
            [](Json& d) {
                std::size_t bytes = 0;
                for (const Json& c : d["text"]) {
                    // Strings are measured in stored bytes, not characters, so an "é" in UTF-8
                    // counts as 2. Reading by reference avoids copying each annotation just to
                    // measure it.
                    for (const Json& v : c["values"]) bytes += v.get_ref<const std::string&>().size();
                }
                if (bytes > MAX_ANNOTATION_TEXT_BYTES) throw RuleViolation("Annotation text budget exceeded");
            },
        });
    // A static initialiser runs once, so the model is registered on the first call to this
    // function and not again. The comma expression exists to give the registration call a value to
    // store.
    static const bool registered = (zav_api::register_acoustic_result(model), true);
    (void)registered;
    return model;
}

// Walks the library's own table of settings, so a setting added there is looked up here without a
// change to this loop. at() throws when the snapshot lacks the name, and the setting's kind
// decides which C++ type the JSON value is read as before set_setting stores it.
phonetic_core::models::AcousticConfig to_core_config(const Json& snapshot) {
    const Json& s = snapshot.at("settings");
    phonetic_core::models::AcousticSettings settings;
    for (const phonetic_core::models::SettingSpec& spec : phonetic_core::models::ACOUSTIC_SETTINGS) {
        const Json& value = s.at(std::string(spec.name));
        switch (spec.kind) {
            case phonetic_core::models::SettingKind::real:
                phonetic_core::models::set_setting(settings, spec.name, value.get<double>());
                break;
            case phonetic_core::models::SettingKind::whole:
                phonetic_core::models::set_setting(settings, spec.name, value.get<std::int64_t>());
                break;
            case phonetic_core::models::SettingKind::truth:
                phonetic_core::models::set_setting(settings, spec.name, value.get<bool>());
                break;
        }
    }
    const Json& selection = snapshot.at("selection");
    if (selection.at("mode") == "legacy_service") {
        // No key list means no restriction, which differs from an empty list: that would be a
        // selection of nothing.
        settings.selected_parameter_keys = std::nullopt;
    } else {
        settings.selected_parameter_keys = selection.at("keys").get<std::vector<std::string>>();
    }
    settings.use_reaper = snapshot.at("backend_policy").at("reaper") != "disabled";
    return phonetic_core::models::AcousticConfig(settings);
}

Json build_acoustic_result(const phonetic_core::models::AnalysisResult& result,
                           const phonetic_core::models::AudioInput& audio, const Json& request_value,
                           const Json& inputs, const std::optional<std::string>& native_sha256) {
    // 1. A fresh copy of the request, validated from its own JSON form.
    const Json request = zav_api::AcousticRequest().validate(Json::parse(write_json(request_value, COMPACT_JSON)));
    const Json& config = request["config"];

    // 2. The configuration and rate that actually ran.
    if (!same_record(result.config_snapshot, to_core_config(config).snapshot())) {
        throw std::invalid_argument("Actual core configuration disagrees with requested snapshot");
    }
    if (result.sampling_rate != audio.sample_rate_hz()) throw std::invalid_argument("Actual decoded sample rate mismatch");

    // 3. Inputs: one snapshot per referenced role, with equal id and digest.
    std::set<std::tuple<std::string, std::string, std::string>> referenced;
    for (std::string_view role : zav_api::ACOUSTIC_INPUT_ROLES) {
        const Json& ref = request["inputs"][std::string(role)];
        if (ref.is_null()) continue;
        referenced.emplace(std::string(role), ref["asset_id"].get<std::string>(), ref["sha256"].get<std::string>());
    }
    std::set<std::tuple<std::string, std::string, std::string>> resolved;
    Json input_list = Json::array();
    if (!inputs.is_array()) throw std::invalid_argument("Resolved inputs disagree with request");
    for (const Json& input : inputs) {
        const Json snapshot = zav_api::AcousticInputSnapshot().validate(input);
        resolved.emplace(snapshot["role"].get<std::string>(), snapshot["asset_id"].get<std::string>(),
                         snapshot["sha256"].get<std::string>());
        input_list.push_back(snapshot);
    }
    // The size test catches repeats that a set would swallow: the same audio input listed twice
    // gives one triple but two inputs, and is refused.
    if (resolved != referenced || resolved.size() != inputs.size()) {
        throw std::invalid_argument("Resolved inputs disagree with request");
    }

    // 4. The decoded audio.
    Json decoded = Json::object();
    decoded["sample_rate_hz"] = audio.sample_rate_hz();
    // One-dimensional samples are mono and have no second axis to read; otherwise the second axis
    // is the number of channels.
    decoded["channels"] = audio.samples().ndim() == 1 ? std::size_t{1} : audio.samples().shape()[1];
    decoded["sample_count"] = audio.frames();
    decoded["sample_dtype"] = sample_dtype(audio.samples().type());

    // 5. The backends that ran.
    Json backends = Json::array();
    for (const auto& event : result.backend_events) {
        Json o = Json::object();
        o["stage"] = event.stage;
        o["actual"] = event.actual;
        if (event.reason) {
            // Reasons outside the known list are replaced by one general code, so free text from a
            // failing backend does not end up in the document.
            const bool known = std::find(KNOWN_REASONS.begin(), KNOWN_REASONS.end(), *event.reason) != KNOWN_REASONS.end();
            o["reason"] = known ? *event.reason : std::string(BACKEND_FAILURE_REASON);
        } else {
            o["reason"] = nullptr;
        }
        // The digest is attached to the events in which the native program really ran. Fallbacks
        // get null even when a digest was passed in.
        o["resource_sha256"] =
            event.actual == "native_reaper" && native_sha256 ? Json(*native_sha256) : Json(nullptr);
        backends.push_back(std::move(o));
    }
    const bool reaper_disabled = config["backend_policy"]["reaper"] == "disabled";
    // A disabled REAPER is recorded with an entry of its own, added after the events of the run,
    // so a reader can tell a deliberate choice from a missing record.
    if (reaper_disabled) {
        backends.push_back(Json{{"stage", "reaper"}, {"actual", "disabled"}, {"reason", nullptr}, {"resource_sha256", nullptr}});
    }

    // 6. Metadata.
    const bool reviewed = result.computation_revision == phonetic_core::models::ACOUSTIC_REVISION;
    Json metadata = Json::object();
    metadata["computation_revision"] = result.computation_revision;
    metadata["schema_version"] = zav_api::SCHEMA_VERSION;
    metadata["algorithm_id"] = "m01.parameter_estimation";
    metadata["algorithm_version"] = reviewed ? "reviewed-numeric/1" : "legacy-numeric/1";
    metadata["adapter_version"] = "m01-adapter/1";
    metadata["core_version"] = std::string(phonetic_core::version());
    metadata["project_id"] = request["project_id"];
    metadata["inputs"] = std::move(input_list);
    metadata["decoded"] = std::move(decoded);
    metadata["config"] = config;
    metadata["config_sha256"] = zav_api::config_digest(config);
    metadata["source_ids"] = Json(std::vector<std::string>(SOURCE_IDS.begin(), SOURCE_IDS.end()));
    metadata["backends"] = std::move(backends);

    // 7. The per-frame table.
    const phonetic_core::models::DataFrame table = result.to_dataframe();
    const auto rows = static_cast<std::int64_t>(table.row_count());
    const auto columns = static_cast<std::int64_t>(table.column_count());
    // The table's column count includes the time column, so this is the same sum as in the model.
    // Testing it before the columns are built avoids creating a large JSON document that would be
    // refused anyway.
    if ((rows + 1) * columns > zav_api::MAX_CELLS) throw std::invalid_argument("Result cell budget exceeded");

    // 8. Columns.
    Json numeric = Json::array();
    Json texts = Json::array();
    Json order = Json::array();
    for (const auto& [key, column] : table.columns()) {
        // The key is noted before the time column is skipped, so column_order keeps the table's
        // full order although the time values are stored separately in times_s.
        order.push_back(key);
        if (key == TIME_KEY) continue;
        if (starts_with(key, TEXT_PREFIX)) {
            // The prefix chooses the group and the stored type must agree with it. get_if gives
            // null for a numeric column named "text_...", which is refused rather than converted.
            const auto* values = std::get_if<phonetic_core::models::TextColumn>(&column);
            if (values == nullptr) throw std::invalid_argument("Annotation values must be strings");
            texts.push_back(Json{{"key", key}, {"values", *values}});
            continue;
        }
        const auto* values = std::get_if<phonetic_core::models::NumericColumn>(&column);
        if (values == nullptr) throw std::invalid_argument("Unknown parameter");
        Json v = Json::array();
        Json codes = Json::array();
        Json reasons = Json::array();
        v.get_ref<Json::array_t&>().reserve(values->size());
        codes.get_ref<Json::array_t&>().reserve(values->size());
        reasons.get_ref<Json::array_t&>().reserve(values->size());
        for (double x : *values) {
            // The tests run in this order because NaN compares false with everything: without
            // isnan, x > 0 would be false for it and it would be coded 3. So 2.5 gives 0, NaN
            // gives 1, +Infinity 2 and -Infinity 3.
            const int code = std::isfinite(x) ? 0 : std::isnan(x) ? 1 : x > 0 ? 2 : 3;
            // JSON has no form for NaN or infinity, so the value becomes null and the code beside
            // it keeps which one it was.
            v.push_back(code == 0 ? Json(x) : Json(nullptr));
            codes.push_back(code);
            reasons.push_back(code == 0 ? Json(nullptr) : Json(NONFINITE_REASON));
        }
        const std::string unit = key == "Intensity" && reviewed ? std::string(SPL_INTENSITY_UNIT) : parameter_unit(key);
        Json c = Json::object();
        c.get_ref<Json::object_t&>().reserve(NUMERIC_COLUMN_FIELDS);
        c["key"] = key;
        c["label"] = phonetic_core::parameter_label(key);
        c["unit"] = unit;
        c["scope"] = phonetic_core::is_catalog_key(key) ? CATALOG_SCOPE : EXTENSION_SCOPE;
        c["values"] = std::move(v);
        c["nonfinite"] = std::move(codes);
        c["reason"] = std::move(reasons);
        numeric.push_back(std::move(c));
    }

    // 9. The document, checked by its models.
    // Objects get their room first: a growing ordered object copies what it
    // already holds, the columns included.
    Json document = Json::object();
    document.get_ref<Json::object_t&>().reserve(RESULT_FIELDS);
    document["schema_version"] = zav_api::SCHEMA_VERSION;
    document["metadata"] = std::move(metadata);
    document["times_s"] = result.time_axis;
    document["numeric"] = std::move(numeric);
    document["text"] = std::move(texts);
    document["column_order"] = std::move(order);
    // The models have the last word: an error in the steps above surfaces here as a failure
    // instead of as a stored document that later cannot be read back.
    return AcousticResult().validate(document);
}

}  // namespace zav_worker

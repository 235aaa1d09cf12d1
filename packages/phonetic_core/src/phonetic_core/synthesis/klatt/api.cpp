#include "phonetic_core/synthesis/klatt/api.h"

#include <algorithm>
#include <cmath>

#include "phonetic_core/models/audio.h"
#include "phonetic_core/synthesis/klatt/input_parser.h"
#include "phonetic_core/synthesis/klatt/klatt_config.h"
#include "phonetic_core/synthesis/klatt/source_levels.h"

namespace phonetic_core::synthesis::klatt {

namespace {

[[noreturn]] void refuse(const std::string& code) { throw KlattError(code); }

bool whole(const Json& v) { return v.is_number_integer(); }

double num(const Json& v) { return v.get<double>(); }

bool is_pair_of_numbers(const Json& v) { return v.is_array() && v.size() == 2 && finite(v[0]) && finite(v[1]); }

}  // namespace

const std::vector<std::string>& config_keys() {
    static const std::vector<std::string> keys{"schema_version", "duration",     "sample_rate", "sequence",
                                               "fade_in",        "fade_out",     "smooth",      "f0_range",
                                               "curves",         "silence",      "boundaries",  "f0_transform",
                                               "f0_method"};
    return keys;
}

Json defaults() {
    Json c = Json::object();
    c["schema_version"] = VERSION;
    c["duration"] = DEFAULT_DURATION;
    c["sample_rate"] = DEFAULT_FS;
    c["sequence"] = "";
    c["fade_in"] = 50;
    c["fade_out"] = FADE_MS;
    c["smooth"] = 5;
    c["f0_range"] = Json::array({50.0, 500.0});
    Json curves = Json::object();
    for (const auto& p : PARAM_DEFAULTS) {
        Json entry = Json::object();
        entry["points"] = Json::array({Json::array({0.0, p.default_value}), Json::array({DEFAULT_DURATION, p.default_value})});
        entry["override"] = nullptr;
        curves[std::string(p.name)] = entry;
    }
    c["curves"] = curves;
    c["silence"] = Json::array();
    c["boundaries"] = Json::array();
    Json transform = Json::object();
    transform["preset"] = nullptr;
    transform["offset_hz"] = 0.0;
    c["f0_transform"] = transform;
    c["f0_method"] = "praat_cc";
    return c;
}

bool finite(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return true;
    if (v.is_number_float()) return std::isfinite(v.get<double>());
    return false;
}

Json validate(const Json& input) {
    if (input.is_object() && input.contains("schema_version") && input["schema_version"] == LEGACY_VERSION)
        refuse("m06_legacy_parameters_need_revision");
    Json config = input;
    if (config.is_object() && config.contains("schema_version") && config["schema_version"] == VERSION) {
        if (!config.contains("f0_method")) config["f0_method"] = "praat_cc";
        if (config.contains("render")) {
            const Json& render = config["render"];
            if (!(render.is_object() && render.contains("method") && render["method"] == "klatt"))
                refuse("m06_removed_synthesis_method");
            config.erase("render");
        }
        if (config["f0_method"] == "harvest") refuse("m06_removed_f0_method");
    }
    if (!config.is_object() || config.size() != config_keys().size()) refuse("m06_invalid_config");
    for (const auto& key : config_keys())
        if (!config.contains(key)) refuse("m06_invalid_config");
    if (config["schema_version"] != VERSION) refuse("m06_invalid_config");

    const Json& method = config["f0_method"];
    if (!(method == "praat_cc" || method == "praat_ac" || method == "reaper")) refuse("m06_invalid_f0_method");

    const Json& dur = config["duration"];
    if (!finite(dur) || num(dur) < MIN_DURATION || num(dur) > MAX_DURATION) refuse("m06_duration_range");
    const double duration = num(dur);

    const Json& rate = config["sample_rate"];
    if (!whole(rate) || num(rate) < MIN_SAMPLE_RATE || num(rate) > MAX_SAMPLE_RATE ||
        duration * num(rate) > static_cast<double>(MAX_SAMPLES))
        refuse("m06_sample_budget");

    const Json& seq = config["sequence"];
    if (!seq.is_string()) refuse("m06_invalid_sequence");
    const auto chars = decode_utf8(seq.get_ref<const std::string&>());
    if (!chars || chars->size() > MAX_SEQUENCE_CHARS) refuse("m06_invalid_sequence");

    const std::pair<const char*, long> ints[3] = {{"fade_in", MAX_FADE_MS}, {"fade_out", MAX_FADE_MS}, {"smooth", MAX_SMOOTH}};
    for (const auto& [key, hi] : ints) {
        const Json& v = config[key];
        const long lo = std::string(key) == "smooth" ? MIN_SMOOTH : 0;
        if (!whole(v) || num(v) < static_cast<double>(lo) || num(v) > static_cast<double>(hi))
            refuse(std::string("m06_invalid_") + key);
    }

    const Json& range = config["f0_range"];
    if (!is_pair_of_numbers(range)) refuse("m06_f0_range");
    const double f0_lo = num(range[0]), f0_hi = num(range[1]);
    if (!(MIN_F0_HZ <= f0_lo && f0_lo < f0_hi && f0_hi <= MAX_F0_HZ)) refuse("m06_f0_range");

    const Json& transform = config["f0_transform"];
    if (!transform.is_object() || transform.size() != 2 || !transform.contains("preset") ||
        !transform.contains("offset_hz"))
        refuse("m06_f0_transform");
    const Json& preset = transform["preset"];
    const Json& offset_json = transform["offset_hz"];
    if (!finite(offset_json) || std::abs(num(offset_json)) > MAX_F0_OFFSET_HZ) refuse("m06_f0_transform");
    const double offset = num(offset_json);
    if (preset.is_null()) {
        if (offset != 0.0) refuse("m06_f0_transform");
    } else if (preset == PRESET_FALSETTO) {
        if (offset < 0.0) refuse("m06_f0_transform");
    } else if (preset == PRESET_CREAK) {
        if (offset > 0.0) refuse("m06_f0_transform");
    } else {
        refuse("m06_f0_transform");
    }

    const Json& curves = config["curves"];
    if (!curves.is_object() || curves.size() != PARAM_DEFAULTS.size()) refuse("m06_curve_keys");
    for (const auto& p : PARAM_DEFAULTS)
        if (!curves.contains(std::string(p.name))) refuse("m06_curve_keys");
    for (const auto& [name, curve] : curves.items()) {
        const ParamSpec* spec = find_param(name);
        const bool is_f0 = name == "F0";
        const double lo = is_f0 ? f0_lo : spec->min_val;
        const double hi = is_f0 ? f0_hi : spec->max_val;
        if (!curve.is_object() || curve.size() != 2 || !curve.contains("points") || !curve.contains("override"))
            refuse("m06_invalid_curve");
        const Json& points = curve["points"];
        if (!points.is_array() || points.empty() || points.size() > MAX_CURVE_POINTS) refuse("m06_curve_budget");
        double previous = -1.0;
        for (const auto& point : points) {
            if (!is_pair_of_numbers(point)) refuse("m06_invalid_curve");
            const double t = num(point[0]), v = num(point[1]);
            if (t < 0.0 || t > duration) refuse("m06_invalid_curve");
            if (t < previous) refuse("m06_curve_order");
            previous = t;
            if (v < lo || v > hi) refuse("m06_curve_value_range");
            if (is_f0 && (v - offset < MIN_F0_HZ || v - offset > MAX_F0_HZ)) refuse("m06_f0_transform");
        }
        const Json& ov = curve["override"];
        if (!ov.is_null()) {
            if (!finite(ov) || num(ov) < lo || num(ov) > hi) refuse("m06_override_range");
            if (is_f0 && (num(ov) - offset < MIN_F0_HZ || num(ov) - offset > MAX_F0_HZ)) refuse("m06_f0_transform");
        }
    }

    const Json& silence = config["silence"];
    if (!silence.is_array() || silence.size() > MAX_SILENCES) refuse("m06_invalid_silence");
    for (const auto& s : silence) {
        if (!is_pair_of_numbers(s)) refuse("m06_invalid_silence");
        const double a = num(s[0]), b = num(s[1]);
        if (!(0.0 <= a && a < b && b <= duration)) refuse("m06_invalid_silence");
    }
    const Json& boundaries = config["boundaries"];
    if (!boundaries.is_array() || boundaries.size() > MAX_BOUNDARIES) refuse("m06_invalid_boundaries");
    for (const auto& b : boundaries)
        if (!finite(b) || num(b) < 0.0 || num(b) > duration) refuse("m06_invalid_boundaries");
    return config;
}

// ---- parameter files ----------------------------------------------------

namespace {

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

void csv_record(std::string& out, std::initializer_list<std::string> fields) {
    bool first = true;
    for (const auto& f : fields) {
        if (!first) out += ',';
        first = false;
        out += csv_field(f);
    }
    out += "\r\n";
}

// Records of a CSV text with the quoting of the writer (quoted fields may
// hold line breaks; a quote inside a bare field is kept as it is).
std::vector<std::vector<std::string>> read_csv(std::string_view text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    std::size_t i = 0;
    bool in_record = false;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"' && field.empty()) {
            // A quoted field.
            ++i;
            while (i < text.size()) {
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            // Characters after the closing quote up to the separator join the field.
            while (i < text.size() && text[i] != ',' && text[i] != '\r' && text[i] != '\n') field += text[i++];
            in_record = true;
            continue;
        }
        if (c == ',') {
            record.push_back(std::move(field));
            field.clear();
            in_record = true;
            ++i;
            continue;
        }
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ++i;
            record.push_back(std::move(field));
            field.clear();
            records.push_back(std::move(record));
            record.clear();
            in_record = false;
            continue;
        }
        field += c;
        in_record = true;
        ++i;
    }
    if (in_record || !field.empty()) {
        record.push_back(std::move(field));
        records.push_back(std::move(record));
    }
    return records;
}

Json unwrap(const Json& value) {
    if (value.is_object() && value.contains("schema_version") &&
        (value["schema_version"] == VERSION || value["schema_version"] == LEGACY_VERSION) && value.contains("config") &&
        value["config"].is_object())
        return value["config"];
    return value;
}

}  // namespace

std::string export_parameters(const Json& input) {
    const Json config = validate(input);
    std::string out;
    csv_record(out, {"Parameter", "Time", "Value", "Global"});
    csv_record(out, {DURATION_RECORD, number_text(config["duration"]), "0", "False"});
    csv_record(out, {VOWEL_INPUT_RECORD, "0", config["sequence"].get<std::string>(), "False"});
    csv_record(out, {SNAPSHOT_RECORD, "0", write_config_json(config), "False"});
    for (const auto& [name, curve] : config["curves"].items()) {
        if (!curve["override"].is_null()) {
            csv_record(out, {name, "0", number_text(curve["override"]), "True"});
            continue;
        }
        for (const auto& p : curve["points"]) csv_record(out, {name, number_text(p[0]), number_text(p[1]), "False"});
    }
    return out;
}

Json import_parameters(std::string_view text) {
    if (text.size() > MAX_PARAMETER_BYTES || !decode_utf8(text)) refuse("m06_parameter_budget");
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || (text[start] >= '\t' && text[start] <= '\r'))) ++start;
    if (start < text.size() && text[start] == '{') return validate(unwrap(parse_config_json(text)));
    // Leading byte-order marks (U+FEFF, EF BB BF) are dropped before the CSV is read.
    std::string_view body = text;
    while (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    const auto records = read_csv(body);
    if (records.empty() || records[0] != std::vector<std::string>{"Parameter", "Time", "Value", "Global"})
        refuse("m06_csv_header");
    const std::vector<std::string>* snapshot_record = nullptr;
    for (std::size_t i = 1; i < records.size(); ++i) {
        if (records[i].empty() || records[i][0] != SNAPSHOT_RECORD) continue;
        if (snapshot_record != nullptr) refuse("m06_duplicate_snapshot");
        snapshot_record = &records[i];
    }
    if (snapshot_record == nullptr) refuse("m06_legacy_parameters_need_revision");
    if (snapshot_record->size() < 3) throw ConfigParseError("snapshot record without a value");
    return validate(parse_config_json((*snapshot_record)[2]));
}

// ---- vowel input --------------------------------------------------------

void validate_sequence(std::string_view text) {
    const auto decoded = decode_utf8(text);
    if (!decoded) refuse("m06_invalid_sequence");
    const std::u32string& chars = *decoded;
    auto is_space = [](char32_t c) {
        return c == U' ' || (c >= U'\t' && c <= U'\r') || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
               c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
               c == 0x205F || c == 0x3000;
    };
    if (std::all_of(chars.begin(), chars.end(), is_space)) refuse("m06_empty_sequence");
    bool seen_unit = false;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c == U' ' || as_vowel(c)) {
            seen_unit = true;
            continue;
        }
        if (length_mark_factor(c) && seen_unit) continue;
        refuse("m06_invalid_ipa:" + std::to_string(i + 1) + ":" + encode_utf8(std::u32string(1, c)));
    }
    std::size_t a = 0, b = chars.size();
    while (a < b && is_space(chars[a])) ++a;
    while (b > a && is_space(chars[b - 1])) --b;
    const auto segments = parse_vowel_sequence(std::u32string_view(chars).substr(a, b - a));
    bool any_vowel = false;
    for (const auto& s : segments) {
        if (s.type == "vowel") any_vowel = true;
        if (!std::isfinite(s.duration_modifier) || !(s.duration_modifier > 0.0)) refuse("m06_invalid_sequence");
    }
    if (!any_vowel) refuse("m06_invalid_sequence");
}

Json generate(const Json& input) {
    const Json config = validate(input);
    validate_sequence(config["sequence"].get<std::string>());
    Engine engine(config);
    engine.generate_vowels();
    return snapshot(engine, config);
}

// ---- synthesis ----------------------------------------------------------

SynthesisResult synthesize_with_info(const Json& input, KlattRandom& rng, const Cancelled& cancelled) {
    const Json config = validate(input);
    if (cancelled && cancelled()) throw KlattCancelled();
    Engine engine(config);
    std::vector<double> audio = engine.synthesize(rng);
    if (cancelled && cancelled()) throw KlattCancelled();
    const auto n = static_cast<std::size_t>(std::nearbyint(engine.duration * engine.fs));
    if (audio.size() != n || !std::all_of(audio.begin(), audio.end(), [](double v) { return std::isfinite(v); }))
        refuse("m06_invalid_output");
    Json intervals = Json::array();
    for (const auto& [s, e] : engine._merge_silence_intervals())
        intervals.push_back(Json::array({static_cast<long>(std::nearbyint(s * engine.fs)),
                                         static_cast<long>(std::nearbyint(e * engine.fs))}));
    Json info = Json::object();
    info["computation_revision"] = REVISION;
    info["internal_rate_hz"] = INTERNAL_RATE;
    info["silence_render_revision"] = "m06-silence/2";
    info["silence_sample_intervals"] = intervals;
    info["source_reference_db"] = REFERENCE_DB;
    info["source_reference_rms"] = REFERENCE_RMS;
    info["fixed_output_gain"] = OUTPUT_GAIN;
    info["output_gain"] = engine.output_gain;
    return {std::move(audio), std::move(info)};
}

std::vector<double> synthesize(const Json& config, KlattRandom& rng, const Cancelled& cancelled) {
    return synthesize_with_info(config, rng, cancelled).audio;
}

// ---- extraction ---------------------------------------------------------

std::vector<double> extraction_mono(const models::AudioInput& audio) {
    const models::ChannelMatrix m = audio.normalized_channels();
    std::vector<double> mono(m.frames);
    const auto channels = static_cast<float>(m.channels);
    for (std::size_t f = 0; f < m.frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < m.channels; ++c) sum += static_cast<float>(m(f, c));
        mono[f] = static_cast<double>(sum / channels);
    }
    return mono;
}

Json extract(const Json& input, const models::AudioInput& audio, const Cancelled& cancelled,
             const ReaperTracker* reaper, Json* diagnostics) {
    Json config = validate(input);
    if (cancelled && cancelled()) throw KlattCancelled();
    const std::vector<double> mono = extraction_mono(audio);
    const double rate = static_cast<double>(audio.sample_rate_hz());
    const double duration = static_cast<double>(audio.frames()) / rate;
    if (duration < MIN_DURATION || duration > MAX_DURATION || audio.frames() > static_cast<std::size_t>(MAX_SAMPLES))
        refuse("m06_sample_budget");
    config["sample_rate"] = audio.sample_rate_hz();
    config["duration"] = duration;
    for (auto& [name, curve] : config["curves"].items()) {
        const Json& points = curve["points"];
        const Json first = points.front()[1], last = points.back()[1];
        curve["points"] = Json::array({Json::array({0, first}), Json::array({duration, last})});
    }
    config["silence"] = Json::array();
    config["boundaries"] = Json::array();
    Json transform = Json::object();
    transform["preset"] = nullptr;
    transform["offset_hz"] = 0.0;
    config["f0_transform"] = transform;
    Engine engine(config);
    engine.extract(audio, mono, reaper);
    if (diagnostics != nullptr) *diagnostics = engine.extraction_info;
    if (cancelled && cancelled()) throw KlattCancelled();
    return snapshot(engine, config);
}

}  // namespace phonetic_core::synthesis::klatt

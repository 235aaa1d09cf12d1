#include "zav_worker/m07_science.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "phonetic_core/dsp/fftw_loader.h"
#include "phonetic_core/manipulation/m07_grid.h"
#include "phonetic_core/praat/pitch.h"
#include "phonetic_core/praat/sound.h"
#include "phonetic_core/praat/version.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/m07_models.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/m07_task.h"

namespace zav_worker::m07_science {

namespace {

namespace models = phonetic_core::models;
using manipulation::PhonationAnalysisConfig;
using manipulation::PhonationAnalysisResult;

[[noreturn]] void refuse(std::string_view code) { throw ScienceError(std::string(code)); }

std::string step_name(std::size_t k) {
    char name[16];
    std::snprintf(name, sizeof name, "step%02zu.wav", k);
    return name;
}

OJson config_json(const PhonationAnalysisConfig& c) {
    OJson o = OJson::object();
    o["target_sample_rate"] = c.target_sample_rate;
    o["f0_backend"] = std::string(manipulation::f0_backend_text(c.f0_backend));
    o["min_f0_hz"] = c.min_f0_hz;
    o["max_f0_hz"] = c.max_f0_hz;
    o["f0_frame_interval_ms"] = c.f0_frame_interval_ms;
    o["frame_length"] = c.frame_length;
    o["frame_shift"] = c.frame_shift;
    o["lpc_order"] = c.lpc_order;
    o["preemphasis"] = c.preemphasis;
    o["window_name"] = c.window_name;
    o["negative_peak_threshold"] = c.negative_peak_threshold;
    o["pulse_inner_periods"] = c.pulse_inner_periods;
    o["pulse_outer_periods"] = c.pulse_outer_periods;
    o["trim_silence"] = c.trim_silence;
    o["silence_threshold_db"] = c.silence_threshold_db;
    o["silence_padding_ms"] = c.silence_padding_ms;
    o["voiced_margin_ms"] = c.voiced_margin_ms;
    return o;
}

// Reads a configuration object: every field present with its JSON type,
// nothing else; `code` on any fault.
PhonationAnalysisConfig config_of(const OJson& o, std::string_view code) {
    static const std::vector<std::string> names{
        "target_sample_rate", "f0_backend", "min_f0_hz", "max_f0_hz", "f0_frame_interval_ms", "frame_length",
        "frame_shift", "lpc_order", "preemphasis", "window_name", "negative_peak_threshold", "pulse_inner_periods",
        "pulse_outer_periods", "trim_silence", "silence_threshold_db", "silence_padding_ms", "voiced_margin_ms"};
    if (!o.is_object() || o.size() != names.size()) refuse(code);
    for (const std::string& name : names)
        if (!o.contains(name)) refuse(code);
    auto real = [&](const char* key) {
        const OJson& v = o.at(key);
        if (!v.is_number()) refuse(code);
        return v.get<double>();
    };
    auto integer = [&](const char* key) {
        const OJson& v = o.at(key);
        if (!v.is_number_integer()) refuse(code);
        const auto x = v.get<std::int64_t>();
        if (x < -1'000'000 || x > 1'000'000) refuse(code);
        return static_cast<int>(x);
    };
    auto text = [&](const char* key) {
        const OJson& v = o.at(key);
        if (!v.is_string()) refuse(code);
        return v.get<std::string>();
    };
    PhonationAnalysisConfig c;
    c.target_sample_rate = integer("target_sample_rate");
    c.f0_backend = manipulation::f0_backend_from_text(text("f0_backend"));
    c.min_f0_hz = real("min_f0_hz");
    c.max_f0_hz = real("max_f0_hz");
    c.f0_frame_interval_ms = real("f0_frame_interval_ms");
    c.frame_length = integer("frame_length");
    c.frame_shift = integer("frame_shift");
    c.lpc_order = integer("lpc_order");
    c.preemphasis = real("preemphasis");
    c.window_name = text("window_name");
    c.negative_peak_threshold = real("negative_peak_threshold");
    c.pulse_inner_periods = real("pulse_inner_periods");
    c.pulse_outer_periods = real("pulse_outer_periods");
    if (!o.at("trim_silence").is_boolean()) refuse(code);
    c.trim_silence = o.at("trim_silence").get<bool>();
    c.silence_threshold_db = real("silence_threshold_db");
    c.silence_padding_ms = real("silence_padding_ms");
    c.voiced_margin_ms = real("voiced_margin_ms");
    return c;
}

std::vector<double> reals(const OJson& list) {
    if (!list.is_array()) refuse("m07_invalid_snapshot");
    std::vector<double> out;
    out.reserve(list.size());
    for (const OJson& v : list) {
        if (!v.is_number()) refuse("m07_invalid_snapshot");
        out.push_back(v.get<double>());
    }
    return out;
}

OJson controls_json(const manipulation::ControlPoints& p) {
    return OJson{{"axis", p.axis}, {"source", p.source}, {"target", p.target}};
}

std::string real_text(double v) { return nlohmann::json(v).dump(); }

OJson runtime_versions() {
    OJson o = OJson::object();
    o["fftw3"] = std::string(phonetic_core::dsp::fftw_library_version());
    o["eigen"] = std::to_string(EIGEN_WORLD_VERSION) + "." + std::to_string(EIGEN_MAJOR_VERSION) + "." +
                 std::to_string(EIGEN_MINOR_VERSION);
    o["phonetic_core-praat"] = phonetic_core::praat::binding_version();
    return o;
}

}  // namespace

std::vector<std::string> expected_files(std::string_view action, std::int64_t step_count) {
    std::vector<std::string> names;
    if (action == "generate") {
        for (std::int64_t k = 1; k <= step_count; ++k) names.push_back(step_name(static_cast<std::size_t>(k)));
        names.emplace_back(COMBINED_NAME);
    } else {
        names.emplace_back(SNAPSHOT_NAME);
    }
    names.emplace_back(CSV_NAME);
    names.emplace_back(METADATA_NAME);
    return names;
}

manipulation::F0Estimator estimator(const ReaperRunner* native) {
    return [native](std::span<const double> signal, int rate, const PhonationAnalysisConfig& config) {
        std::vector<double> times, values;
        if (config.f0_backend == manipulation::F0Backend::praat) {
            std::vector<double> rounded(signal.begin(), signal.end());
            for (double& v : rounded) v = static_cast<double>(static_cast<float>(v));
            try {
                const phonetic_core::praat::Pitch pitch = phonetic_core::praat::to_pitch(
                    phonetic_core::praat::Sound({rounded}, rate), config.f0_frame_interval_ms / 1000.0,
                    config.min_f0_hz, config.max_f0_hz);
                for (std::size_t i = 0; i < pitch.frame_count(); ++i) {
                    times.push_back(pitch.frame_time(i));
                    const double f = pitch.selected_frequency(i);
                    values.push_back(f > 0.0 ? f : NAN);
                }
            } catch (const std::exception&) {
                refuse("m07_f0_analysis_failed");
            }
        } else if (config.f0_backend == manipulation::F0Backend::reaper) {
            if (native == nullptr) refuse("m07_reaper_unavailable");
            std::vector<float> samples(signal.size());
            for (std::size_t i = 0; i < signal.size(); ++i) samples[i] = static_cast<float>(signal[i]);
            const models::AudioInput audio(models::SampleArray::mono(std::move(samples)), rate);
            phonetic_core::ports::ReaperOptions options;
            options.hilbert = false;
            options.no_highpass = false;
            const auto track = (*native)(audio, config.f0_frame_interval_ms / 1000.0, config.min_f0_hz,
                                         config.max_f0_hz, options);
            times = track.times;
            values = track.values;
        } else {
            refuse("m07_backend_unavailable");
        }
        return manipulation::track_to_millisecond_grid(times, values,
                                                       static_cast<double>(signal.size()) / static_cast<double>(rate));
    };
}

std::pair<long, std::vector<double>> decode_audio(std::string_view raw) {
    if (raw.empty() || raw.size() > MAX_WAV_BYTES) refuse("m07_input_budget");
    std::optional<models::AudioInput> audio;
    try {
        audio.emplace(io::decode_wav(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()),
            io::Limits({.input_bytes = static_cast<std::int64_t>(MAX_WAV_BYTES),
                        .samples = 100'000'000,
                        .channels = 65'535})));
    } catch (const io::LimitError&) {
        refuse("m07_input_budget");
    } catch (const std::exception&) {
        refuse("m07_invalid_audio");
    }
    const auto rate = audio->sample_rate_hz();
    if (audio->samples().shape().size() > 2 || static_cast<std::int64_t>(audio->channels()) > MAX_CHANNELS ||
        audio->frames() > manipulation::MAX_INPUT_SAMPLES || rate < 1000 || rate > 192000 ||
        audio->duration_seconds() > 10.0)
        refuse("m07_input_budget");
    return {static_cast<long>(rate), audio->scientific_mono()};
}

OJson pack_analysis(const PhonationAnalysisResult& r) {
    OJson o = OJson::object();
    o["sample_rate"] = r.sample_rate;
    o["start_sample"] = r.start_sample;
    o["end_sample"] = r.end_sample;
    o["config"] = config_json(r.config);
    o["signal"] = r.signal;
    o["residual"] = r.residual;
    o["f0_hz"] = r.f0_hz;
    o["lpc_coefficients"] = r.lpc_coefficients;
    o["pulses"] = r.pulses;
    return o;
}

PhonationAnalysisResult unpack_analysis(const OJson& o) {
    static const std::vector<std::string> keys{"sample_rate", "start_sample", "end_sample", "config",  "signal",
                                               "residual",    "f0_hz",        "lpc_coefficients", "pulses"};
    if (!o.is_object()) refuse("m07_invalid_snapshot");
    for (const std::string& key : keys)
        if (!o.contains(key)) refuse("m07_invalid_snapshot");
    for (const char* key : {"sample_rate", "start_sample", "end_sample"})
        if (!o.at(key).is_number_integer()) refuse("m07_invalid_snapshot");
    PhonationAnalysisResult r;
    r.config = config_of(o.at("config"), "m07_invalid_snapshot");
    const auto rate = o.at("sample_rate").get<std::int64_t>();
    r.sample_rate = rate == manipulation::M07_SAMPLE_RATE ? manipulation::M07_SAMPLE_RATE : 0;
    r.start_sample = o.at("start_sample").get<std::int64_t>();
    r.end_sample = o.at("end_sample").get<std::int64_t>();
    r.signal = reals(o.at("signal"));
    r.residual = reals(o.at("residual"));
    r.f0_hz = reals(o.at("f0_hz"));
    const OJson& rows = o.at("lpc_coefficients");
    if (!rows.is_array()) refuse("m07_invalid_snapshot");
    for (const OJson& row : rows) r.lpc_coefficients.push_back(reals(row));
    const OJson& pulses = o.at("pulses");
    if (!pulses.is_array()) refuse("m07_invalid_snapshot");
    for (const OJson& p : pulses) {
        if (!p.is_number_integer()) refuse("m07_invalid_snapshot");
        r.pulses.push_back(p.get<std::int64_t>());
    }
    manipulation::validate_result(r);
    return r;
}

PhonationAnalysisConfig config_from_request(const OJson& analysis) { return config_of(analysis, "m07_execution_failed"); }

std::string csv_bytes(std::span<const double> source, std::span<const double> target) {
    std::string out = "time_ms,source_f0,target_f0\n";
    const std::size_t rows = std::max(source.size(), target.size());
    for (std::size_t i = 0; i < rows; ++i) {
        out += std::to_string(i);
        out += ',';
        out += real_text(i < source.size() ? source[i] : 0.0);
        out += ',';
        out += real_text(i < target.size() ? target[i] : 0.0);
        out += '\n';
    }
    return out;
}

std::string encode(const OJson& value) { return write_json(value, COMPACT_JSON); }

std::string sha(std::string_view raw) { return sha256_hex(raw); }

std::string wav_bytes(std::span<const std::int16_t> samples) {
    const models::AudioInput input(
        models::SampleArray::mono(std::vector<std::int16_t>(samples.begin(), samples.end())),
        manipulation::M07_SAMPLE_RATE);
    const auto bytes = io::encode_wav(input, io::Limits({.samples = 100'000'000}));
    return std::string(bytes.begin(), bytes.end());
}

BundleFiles compute(const nlohmann::json& header, const std::map<std::string, std::string>& blobs,
                    const ReaperRunner* native) {
    const OJson request = zav_api::M07Request().validate(OJson::parse(header.at("request").dump()));
    const OJson refs = OJson{{"source", request.at("source")}, {"target", request.at("target")}};
    for (const char* role : {"source", "target"}) {
        const auto blob = blobs.find(role);
        if (blob == blobs.end() || sha(blob->second) != request.at(role).at("sha256").get<std::string>())
            refuse("m07_input_changed");
    }
    const std::string action = request.at("action").get<std::string>();
    const PhonationAnalysisConfig config = config_from_request(request.at("analysis"));
    const manipulation::F0AlignmentMode mode = manipulation::alignment_from_text(request.at("alignment").get<std::string>());

    PhonationAnalysisResult source, target;
    OJson applied = nullptr;
    if (action == "analyze") {
        const manipulation::F0Estimator port = estimator(native);
        for (const char* role : {"source", "target"}) {
            const auto [rate, audio] = decode_audio(blobs.at(role));
            PhonationAnalysisResult result = manipulation::analyze(audio, rate, config, port);
            (std::string_view(role) == "source" ? source : target) = std::move(result);
        }
    } else {
        const auto blob = blobs.find("analysis");
        if (blob == blobs.end()) refuse("m07_analysis_stale");
        if (blob->second.size() > MAX_SNAPSHOT) refuse("m07_snapshot_budget");
        OJson snapshot;
        try {
            snapshot = OJson::parse(blob->second);
        } catch (const std::exception&) {
            refuse("m07_invalid_snapshot");
        }
        const auto same = [&](const char* key, const OJson& expected) {
            return snapshot.contains(key) && canonical_json(snapshot.at(key)) == canonical_json(expected);
        };
        if (!snapshot.is_object() || snapshot.value("schema_version", OJson()) != SNAPSHOT_SCHEMA ||
            !same("inputs", refs) || !same("analysis", request.at("analysis")) ||
            snapshot.value("algorithm", OJson()) != manipulation::ALGORITHM_VERSION)
            refuse("m07_analysis_stale");
        if (!snapshot.contains("source") || !snapshot.contains("target") || !snapshot.contains("applied_controls"))
            refuse("m07_invalid_snapshot");
        source = unpack_analysis(snapshot.at("source"));
        target = unpack_analysis(snapshot.at("target"));
        applied = snapshot.at("applied_controls");
        if (action == "apply") {
            const OJson& c = request.at("controls");
            manipulation::ControlPoints points{c.at("axis").get<std::vector<double>>(),
                                               c.at("source").get<std::vector<double>>(),
                                               c.at("target").get<std::vector<double>>()};
            auto edited = manipulation::apply_controls(source, target, points, mode);
            source = std::move(edited.first);
            target = std::move(edited.second);
            applied = OJson{{"alignment", request.at("alignment")}, {"axis", c.at("axis")},
                            {"source", c.at("source")}, {"target", c.at("target")}};
        }
    }

    const manipulation::ControlPoints points =
        manipulation::controls(source, target, request.at("point_count").get<std::int64_t>(), mode);
    OJson metadata = OJson::object();
    metadata["schema_version"] = zav_api::M07_SCHEMA_VERSION;
    metadata["status"] = "complete";
    metadata["action"] = action;
    metadata["inputs"] = refs;
    metadata["analysis"] = request.at("analysis");
    metadata["generation"] = request.at("generation");
    for (const char* key : {"alignment", "point_count", "continuum_type", "reverse_direction", "batch_id",
                            "batch_group_count", "batch_group_index", "analysis_job_id"})
        metadata[key] = request.at(key);
    metadata["algorithm"] = manipulation::ALGORITHM_VERSION;
    metadata["grid_ms"] = 1;
    metadata["interval"] = "inclusive_sample_bounds";
    metadata["source_ids"] = m07_task::source_ids();
    metadata["runtime"] = runtime_versions();
    metadata["applied_controls"] = applied;
    metadata["controls"] = controls_json(points);
    metadata["source_f0"] = source.f0_hz;
    metadata["target_f0"] = target.f0_hz;
    metadata["source_bounds"] = OJson::array({source.start_sample, source.end_sample});
    metadata["target_bounds"] = OJson::array({target.start_sample, target.end_sample});
    metadata["sample_rate_hz"] = manipulation::M07_SAMPLE_RATE;
    metadata["source_samples"] = source.signal.size();
    metadata["target_samples"] = target.signal.size();

    BundleFiles files;
    if (action == "generate") {
        const OJson& g = request.at("generation");
        manipulation::PhonationGenerationConfig generation;
        generation.step_count = g.at("step_count").get<std::int64_t>();
        generation.energy_match = g.at("energy_match").get<bool>();
        generation.normalize_to_source = g.at("normalize_to_source").get<bool>();
        generation.output_peak_limit = g.at("output_peak_limit").get<double>();
        const manipulation::PhonationContinuumResult continuum =
            manipulation::generate(source, target, request.at("continuum_type").get<std::int64_t>(), generation,
                                   request.at("reverse_direction").get<bool>());
        const std::size_t samples = continuum.audio_steps.empty() ? 0 : continuum.audio_steps.front().size();
        metadata["sample_count"] = samples;
        std::vector<double> combined;
        combined.reserve(samples * continuum.audio_steps.size());
        for (std::size_t k = 0; k < continuum.audio_steps.size(); ++k) {
            const auto& step = continuum.audio_steps[k];
            files.emplace_back(step_name(k + 1), wav_bytes(manipulation::pcm16(step)));
            combined.insert(combined.end(), step.begin(), step.end());
        }
        files.emplace_back(std::string(COMBINED_NAME), wav_bytes(manipulation::pcm16(combined)));
    } else {
        OJson snapshot = OJson::object();
        snapshot["schema_version"] = SNAPSHOT_SCHEMA;
        snapshot["inputs"] = refs;
        snapshot["analysis"] = request.at("analysis");
        snapshot["algorithm"] = manipulation::ALGORITHM_VERSION;
        snapshot["applied_controls"] = applied;
        snapshot["source"] = pack_analysis(source);
        snapshot["target"] = pack_analysis(target);
        std::string text = encode(snapshot);
        if (text.size() > MAX_SNAPSHOT) refuse("m07_snapshot_budget");
        files.emplace_back(std::string(SNAPSHOT_NAME), std::move(text));
    }
    files.emplace_back(std::string(CSV_NAME), csv_bytes(source.f0_hz, target.f0_hz));
    OJson outputs = OJson::array();
    for (const auto& [name, bytes] : files)
        outputs.push_back(OJson{{"name", name}, {"size_bytes", bytes.size()}, {"sha256", sha(bytes)}, {"status", "complete"}});
    metadata["outputs"] = outputs;
    files.emplace_back(std::string(METADATA_NAME), encode(metadata));
    std::size_t total = 0;
    for (const auto& file : files) total += file.second.size();
    if (total > MAX_OUTPUT_BYTES) refuse("m07_output_budget");
    return files;
}

}  // namespace zav_worker::m07_science

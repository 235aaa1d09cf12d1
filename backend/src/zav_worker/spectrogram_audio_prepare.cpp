/*
 * Turns the bytes of a picture or a recording, with a configuration, into either a preview as JSON
 * or a packed bundle of four files. Both entry points validate the configuration and call source,
 * which decodes the bytes into the grey picture they work from. prepare then splits: a recording
 * is edited through its samples, while a picture is painted, rebuilt into sound, levelled and
 * turned back into a comparison picture. The two branches meet again at the shared metadata, which
 * has to be complete before it is written out and hashed into the manifest.
 */
#include "zav_worker/spectrogram_audio_child.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "phonetic_core/spec2wav/adaptive.h"
#include "phonetic_core/spec2wav/editing.h"
#include "phonetic_core/spec2wav/reconstruction.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/protocol_version.h"
#include "zav_contracts/spectrogram_audio_job_models.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/egg_preview.h"
#include "zav_worker/m09_parameters.h"
#include "zav_worker/segmentation.h"

// The reconstruction of the spectrogram-to-audio child without its
// decoders: the source, the preview and the bundle. The service's child
// (spectrogram_audio_child.cpp) decodes with OpenCV and libsndfile; the
// in-browser host brings its own decoders and runs the same code.

namespace zav_worker::spectrogram_audio_child {

namespace s2w = phonetic_core::spec2wav;

namespace {

// Being [[noreturn]] lets validated end in its catch block without a return value.
[[noreturn]] void refuse(std::string_view code) { throw AcousticFailure(code); }

#ifdef __EMSCRIPTEN__
// The in-browser build's own FFT, picture and audio-file code.
constexpr std::string_view BUILD_NUMERICS = "SRC-ZAV-PORTABLE-FFT";
constexpr std::string_view BUILD_IMAGES = "SRC-STB-IMAGE-2";
constexpr std::string_view BUILD_AUDIO_FILES = "SRC-ZAV-WAV-READER";
#else
// These go into the bundle's metadata and name the code of this build, so in the service they
// equal the shared ids.
constexpr std::string_view BUILD_NUMERICS = SOURCE_NUMERICS;
constexpr std::string_view BUILD_IMAGES = SOURCE_IMAGES;
constexpr std::string_view BUILD_AUDIO_FILES = SOURCE_AUDIO_FILES;
#endif

// Starts from an object, so empty metadata gives {} and not null. The visitor stores whichever
// type each entry holds, with nullptr becoming JSON null.
Json metadata_json(const s2w::Metadata& md) {
    Json out = Json::object();
    for (const auto& entry : md) {
        const auto& key = entry.first;  // named, not bound: the lambda uses it
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) out[key] = nullptr;
                else out[key] = v;
            },
            entry.second);
    }
    return out;
}

std::vector<s2w::ImagePoint> points_of(const Json& list) {
    std::vector<s2w::ImagePoint> out;
    for (const Json& p : list) out.push_back({p.at("x").get<double>(), p.at("y").get<double>()});
    return out;
}

// Relies on a validated configuration: every key must be present, and null marks an optional value
// as unset. The plain [] reads on the const object are sound only because at() has just shown that
// the key exists.
std::vector<s2w::SpectralStroke> strokes_of(const Json& config) {
    std::vector<s2w::SpectralStroke> out;
    for (const Json& s : config.at("strokes")) {
        s2w::SpectralStroke k;
        k.color = s.at("color").get<int>();
        k.size = s.at("size").get<int>();
        k.size_unit = s.at("size_unit").get<std::string>();
        if (!s.at("canvas_width").is_null()) k.canvas_width = s["canvas_width"].get<std::int64_t>();
        if (!s.at("canvas_height").is_null()) k.canvas_height = s["canvas_height"].get<std::int64_t>();
        if (!s.at("frequency_fraction").is_null()) k.frequency_fraction = s["frequency_fraction"].get<double>();
        k.opacity = s.at("opacity").get<double>();
        k.points = points_of(s.at("points"));
        out.push_back(std::move(k));
    }
    return out;
}

// Turns a validation error into the AcousticFailure code that the child's other refusals use;
// other exceptions pass through. Callers go on with the returned configuration, not with their
// argument.
Json validated(const Json& config) {
    try {
        return zav_api::Spec2WavConfig().validate(config);
    } catch (const zav_api::ValidationError&) {
        refuse(s2w::INVALID_CONFIG);
    }
}

// Writes the low byte first whatever the host's byte order, as RIFF requires: 0x1234 becomes 34
// 12.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A RIFF WAVE of 16-bit PCM (format 1) or 32-bit IEEE float (format 3).
Bytes wav_bytes(std::span<const double> interleaved, std::size_t channels, std::int64_t rate, bool float32) {
    const std::uint16_t bits = float32 ? 32 : 16;
    // interleaved counts single values, not frames: 1000 stereo frames as floats are 2000 values,
    // so 2000 * 32 / 8 = 8000 bytes.
    const std::uint32_t data = static_cast<std::uint32_t>(interleaved.size() * bits / 8);
    Bytes b;
    b.reserve(44 + data);
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own 8-byte chunk header: 44 header bytes + data - 8. For 8000
    // data bytes it is 8036.
    put32(b, 36 + data);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(b, 16);
    put16(b, float32 ? 3 : 1);
    put16(b, static_cast<std::uint16_t>(channels));
    put32(b, static_cast<std::uint32_t>(rate));
    // Bytes per second, then bytes per frame. Stereo floats at 44100 Hz give 44100 * 2 * 32 / 8 =
    // 352800 and 2 * 32 / 8 = 8.
    put32(b, static_cast<std::uint32_t>(rate * static_cast<std::int64_t>(channels) * bits / 8));
    put16(b, static_cast<std::uint16_t>(channels * bits / 8));
    put16(b, bits);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put32(b, data);
    for (double v : interleaved) {
        if (float32) {
            const float f = static_cast<float>(v);
            std::uint32_t u = 0;
            // Copies the float's bit pattern, so 1.0 is written as 0x3F800000, low byte first.
            // Float samples are not clamped, so values beyond 1.0 keep their size.
            std::memcpy(&u, &f, 4);
            put32(b, u);
        } else {
            // Clamping before scaling keeps the result inside 16 bits: 1.0 gives 32767, -1.0 gives
            // -32767, and 1.5 also ends at 32767. The scale is symmetric, so -32768 does not
            // occur.
            const long s = std::lrint(std::clamp(v, -1.0, 1.0) * 32767.0);
            put16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(s)));
        }
    }
    return b;
}

s2w::Gray invert(s2w::Gray g) {
    for (auto& v : g.data) v = static_cast<std::uint8_t>(255 - v);
    return g;
}

}  // namespace

// Reads width and height from the file header without decoding any pixels. Gives nullopt for bytes
// that are neither PNG nor JPEG, and for a JPEG whose frame header is not reached.
std::optional<std::pair<std::uint64_t, std::uint64_t>> declared_picture_size(std::span<const std::uint8_t> b) {
    static const std::uint8_t PNG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto be32 = [&](std::size_t at) {
        return (std::uint64_t{b[at]} << 24) | (std::uint64_t{b[at + 1]} << 16) | (std::uint64_t{b[at + 2]} << 8) | b[at + 3];
    };
    // A PNG opens with 8 signature bytes, a 4-byte chunk length and the type at offset 12; width
    // follows at 16 and height at 20. Reading both takes the 24 bytes tested first.
    if (b.size() >= 24 && std::memcmp(b.data(), PNG, 8) == 0 && std::memcmp(b.data() + 12, "IHDR", 4) == 0)
        return std::pair{be32(16), be32(20)};
    if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
        std::size_t at = 2;
        // Walks the JPEG segments after the two-byte start marker. The bound keeps the furthest
        // read, at + 8, inside the buffer, and a byte other than 0xFF where a marker should be
        // ends the search.
        while (at + 9 < b.size() && b[at] == 0xFF) {
            const std::uint8_t marker = b[at + 1];
            const std::size_t length = (std::size_t{b[at + 2]} << 8) | b[at + 3];
            // C4, C8 and CC lie within the range of frame markers but do not start a frame: they
            // are the Huffman tables, a reserved code and the arithmetic coding conditions.
            const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
            // JPEG stores the height before the width, so the later pair of bytes is returned
            // first.
            if (frame) return std::pair{std::uint64_t{(std::uint64_t{b[at + 7]} << 8) | b[at + 8]},
                                        std::uint64_t{(std::uint64_t{b[at + 5]} << 8) | b[at + 6]}};
            // The length counts its own two bytes but not the two of the marker. A segment at 2
            // with length 16 leads to the next marker at 20, and even a length of 0 moves on by 2,
            // so the loop ends.
            at += 2 + length;
        }
    }
    return std::nullopt;
}

// Each mode has its own byte limit, tested before the decoder gets the bytes. A recording also
// hands on its samples, channels and rate, because prepare edits the sound itself; a picture
// yields just the grey image and its size.
Source source(std::span<const std::uint8_t> raw, const Json& config) {
    Source s;
    if (config.at("mode") == "audio_draw") {
        if (raw.empty() || static_cast<std::int64_t>(raw.size()) > INPUT_BYTES) refuse(s2w::BUDGET);
        DecodedAudio audio = decode_audio(raw);
        const s2w::AudioAnalysis a =
            s2w::analyze_audio(audio.samples, audio.channels, audio.rate, config.at("channel").get<std::int64_t>(),
                               config.at("audio_fft").get<std::int64_t>(), config.at("dynamic_range").get<double>());
        s.gray = s2w::round_levels(a.picture);
        s.facts = metadata_json(a.metadata);
        s.audio = true;
        // Moving the samples out has to wait until analyze_audio has read them.
        s.samples = std::move(audio.samples);
        s.channels = audio.channels;
        s.rate = audio.rate;
        return s;
    }
    if (raw.empty() || static_cast<std::int64_t>(raw.size()) > PICTURE_BYTES) refuse(s2w::BUDGET);
    const s2w::Gray decoded = decode_picture(raw);
    const std::vector<s2w::ImagePoint> corners =
        config.at("corners").is_null() ? std::vector<s2w::ImagePoint>{} : points_of(config["corners"]);
    s.gray = s2w::rectify(decoded, corners);
    if (config.at("invert_image").get<bool>()) s.gray = invert(std::move(s.gray));
    // Measured after rectify, so this is the size of the picture that later steps use, which need
    // not be that of the decoded one.
    s.facts = Json{{"width", s.gray.cols}, {"height", s.gray.rows}};
    return s;
}

// Strokes are not applied here. The prediction is made from the unpainted picture, whereas prepare
// predicts from the painted one, so the two can differ once there are strokes.
Json preview(std::span<const std::uint8_t> raw, const Json& config_in) {
    const Json config = validated(config_in);
    const Source s = source(raw, config);
    Json out = Json::object();
    out["image_base64"] = egg_preview::base64(encode_gray_png(s.gray));
    out["source_sha256"] = digest(raw);
    // Facts are copied after the two fixed entries, so a fact of the same name would replace one
    // of them.
    for (const auto& [key, value] : s.facts.items()) out[key] = value;
    if (config["mode"] != "audio_draw" && config["auto_parameters"].get<bool>()) {
        out["prediction"] = m09_parameters::predict(s.gray, config);
    }
    return out;
}

Bytes prepare(std::span<const std::uint8_t> raw, const Json& config_in) {
    const Json config = validated(config_in);
    // Hashes the bytes as received, before decoding; the metadata and the manifest both carry this
    // value.
    const std::string source_sha = digest(raw);
    Source src = source(raw, config);
    const std::string mode = config["mode"].get<std::string>();
    const std::vector<s2w::SpectralStroke> strokes = strokes_of(config);

    s2w::Gray calibrated;
    s2w::Reconstruction result;
    Json metadata;
    Bytes wav;
    if (mode == "audio_draw") {
        // The recording's own samples are edited, so neither a vocoder nor auto_gain runs in this
        // branch. The comparison picture comes with the edit's result, and the sound is written as
        // 32-bit float with the result's channel count.
        s2w::AudioEdit edit = s2w::edit_audio(src.samples, src.channels, src.rate, strokes,
                                              config["channel"].get<std::int64_t>(),
                                              config["audio_fft"].get<std::int64_t>(),
                                              config["dynamic_range"].get<double>());
        calibrated = std::move(edit.target);
        result = std::move(edit.result);
        metadata = metadata_json(result.metadata);
        wav = wav_bytes(result.audio, result.channels, result.sr, true);
    } else {
        s2w::Gray painted = src.gray;
        // Without strokes the picture skips the conversion to levels and back, and stays exactly
        // as source gave it.
        if (!strokes.empty()) painted = s2w::round_levels(s2w::paint(s2w::to_levels(src.gray), strokes).picture);
        calibrated = painted;
        const auto vocoder = installed_vocoder();
        // A working copy that takes the predicted values, so that config still holds what was
        // asked for when both are recorded.
        Json applied = config;
        Json prediction = nullptr;
        if (config["algorithm"] == "neural_pipeline") {
            Vocoded neural = vocoder->pipeline(painted, config);
            result = std::move(neural.result);
            metadata = metadata_json(result.metadata);
            // Merged over the result's metadata: where both have a key, the pipeline's value wins.
            for (const auto& [key, value] : neural.metadata.items()) metadata[key] = value;
        } else {
            if (config["auto_parameters"].get<bool>()) {
                prediction = m09_parameters::predict(painted, config);
                applied["win_length_ms"] = prediction["win_length_ms"];
                applied["min_db"] = prediction["min_db"];
                applied["max_db"] = prediction["max_db"];
            }
            // Any one condition is enough. A "log" axis leads here even under another profile,
            // because the other road passes on neither the axis nor the phase setting, and a
            // prediction leads here whatever the profile.
            const bool use_calibrated = config["reconstruction_profile"] == "calibrated" || !prediction.is_null() ||
                                         config["frequency_axis"] == "log" || config["phase_initialization"] != "auto";
            if (use_calibrated) {
                s2w::CalibratedOptions o;
                // Read from applied, so after a prediction min_db, max_db and win_length_ms are
                // the predicted values; the rest equal the request's.
                o.time_start = applied["time_start"].get<double>();
                o.time_end = applied["time_end"].get<double>();
                o.freq_start = applied["freq_start"].get<double>();
                o.freq_end = applied["freq_end"].get<double>();
                o.min_db = applied["min_db"].get<double>();
                o.max_db = applied["max_db"].get<double>();
                o.win_length_ms = applied["win_length_ms"].get<double>();
                o.n_iter = applied["n_iter"].get<std::int64_t>();
                o.target_sr = applied["target_sr"].get<std::int64_t>();
                o.seed = applied["seed"].get<std::int64_t>();
                o.frequency_axis = config["frequency_axis"].get<std::string>();
                o.phase_initialization = config["phase_initialization"].get<std::string>();
                result = s2w::reconstruct_calibrated(painted, o);
            } else {
                s2w::LegacyOptions o;
                o.time_start = applied["time_start"].get<double>();
                o.time_end = applied["time_end"].get<double>();
                o.freq_start = applied["freq_start"].get<double>();
                o.freq_end = applied["freq_end"].get<double>();
                o.min_db = applied["min_db"].get<double>();
                o.max_db = applied["max_db"].get<double>();
                o.win_length_ms = applied["win_length_ms"].get<double>();
                o.n_iter = applied["n_iter"].get<std::int64_t>();
                o.target_sr = applied["target_sr"].get<std::int64_t>();
                o.seed = applied["seed"].get<std::int64_t>();
                result = s2w::reconstruct(painted, o);
            }
            result.metadata.set("phase_method", std::string("griffin-lim"));
            Json vocoded = Json::object();
            if (config["vocoder"] == "bigvgan") {
                Vocoded refined = vocoder->apply(result, config["inference_device"].get<std::string>());
                // Replaces the whole result, so the sample rate, the audio and the metadata read
                // below are those the vocoder returned.
                result = std::move(refined.result);
                vocoded = std::move(refined.metadata);
            }
            metadata = metadata_json(result.metadata);
            for (const auto& [key, value] : vocoded.items()) metadata[key] = value;
            if (!prediction.is_null()) {
                metadata["prediction"] = prediction;
                metadata["applied_config"] = applied;
                metadata["parameter_backend"] = m09_parameters::BACKEND_TAG;
            }
        }
        // Output gain, on top of any gain the reconstruction applied.
        auto [levelled, gain] = s2w::auto_gain(result.audio);
        // Read before the entry is overwritten, since the recorded gain is the product of both
        // stages: an earlier 0.5 and a new 3.0 are stored as 1.5. A missing or non-numeric entry
        // counts as 1.
        const double earlier = metadata.contains("output_gain") && metadata["output_gain"].is_number()
                                   ? metadata["output_gain"].get<double>()
                                   : 1.0;
        metadata["output_gain"] = gain.output_gain * earlier;
        metadata["target_rms"] = gain.target_rms;
        metadata["peak_limit"] = gain.peak_limit;
        metadata["output_rms"] = gain.output_rms;
        metadata["output_peak"] = gain.output_peak;
        metadata["pcm16_clipped_samples"] = 0;
        // Must come before the comparison picture and the WAV are made, so that both show the
        // levelled sound the metadata describes.
        result.audio = std::move(levelled);
        // What the output holds, on the picture's axes.
        s2w::ComparisonAxes axes;
        axes.time_start = config["time_start"].get<double>();
        axes.time_end = config["time_end"].get<double>();
        axes.freq_start = config["freq_start"].get<double>();
        axes.freq_end = config["freq_end"].get<double>();
        axes.frequency_axis = config["frequency_axis"].get<std::string>();
        // Made with the rows and columns of the painted picture and on the requested axes, so the
        // two PNGs in the bundle can be compared pixel by pixel.
        result.image =
            s2w::comparison_image(result.audio, result.sr, result.metadata, axes, painted.rows, painted.cols);
        metadata["comparison_grid"] = Json{{"shape", Json::array({painted.rows, painted.cols})},
                                           {"freq_start", axes.freq_start},
                                           {"freq_end", axes.freq_end},
                                           {"frequency_axis", axes.frequency_axis},
                                           {"time_start", axes.time_start},
                                           {"time_end", axes.time_end}};
        if (mode == "image_draw") metadata["schema_version"] = "m09-image-draw/1";
        wav = wav_bytes(result.audio, 1, result.sr, false);
    }

    Json ids = Json::array({SOURCE_METHOD, SOURCE_ARRAYS, BUILD_NUMERICS, BUILD_IMAGES, BUILD_AUDIO_FILES});
    if (config["vocoder"] == "bigvgan" || config["algorithm"] == "neural_pipeline") ids.push_back(SOURCE_VOCODER);
    // Taken from the metadata and not from config, so the id follows the phase start that was
    // reported for the result.
    if (metadata.value("phase_initialization", "") == "pulse") ids.push_back(SOURCE_PULSE_START);
    // The entries from here on replace any of the same name that came from the reconstruction or
    // the vocoder. config is the validated request; predicted values appear under applied_config.
    metadata["config"] = config;
    metadata["image_sha256"] = source_sha;
    metadata["source_ids"] = ids;
    metadata["core_version"] = zav_api::core_version();
    metadata["image_shape"] = Json::array({calibrated.rows, calibrated.cols});
    metadata["source_sha256"] = source_sha;
    metadata["source_kind"] = mode == "audio_draw" ? "audio" : "image";
    metadata["geometry"] = config["corners"].is_null() ? "full-source" : "perspective-four-corners";
    metadata["stroke_count"] = config["strokes"].size();

    // The metadata is fixed as bytes here, so a later change to it would not reach the bundle. The
    // size and hash of this document can therefore stand only in the manifest.
    const std::string text = write_json(metadata, ASCII_JSON);
    const Bytes document(text.begin(), text.end());
    const Bytes calibrated_png = encode_gray_png(calibrated);
    const Bytes reconstructed_png = encode_gray_png(result.image);
    // The order must match SPECTROGRAM_AUDIO_NAMES, because the loop pairs payloads and names by
    // index; swapping two would mislabel both. The spans borrow the buffers above, which have to
    // live until pack_bundle has read them.
    const std::vector<std::span<const std::uint8_t>> payloads{calibrated_png, reconstructed_png, wav, document};
    Json files = Json::array();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const std::string name(zav_api::SPECTROGRAM_AUDIO_NAMES[i]);
        files.push_back(Json{{"name", name},
                             {"format", name == "reconstruction.zav.json" ? "json" : name.substr(name.rfind('.') + 1)},
                             {"size_bytes", static_cast<std::int64_t>(payloads[i].size())},
                             {"sha256", digest(payloads[i])}});
    }
    const Json manifest = {{"kind", BUNDLE_KIND}, {"image_sha256", source_sha}, {"files", files}};
    Bytes bundle = pack_bundle(manifest, payloads);
    // The limit applies to the packed bundle, manifest included, and not to the sum of the
    // payloads.
    if (static_cast<std::int64_t>(bundle.size()) > OUTPUT_BYTES) refuse("analysis_output_limit");
    return bundle;
}

}  // namespace zav_worker::spectrogram_audio_child

/*
 * Turns one recording, a time selection and a set of settings into a packed bundle holding a JSON
 * record, a PNG plot and a mono float WAV of the selection. run_request reads the request file,
 * checks its header, sizes and digests, and hands the parts to prepare; a failure in either comes
 * back as an error record in place of a bundle. prepare and selection_spectrum both go through
 * select_samples, so they refuse the same settings, recordings and selections with the same codes.
 * The order of the checks matters, because the first one that fails decides the reported code.
 * request_file writes the layout that run_request reads, so the two must change together.
 */
#include "zav_worker/lpc_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <variant>

#include "phonetic_core/lpc.h"
#include "zav_contracts/lpc_models.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/child_request.h"
#include "zav_worker/fonts.h"
#include "zav_worker/io/annotations.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/lpc_exports.h"
#ifndef __EMSCRIPTEN__
#include "zav_worker/native/descriptors.h"
#include "zav_worker/native/linux_runtime.h"
#endif
#include "zav_worker/segmentation.h"

namespace zav_worker::lpc_child {
namespace {

namespace lpc = phonetic_core::lpc;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// These texts are written into the JSON document, so an edit to one changes that file's bytes and
// its sha256 in the manifest.
constexpr std::string_view SOURCE_METHOD =
    "Makhoul, J. (1975). Linear prediction: a tutorial review. Proc. IEEE 63(4), 561-580 (autocorrelation method)";
#ifdef ZAV_FFT_PORTABLE
// The browser build's FFT is the science library's own (mixed radix and Bluestein).
constexpr std::string_view SOURCE_FFT =
    "phonetic_core portable FFT (mixed radix 4/2 and Bluestein; Bluestein, IEEE Trans. Audio Electroacoust. 18(4), 1970)";
#else
constexpr std::string_view SOURCE_FFT = "FFTW 3 (Frigo & Johnson, Proc. IEEE 93(2), 2005)";
#endif
constexpr std::string_view SOURCE_MATH = "Eigen 3 and the C++ standard mathematical library";
constexpr std::string_view GAIN_POLICY = "unit numerator; no prediction-error gain; not calibrated SPL";
constexpr std::string_view REFERENCE_NORMALIZATION = "one-sided amplitude / window sum; not calibrated SPL";
constexpr std::string_view CHANNEL_POLICY_TAIL = "; pcm-normalization; no-peak-normalization";

// Throwing lets a check at any depth end the whole analysis; run_request catches the failure and
// turns it into an error record.
[[noreturn]] void refuse(std::string_view code) { throw AcousticFailure(code); }

// ---- RIFF WAVE in its stored sample type

using Samples = std::variant<std::vector<std::uint8_t>, std::vector<std::int16_t>, std::vector<std::int32_t>,
                             std::vector<float>, std::vector<double>>;

// frames counts samples per channel, so samples holds frames * channels values, and channel c of
// frame f sits at f * channels + c.
struct Decoded {
    std::int64_t rate = 0;
    std::int64_t channels = 0;
    std::int64_t frames = 0;
    Samples samples;  // interleaved
};

// Reads little-endian without a bounds check, so the caller must know that four bytes exist at
// `at`. Each byte is widened before its shift, because a top byte of 0x80 or more would not fit a
// signed int after << 24.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Chunks are walked with their sizes checked against the bytes present, so
// a header that claims more data than the file holds fails before anything
// is allocated.
Decoded decode_wav(std::span<const std::uint8_t> b) {
    // The size field at offset 4 is not read; the chunk sizes below are checked against the real
    // length instead.
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        refuse("invalid_audio");
    }
    std::optional<std::span<const std::uint8_t>> fmt, data;
    // The condition leaves room for a whole chunk header, so fewer than 8 trailing bytes end the
    // walk without an error.
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::uint64_t size = u32(b, at + 4);
        // Subtracting on the right keeps the test free of overflow; the loop condition ensures
        // that the difference is not negative.
        if (size > b.size() - at - 8) refuse("invalid_audio");
        const auto body = b.subspan(at + 8, static_cast<std::size_t>(size));
        // The first chunk of each kind counts, and later duplicates are skipped.
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && !fmt) fmt = body;
        if (std::memcmp(b.data() + at, "data", 4) == 0 && !data) data = body;
        // Chunks are padded to an even length: a size of 5 advances by 8 + 5 + 1 = 14. If the pad
        // byte is absent at the end of the file, `at` lands one past the end and the loop stops.
        at += 8 + static_cast<std::size_t>(size) + (size & 1);
    }
    // The fields read below reach up to byte 15 of the format chunk.
    if (!fmt || !data || fmt->size() < 16) refuse("invalid_audio");
    std::uint16_t tag = u16(*fmt, 0);
    const std::uint16_t channels = u16(*fmt, 2);
    const std::uint32_t rate = u32(*fmt, 4);
    const std::uint16_t block = u16(*fmt, 12);
    const std::uint16_t bits = u16(*fmt, 14);
    if (tag == 0xFFFE) {  // extensible: the sub-format's tag
        // The sub-format's tag is in bytes 24 and 25, hence the minimum of 26.
        if (fmt->size() < 26) refuse("invalid_audio");
        tag = u16(*fmt, 24);
    }
    const bool pcm = tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool real = tag == 3 && (bits == 32 || bits == 64);
    // The block size must agree with the other fields, as the copies below rely on it: 24-bit
    // stereo needs 2 * 3 = 6. A zero channel count is refused here, so `block` cannot be zero in
    // the division that follows.
    if (!(pcm || real) || channels == 0 || rate == 0 || block != channels * (bits / 8)) refuse("invalid_audio");

    Decoded out;
    out.rate = rate;
    out.channels = channels;
    // The division drops an incomplete last frame: 1003 bytes with a block of 4 give 250 frames.
    out.frames = static_cast<std::int64_t>(data->size() / block);
    const std::size_t count = static_cast<std::size_t>(out.frames) * channels;
    const std::size_t width = bits / 8;
    const std::uint8_t* p = data->data();
    // The float and 16-bit branches use memcpy because the chunk body may start at an address not
    // aligned for the sample type. The bytes are not swapped, so the host must be little-endian
    // like the file.
    if (tag == 3 && bits == 32) {
        std::vector<float> v(count);
        std::memcpy(v.data(), p, count * 4);
        out.samples = std::move(v);
    } else if (tag == 3) {
        std::vector<double> v(count);
        std::memcpy(v.data(), p, count * 8);
        out.samples = std::move(v);
    } else if (bits == 8) {
        out.samples = std::vector<std::uint8_t>(p, p + count);
    } else if (bits == 16) {
        std::vector<std::int16_t> v(count);
        std::memcpy(v.data(), p, count * 2);
        out.samples = std::move(v);
    } else {
        // 24-bit PCM arrives left-justified in 32 bits.
        std::vector<std::int32_t> v(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t word = 0;
            // The shift puts the last byte of a sample in the top byte of the word, which carries
            // the sign. For 24 bits the shifts are 8, 16 and 24, so the bytes 01 02 03 become
            // 0x03020100; for 32 bits they are 0, 8, 16 and 24. Adding 4 before subtracting width
            // keeps the unsigned sum from wrapping.
            for (std::size_t k = 0; k < width; ++k) word |= std::uint32_t{p[i * width + k]} << (8 * (k + 4 - width));
            v[i] = static_cast<std::int32_t>(word);
        }
        out.samples = std::move(v);
    }
    return out;
}

// Integer samples pass by nature; only the float and double forms can hold a NaN or an infinity.
bool all_finite(const Samples& samples) {
    return std::visit(
        [](const auto& v) {
            for (const auto x : v) {
                if (!std::isfinite(static_cast<double>(x))) return false;
            }
            return true;
        },
        samples);
}

// Frames [first, last) of one channel, or of all channels, as the mono vector.
std::vector<double> selected_mono(const Decoded& audio, std::int64_t first, std::int64_t last,
                                  std::optional<std::int64_t> channel) {
    // The samples are passed on in their stored type, not as doubles, so that mono_samples can
    // tell the type from its argument. The caller must have checked that the range and the channel
    // lie inside the recording, as nothing is checked here.
    return std::visit(
        [&](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            const auto c = static_cast<std::size_t>(audio.channels);
            const auto f0 = static_cast<std::size_t>(first);
            const auto n = static_cast<std::size_t>(last - first);
            if (channel && c > 1) {
                std::vector<T> one(n);
                // The channel is zero-based: in a stereo file, channel 1 of frame 10 is value 10 *
                // 2 + 1 = 21.
                for (std::size_t i = 0; i < n; ++i) one[i] = v[(f0 + i) * c + static_cast<std::size_t>(*channel)];
                return lpc::mono_samples({std::span<const T>(one)});
            }
            const std::span<const T> part(v.data() + f0 * c, n * c);
            return lpc::mono_samples({part, c, c > 1});
        },
        audio.samples);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter such as
// C3 A9 counts once.
std::size_t characters(std::string_view utf8) {
    std::size_t count = 0;
    for (const char c : utf8) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

// Empty text counts as blank. Only ASCII white space is recognised, so a wide Unicode space counts
// as text.
bool blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// Writes a 44-byte header and then 8 bytes per sample. The 32-bit sizes suffice because
// select_samples limits the selection to lpc::MAX_ROI_SAMPLES.
Bytes float64_wav(const std::vector<double>& x, std::int64_t rate) {
    const auto data = static_cast<std::uint32_t>(x.size() * 8);
    Bytes out;
    out.reserve(44 + data);
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const auto put16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    const auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
    tag("RIFF");
    // The RIFF size leaves out its own 8-byte chunk header: 44 - 8 = 36 bytes, plus the data.
    put32(36 + data);
    tag("WAVE");
    tag("fmt ");
    put32(16);
    put16(3);  // IEEE float
    put16(1);
    put32(static_cast<std::uint32_t>(rate));
    // Bytes per second for one channel of 8-byte samples: 44,100 Hz gives 352,800.
    put32(static_cast<std::uint32_t>(rate * 8));
    put16(8);
    put16(64);
    tag("data");
    put32(data);
    // The doubles are copied in host byte order, which must be little-endian to agree with the
    // header.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(x.data());
    out.insert(out.end(), bytes, bytes + data);
    return out;
}

Json vector_json(const std::vector<double>& v) { return Json(v); }

// Steps 2 to 11 of the preparation: the settings, the recording, the
// selection and its channel, as the mono vector the science takes.
struct Selected {
    Json settings;
    // The whole recording stays here, not just the selection, because prepare still needs its
    // rate, frame count and channel count.
    Decoded audio;
    std::int64_t first = 0, last = 0;
    // Empty when the settings name no channel; all channels then go into the mono vector.
    std::optional<std::int64_t> channel;
    std::vector<double> mono;
};

Selected select_samples(std::span<const std::uint8_t> audio_bytes, const Json& settings_in) {
    Selected out;
    // Everything later reads this validated copy, not settings_in, and so does the `config` entry
    // of the JSON document.
    out.settings = zav_api::LpcTaskConfig().validate(settings_in);
    const Json& settings = out.settings;

    // 3-6. The recording.
    if (audio_bytes.empty() || static_cast<std::int64_t>(audio_bytes.size()) > INPUT_BYTES) refuse("lpc_input_budget");
    // The byte limit comes before this call, so it also bounds the sample copy made while
    // decoding.
    out.audio = decode_wav(audio_bytes);
    const Decoded& audio = out.audio;
    // decode_wav accepts an empty data chunk, so a recording without frames is refused here.
    if (audio.frames < 1 || audio.frames > MAX_FRAMES || audio.channels < 1 || audio.channels > MAX_CHANNELS) {
        refuse("lpc_input_budget");
    }
    if (audio.rate < MIN_RATE_HZ || audio.rate > MAX_RATE_HZ) refuse("lpc_sample_rate");

    // 7-10. The selection and the channel.
    const double rate = static_cast<double>(audio.rate);
    const double roi_start = settings["roi_start"].get<double>();
    const double roi_end = settings["roi_end"].get<double>();
    // Positions are cut down to whole frames, and the end is exclusive: 0.25 to 0.5 s at 16,000 Hz
    // gives 4000 to 8000, which is 4000 samples with frame 8000 left out.
    const auto first = static_cast<std::int64_t>(std::trunc(roi_start * rate));
    const auto last = static_cast<std::int64_t>(std::trunc(roi_end * rate));
    out.first = first;
    out.last = last;
    const double duration = static_cast<double>(audio.frames) / rate;
    // The end is also compared in seconds, because truncation hides a small overshoot: with 8000
    // frames at 8000 Hz, an end of 1.0001 s still truncates to 8000. A selection that falls within
    // a single frame has first equal to last and is refused too.
    if (!(0 <= first && first < last && last <= audio.frames && roi_end <= duration)) refuse("lpc_invalid_roi");
    if (last - first > static_cast<std::int64_t>(lpc::MAX_ROI_SAMPLES)) refuse("lpc_roi_budget");
    // This looks at the whole recording, so a NaN outside the selection also refuses it.
    if (!all_finite(audio.samples)) refuse("invalid_audio");
    std::optional<std::int64_t>& channel = out.channel;
    if (!settings["analysis_channel"].is_null()) channel = settings["analysis_channel"].get<std::int64_t>();
    if (channel && *channel >= audio.channels) refuse("lpc_invalid_channel");

    // 11. The mono vector.
    out.mono = selected_mono(audio, first, last, channel);
    return out;
}


}  // namespace

// No partial result leaves this function: each step either completes or throws, and the bundle is
// returned only once it is packed and measured. The runtime is checked before the input is looked
// at, so a mismatch is reported ahead of a fault in the recording.
Bytes prepare(std::span<const std::uint8_t> audio_bytes, const Json& settings_in, const std::string& input_name,
              std::optional<std::span<const std::uint8_t>> textgrid, const RuntimeCheck& runtime_check) {
    // 1-2. The runtime, then the settings.
#ifdef __EMSCRIPTEN__
    // The browser has no runtime profile: its host passes its own check.
    if (!runtime_check) throw std::logic_error("The browser build needs its own runtime check");
    const Json runtime = runtime_check();
#else
    const Json runtime = runtime_check ? runtime_check() : native::linux_fingerprint();
#endif
    const Selected selected = select_samples(audio_bytes, settings_in);
    const Json& settings = selected.settings;
    const Decoded& audio = selected.audio;
    const double rate = static_cast<double>(audio.rate);
    const double roi_start = settings["roi_start"].get<double>();
    const double roi_end = settings["roi_end"].get<double>();
    const double duration = static_cast<double>(audio.frames) / rate;
    const std::int64_t first = selected.first, last = selected.last;
    const std::optional<std::int64_t>& channel = selected.channel;
    const std::vector<double>& mono = selected.mono;

    // 12. The label.
    std::string label;
    Json tier_used = nullptr;
    const Json& tier_name = settings["tier_name"];
    if (textgrid) {
        std::vector<phonetic_core::models::Tier> tiers;
        try {
            tiers = io::decode_textgrid(*textgrid);
        } catch (const std::bad_alloc&) {
            // This handler must stand before the general one, which would otherwise report a
            // memory shortage as a bad TextGrid.
            throw;
        } catch (const std::exception&) {
            refuse("invalid_textgrid");
        }
        if (tiers.empty()) refuse("missing_or_invalid_tier");
        // With no tier named, the first one is used; the test above makes front() valid.
        const std::string name = tier_name.is_null() ? tiers.front().name() : tier_name.get<std::string>();
        bool found = false;
        for (const auto& tier : tiers) found = found || tier.name() == name;
        if (!found) refuse("missing_or_invalid_tier");
        // One sample period of slack allows for rounding in the file: a 1 s recording at 8000 Hz
        // accepts ends up to 1.000125 s. The test covers the intervals of each tier, not just the
        // chosen one, but blank intervals may lie outside.
        const double end_limit = duration + 1.0 / rate;
        for (const auto& tier : tiers) {
            for (const auto& interval : tier.intervals()) {
                if (!blank(interval.text) && (interval.xmin < 0.0 || interval.xmax > end_limit)) {
                    refuse("lpc_textgrid_range");
                }
            }
        }
        label = lpc::extract_label(tiers, name, roi_start, roi_end);
        // The limit counts characters, so a label of 200 two-byte IPA letters still passes.
        if (characters(label) > LABEL_MAX_CHARS) refuse("lpc_label_budget");
        tier_used = name;
    } else if (!tier_name.is_null()) {
        // A tier name without a TextGrid is refused, so the settings never name a tier that was
        // not read.
        refuse("missing_or_invalid_tier");
    }

    // 13. The fonts.
    const Json fonts = resolve_fonts(settings["font"]);

    // 14. The science.
    const auto config = lpc::LPCConfig::make(settings["order"].get<std::int64_t>(), settings["freq_max_hz"].get<double>(),
                                             settings["amp_min_db"].get<double>(), settings["amp_max_db"].get<double>(),
                                             settings["dynamic_y"].get<bool>());
    const lpc::LPCResult result = lpc::compute_spectrum(mono, audio.rate, config);
    // The reference goes into the JSON document only; the plot draws the prediction spectrum.
    const lpc::ReferenceSpectrum reference = lpc::fft_reference_spectrum(mono, audio.rate);

    // 15. The files.
    const Json spectrum = zav_api::LpcSpectrumData().validate(Json{{"frequencies_hz", vector_json(result.frequencies_hz)},
                                                                   {"magnitude_db", vector_json(result.magnitude_db)},
                                                                   {"amp_min_db", result.amp_min_db},
                                                                   {"amp_max_db", result.amp_max_db}});
    const Bytes wav = float64_wav(mono, audio.rate);
    const std::string audio_sha = digest(audio_bytes);
    const Json grid_sha = textgrid ? Json(digest(*textgrid)) : Json(nullptr);
    // Channels are zero-based in the settings but one-based in this text: channel 0 gives
    // "channel-1" followed by the tail.
    const std::string policy =
        (channel ? "channel-" + std::to_string(*channel + 1) : std::string("arithmetic-mean")) + std::string(CHANNEL_POLICY_TAIL);

    // An ordered object keeps its keys in the order of insertion, so moving these lines changes
    // the document's bytes and digest.
    Json metadata = Json::object();
    metadata["schema_version"] = zav_api::LPC_SCHEMA_VERSION;
    metadata["method_version"] = METHOD_VERSION;
    metadata["config"] = settings;
    metadata["input_name"] = input_name;
    metadata["input_sha256"] = audio_sha;
    metadata["textgrid_sha256"] = grid_sha;
    metadata["sample_rate_hz"] = audio.rate;
    metadata["sample_count"] = audio.frames;
    metadata["channels"] = audio.channels;
    metadata["channel_policy"] = policy;
    // The seconds here are those of the truncated frames and can differ from roi_start and
    // roi_end: 0.12345 s at 8000 Hz is frame 987, written as 0.123375. The export names below use
    // the requested times.
    metadata["selection"] = Json{{"start_sample", first},
                                 {"end_sample", last},
                                 {"start_s", static_cast<double>(first) / rate},
                                 {"end_s", static_cast<double>(last) / rate},
                                 {"interval", "half-open"}};
    metadata["label"] = label;
    metadata["tier_name"] = tier_used;
    metadata["spectrum"] = spectrum;
    metadata["runtime"] = runtime;
    metadata["render_fonts"] = fonts;
    metadata["reference_spectrum"] = Json{{"frequencies_hz", vector_json(reference.frequencies_hz)},
                                          {"magnitude_db", vector_json(reference.magnitude_db)},
                                          {"pre_emphasis", lpc::PRE_EMPHASIS},
                                          {"window", "hamming"},
                                          {"normalization", REFERENCE_NORMALIZATION}};
    metadata["source_ids"] = Json::array({SOURCE_METHOD, SOURCE_FFT, SOURCE_MATH});
    metadata["gain_policy"] = GAIN_POLICY;
    metadata["export_names"] = lpc_exports::export_names(input_name, label, roi_start, roi_end);
    const std::string text = write_json(metadata, SPACED_JSON);
    const Bytes document(text.begin(), text.end());
    const Bytes png = lpc_exports::plot_bytes(result, settings, label, fonts);

    Json files = Json::array();
    // The order must be that of LPC_NAMES, since the loop pairs the two by index. The spans own
    // nothing, so document, png and wav must live until pack_bundle has run.
    const std::vector<std::span<const std::uint8_t>> payloads{document, png, wav};
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const std::string name(zav_api::LPC_NAMES[i]);
        files.push_back(Json{{"name", name},
                             {"format", name.substr(name.rfind('.') + 1)},
                             {"size_bytes", static_cast<std::int64_t>(payloads[i].size())},
                             {"sha256", digest(payloads[i])}});
    }
    // These digests let bundle_matches tie the bundle to its inputs.
    const Json manifest = {{"kind", BUNDLE_KIND}, {"audio_sha256", audio_sha}, {"textgrid_sha256", grid_sha}, {"files", files}};
    Bytes bundle = pack_bundle(manifest, payloads);
    // 16.
    if (static_cast<std::int64_t>(bundle.size()) > OUTPUT_BYTES) refuse("analysis_output_limit");
    return bundle;
}

phonetic_core::lpc::LPCResult selection_spectrum(std::span<const std::uint8_t> audio_bytes, const Json& settings_in) {
    const Selected selected = select_samples(audio_bytes, settings_in);
    const Json& settings = selected.settings;
    // Build this from the same settings as prepare does, or the live curve will no longer agree
    // with the saved one.
    const auto config = lpc::LPCConfig::make(settings["order"].get<std::int64_t>(), settings["freq_max_hz"].get<double>(),
                                             settings["amp_min_db"].get<double>(), settings["amp_max_db"].get<double>(),
                                             settings["dynamic_y"].get<bool>());
    return lpc::compute_spectrum(selected.mono, selected.audio.rate, config);
}

// Rethrowing lets the catch clauses sort the failure by type. The pointer must not be null.
std::string failure_code(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const lpc::LPCError& e) {
        static const std::pair<std::string_view, std::string_view> MAP[] = {
            {lpc::INVALID_AUDIO, "invalid_audio"},          {lpc::NONFINITE_AUDIO, "invalid_audio"},
            {lpc::INVALID_SAMPLE_RATE, "lpc_sample_rate"},  {lpc::INVALID_ROI, "lpc_invalid_roi"},
            {lpc::ROI_TOO_LARGE, "lpc_roi_budget"},         {lpc::SOLVER_FAILED, "lpc_solver_failed"},
            {lpc::SEGMENT_TOO_SHORT, "lpc_segment_too_short"},
        };
        for (const auto& [from, to] : MAP) {
            if (e.code() == from) return std::string(to);
        }
        // An LPCError whose code is not in the table ends here and does not reach the general
        // catalogue below.
        return "execution_failed";
    } catch (...) {
        const std::string code = public_error(std::current_exception());
        if (code == "egg_runtime_mismatch" || code == "linux_runtime_mismatch") return "lpc_runtime_mismatch";
        return code;
    }
}

// The try block spans the whole body, so failures in reading, checking and computing all become an
// error record. The caller gets bytes either way.
Bytes run_request(const std::filesystem::path& request, const RuntimeCheck& runtime_check) {
    try {
        std::ifstream in(request, std::ios::binary);
        if (!in) refuse("invalid_audio");
        std::string header;
        char c = 0;
        while (header.size() < HEADER_MAX_BYTES && in.get(c) && c != '\n') header.push_back(c);
        // c still holds the last character read, so this refuses both a file that ends before a
        // newline and a header that reaches the limit without one.
        if (c != '\n') refuse("invalid_audio");
        Json head;
        std::int64_t audio_size = 0;
        try {
            head = Json::parse(header);
            audio_size = head.at("audio_size").get<std::int64_t>();
            // The values read here and below are dropped on purpose: a missing key or a wrong type
            // is then caught as invalid_audio before the body is read. For config only its
            // presence is tested; select_samples validates its content.
            head.at("sha256").get<std::string>();
            head.at("input_name").get<std::string>();
            if (!head.at("textgrid_sha256").is_null()) head.at("textgrid_sha256").get<std::string>();
            head.at("config");
        } catch (const nlohmann::json::exception&) {
            refuse("invalid_audio");
        }
        // The rest, read block by block up to one byte past the largest
        // audio and TextGrid together: only what the file holds is taken.
        const std::size_t most = static_cast<std::size_t>(INPUT_BYTES + GRID_BYTES + 1);
        Bytes rest;
        while (rest.size() < most && in) {
            const std::size_t at = rest.size();
            rest.resize(std::min(most, at + READ_BLOCK_BYTES));
            in.read(reinterpret_cast<char*>(rest.data() + at), static_cast<std::streamsize>(rest.size() - at));
            // Trims the block to what was really read. A short read also puts the stream in a
            // failed state, which ends the loop.
            rest.resize(at + static_cast<std::size_t>(in.gcount()));
        }

        // This must come before the subspan calls, whose behaviour is undefined when the offset or
        // count passes the end.
        if (audio_size <= 0 || audio_size > INPUT_BYTES || static_cast<std::int64_t>(rest.size()) < audio_size) {
            refuse("invalid_audio");
        }
        const std::span<const std::uint8_t> all(rest);
        const auto audio = all.subspan(0, static_cast<std::size_t>(audio_size));
        // The header gives no TextGrid size; whatever follows the audio is taken as the TextGrid.
        const auto grid = all.subspan(static_cast<std::size_t>(audio_size));
        if (static_cast<std::int64_t>(grid.size()) > GRID_BYTES) refuse("invalid_audio");
        const Json grid_sha = grid.empty() ? Json(nullptr) : Json(digest(grid));
        // No trailing bytes compare as null, so a digest without a TextGrid fails, and so do extra
        // bytes when the header says null.
        if (digest(audio) != head.at("sha256").get<std::string>() || grid_sha != head.at("textgrid_sha256")) {
            refuse("invalid_audio");
        }
        std::optional<std::span<const std::uint8_t>> textgrid;
        if (!head.at("textgrid_sha256").is_null()) textgrid = grid;
        return prepare(audio, head.at("config"), head.at("input_name").get<std::string>(), textgrid, runtime_check);
    } catch (...) {
        return error_record(failure_code(std::current_exception()));
    }
}

// The digests and the size are taken from the same spans that are written, so run_request finds
// them in agreement.
Bytes request_file(const nlohmann::json& settings, std::span<const std::uint8_t> audio,
                   std::optional<std::span<const std::uint8_t>> textgrid, const std::string& input_name) {
    Json header;
    header["config"] = settings;
    header["sha256"] = digest(audio);
    header["audio_size"] = audio.size();
    header["textgrid_sha256"] = textgrid ? Json(digest(*textgrid)) : Json(nullptr);
    header["input_name"] = input_name;
    std::string text = write_json(header, SPACED_JSON);
    // The added 1 is the newline. A text of 16,383 bytes is the longest accepted, which is also
    // the longest the reading loop in run_request takes before it must meet the newline.
    if (text.size() + 1 > HEADER_MAX_BYTES) throw std::length_error("LPC request header too long");
    text.push_back('\n');
    Bytes out;
    out.reserve(text.size() + audio.size() + (textgrid ? textgrid->size() : 0));
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), audio.begin(), audio.end());
    if (textgrid) out.insert(out.end(), textgrid->begin(), textgrid->end());
    return out;
}

bool bundle_matches(const Json& manifest, const std::string& audio_sha256, const nlohmann::json& textgrid_sha256) {
    // Each contains() stands before its lookup, because operator[] on a const object requires the
    // key to exist. The manifest must be a JSON object, as value() throws on other kinds.
    bool same = manifest.value("kind", "") == BUNDLE_KIND && manifest.contains("audio_sha256") &&
                manifest["audio_sha256"] == audio_sha256 && manifest.contains("textgrid_sha256") &&
                manifest["textgrid_sha256"] == Json(textgrid_sha256) && manifest.contains("files") &&
                manifest["files"].is_array() && manifest["files"].size() == zav_api::LPC_NAMES.size();
    // Testing `same` first stops at the first mismatch and keeps the index in range when the list
    // has the wrong length.
    for (std::size_t i = 0; same && i < zav_api::LPC_NAMES.size(); ++i) {
        same = manifest["files"][i].is_object() && manifest["files"][i].value("name", "") == zav_api::LPC_NAMES[i];
    }
    return same;
}

#ifndef __EMSCRIPTEN__
int lpc_child_main(const std::vector<std::string>& argv) {
    if (argv.size() != 3) {
        std::fprintf(stderr, "usage: %s REQUEST OUTPUT\n", std::string(MODULE).c_str());
        return EXIT_UNREPORTED;
    }
    // Without a runtime check of its own, this uses the Linux fingerprint. It stands outside the
    // try block because a refused analysis is already an error record here, to be written like a
    // bundle.
    const Bytes bundle = run_request(argv[1]);
    try {
        write_child_output(argv[2], std::string_view(reinterpret_cast<const char*>(bundle.data()), bundle.size()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lpc_child_output_failed reason=%s\n", e.what());
        return EXIT_UNREPORTED;
    }
    return EXIT_OK;
}
#endif

}  // namespace zav_worker::lpc_child

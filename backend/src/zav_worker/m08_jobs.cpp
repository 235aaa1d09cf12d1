/*
 * Turns an authorised WAV and a job's configuration into a run record plus zero or more
 * resynthesised sounds. read_authorized comes first: it reads the bytes once, checks their hash,
 * and uses those same bytes for both the local decoder and Praat, so the two views describe one
 * file. execute then validates the configuration, fills the record and passes each sound through
 * one hand-over step that checks cancellation and size before the writer gets it. Errors travel as
 * exceptions whose text starts with a code, and failure_code reduces a caught exception to that
 * code.
 */
#include "zav_worker/m08_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "phonetic_core/manipulation/m08_batch.h"
#include "phonetic_core/manipulation/m08_rules.h"
#include "phonetic_core/manipulation/m08_transform.h"
#include "zav_contracts/m08_models.h"
#include "zav_contracts/sha256.h"
#include "zav_contracts/wire_model.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/limits.h"

namespace zav_worker::m08_jobs {

namespace fs = std::filesystem;
namespace pm = phonetic_core::manipulation;
using nlohmann::json;
using nlohmann::ordered_json;
using pm::ManipulationError;

namespace {

[[noreturn]] void fail(const std::string& code) { throw ManipulationError(code); }

// Takes the size from the open descriptor rather than the path, so the size check and the reads
// concern the same file. The size limit is tested before the buffer is allocated.
std::vector<std::uint8_t> read_bounded(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("m08_input_changed");
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        fail("m08_input_changed");
    }
    if (info.st_size > INPUT_BYTES) {
        ::close(fd);
        fail("m08_input_budget");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
        // A read error and an early end of file both leave `at` short of the expected size, which
        // is answered below as m08_input_changed.
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    // One byte more than the size seen means the file grew meanwhile.
    std::uint8_t extra = 0;
    const bool grew = ::read(fd, &extra, 1) > 0;
    ::close(fd);
    if (at != bytes.size() || grew) fail("m08_input_changed");
    return bytes;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9 and counts as
// one, so limits apply to characters and not to bytes.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The first `n` code points of `text`.
std::string first_code_points(std::string_view text, std::size_t n) {
    // The scan stops at the lead byte of code point n + 1, so the cut falls between characters and
    // a multi-byte sequence is not split.
    std::size_t seen = 0, at = 0;
    for (; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            if (seen == n) break;
            ++seen;
        }
    }
    return std::string(text.substr(0, at));
}

// The explicit length 3 keeps the NUL byte in the set of refused characters; without it the string
// would end at the backslash.
void check_stem(const std::string& stem) {
    const std::size_t n = code_points(stem);
    if (n < 1 || n > MAX_STEM_CHARS || stem.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        fail("m08_invalid_stem");
    }
}

void cancellation_point(const std::function<bool()>& cancelled) {
    if (cancelled && cancelled()) fail("m08_cancelled");
}

// The product is formed in doubles, so large counts cannot overflow an integer. A channel count
// below 1 is taken as 1.
void check_output(const pm::Output& out) {
    if (static_cast<double>(out.sound.samples) * static_cast<double>(std::max<std::int64_t>(out.sound.channels, 1)) >
        MAX_OUTPUT_SAMPLES) {
        fail("m08_output_budget");
    }
}

// Answers the validator's form of the configuration, which execute reads from then on. Only
// reasons that already are m08_ codes pass through to the caller.
json validated_config(const json& config) {
    try {
        return zav_api::M08Config().validate(config);
    } catch (const zav_api::ValidationError& e) {
        if (e.reason().starts_with("m08_")) fail(e.reason());
        fail("m08_execution_failed");
    }
}

pm::ControlPoint control_point(const json& point) {
    pm::ControlPoint p;
    p.time = point.at("time").get<double>();
    p.freqs = point.at("freqs").get<std::vector<double>>();
    p.mode = pm::point_mode(point.at("mode").get<std::string>());
    return p;
}

}  // namespace

// Fifteen significant digits write 0.1 as "0.1", where seventeen would show its binary rounding;
// %g also drops trailing zeros. The longest result, with sign, point and exponent, fits well
// inside 40 characters.
std::string general_number(double value, bool sign) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, sign ? "%+.15g" : "%.15g", value);
    return buffer;
}

// Untouched speed and pitch keep the name as it is. Otherwise "a.wav" at speed 1.5 becomes
// "a_speed-1.5_pitch-1x.wav", and with a shift of 20 it becomes "a_speed-1.5_pitch-+20Hz.wav". A
// non-zero shift takes the place of the ratio in the name.
std::string variant_name(const std::string& name, const json& config) {
    const double speed = config.value("speed", 1.0);
    const double ratio = config.value("pitch_ratio", 1.0);
    const double shift = config.value("pitch_hz", 0.0);
    if (speed == 1.0 && ratio == 1.0 && shift == 0.0) return name;
    const std::string pitch =
        shift != 0.0 ? "pitch-" + general_number(shift, true) + "Hz" : "pitch-" + general_number(ratio) + "x";
    const std::string suffix = "_speed-" + general_number(speed) + "_" + pitch + ".wav";
    const std::size_t dot = name.rfind('.');
    const std::string bare = dot == std::string::npos ? name : name.substr(0, dot);
    // Only the bare name is shortened, so the suffix stays whole. The 23 characters of
    // "_speed-1.5_pitch-1x.wav" leave 157 of the 180 for it. The comparison comes first because
    // the subtraction is unsigned and would wrap.
    const std::size_t keep = MAX_VARIANT_CHARS > code_points(suffix) ? MAX_VARIANT_CHARS - code_points(suffix) : 0;
    return first_code_points(bare, keep) + suffix;
}

M08Source read_authorized(pm::PraatRunner& praat, const fs::path& path, const std::string& sha256) {
    std::vector<std::uint8_t> bytes = read_bounded(path);
    // The hash is checked before either decoder sees the bytes. It is compared as text, so
    // `sha256` must be in the same letter case as sha256_hex writes.
    if (sha256_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) != sha256) fail("m08_input_changed");
    M08Source source;
    try {
        const phonetic_core::models::AudioInput audio = io::decode_wav(
            bytes, io::Limits({.input_bytes = INPUT_BYTES,
                               .samples = MAX_SOURCE_FRAMES * MAX_SOURCE_CHANNELS,
                               .channels = MAX_SOURCE_CHANNELS}));
        // The sample limit above is the product of frames and channels, so a mono file of
        // 10,000,000 frames would stay under 64,000,000 samples. Frames therefore need their own
        // check.
        if (static_cast<std::int64_t>(audio.frames()) > MAX_SOURCE_FRAMES) fail("m08_input_budget");
        source.samples = audio.normalized_channels();
        source.rate_hz = audio.sample_rate_hz();
    } catch (const io::LimitError&) {
        fail("m08_input_budget");
    } catch (const ManipulationError&) {
        // Rethrown ahead of the general handler, which would otherwise turn the frame check's
        // m08_input_budget into a decoding failure. Running out of memory is passed on for the
        // same reason, since failure_code has its own answer for it.
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        fail("m08_audio_decode_failed");
    }
    for (double v : source.samples.data) {
        if (!std::isfinite(v)) fail("m08_nonfinite_audio");
    }
    try {
        // The bytes are moved away here, so the hash and the local decoding must come before this
        // step.
        source.praat = pm::describe(praat, std::move(bytes));
    } catch (const pm::PraatFailure&) {
        fail("m08_audio_decode_failed");
    }
    // The two decoders must agree on frames and channels, since the F0 track comes from Praat's
    // view and the samples from the other.
    if (source.praat.sound.samples != static_cast<std::int64_t>(source.samples.frames) ||
        source.praat.sound.channels != static_cast<std::int64_t>(source.samples.channels)) {
        fail("m08_audio_decode_failed");
    }
    return source;
}

// Checks run from cheap to costly: configuration, stem, source bounds, range and expected size all
// pass before any synthesis starts. The configuration stored in the record is the validated one,
// not the raw input.
ordered_json execute(pm::PraatRunner& praat, const M08Source& source, const json& raw_config, const std::string& stem,
                     const std::function<bool()>& cancelled, const Emit& emit) {
    const json config = validated_config(raw_config);
    check_stem(stem);
    const pm::Sound& snd = source.praat.sound;
    if (snd.samples > MAX_SOURCE_FRAMES || snd.channels > MAX_SOURCE_CHANNELS) fail("m08_input_budget");
    for (double v : source.samples.data) {
        if (!std::isfinite(v)) fail("m08_nonfinite_audio");
    }
    cancellation_point(cancelled);

    const std::string action = config.at("action").get<std::string>();
    const double start = config.at("start").get<double>();
    const double end = config.at("end").is_null() ? snd.xmax : config.at("end").get<double>();
    pm::validate_range(snd.xmin, snd.xmax, start, end);
    const double speed = config.at("speed").get<double>();
    // Slowing down lengthens the output: 10 s at 44,100 Hz and speed 0.5 gives 882,000 frames.
    // Speeds above 1 count as 1, so the chosen segment itself must also fit. Channels are counted
    // later, in check_output.
    if ((end - start) * snd.rate / std::min(speed, 1.0) > MAX_OUTPUT_SAMPLES) fail("m08_output_budget");

    const pm::F0Track& track = source.praat.track;
    ordered_json record;
    record["schema_version"] = std::string(zav_api::M08_SCHEMA_VERSION);
    record["backend"] = std::string(BACKEND);
    record["backend_version"] = praat.version();
    record["source_ids"] = ordered_json::array({std::string(PRAAT_SOURCE)});
    record["config"] = config;
    record["source_start_s"] = start;
    record["source_end_s"] = end;
    record["sample_rate_hz"] = snd.rate;
    record["source_frames"] = snd.samples;
    record["times"] = track.times;
    record["original_f0"] = track.f0;
    // A preview produces no sound, so it returns before a writer is required.
    if (action == "preview") return record;
    if (!emit) fail("m08_writer_required");
    cancellation_point(cancelled);

    ordered_json outputs = ordered_json::array();
    // The record given to the writer has no `outputs` yet; the names are collected apart and
    // attached at the end. The list keeps the name the writer answers, which may differ from the
    // suggested one.
    const auto hand_over = [&](const std::string& name, pm::Output&& out) {
        cancellation_point(cancelled);
        check_output(out);
        outputs.push_back(emit(name, std::move(out), record));
        cancellation_point(cancelled);
    };
    if (action == "synthesize") {
        const auto curve = config.at("modified_f0").get<std::vector<double>>();
        // The curve is paired with track.times by position, so it needs exactly one value per
        // frame of the track.
        if (curve.size() != track.f0.size()) fail("m08_curve_length");
        const std::string name = variant_name(pm::next_name(stem, start, end, {}), config);
        hand_over(name, pm::synthesize_from_pitch(praat, snd, track.times, curve, start, end, speed));
    } else if (action == "transform") {
        // The exact comparison holds for a null end, because that was replaced by snd.xmax itself.
        if (start != snd.xmin || end != snd.xmax) fail("m08_transform_requires_whole");
        const std::string name = variant_name(stem + ".wav", config);
        hand_over(name, pm::transform(praat, snd, speed, config.at("pitch_ratio").get<double>(),
                                      config.at("pitch_hz").get<double>(), pm::HERTZ));
    } else {
        std::vector<pm::ControlPoint> points;
        for (const json& p : config.at("points")) points.push_back(control_point(p));
        pm::validate_controls(points, start, end, pm::MAX_OUTPUTS);
        pm::BatchInput input{snd,           stem,          track.times, track.f0, start, end, points.front(),
                             points.back(), {},            config.at("offset").get<bool>(), 0};
        // The first and last points are the ends of the continuum and those between them are its
        // knots: of four points, the second and third. This range needs at least two points, so
        // the controls are validated first.
        input.knots.assign(points.begin() + 1, points.end() - 1);
        pm::generate_batch_linear(praat, input,
                                  [&](const std::string& name, pm::Output&& out, const std::vector<double>&) {
                                      hand_over(name, std::move(out));
                                  });
    }
    record["outputs"] = outputs;
    return record;
}

// The handlers go from specific to general, and `failure` must hold an exception. Text after the
// first colon is detail and is cut off: "m08_curve_length: 12" gives "m08_curve_length". A code of
// 79 characters still passes, one of 80 does not.
std::string failure_code(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const pm::PraatFailure&) {
        return "m08_praat_error";
    } catch (const std::bad_alloc&) {
        return "analysis_resource_limit";
    } catch (const std::exception& e) {
        const std::string text = e.what();
        const std::string code = text.substr(0, text.find(':'));
        if (code.starts_with("m08_") && code.size() < 80) return code;
        return "m08_execution_failed";
    } catch (...) {
        return "m08_execution_failed";
    }
}

}  // namespace zav_worker::m08_jobs

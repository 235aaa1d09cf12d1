/*
 * Applies one configured action to a recording and returns WAV bytes with a JSON description, or
 * the description alone for a noise measurement. The first payload is the recording and the last,
 * when there are several, a reference for denoising or pasting. Gain and denoise rewrite samples
 * block by block, while the edits build a list of spans that is turned into samples at the end.
 * These paths meet in shared checks for finite values and PCM range before the WAV is written.
 * Separate helpers frame such a result as bytes and render a selection as grey pixels.
 */
#include "zav_worker/recording_child.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "phonetic_core/recording/edits.h"
#include "phonetic_core/recording/praat_display.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/io/base64.h"

// The recording computation itself, shared by the processing child and the
// in-browser host: each build brings its own load and write_wav.
namespace zav_worker::recording_child {

namespace rec = phonetic_core::recording;
using nlohmann::json;
using nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

namespace {

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// Frames of the listed spans, each from the source its `source` names.
rec::AudioBlock concatenate(const rec::EditList& spans, const std::vector<const Loaded*>& sources, std::size_t channels) {
    std::vector<float> samples;
    std::size_t frames = 0;
    for (const rec::Span& span : spans) {
        const Loaded& from = *sources.at(span.at("source").get<std::size_t>());
        const auto a = span.at("start").get<std::size_t>(), b = span.at("end").get<std::size_t>();
        // Samples are interleaved, so frame positions are multiplied by the channel count: frames
        // 10 to 20 of a stereo source are floats 20 to 40, the end excluded.
        samples.insert(samples.end(), from.samples.begin() + static_cast<std::ptrdiff_t>(a * channels),
                       from.samples.begin() + static_cast<std::ptrdiff_t>(b * channels));
        frames += b - a;
    }
    return rec::audio(frames, channels, std::move(samples));
}

// A null or empty list falls back to the recording's own roles, but the key itself must be present
// because at throws without it.
std::vector<std::string> roles_of(const json& config, const char* key) {
    const json& value = config.at(key);
    if (value.is_null() || value.empty()) return config.at("roles").get<std::vector<std::string>>();
    return value.get<std::vector<std::string>>();
}

}  // namespace

std::pair<std::optional<Bytes>, ordered_json> compute(const std::vector<std::span<const std::uint8_t>>& payloads,
                                                      const json& config) {
    if (payloads.empty()) refuse(PAYLOAD_TOO_LARGE);
    const Loaded x = load(payloads.front());
    const std::size_t C = x.channels;
    const auto n = static_cast<std::int64_t>(x.frames);
    const auto roles = config.at("roles").get<std::vector<std::string>>();
    // One role per channel; the later lookups of roles by channel number rely on this.
    if (roles.size() != C) refuse(ROLES_MISMATCH);
    const std::string action = config.at("action").get<std::string>();
    const std::int64_t start = config.at("start").get<std::int64_t>();
    // A null end means the end of the recording.
    const std::int64_t end = config.at("end").is_null() ? n : config.at("end").get<std::int64_t>();
    const rec::EditList whole{rec::Span{{"source", 0}, {"start", 0}, {"end", n}}};
    const rec::EditList selection = rec::select(whole, start, end);

    ordered_json metadata;
    metadata["schema_version"] = PROCESSING_SCHEMA;
    metadata["action"] = action;
    metadata["sample_rate"] = x.rate;
    metadata["roles"] = roles;
    metadata["source_ids"] = {"METHOD-M16-SPECTRAL-SUBTRACTION", "SRC-PRAAT"};

    // The reference, loaded once when it is another payload.
    std::optional<Loaded> other;
    // With a single payload the recording is its own reference, so noise can be taken from it or a
    // part pasted back into it. With more than two, the middle ones are not read.
    auto reference = [&]() -> const Loaded& {
        if (payloads.size() < 2) return x;
        if (!other) other = load(payloads.back());
        return *other;
    };

    std::vector<double> profile;
    if (action == "noise" || action == "denoise") {
        // "noise" measures the recording's own range, from start to end; "denoise" measures the
        // reference's range, read below.
        const Loaded& source = action == "noise" ? x : reference();
        const auto source_roles = roles_of(config, "reference_roles");
        const auto channel = config.at("channel").get<std::size_t>();
        // The order matters: channel and the number of roles are checked against the source before
        // source_roles is indexed.
        if (source.rate != x.rate || channel >= source.channels || source_roles.size() != source.channels ||
            source_roles[channel] != "microphone")
            refuse(NOISE_SOURCE_INVALID);
        std::int64_t a = start, b = end;
        if (action == "denoise") {
            a = config.at("reference_start").get<std::int64_t>();
            b = config.at("reference_end").is_null() ? static_cast<std::int64_t>(source.frames)
                                                     : config.at("reference_end").get<std::int64_t>();
        }
        // The range is half-open and must be ordered and inside the source before its length means
        // anything. The upper limit is in frames, so it grows with the sample rate.
        if (!(0 <= a && a < b && b <= static_cast<std::int64_t>(source.frames)) || b - a < MIN_NOISE_FRAMES ||
            static_cast<double>(b - a) > static_cast<double>(x.rate) * MAX_NOISE_SECONDS)
            refuse(NOISE_RANGE_INVALID);
        std::vector<float> samples(static_cast<std::size_t>(b - a));
        // Picks one channel out of the interleaved samples: frame 10 of channel 1 in a stereo
        // source is sample 21.
        for (std::int64_t f = a; f < b; ++f)
            samples[static_cast<std::size_t>(f - a)] = source.samples[static_cast<std::size_t>(f) * source.channels + channel];
        auto [values, details] = rec::noise_profile(samples);
        profile = std::move(values);
        const ordered_json described = details.to_json();
        for (auto it = described.begin(); it != described.end(); ++it) metadata[it.key()] = it.value();
        // A measurement yields no audio, so its metadata ends here without frames, subtype or
        // quality.
        if (action == "noise") return {std::nullopt, metadata};
    }

    rec::AudioBlock out;
    // A copy: x.samples must stay as loaded for the bitwise comparison further down.
    const rec::AudioBlock input = rec::audio(x.frames, C, x.samples);
    if (action == "gain" || action == "denoise") {
        const auto channels = config.at("channels").get<std::vector<std::int64_t>>();
        if (channels.empty()) refuse(MICROPHONE_REQUIRED);
        // The sign is tested before the cast and the bound before the lookup, so roles is never
        // indexed out of range.
        for (const std::int64_t c : channels)
            if (c < 0 || static_cast<std::size_t>(c) >= C || roles[static_cast<std::size_t>(c)] != "microphone")
                refuse(MICROPHONE_REQUIRED);
        // Both values are read and recorded whichever of the two actions runs, so the config must
        // hold both.
        const double strength = config.at("strength").get<double>();
        const double gain_db = config.at("gain_db").get<double>();
        std::vector<float> samples(x.samples.size());
        const rec::BlockOp op = [&](const rec::AudioBlock& block) {
            return action == "denoise" ? rec::denoise(block, profile, channels, strength)
                                       : rec::gain_audio(block, gain_db, channels);
        };
        try {
            // Each processed block is written back at its own frame offset: a block with first =
            // 1000 in a stereo recording lands at float 2000.
            rec::process_blockwise(
                x.frames, [&](std::size_t left, std::size_t right) { return input.slice(left, right); }, op,
                [&](std::size_t first, const rec::AudioBlock& block) {
                    std::copy(block.samples().begin(), block.samples().end(),
                              samples.begin() + static_cast<std::ptrdiff_t>(first * C));
                },
                channels);
        } catch (const std::logic_error& e) {
            // invalid_argument is itself a logic_error, so it arrives here too. It is passed on
            // with its own message; other logic errors are reported as a changed unprocessed
            // channel.
            if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) throw;
            refuse(UNPROCESSED_CHANGED);
        }
        // Channels that were not selected must come through bit for bit. memcmp rather than ==
        // makes 0.0 turned into -0.0 count as a change, and an untouched NaN as none; the finite
        // check after it catches the NaN.
        for (std::size_t f = 0; f < x.frames; ++f)
            for (std::size_t c = 0; c < C; ++c)
                if (std::find(channels.begin(), channels.end(), static_cast<std::int64_t>(c)) == channels.end() &&
                    std::memcmp(&samples[f * C + c], &x.samples[f * C + c], sizeof(float)) != 0)
                    refuse(UNPROCESSED_CHANGED);
        if (!std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); }))
            refuse(OUTPUT_NOT_FINITE);
        out = rec::audio(x.frames, C, std::move(samples));
        metadata["processed_channels"] = channels;
        metadata["algorithm"] = action == "denoise" ? rec::DENOISE_ALGORITHM : rec::GAIN_ALGORITHM;
        metadata["strength"] = strength;
        metadata["gain_db"] = gain_db;
        // Fixed text, not built from the block constants, so it must be edited by hand when the
        // block processing changes.
        metadata["boundary"] = "1024-frame halo; 131072-frame core blocks; zero pad at outer endpoints";
    } else if (action == "export") {
        if (start == end) refuse(EXPORT_EMPTY);
        out = input.slice(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
    } else {
        rec::EditList result;
        std::optional<Loaded> clip;
        if (action == "keep") {
            result = selection;
        } else if (action == "delete" || action == "cut") {
            // Both names give the same result; the removed part is not handed back for "cut".
            result = rec::remove(whole, start, end);
        } else {  // paste
            const Loaded& source = reference();
            // Nothing is resampled or remapped for a paste: rate, channel count and the order of
            // roles must all agree.
            if (source.rate != x.rate || source.channels != C || roles_of(config, "reference_roles") != roles)
                refuse(PASTE_MISMATCH);
            const auto clip_frames = static_cast<std::int64_t>(source.frames);
            const std::int64_t a = config.at("reference_start").get<std::int64_t>();
            const std::int64_t b =
                config.at("reference_end").is_null() ? clip_frames : config.at("reference_end").get<std::int64_t>();
            // Source 1 is the reference's place in the list given to concatenate; the recording is
            // source 0.
            const rec::EditList clipboard =
                rec::select(rec::EditList{rec::Span{{"source", 1}, {"start", 0}, {"end", clip_frames}}}, a, b);
            result = rec::insert(whole, start, clipboard);
        }
        const std::int64_t frames = rec::frames(result);
        // Edits are written as 4-byte floats, so 1,000,000 stereo frames count as 8,000,000 bytes
        // plus the header allowance. Checked from the span list, before samples are copied. An
        // edit that leaves no frames is refused too.
        if (frames <= 0 || frames * static_cast<std::int64_t>(C) * 4 + WAV_HEADER_ALLOWANCE > MAX_AUDIO)
            refuse(EDIT_EMPTY_OR_LARGE);
        // reference() is called for every edit, so a second payload is loaded here even for "keep"
        // or "delete".
        out = concatenate(result, {&x, &reference()}, C);
        metadata["operation"] = action;
        metadata["range"] = {start, end};
    }
    if (!std::all_of(out.samples().begin(), out.samples().end(), [](float v) { return std::isfinite(v); }))
        refuse(OUTPUT_NOT_FINITE);

    const std::string subtype = action == "export" ? config.at("subtype").get<std::string>() : "FLOAT";
    // Float output may exceed full scale, but PCM cannot hold it, so such an export is refused
    // rather than clipped. The test for empty samples protects the dereferences of low and high.
    if (subtype != "FLOAT" && !out.samples().empty()) {
        const auto [low, high] = std::minmax_element(out.samples().begin(), out.samples().end());
        // Any subtype other than PCM_16 is held to the 24-bit limit. Comparing as double avoids
        // rounding that limit to a float.
        const double most = subtype == "PCM_16" ? PCM_16_MAX : PCM_24_MAX;
        if (double(*high) > most || double(*low) < -1.0) refuse(PCM_OUT_OF_RANGE);
    }
    Bytes wav = write_wav(out, x.rate, subtype);
    // Counts the frames of the result, which an edit or export can make differ from the
    // recording's.
    metadata["frames"] = out.frames();
    metadata["channels"] = C;
    metadata["subtype"] = subtype;
    metadata["quality"] = rec::meter(out).to_json();
    return {std::move(wav), metadata};
}

// The header's length goes first, low byte first: 258 becomes 02 01 00 00. The WAV has no length
// of its own and runs to the end; an empty span leaves the header alone.
std::string frame(const ordered_json& header, std::span<const std::uint8_t> wav) {
    const std::string text = write_json(header, COMPACT_JSON);
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    out += text;
    out.append(reinterpret_cast<const char*>(wav.data()), wav.size());
    return out;
}

// Callers must pass 0 <= start <= end <= x.frames, since the samples are addressed directly from
// these values.
ordered_json display(const Loaded& x, std::int64_t start, std::int64_t end, std::int64_t channel, std::int64_t width) {
    rec::PraatDisplaySpectrum view(end - start, x.rate, channel, width);
    // Fed in core-block pieces: no second copy of the whole selection.
    for (auto a = static_cast<std::size_t>(start); a < static_cast<std::size_t>(end); a += rec::CORE_BLOCK_FRAMES) {
        // The last piece is cut at end, so it may be shorter than a core block.
        const std::size_t b = std::min(static_cast<std::size_t>(end), a + rec::CORE_BLOCK_FRAMES);
        view.add(rec::audio(b - a, x.channels,
                            std::vector<float>(x.samples.begin() + static_cast<std::ptrdiff_t>(a * x.channels),
                                               x.samples.begin() + static_cast<std::ptrdiff_t>(b * x.channels))));
    }
    ordered_json record = view.result();
    // Taken as a copy, because the erase below would destroy the array that a reference points
    // into.
    const ordered_json pixels = record.at("pixels");
    record.erase("rows");
    record.erase("pixels");
    std::vector<std::uint8_t> grey;
    // Bytes are laid out column after column: 3 columns of 2 values give 6 bytes, the first two
    // from column 0. The columns count lets a reader work out the height.
    for (const ordered_json& column : pixels)
        for (const ordered_json& value : column) grey.push_back(value.get<std::uint8_t>());
    record["columns"] = pixels.size();
    record["pixels_base64"] = io::base64_encode(grey);
    return record;
}

}  // namespace zav_worker::recording_child

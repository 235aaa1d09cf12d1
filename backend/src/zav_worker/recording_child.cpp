#include "zav_worker/recording_child.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "phonetic_core/recording/edits.h"
#include "phonetic_core/recording/signal.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/child_request.h"

namespace zav_worker::recording_child {

namespace rec = phonetic_core::recording;
using nlohmann::json;
using nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

namespace {

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// ---- Audio files in memory through libsndfile's virtual I/O.
struct MemoryFile {
    Bytes bytes;
    std::span<const std::uint8_t> view;  // reading
    bool writing = false;
    sf_count_t at = 0;
    sf_count_t size() const { return static_cast<sf_count_t>(writing ? bytes.size() : view.size()); }
};
sf_count_t mem_length(void* user) { return static_cast<MemoryFile*>(user)->size(); }
sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->at : f->size();
    const sf_count_t to = base + offset;
    if (to < 0 || (!f->writing && to > f->size())) return -1;
    f->at = to;
    return f->at;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    const std::uint8_t* data = f->writing ? f->bytes.data() : f->view.data();
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, f->size() - f->at));
    if (n > 0) std::memcpy(ptr, data + f->at, static_cast<std::size_t>(n));
    f->at += n;
    return n;
}
sf_count_t mem_write(const void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    if (!f->writing || count < 0) return 0;
    const auto end = static_cast<std::size_t>(f->at + count);
    if (end > static_cast<std::size_t>(MAX_AUDIO) + 1) return 0;  // never grows past the output budget
    if (end > f->bytes.size()) f->bytes.resize(end);
    std::memcpy(f->bytes.data() + f->at, ptr, static_cast<std::size_t>(count));
    f->at += count;
    return count;
}
sf_count_t mem_tell(void* user) { return static_cast<MemoryFile*>(user)->at; }

struct Handle {
    SNDFILE* h = nullptr;
    ~Handle() {
        if (h != nullptr) sf_close(h);
    }
};

SF_INFO header_of(std::span<const std::uint8_t> bytes, Handle& handle, MemoryFile& file) {
    file.view = bytes;
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info{};
    handle.h = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (handle.h == nullptr) throw std::invalid_argument(sf_strerror(nullptr));
    return info;
}

int subtype_format(const std::string& subtype) {
    if (subtype == "PCM_16") return SF_FORMAT_PCM_16;
    if (subtype == "PCM_24") return SF_FORMAT_PCM_24;
    return SF_FORMAT_FLOAT;
}

Bytes encode(const rec::AudioBlock& out, int rate, const std::string& subtype) {
    MemoryFile file;
    file.writing = true;
    SF_VIRTUAL_IO io{mem_length, mem_seek, mem_read, mem_write, mem_tell};
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = static_cast<int>(out.channels());
    info.format = SF_FORMAT_WAV | subtype_format(subtype);
    {
        Handle handle;
        handle.h = sf_open_virtual(&io, SFM_WRITE, &info, &file);
        if (handle.h == nullptr) throw std::invalid_argument(sf_strerror(nullptr));
        // Samples are written as they are: no clipping, no normalisation.
        sf_command(handle.h, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        sf_command(handle.h, SFC_SET_CLIPPING, nullptr, SF_FALSE);
        const auto frames = static_cast<sf_count_t>(out.frames());
        if (sf_writef_float(handle.h, out.samples().data(), frames) != frames) refuse(OUTPUT_TOO_LARGE);
    }
    if (static_cast<std::int64_t>(file.bytes.size()) > MAX_AUDIO) refuse(OUTPUT_TOO_LARGE);
    return std::move(file.bytes);
}

// Frames of the listed spans, each from the source its `source` names.
rec::AudioBlock concatenate(const rec::EditList& spans, const std::vector<const Loaded*>& sources, std::size_t channels) {
    std::vector<float> samples;
    std::size_t frames = 0;
    for (const rec::Span& span : spans) {
        const Loaded& from = *sources.at(span.at("source").get<std::size_t>());
        const auto a = span.at("start").get<std::size_t>(), b = span.at("end").get<std::size_t>();
        samples.insert(samples.end(), from.samples.begin() + static_cast<std::ptrdiff_t>(a * channels),
                       from.samples.begin() + static_cast<std::ptrdiff_t>(b * channels));
        frames += b - a;
    }
    return rec::audio(frames, channels, std::move(samples));
}

std::vector<std::string> roles_of(const json& config, const char* key) {
    const json& value = config.at(key);
    if (value.is_null() || value.empty()) return config.at("roles").get<std::vector<std::string>>();
    return value.get<std::vector<std::string>>();
}

// The text's first `limit` code points (whole UTF-8 sequences).
std::string first_characters(const std::string& text, std::size_t limit) {
    std::size_t count = 0, i = 0;
    while (i < text.size() && count < limit) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t width = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i = std::min(text.size(), i + width);
        ++count;
    }
    return text.substr(0, i);
}

}  // namespace

Loaded load(std::span<const std::uint8_t> payload) {
    if (payload.empty() || static_cast<std::int64_t>(payload.size()) > MAX_AUDIO) refuse(PAYLOAD_TOO_LARGE);
    MemoryFile file;
    Handle handle;
    const SF_INFO info = header_of(payload, handle, file);
    if (info.channels < 1 || static_cast<std::size_t>(info.channels) > MAX_CHANNELS || info.samplerate < MIN_RATE_HZ ||
        info.samplerate > MAX_RATE_HZ || info.frames < 0 ||
        info.frames > (MAX_AUDIO - WAV_HEADER_ALLOWANCE) / (4 * static_cast<std::int64_t>(info.channels)))
        refuse(FORMAT_UNSUPPORTED);
    if (info.frames == 0) refuse(EMPTY_OR_NOT_FINITE);
    Loaded out;
    out.frames = static_cast<std::size_t>(info.frames);
    out.channels = static_cast<std::size_t>(info.channels);
    out.rate = info.samplerate;
    out.samples.resize(out.frames * out.channels);
    if (sf_readf_float(handle.h, out.samples.data(), info.frames) != info.frames) refuse(EMPTY_OR_NOT_FINITE);
    if (!std::all_of(out.samples.begin(), out.samples.end(), [](float v) { return std::isfinite(v); }))
        refuse(EMPTY_OR_NOT_FINITE);
    return out;
}

std::pair<std::optional<Bytes>, ordered_json> compute(const std::vector<std::span<const std::uint8_t>>& payloads,
                                                      const json& config) {
    if (payloads.empty()) refuse(PAYLOAD_TOO_LARGE);
    const Loaded x = load(payloads.front());
    const std::size_t C = x.channels;
    const auto n = static_cast<std::int64_t>(x.frames);
    const auto roles = config.at("roles").get<std::vector<std::string>>();
    if (roles.size() != C) refuse(ROLES_MISMATCH);
    const std::string action = config.at("action").get<std::string>();
    const std::int64_t start = config.at("start").get<std::int64_t>();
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
    auto reference = [&]() -> const Loaded& {
        if (payloads.size() < 2) return x;
        if (!other) other = load(payloads.back());
        return *other;
    };

    std::vector<double> profile;
    if (action == "noise" || action == "denoise") {
        const Loaded& source = action == "noise" ? x : reference();
        const auto source_roles = roles_of(config, "reference_roles");
        const auto channel = config.at("channel").get<std::size_t>();
        if (source.rate != x.rate || channel >= source.channels || source_roles.size() != source.channels ||
            source_roles[channel] != "microphone")
            refuse(NOISE_SOURCE_INVALID);
        std::int64_t a = start, b = end;
        if (action == "denoise") {
            a = config.at("reference_start").get<std::int64_t>();
            b = config.at("reference_end").is_null() ? static_cast<std::int64_t>(source.frames)
                                                     : config.at("reference_end").get<std::int64_t>();
        }
        if (!(0 <= a && a < b && b <= static_cast<std::int64_t>(source.frames)) || b - a < MIN_NOISE_FRAMES ||
            static_cast<double>(b - a) > static_cast<double>(x.rate) * MAX_NOISE_SECONDS)
            refuse(NOISE_RANGE_INVALID);
        std::vector<float> samples(static_cast<std::size_t>(b - a));
        for (std::int64_t f = a; f < b; ++f)
            samples[static_cast<std::size_t>(f - a)] = source.samples[static_cast<std::size_t>(f) * source.channels + channel];
        auto [values, details] = rec::noise_profile(samples);
        profile = std::move(values);
        const ordered_json described = details.to_json();
        for (auto it = described.begin(); it != described.end(); ++it) metadata[it.key()] = it.value();
        if (action == "noise") return {std::nullopt, metadata};
    }

    rec::AudioBlock out;
    const rec::AudioBlock input = rec::audio(x.frames, C, x.samples);
    if (action == "gain" || action == "denoise") {
        const auto channels = config.at("channels").get<std::vector<std::int64_t>>();
        if (channels.empty()) refuse(MICROPHONE_REQUIRED);
        for (const std::int64_t c : channels)
            if (c < 0 || static_cast<std::size_t>(c) >= C || roles[static_cast<std::size_t>(c)] != "microphone")
                refuse(MICROPHONE_REQUIRED);
        const double strength = config.at("strength").get<double>();
        const double gain_db = config.at("gain_db").get<double>();
        std::vector<float> samples(x.samples.size());
        const rec::BlockOp op = [&](const rec::AudioBlock& block) {
            return action == "denoise" ? rec::denoise(block, profile, channels, strength)
                                       : rec::gain_audio(block, gain_db, channels);
        };
        try {
            rec::process_blockwise(
                x.frames, [&](std::size_t left, std::size_t right) { return input.slice(left, right); }, op,
                [&](std::size_t first, const rec::AudioBlock& block) {
                    std::copy(block.samples().begin(), block.samples().end(),
                              samples.begin() + static_cast<std::ptrdiff_t>(first * C));
                },
                channels);
        } catch (const std::logic_error& e) {
            if (dynamic_cast<const std::invalid_argument*>(&e) != nullptr) throw;
            refuse(UNPROCESSED_CHANGED);
        }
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
            result = rec::remove(whole, start, end);
        } else {  // paste
            const Loaded& source = reference();
            if (source.rate != x.rate || source.channels != C || roles_of(config, "reference_roles") != roles)
                refuse(PASTE_MISMATCH);
            const auto clip_frames = static_cast<std::int64_t>(source.frames);
            const std::int64_t a = config.at("reference_start").get<std::int64_t>();
            const std::int64_t b =
                config.at("reference_end").is_null() ? clip_frames : config.at("reference_end").get<std::int64_t>();
            const rec::EditList clipboard =
                rec::select(rec::EditList{rec::Span{{"source", 1}, {"start", 0}, {"end", clip_frames}}}, a, b);
            result = rec::insert(whole, start, clipboard);
        }
        const std::int64_t frames = rec::frames(result);
        if (frames <= 0 || frames * static_cast<std::int64_t>(C) * 4 + WAV_HEADER_ALLOWANCE > MAX_AUDIO)
            refuse(EDIT_EMPTY_OR_LARGE);
        out = concatenate(result, {&x, &reference()}, C);
        metadata["operation"] = action;
        metadata["range"] = {start, end};
    }
    if (!std::all_of(out.samples().begin(), out.samples().end(), [](float v) { return std::isfinite(v); }))
        refuse(OUTPUT_NOT_FINITE);

    const std::string subtype = action == "export" ? config.at("subtype").get<std::string>() : "FLOAT";
    if (subtype != "FLOAT" && !out.samples().empty()) {
        const auto [low, high] = std::minmax_element(out.samples().begin(), out.samples().end());
        const double most = subtype == "PCM_16" ? PCM_16_MAX : PCM_24_MAX;
        if (double(*high) > most || double(*low) < -1.0) refuse(PCM_OUT_OF_RANGE);
    }
    Bytes wav = encode(out, x.rate, subtype);
    {
        MemoryFile file;
        Handle handle;
        SF_INFO info{};
        try {
            info = header_of(wav, handle, file);
        } catch (const std::invalid_argument&) {
            refuse(READBACK_MISMATCH);
        }
        if (info.frames != static_cast<sf_count_t>(out.frames()) || info.samplerate != x.rate ||
            info.channels != static_cast<int>(C) || info.format != (SF_FORMAT_WAV | subtype_format(subtype)))
            refuse(READBACK_MISMATCH);
    }
    metadata["frames"] = out.frames();
    metadata["channels"] = C;
    metadata["subtype"] = subtype;
    metadata["quality"] = rec::meter(out).to_json();
    return {std::move(wav), metadata};
}

std::string frame(const ordered_json& header, std::span<const std::uint8_t> wav) {
    const std::string text = write_json(header, COMPACT_JSON);
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
    out += text;
    out.append(reinterpret_cast<const char*>(wav.data()), wav.size());
    return out;
}

std::string answer(const json& request) {
    try {
        std::vector<Bytes> blobs;
        for (const json& path : request.at("paths")) {
            std::ifstream in(path.get<std::string>(), std::ios::binary);
            if (!in) throw std::runtime_error("Cannot read a recording input");
            blobs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::vector<std::span<const std::uint8_t>> payloads(blobs.begin(), blobs.end());
        auto [wav, metadata] = compute(payloads, request.at("config"));
        ordered_json header;
        header["ok"] = true;
        header["metadata"] = std::move(metadata);
        // A NaN or infinity anywhere in the metadata fails here.
        return frame(header, wav ? std::span<const std::uint8_t>(*wav) : std::span<const std::uint8_t>());
    } catch (const std::exception& e) {
        ordered_json header;
        header["ok"] = false;
        header["error"] = first_characters(e.what(), MAX_ERROR_CHARS);
        return frame(header);
    }
}

int recording_child_main(const std::vector<std::string>& argv) {
    if (argv.size() != 3) {
        std::fprintf(stderr, "usage: %s REQUEST OUTPUT\n", std::string(MODULE).c_str());
        return EXIT_UNREPORTED;
    }
    json request;
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) throw std::runtime_error("request file unreadable");
        request = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "recording_request_unreadable reason=%s\n", e.what());
        return EXIT_UNREPORTED;
    }
    try {
        write_child_output(argv[2], answer(request));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "recording_child_output_failed reason=%s\n", e.what());
        return EXIT_UNREPORTED;
    }
    return EXIT_OK;
}

}  // namespace zav_worker::recording_child

/*
 * Decodes recordings to interleaved floats and encodes edited audio back to WAV through
 * libsndfile, working on byte buffers in memory, and turns one JSON request into one framed
 * answer. recording_child_main parses the request, answer reads the input files and hands them to
 * compute, and the frame goes to the output path. A failing action becomes an error frame, so a
 * non-zero exit speaks only of the usage, the request file or the output. The I/O callbacks share
 * a MemoryFile, which must outlive the libsndfile handle opened on it.
 */
#include "zav_worker/recording_child.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "zav_worker/child_request.h"

// The processing child's own parts: audio through libsndfile, the request
// file and the answer frame on the output channel.
namespace zav_worker::recording_child {

namespace rec = phonetic_core::recording;
using nlohmann::json;
using nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

namespace {

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// ---- Audio files in memory through libsndfile's virtual I/O.
struct MemoryFile {
    // Filled only when writing. Reading goes through view, which owns nothing, so the buffer
    // behind it must outlive the handle.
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
    // A reader may seek no further than the end. A writer may go past it; the next mem_write then
    // grows the buffer, and resize fills the gap with zeros.
    if (to < 0 || (!f->writing && to > f->size())) return -1;
    f->at = to;
    return f->at;
}
sf_count_t mem_read(void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<MemoryFile*>(user);
    const std::uint8_t* data = f->writing ? f->bytes.data() : f->view.data();
    // At or past the end the count clamps to 0, so memcpy never gets a negative length. With size
    // 10, position 8 and count 4, 2 bytes are copied.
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
    // Writing over earlier bytes, such as a header updated after the samples, leaves the size
    // alone.
    if (end > f->bytes.size()) f->bytes.resize(end);
    std::memcpy(f->bytes.data() + f->at, ptr, static_cast<std::size_t>(count));
    f->at += count;
    return count;
}
sf_count_t mem_tell(void* user) { return static_cast<MemoryFile*>(user)->at; }

// Closes the file on every way out, exceptions included. Declare it after its MemoryFile: locals
// are destroyed in reverse order, and sf_close may still use the callbacks.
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
    // A failed open leaves no handle, so the error text is asked for with null.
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
        // The inner scope closes the handle before the size is checked and the bytes are moved
        // out, because libsndfile completes the WAV header on close.
        Handle handle;
        handle.h = sf_open_virtual(&io, SFM_WRITE, &info, &file);
        if (handle.h == nullptr) throw std::invalid_argument(sf_strerror(nullptr));
        // Samples are written as they are: no clipping, no normalisation.
        sf_command(handle.h, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        sf_command(handle.h, SFC_SET_CLIPPING, nullptr, SF_FALSE);
        const auto frames = static_cast<sf_count_t>(out.frames());
        // mem_write answers 0 past the budget, which shows up here as fewer frames written than
        // asked.
        if (sf_writef_float(handle.h, out.samples().data(), frames) != frames) refuse(OUTPUT_TOO_LARGE);
    }
    // mem_write admits one byte more than MAX_AUDIO, so a result just over the limit is caught
    // here.
    if (static_cast<std::int64_t>(file.bytes.size()) > MAX_AUDIO) refuse(OUTPUT_TOO_LARGE);
    return std::move(file.bytes);
}

// The text's first `limit` code points (whole UTF-8 sequences).
std::string first_characters(const std::string& text, std::size_t limit) {
    std::size_t count = 0, i = 0;
    while (i < text.size() && count < limit) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: 0xE5 >> 4 is 0xE, so 3 bytes. A stray
        // continuation byte counts as one character, and the min below keeps a cut-off last
        // sequence inside the text.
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
    // Channels are tested first, so the division never sees 0. For stereo the limit is
    // (100,000,000 - 80) / 8 = 12,499,990 frames, checked before samples is sized from the
    // header's figures.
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
    // A header can promise more frames than the data holds; a short read is refused instead of
    // leaving a tail of zeros.
    if (sf_readf_float(handle.h, out.samples.data(), info.frames) != info.frames) refuse(EMPTY_OR_NOT_FINITE);
    if (!std::all_of(out.samples.begin(), out.samples.end(), [](float v) { return std::isfinite(v); }))
        refuse(EMPTY_OR_NOT_FINITE);
    return out;
}

Bytes write_wav(const rec::AudioBlock& out, int rate, const std::string& subtype) {
    Bytes wav = encode(out, rate, subtype);
    {
        MemoryFile file;
        Handle handle;
        SF_INFO info{};
        try {
            // If the bytes just encoded cannot be opened, the readback message replaces
            // libsndfile's text.
            info = header_of(wav, handle, file);
        } catch (const std::invalid_argument&) {
            refuse(READBACK_MISMATCH);
        }
        if (info.frames != static_cast<sf_count_t>(out.frames()) || info.samplerate != rate ||
            info.channels != static_cast<int>(out.channels()) || info.format != (SF_FORMAT_WAV | subtype_format(subtype)))
            refuse(READBACK_MISMATCH);
    }
    return wav;
}

std::string answer(const json& request) {
    try {
        std::vector<Bytes> blobs;
        for (const json& path : request.at("paths")) {
            std::ifstream in(path.get<std::string>(), std::ios::binary);
            if (!in) throw std::runtime_error("Cannot read a recording input");
            blobs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        // The spans only view blobs, which must stay alive until compute returns.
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
        // answer has already turned a failed action into a frame, so that case still ends in
        // EXIT_OK; a failed write lands in the catch below.
        write_child_output(argv[2], answer(request));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "recording_child_output_failed reason=%s\n", e.what());
        return EXIT_UNREPORTED;
    }
    return EXIT_OK;
}

}  // namespace zav_worker::recording_child

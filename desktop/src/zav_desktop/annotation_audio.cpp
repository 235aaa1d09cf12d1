#include "zav_desktop/annotation_audio.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "phonetic_core/dsp/resample.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/file_access.h"

namespace zav_desktop {

namespace {

constexpr std::string_view ANNOTATION_WAV_SIZE = "errors.annotationAudio.annotationWavSize";
constexpr std::string_view PREVIEW_WAV_SIZE = "errors.annotationAudio.previewWavSize";
constexpr std::string_view PREVIEW_WAV_FORMAT = "errors.annotationAudio.previewWavFormat";
constexpr std::string_view PREVIEW_STILL_TOO_LONG = "errors.annotationAudio.previewStillTooLong";
constexpr std::string_view WAV_INCOMPLETE = "errors.annotationAudio.wavIncompleteOrNonfinite";
constexpr std::string_view RESAMPLED_INCOMPLETE = "errors.annotationAudio.resampledIncompleteOrNonfinite";
constexpr std::string_view CONVERTED_BUDGET = "errors.annotationAudio.convertedPreviewBudget";
constexpr std::string_view WAV_PREVIEW_FAILED = "errors.annotationAudio.wavPreviewFailed";

[[noreturn]] void refuse(std::string_view key) { throw FileAccessError(native_text(nullptr, key)); }

std::uint64_t stream_size(int fd) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0 || ::lseek(fd, 0, SEEK_SET) < 0) throw std::system_error(errno, std::generic_category(), "seek");
    return static_cast<std::uint64_t>(end);
}

// Reads up to `size` bytes at `offset`; fewer only at the end.
std::size_t read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// libsndfile reading the descriptor through pread with a position of its
// own, so the descriptor's offset is never touched.
struct VirtualSource {
    int fd = -1;
    sf_count_t size = 0;
    sf_count_t position = 0;
};

sf_count_t virtual_length(void* user) { return static_cast<VirtualSource*>(user)->size; }

sf_count_t virtual_seek(sf_count_t offset, int whence, void* user) {
    auto& source = *static_cast<VirtualSource*>(user);
    sf_count_t base = 0;
    if (whence == SEEK_CUR) base = source.position;
    else if (whence == SEEK_END) base = source.size;
    const sf_count_t next = base + offset;
    if (next < 0) return -1;
    source.position = next;
    return next;
}

sf_count_t virtual_read(void* buffer, sf_count_t count, void* user) {
    auto& source = *static_cast<VirtualSource*>(user);
    if (count <= 0 || source.position >= source.size) return 0;
    const auto wanted = static_cast<std::size_t>(std::min(count, source.size - source.position));
    try {
        const std::size_t got =
            read_at(source.fd, static_cast<char*>(buffer), wanted, static_cast<std::uint64_t>(source.position));
        source.position += static_cast<sf_count_t>(got);
        return static_cast<sf_count_t>(got);
    } catch (const std::system_error&) {
        return 0;
    }
}

sf_count_t virtual_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t virtual_tell(void* user) { return static_cast<VirtualSource*>(user)->position; }

class SoundFile {
public:
    SoundFile(int fd, std::uint64_t size) {
        source_.fd = fd;
        source_.size = static_cast<sf_count_t>(size);
        io_ = SF_VIRTUAL_IO{virtual_length, virtual_seek, virtual_read, virtual_write, virtual_tell};
        handle_ = sf_open_virtual(&io_, SFM_READ, &info_, &source_);
    }
    ~SoundFile() {
        if (handle_ != nullptr) sf_close(handle_);
    }
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;
    bool open() const { return handle_ != nullptr; }
    const SF_INFO& info() const { return info_; }
    // Frames [first, first + count) as interleaved floats; a short read
    // answers fewer.
    std::vector<float> read(sf_count_t first, sf_count_t count) {
        std::vector<float> out(static_cast<std::size_t>(count) * static_cast<std::size_t>(info_.channels));
        if (sf_seek(handle_, first, SEEK_SET) != first) return {};
        const sf_count_t got = sf_readf_float(handle_, out.data(), count);
        out.resize(static_cast<std::size_t>(std::max<sf_count_t>(got, 0)) * static_cast<std::size_t>(info_.channels));
        return out;
    }

private:
    VirtualSource source_;
    SF_VIRTUAL_IO io_{};
    SF_INFO info_{};
    SNDFILE* handle_ = nullptr;
};

// Whether a RIFF WAV's data chunk claims more bytes than the file holds
// (libsndfile reads such a file quietly up to its end). Chunk headers alone
// are read; a file without a data chunk is left to libsndfile.
constexpr int MAX_WAV_CHUNKS = 10'000;
bool data_chunk_overruns(int fd, std::uint64_t size) {
    std::uint64_t at = 12;
    for (int chunk = 0; chunk < MAX_WAV_CHUNKS && at + 8 <= size; ++chunk) {
        char header[8];
        if (read_at(fd, header, sizeof header, at) != sizeof header) return true;
        const std::uint64_t length = static_cast<unsigned char>(header[4]) |
                                     (static_cast<std::uint64_t>(static_cast<unsigned char>(header[5])) << 8) |
                                     (static_cast<std::uint64_t>(static_cast<unsigned char>(header[6])) << 16) |
                                     (static_cast<std::uint64_t>(static_cast<unsigned char>(header[7])) << 24);
        if (std::memcmp(header, "data", 4) == 0) return at + 8 + length > size;
        at += 8 + length + (length & 1);
    }
    return false;
}

bool plain_encoding(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
            return true;
        default:
            return false;
    }
}

void put_le(std::string& out, std::size_t at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// The canonical 44-byte header of 16-bit integer PCM, written over the first
// WAV_HEADER_BYTES of `wav` once the data length is known.
void write_header(std::string& wav, int rate, int channels) {
    const auto data_bytes = static_cast<std::uint32_t>(wav.size() - WAV_HEADER_BYTES);
    std::memcpy(wav.data(), "RIFF", 4);
    put_le(wav, 4, data_bytes + 36, 4);
    std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
    put_le(wav, 16, 16, 4);
    put_le(wav, 20, 1, 2);
    put_le(wav, 22, static_cast<std::uint32_t>(channels), 2);
    put_le(wav, 24, static_cast<std::uint32_t>(rate), 4);
    put_le(wav, 28, static_cast<std::uint32_t>(rate * channels * 2), 4);
    put_le(wav, 32, static_cast<std::uint32_t>(channels * 2), 2);
    put_le(wav, 34, 16, 2);
    std::memcpy(wav.data() + 36, "data", 4);
    put_le(wav, 40, data_bytes, 4);
}

std::int16_t to_16_bit(double value) {
    const double scaled = std::nearbyint(value * 32768.0);
    return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

struct Settled {
    std::string payload;
    std::string note;
};

Settled convert(SoundFile& sound, std::uint64_t budget, bool preserve_channels) {
    const SF_INFO& info = sound.info();
    const auto rate = static_cast<std::uint64_t>(info.samplerate);
    const auto frames = static_cast<std::uint64_t>(info.frames);
    const auto source_channels = static_cast<std::uint64_t>(info.channels);
    const std::uint64_t channels = preserve_channels ? source_channels : 1;
    const std::uint64_t largest =
        std::min(MAX_SAMPLE_VALUES / channels, (budget - WAV_HEADER_BYTES) / (2 * channels));

    std::vector<std::uint64_t> ladder(std::begin(PREVIEW_RATE_LADDER), std::end(PREVIEW_RATE_LADDER));
    ladder.push_back(rate);
    std::sort(ladder.begin(), ladder.end(), std::greater<>());
    std::uint64_t target = 0;
    for (const std::uint64_t candidate : ladder) {
        if (candidate <= rate && ceil_div(frames * candidate, rate) <= largest) {
            target = candidate;
            break;
        }
    }
    if (target == 0) refuse(PREVIEW_STILL_TOO_LONG);
    const std::uint64_t g = std::gcd(rate, target);
    const std::uint64_t up = target / g;
    const std::uint64_t down = rate / g;
    const std::uint64_t chunk = rate * PREVIEW_CHUNK_SECONDS;
    const double reach = std::max(static_cast<double>(rate) * PREVIEW_CONTEXT_SECONDS,
                                  PREVIEW_CONTEXT_OUTPUT_SAMPLES * static_cast<double>(down) / static_cast<double>(up));
    const std::uint64_t context = up == down ? 0 : down * static_cast<std::uint64_t>(std::ceil(reach / down));

    std::string wav(WAV_HEADER_BYTES, '\0');
    std::vector<double> lane;
    for (std::uint64_t start = 0; start < frames; start += chunk) {
        const std::uint64_t end = std::min(frames, start + chunk);
        const std::uint64_t left = start > context ? start - context : 0;
        const std::uint64_t right = std::min(frames, end + context);
        const std::size_t span = static_cast<std::size_t>(right - left);
        const std::vector<float> block = sound.read(static_cast<sf_count_t>(left), static_cast<sf_count_t>(span));
        if (block.size() != span * source_channels ||
            !std::all_of(block.begin(), block.end(), [](float v) { return std::isfinite(v); })) {
            refuse(WAV_INCOMPLETE);
        }
        const std::uint64_t count = ceil_div((end - start) * up, down);
        const std::uint64_t offset = (start - left) * up / down;
        if (wav.size() + count * channels * 2 > budget) refuse(CONVERTED_BUDGET);
        std::vector<std::vector<double>> kept(channels);
        for (std::uint64_t c = 0; c < channels; ++c) {
            lane.resize(span);
            for (std::size_t i = 0; i < span; ++i) lane[i] = block[i * source_channels + c];
            std::vector<double> out = up == down ? lane : phonetic_core::dsp::resample_poly(lane, up, down);
            if (out.size() < offset + count ||
                !std::all_of(out.begin() + static_cast<std::ptrdiff_t>(offset),
                             out.begin() + static_cast<std::ptrdiff_t>(offset + count),
                             [](double v) { return std::isfinite(v); })) {
                refuse(RESAMPLED_INCOMPLETE);
            }
            kept[c] = std::move(out);
        }
        const std::size_t base = wav.size();
        wav.resize(base + static_cast<std::size_t>(count * channels * 2));
        char* cursor = wav.data() + base;
        for (std::uint64_t i = 0; i < count; ++i) {
            for (std::uint64_t c = 0; c < channels; ++c) {
                const auto value = static_cast<std::uint16_t>(to_16_bit(kept[c][offset + i]));
                *cursor++ = static_cast<char>(value & 0xff);
                *cursor++ = static_cast<char>(value >> 8);
            }
        }
    }
    write_header(wav, static_cast<int>(target), static_cast<int>(channels));

    std::string note = "轻量预览：" + kilohertz_text(static_cast<int>(target)) + " kHz / 16 位 / ";
    note += preserve_channels ? std::to_string(source_channels) + " 声道" : std::string("第一声道");
    note += "；原文件 " + kilohertz_text(static_cast<int>(rate)) + " kHz / " + std::to_string(source_channels) +
            " 声道，计算与切分仍使用原文件。";
    return {std::move(wav), std::move(note)};
}

}  // namespace

std::string kilohertz_text(int rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", static_cast<double>(rate) / 1000.0);
    return text;
}

std::string source_hash(int fd) {
    std::uint64_t size = 0;
    try {
        size = stream_size(fd);
    } catch (const std::system_error&) {
        refuse(WAV_PREVIEW_FAILED);
    }
    if (size > MAX_SOURCE_BYTES) refuse(ANNOTATION_WAV_SIZE);
    zav_worker::Sha256 digest;
    std::vector<char> block(SOURCE_HASH_BLOCK_BYTES);
    std::uint64_t offset = 0;
    for (;;) {
        const std::size_t got = read_at(fd, block.data(), block.size(), offset);
        if (got == 0) break;
        digest.update(block.data(), got);
        offset += got;
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) throw std::system_error(errno, std::generic_category(), "seek");
    return digest.hex();
}

AudioPreview preview_audio(int fd, std::uint64_t max_bytes, bool preserve_channels) {
    AudioPreview result;
    try {
        const std::uint64_t size = stream_size(fd);
        if (size > MAX_SOURCE_BYTES) refuse(PREVIEW_WAV_SIZE);
        const std::uint64_t budget = std::min(max_bytes, MAX_PREVIEW_BYTES);
        SoundFile sound(fd, size);
        if (!sound.open()) refuse(WAV_PREVIEW_FAILED);
        const SF_INFO& info = sound.info();
        const int container = info.format & SF_FORMAT_TYPEMASK;
        if ((container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_RF64) ||
            info.frames < 1 || info.samplerate < MIN_PREVIEW_SOURCE_RATE ||
            info.samplerate > MAX_PREVIEW_SOURCE_RATE || info.channels < 1 ||
            info.channels > MAX_PREVIEW_SOURCE_CHANNELS) {
            refuse(PREVIEW_WAV_FORMAT);
        }
        result.duration = static_cast<double>(info.frames) / static_cast<double>(info.samplerate);
        const bool converted = size > budget ||
                               static_cast<std::uint64_t>(info.frames) * static_cast<std::uint64_t>(info.channels) >
                                   MAX_SAMPLE_VALUES ||
                               container == SF_FORMAT_RF64 || !plain_encoding(info.format);
        if (converted) {
            if (budget <= WAV_HEADER_BYTES) refuse(CONVERTED_BUDGET);
            Settled settled = convert(sound, budget, preserve_channels);
            result.payload = std::move(settled.payload);
            result.note = std::move(settled.note);
        }
        // A header that promises more samples than the file holds is no
        // complete recording to pass on.
        if (!converted && data_chunk_overruns(fd, size)) refuse(WAV_INCOMPLETE);
        result.sha256 = source_hash(fd);
        if (!converted) {
            result.payload.resize(static_cast<std::size_t>(std::min(size, budget + 1)));
            result.payload.resize(read_at(fd, result.payload.data(), result.payload.size(), 0));
        }
        if (result.payload.size() > budget) refuse(CONVERTED_BUDGET);
    } catch (const FileAccessError&) {
        throw;
    } catch (const std::exception&) {
        refuse(WAV_PREVIEW_FAILED);
    }
    return result;
}

}  // namespace zav_desktop

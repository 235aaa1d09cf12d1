#include "zav_worker/egg_recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "zav_worker/io/audio.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/spectrogram_preview.h"

namespace zav_worker::egg_recording {
namespace {

namespace bounded = phonetic_core::egg::bounded;

constexpr std::size_t RIFF_HEADER_BYTES = 12;
constexpr std::size_t CHUNK_HEADER_BYTES = 8;
// Offset and width of the RF64 data size inside "ds64".
constexpr std::size_t DS64_DATA_SIZE_AT = 8;
constexpr std::size_t EXTENSIBLE_SUBFORMAT_AT = 24;
constexpr float OVERVIEW_PEAK = 0.7f;
constexpr double ZERO_PEAK = 1e-30;
constexpr std::int64_t OVERVIEW_HEADER_SLACK = 1024;
using io::LimitValue;

// A refusal of the header itself, turned into "invalid_audio".
struct Malformed : std::runtime_error {
    Malformed() : std::runtime_error("invalid_audio") {}
};

[[noreturn]] void refuse(const char* code) { throw PreviewError(code); }

std::string_view tag(const std::vector<std::uint8_t>& b, std::size_t at) {
    return {reinterpret_cast<const char*>(b.data() + at), 4};
}

void read_fully(int fd, std::uint8_t* into, std::size_t n, std::uint64_t offset, std::size_t& got,
                const std::filesystem::path& path) {
    got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, into + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) io::raise_os_error("file read", path, errno);
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
}

// The SHA-256 of the whole open file `fd`, read from its start.
std::string hash_file(int fd, const std::filesystem::path& path) {
    Sha256 digest;
    std::vector<std::uint8_t> buffer(HASH_READ_BYTES);
    for (;;) {
        const ssize_t r = ::read(fd, buffer.data(), buffer.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) io::raise_os_error("file read", path, errno);
        if (r == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(r));
    }
    return digest.hex();
}

std::vector<std::uint8_t> read_bytes(int fd, std::uint64_t offset, std::size_t n, const std::filesystem::path& path) {
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    read_fully(fd, out.data(), n, offset, got, path);
    out.resize(got);
    return out;
}

Layout walk(int fd, std::uint64_t file_bytes, const std::filesystem::path& path) {
    const auto read_at = [&](std::uint64_t offset, std::size_t n) { return read_bytes(fd, offset, n, path); };
    Layout l;
    const std::vector<std::uint8_t> head = read_at(0, RIFF_HEADER_BYTES);
    if (head.size() < RIFF_HEADER_BYTES || tag(head, 8) != "WAVE") throw Malformed();
    const std::string_view kind = tag(head, 0);
    if (kind != "RIFF" && kind != "RIFX" && kind != "RF64") throw Malformed();
    l.big_endian = kind == "RIFX";

    std::optional<std::vector<std::uint8_t>> fmt;
    std::optional<std::uint64_t> ds64_data;
    bool have_data = false;
    std::uint64_t pos = RIFF_HEADER_BYTES;
    for (std::size_t chunk = 0; chunk < MAX_CHUNKS && !(fmt && have_data); ++chunk) {
        const std::vector<std::uint8_t> header = read_at(pos, CHUNK_HEADER_BYTES);
        if (header.size() < CHUNK_HEADER_BYTES) break;
        const std::string_view id = tag(header, 0);
        const auto length = static_cast<std::uint32_t>(io::wav_word(header, 4, 4, l.big_endian));
        std::uint64_t size = length;
        const std::uint64_t body = pos + CHUNK_HEADER_BYTES;
        if (id == "ds64") {
            if (length < DS64_MIN_BYTES || length > DS64_MAX_BYTES) throw Malformed();
            const std::vector<std::uint8_t> bytes = read_at(body, length);
            if (bytes.size() < length) throw Malformed();
            ds64_data = io::wav_word(bytes, DS64_DATA_SIZE_AT, 8, /*big_endian=*/false);
        } else if (id == "fmt ") {
            if (length < FORMAT_CHUNK_MIN_BYTES || length > FORMAT_CHUNK_MAX_BYTES) throw Malformed();
            std::vector<std::uint8_t> bytes = read_at(body, length);
            if (bytes.size() < length) throw Malformed();
            fmt = std::move(bytes);
        } else if (id == "data") {
            if (length == RF64_SIZE_IN_DS64 && ds64_data) size = *ds64_data;
            l.offset = body;
            l.data_bytes = size;
            have_data = true;
        }
        // Sizes are compared with the file before they are added, so no
        // position can wrap.
        if (size > file_bytes || body + size > file_bytes) throw Malformed();
        pos = body + size + (size & 1U);
    }
    if (!fmt || !have_data) throw Malformed();

    const std::vector<std::uint8_t>& f = *fmt;
    std::uint16_t format = static_cast<std::uint16_t>(io::wav_word(f, 0, 2, l.big_endian));
    l.channels = static_cast<std::int64_t>(io::wav_word(f, 2, 2, l.big_endian));
    l.fs = static_cast<std::int64_t>(io::wav_word(f, 4, 4, l.big_endian));
    l.block = static_cast<std::int64_t>(io::wav_word(f, 12, 2, l.big_endian));
    l.bits = static_cast<std::int64_t>(io::wav_word(f, 14, 2, l.big_endian));
    if (format == io::WAVE_FORMAT_EXTENSIBLE) {
        if (f.size() < EXTENSIBLE_MIN_BYTES) throw Malformed();
        const std::uint64_t sub = io::wav_word(f, EXTENSIBLE_SUBFORMAT_AT, 4, l.big_endian);
        if (sub > std::numeric_limits<std::uint16_t>::max()) throw Malformed();
        format = static_cast<std::uint16_t>(sub);
    }
    l.format = format;
    if (!io::wav_sample_format_supported(l.format, static_cast<std::uint16_t>(l.bits))) throw Malformed();
    if (l.channels < 1 || l.block != l.channels * l.bits / 8 || l.data_bytes % static_cast<std::uint64_t>(l.block) != 0) {
        throw Malformed();
    }
    l.frames = static_cast<std::int64_t>(l.data_bytes / static_cast<std::uint64_t>(l.block));
    return l;
}

}  // namespace

Layout read_layout(int fd, std::uint64_t file_bytes, const std::filesystem::path& path) {
    try {
        return walk(fd, file_bytes, path);
    } catch (const Malformed&) {
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    } catch (const std::overflow_error&) {
    }
    refuse("invalid_audio");
}

io::WavFileInfo recording_layout(int fd, const std::filesystem::path& name) {
    char kind[4] = {};
    ssize_t got = 0;
    do {
        got = ::pread(fd, kind, sizeof kind, 0);
    } while (got < 0 && errno == EINTR);
    const std::string_view tag(kind, got == static_cast<ssize_t>(sizeof kind) ? sizeof kind : 0);
    if (tag != "RIFX" && tag != "RF64") return io::probe_wav_file("/proc/self/fd/" + std::to_string(fd));
    struct stat st {};
    if (::fstat(fd, &st) != 0) io::raise_os_error("file status", name, errno);
    try {
        const Layout layout = read_layout(fd, static_cast<std::uint64_t>(st.st_size), name);
        return io::WavFileInfo{layout.frames, layout.fs, layout.channels};
    } catch (const PreviewError&) {
        throw io::FormatError(std::string(UNREADABLE_WIDE_HEADER));
    }
}

io::WavFileInfo recording_layout(const std::filesystem::path& path) {
    const io::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return io::probe_wav_file(path);  // the probe names the failure
    return recording_layout(file.get(), path);
}

Recording::Recording(const std::filesystem::path& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) io::raise_os_error("file open", path, errno);
    file_.emplace(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        close();
        io::raise_os_error("file status", path, error);
    }
    file_bytes_ = static_cast<std::uint64_t>(st.st_size);
    if (file_bytes_ == 0 || file_bytes_ > MAX_FILE_BYTES) {
        close();
        refuse("egg_input_budget");
    }
    try {
        const Layout l = read_layout(fd, file_bytes_, path);
        big_endian_ = l.big_endian;
        format_ = l.format;
        channels_ = l.channels;
        fs_ = l.fs;
        block_ = l.block;
        bits_ = l.bits;
        offset_ = l.offset;
        data_bytes_ = l.data_bytes;
        frames_ = l.frames;
    } catch (...) {
        close();
        throw;
    }
    auto fail = [this](const char* code) {
        close();
        refuse(code);
    };
    if (channels_ != REQUIRED_CHANNELS) fail("egg_stereo_required");
    if (fs_ < MIN_RATE_HZ || fs_ > MAX_RATE_HZ) fail("egg_sample_rate");
    if (frames_ < 1 || frames_ > fs_ * MAX_SECONDS) fail("egg_input_budget");
    long_ = static_cast<double>(frames_) / static_cast<double>(fs_) > LONG_SECONDS || frames_ > LONG_FRAMES ||
            file_bytes_ > LONG_FILE_BYTES;

    const int second = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (second < 0) {
        const int error = errno;
        close();
        io::raise_os_error("file open", path, error);
    }
    auto hashing = std::make_shared<io::FileDescriptor>(second);
#ifdef ZAV_RECORDING_HASH_THREAD
    // A long recording is hashed beside its scan and overview (the open's
    // other pass over the file); sha() waits for it.
    if (long_) {
        hash_ = std::thread([this, hashing] {
            try {
                sha_ = hash_file(hashing->get(), path_);
            } catch (...) {
                hash_error_ = std::current_exception();
            }
        });
        return;
    }
#endif
    try {
        sha_ = hash_file(hashing->get(), path);
    } catch (...) {
        close();
        throw;
    }
}

Recording::~Recording() { wait_for_hash(); }

void Recording::wait_for_hash() const {
#ifdef ZAV_RECORDING_HASH_THREAD
    const std::lock_guard lock(hash_mutex_);
    if (hash_.joinable()) hash_.join();
#endif
}

const std::string& Recording::sha() const {
    wait_for_hash();
    if (hash_error_) std::rethrow_exception(hash_error_);
    return sha_;
}

std::vector<std::uint8_t> Recording::read_at(std::uint64_t offset, std::size_t n) const {
    return read_bytes(file_->get(), offset, n, path_);
}

bounded::FrameBlock Recording::read(std::int64_t first, std::int64_t last) const {
    if (!(0 <= first && first <= last && last <= frames_) || !file_) refuse("invalid_audio");
    const auto n = static_cast<std::size_t>((last - first) * block_);
    // Read into storage left unfilled: every byte is either read or refused.
    const std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[std::max<std::size_t>(n, 1)]);
    std::size_t got = 0;
    read_fully(file_->get(), bytes.get(), n, offset_ + static_cast<std::uint64_t>(first * block_), got, path_);
    if (got < n) refuse("invalid_audio");
    bounded::FrameBlock out;
    out.frames = static_cast<std::size_t>(last - first);
    out.channels = static_cast<std::size_t>(channels_);
    out.data.resize(out.frames * out.channels);
    io::decode_wav_samples(std::span<const std::uint8_t>(bytes.get(), n), format_, static_cast<std::uint16_t>(bits_),
                           big_endian_, out.data);
    return out;
}

const bounded::Reference& Recording::reference(const phonetic_core::egg::CancelFlag* cancel) {
    if (!reference_) {
        reference_ = bounded::scan([this](std::int64_t a, std::int64_t b) { return read(a, b); }, frames_, fs_, cancel);
    }
    return *reference_;
}

phonetic_core::egg::EGGAnalysisResult Recording::result(const phonetic_core::egg::EGGConfig& config, bool flip) {
    const bounded::Reference& ref = reference();
    return bounded::prepare([this](std::int64_t a, std::int64_t b) { return read(a, b); }, frames_, fs_, ref, config,
                            flip);
}

namespace {

// The overview's extremes, fed the recording's frames in order: each point
// keeps the larger in magnitude of its frames' maximum and minimum.
class OverviewBins {
public:
    OverviewBins(std::int64_t frames, std::int64_t fs)
        : frames_(frames), fs_(fs), points_((frames * OVERVIEW_RATE_HZ + fs - 1) / fs),
          keep_(static_cast<std::size_t>(points_) * 2) {
        next_ = bound(1);
    }

    // Frames [first, first + block.frames), following those fed before.
    void feed(std::int64_t first, const bounded::FrameBlock& block) {
        const float* data = block.data.data();
        const std::int64_t last = first + static_cast<std::int64_t>(block.frames);
        std::int64_t f = first;
        while (f < last) {
            while (f >= next_) advance();
            const std::int64_t stop = std::min(last, next_);
            float hi0 = hi_[0], lo0 = lo_[0], hi1 = hi_[1], lo1 = lo_[1];
            for (std::int64_t g = f; g < stop; ++g) {
                const float* frame = data + static_cast<std::size_t>(g - first) * block.channels;
                hi0 = std::max(hi0, frame[0]);
                lo0 = std::min(lo0, frame[0]);
                hi1 = std::max(hi1, frame[1]);
                lo1 = std::min(lo1, frame[1]);
            }
            hi_ = {hi0, hi1};
            lo_ = {lo0, lo1};
            f = stop;
        }
    }

    // The points, each scaled by 0.7 / its channel's peak.
    std::vector<float> finish(const bounded::Reference& ref) {
        while (point_ < points_) advance();
        for (std::size_t c = 0; c < 2; ++c) {
            const double peak = ref.peaks[c] == 0.0 ? ZERO_PEAK : ref.peaks[c];
            for (std::size_t k = c; k < keep_.size(); k += 2) {
                keep_[k] = static_cast<float>(static_cast<double>(keep_[k]) * (static_cast<double>(OVERVIEW_PEAK) / peak));
            }
        }
        return std::move(keep_);
    }

    std::int64_t points() const { return points_; }

private:
    std::int64_t bound(std::int64_t k) const { return std::min(frames_, k * fs_ / OVERVIEW_RATE_HZ); }

    void advance() {
        for (std::size_t c = 0; c < 2; ++c) {
            keep_[static_cast<std::size_t>(point_) * 2 + c] = std::fabs(hi_[c]) >= std::fabs(lo_[c]) ? hi_[c] : lo_[c];
            hi_[c] = -std::numeric_limits<float>::infinity();
            lo_[c] = std::numeric_limits<float>::infinity();
        }
        ++point_;
        next_ = point_ + 1 >= points_ ? std::numeric_limits<std::int64_t>::max() : bound(point_ + 1);
    }

    std::int64_t frames_, fs_, points_;
    std::vector<float> keep_;
    std::int64_t point_ = 0, next_ = 0;
    std::array<float, 2> hi_{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    std::array<float, 2> lo_{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
};

}  // namespace

std::vector<std::uint8_t> Recording::overview() {
    OverviewBins bins(frames_, fs_);
    if (!reference_) {
        // One pass for both: the scan's blocks feed the overview on their way.
        const auto fetch = [this, &bins](std::int64_t a, std::int64_t b) {
            bounded::FrameBlock block = read(a, b);
            bins.feed(a, block);
            return block;
        };
#ifdef ZAV_RECORDING_HASH_THREAD
        // The scan asks for the blocks of span_blocks in order. Each next one
        // is read, decoded and drawn into the overview on a thread of its own
        // while the scan sums the current one.
        const std::vector<bounded::FrameSpan> spans = bounded::span_blocks({0, frames_}, fs_);
        std::size_t next = 0;
        std::future<bounded::FrameBlock> ahead;
        reference_ = bounded::scan(
            [&](std::int64_t a, std::int64_t b) {
                if (next >= spans.size() || spans[next] != bounded::FrameSpan{a, b}) {
                    throw std::logic_error("The scan asked for blocks out of order");
                }
                bounded::FrameBlock block = ahead.valid() ? ahead.get() : fetch(a, b);
                if (++next < spans.size()) {
                    ahead = std::async(std::launch::async, fetch, spans[next].first, spans[next].second);
                }
                return block;
            },
            frames_, fs_);
#else
        reference_ = bounded::scan(fetch, frames_, fs_);
#endif
    } else {
        const std::int64_t group = OVERVIEW_GROUP_POINTS * fs_ / OVERVIEW_RATE_HZ;
        for (std::int64_t first = 0; first < frames_; first += group) {
            bins.feed(first, read(first, std::min(frames_, first + group)));
        }
    }
    const std::int64_t points = bins.points();
    std::vector<float> samples = bins.finish(*reference_);
    const phonetic_core::models::AudioInput audio(
        phonetic_core::models::SampleArray::interleaved(std::move(samples), 2), OVERVIEW_RATE_HZ);
    return io::encode_wav(audio, io::Limits({.samples = LimitValue(points * 2),
                                             .output_bytes = LimitValue(points * 8 + OVERVIEW_HEADER_SLACK)}));
}

std::vector<std::uint8_t> Recording::riff_bytes() const {
    if (long_ || !file_) refuse("egg_input_budget");
    std::vector<std::uint8_t> samples = read_at(offset_, static_cast<std::size_t>(data_bytes_));
    if (samples.size() < data_bytes_) refuse("invalid_audio");
    const auto width = static_cast<std::size_t>(bits_ / 8);
    if (big_endian_) {
        for (std::size_t at = 0; at + width <= samples.size(); at += width) {
            std::reverse(samples.begin() + static_cast<std::ptrdiff_t>(at),
                         samples.begin() + static_cast<std::ptrdiff_t>(at + width));
        }
    }
    std::vector<std::uint8_t> out;
    const auto put = [&out](std::uint64_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
    };
    const auto tag = [&out](std::string_view t) { out.insert(out.end(), t.begin(), t.end()); };
    const std::uint64_t pad = data_bytes_ & 1U;
    tag("RIFF");
    put(4 + (CHUNK_HEADER_BYTES + FORMAT_CHUNK_MIN_BYTES) + CHUNK_HEADER_BYTES + data_bytes_ + pad, 4);
    tag("WAVE");
    tag("fmt ");
    put(FORMAT_CHUNK_MIN_BYTES, 4);
    put(format_, 2);
    put(static_cast<std::uint64_t>(channels_), 2);
    put(static_cast<std::uint64_t>(fs_), 4);
    put(static_cast<std::uint64_t>(fs_ * block_), 4);
    put(static_cast<std::uint64_t>(block_), 2);
    put(static_cast<std::uint64_t>(bits_), 2);
    tag("data");
    put(data_bytes_, 4);
    out.insert(out.end(), samples.begin(), samples.end());
    if (pad) out.push_back(0);
    return out;
}

void Recording::close() { file_.reset(); }

}  // namespace zav_worker::egg_recording

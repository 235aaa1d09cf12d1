/*
 * Builds a WebM file in memory from VP8 video and Opus audio packets, then saves it, or an MP4
 * transcoded from it, at a target path. A VideoSession checks the settings when constructed,
 * collects base64 packets batch by batch in append(), and in finish() checks that frames and audio
 * cover the duration before webm() muxes them. Elements are built from the inside out as strings,
 * because each one's size is written before its payload. For an .mp4 target, encode_mp4() passes
 * the WebM bytes to a child process through files in a scratch folder. Either result is first a
 * temporary file beside the target and is renamed last. A successful finish() or a cancel() closes
 * the session; a finish() that throws leaves the packets in place.
 */
#include "zav_worker/vocal_video.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>

#include "zav_worker/entries.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/native/posix.h"
#include "zav_worker/vocal_mp4.h"

namespace zav_worker::vocal_video {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Element IDs.
constexpr std::uint32_t EBML = 0x1A45DFA3, EBML_VERSION = 0x4286, EBML_READ_VERSION = 0x42F7,
                        EBML_MAX_ID_LENGTH = 0x42F2, EBML_MAX_SIZE_LENGTH = 0x42F3, DOC_TYPE = 0x4282,
                        DOC_TYPE_VERSION = 0x4287, DOC_TYPE_READ_VERSION = 0x4285;
constexpr std::uint32_t SEGMENT = 0x18538067, SEEK_HEAD = 0x114D9B74, SEEK = 0x4DBB, SEEK_ID = 0x53AB,
                        SEEK_POSITION = 0x53AC;
constexpr std::uint32_t INFO = 0x1549A966, TIMESTAMP_SCALE = 0x2AD7B1, DURATION = 0x4489, MUXING_APP_ID = 0x4D80,
                        WRITING_APP_ID = 0x5741;
constexpr std::uint32_t TRACKS = 0x1654AE6B, TRACK_ENTRY = 0xAE, TRACK_NUMBER = 0xD7, TRACK_UID = 0x73C5,
                        TRACK_TYPE = 0x83, FLAG_LACING = 0x9C, CODEC_ID = 0x86, DEFAULT_DURATION = 0x23E383,
                        VIDEO = 0xE0, PIXEL_WIDTH = 0xB0, PIXEL_HEIGHT = 0xBA, CODEC_PRIVATE = 0x63A2,
                        CODEC_DELAY = 0x56AA, SEEK_PRE_ROLL = 0x56BB, AUDIO = 0xE1, SAMPLING_FREQUENCY = 0xB5,
                        CHANNELS = 0x9F;
constexpr std::uint32_t CUES = 0x1C53BB6B, CUE_POINT = 0xBB, CUE_TIME = 0xB3, CUE_TRACK_POSITIONS = 0xB7,
                        CUE_TRACK = 0xF7, CUE_CLUSTER_POSITION = 0xF1;
constexpr std::uint32_t CLUSTER = 0x1F43B675, TIMESTAMP = 0xE7, SIMPLE_BLOCK = 0xA3, BLOCK_GROUP = 0xA0,
                        BLOCK = 0xA1, BLOCK_DURATION = 0x9B, REFERENCE_BLOCK = 0xFB, DISCARD_PADDING = 0x75A2;

// One sample lasts 20,833.33… ns, so the length is kept as a fraction and sums stay exact: 48,000
// samples × 62,500 / 3 is 1,000,000,000 ns.
constexpr std::int64_t NS_PER_SAMPLE_NUM = 62'500;  // 10^9 / 48,000 = 62,500 / 3
constexpr std::int64_t NS_PER_SAMPLE_DEN = 3;

// num / den rounded, halves to even (den > 0).
std::int64_t round_div(std::int64_t num, std::int64_t den) {
    // C++ division truncates toward zero, so a negative remainder is shifted up to make q the
    // floor and r lie in 0..den-1. For -5 / 2, q = -2 and r = -1 become -3 and 1.
    std::int64_t q = num / den, r = num % den;
    if (r < 0) {
        r += den;
        --q;
    }
    // An exact half goes up only from an odd quotient: 5 / 2 stays at 2, 7 / 2 goes from 3 to 4,
    // and -5 / 2 goes from -3 to -2.
    if (2 * r > den || (2 * r == den && (q & 1) != 0)) ++q;
    return q;
}

// Rounds up for num ≥ 0 and den > 0, the only case used here: 7 / 3 gives (7 + 2) / 3 = 3.
std::int64_t ceil_div(std::int64_t num, std::int64_t den) { return (num + den - 1) / den; }

// Writes an element ID big-endian in as few bytes as hold it. The constants already contain the
// EBML length marker bits, so nothing is added: 0x4286 goes out as 42 86.
void append_id(std::string& out, std::uint32_t id) {
    int bytes = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
}

// Writes an EBML variable-length size: the position of the first set bit tells the number of
// bytes, and each byte leaves 7 bits for the value. The size must be below 2^55, where the width
// is at most 8 bytes.
void append_size(std::string& out, std::uint64_t size) {
    int bits = 0;
    for (std::uint64_t v = size; v != 0; v >>= 1) ++bits;
    // One byte is used up to 63 and two from 64 on, so the all-ones pattern that EBML reserves for
    // an unknown size cannot arise. Size 63 becomes BF; size 100 has 7 bits, takes width 2 and
    // becomes 40 64.
    const int width = 1 + bits / 7;
    const std::uint64_t coded = size | (std::uint64_t{1} << (7 * width));
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((coded >> (8 * i)) & 0xFF));
}

// Eight bytes, big-endian, whatever the value. webm() relies on the constant width when it
// measures elements before their values are known.
std::string fixed8(std::uint64_t value) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (8 * (7 - i))) & 0xFF);
    return out;
}

// Copies the bit pattern of the double with memcpy, which avoids aliasing trouble, and stores it
// as an 8-byte big-endian float.
std::string float_element(std::uint32_t id, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return element(id, fixed8(bits));
}

// The cast to unsigned keeps the two's complement bits, so -34 is stored as FF … FF DE.
std::string signed_element(std::uint32_t id, std::int64_t value) {
    return element(id, fixed8(static_cast<std::uint64_t>(value)));
}

// Positions must not use number(): its width grows with the value, and filling in a real position
// would then move everything behind it.
std::string position_element(std::uint32_t id, std::uint64_t position) { return element(id, fixed8(position)); }

std::string id_bytes(std::uint32_t id) {
    std::string out;
    append_id(out, id);
    return out;
}

// A block's payload (track, relative time, flags, frame) appended to `out`.
void append_block_payload(std::string& out, int track, std::int64_t relative_ms, bool key_flag,
                          const std::string& data) {
    // The track number is itself a variable-length integer; 0x80 marks the one-byte form, which
    // suits tracks 1 and 2.
    out.push_back(static_cast<char>(0x80 | track));
    // The time relative to the cluster is a signed 16-bit big-endian field. A larger offset would
    // be cut off here, so webm() must open a new cluster in time.
    const auto rel = static_cast<std::uint16_t>(static_cast<std::int16_t>(relative_ms));
    out.push_back(static_cast<char>(rel >> 8));
    out.push_back(static_cast<char>(rel & 0xFF));
    // The key flag has a meaning in a SimpleBlock only. Blocks inside a BlockGroup pass false and
    // show a dependent frame by a ReferenceBlock instead.
    out.push_back(static_cast<char>(key_flag ? 0x80 : 0x00));
    out += data;
}

std::string block_payload(int track, std::int64_t relative_ms, bool key_flag, const std::string& data) {
    std::string out;
    out.reserve(4 + data.size());
    append_block_payload(out, track, relative_ms, key_flag, data);
    return out;
}

// A seek point at a key frame. `cluster` is an index into the cluster list, turned into a byte
// position only when the layout is known.
struct Cue {
    std::int64_t time_ms;
    std::size_t cluster;
};

// `positions` must come in the order of `ids`: info, tracks, cues. The size of the result does not
// depend on the values, so zeros serve to measure it.
std::string seek_head(const std::uint64_t positions[3]) {
    const std::uint32_t ids[3] = {INFO, TRACKS, CUES};
    std::string payload;
    for (int i = 0; i < 3; ++i)
        payload += element(SEEK, element(SEEK_ID, id_bytes(ids[i])) + position_element(SEEK_POSITION, positions[i]));
    return element(SEEK_HEAD, payload);
}

// With no cluster positions, each cue gets position 0. That result has the same size as the final
// one, since only the fixed-width positions differ between the two calls.
std::string cues(const std::vector<Cue>& points, const std::vector<std::uint64_t>& cluster_positions) {
    std::string payload;
    for (const Cue& cue : points) {
        const std::uint64_t position = cluster_positions.empty() ? 0 : cluster_positions[cue.cluster];
        payload += element(CUE_POINT, number(CUE_TIME, static_cast<std::uint64_t>(cue.time_ms)) +
                                          element(CUE_TRACK_POSITIONS,
                                                  number(CUE_TRACK, 1) + position_element(CUE_CLUSTER_POSITION, position)));
    }
    return element(CUES, payload);
}

// Python's truth value of a JSON value.
bool truthy(const json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer() || value.is_number_unsigned()) return value.get<std::int64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return false;
}

// Tests the JSON type, not the value: 2 passes, while 2.0 and true do not.
bool whole(const json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

std::string decode_base64(const json& value) {
    if (!value.is_string()) throw VideoError(BAD_BASE64);
    const auto bytes = io::base64_decode_strict(value.get_ref<const std::string&>());
    if (!bytes) throw VideoError(BAD_BASE64);
    return std::string(bytes->begin(), bytes->end());
}

// Gives 32 hexadecimal digits, eight from each of four random words. finish() puts them in the
// temporary file's name so that sessions with the same target do not collide.
std::string random_id() {
    std::random_device device;
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t word = device();
        for (int k = 0; k < 8; ++k) out += hex[(word >> (4 * k)) & 0xF];
    }
    return out;
}

std::string lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, hence the step through
    // unsigned char for non-ASCII bytes.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Removes a path when it is still there on leaving the scope.
struct RemoveOnExit {
    fs::path path;
    // Errors go into `ignored` because a destructor that throws during unwinding would end the
    // process. An owner disarms the guard by clearing `path`; a folder is removed with its
    // contents.
    ~RemoveOnExit() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

// Creates a new file, writes all bytes and syncs them to disk. O_EXCL makes an existing path an
// error instead of overwriting it or following a link placed there.
void write_exclusive(const fs::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + path.string());
    std::size_t done = 0;
    // write() may take only part of the data or be interrupted by a signal, so the loop continues
    // from `done` until everything is out.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close() may change errno, so the cause of the failed write is saved first.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "write " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0)
        throw std::system_error(errno, std::generic_category(), "sync " + path.string());
}

}  // namespace

// Big-endian in the fewest bytes, but at least one: 0 gives 00 and 256 gives 01 00. The bound of 8
// also keeps the shift below 64 bits.
std::string uint(std::uint64_t value) {
    std::string out;
    int bytes = 1;
    while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return out;
}

std::string element(std::uint32_t id, std::string_view payload) {
    std::string out;
    // Twelve bytes are room for the longest header: a 4-byte ID and an 8-byte size.
    out.reserve(payload.size() + 12);
    append_id(out, id);
    append_size(out, payload.size());
    out.append(payload);
    return out;
}

std::string number(std::uint32_t id, std::uint64_t value) { return element(id, vocal_video::uint(value)); }

std::string string(std::uint32_t id, std::string_view text) { return element(id, text); }

// Muxes the packets into a complete WebM file and returns its bytes. Track 1 is video and track 2
// is mono audio; packet times are in microseconds, block and cue times in milliseconds. The
// packets may come in any order.
std::string webm(int width, int height, int fps, double duration, const std::vector<Packet>& packets,
                 std::string_view opus) {
    // The length test comes first because bytes 9, 10 and 11 are then indexed directly. Byte 9 is
    // the channel count, and the audio track below is declared with one channel.
    if (opus.size() < MIN_OPUS_HEADER_BYTES || !opus.starts_with("OpusHead") || static_cast<unsigned char>(opus[9]) != 1)
        throw VideoError(BAD_OPUS_CHANNELS);
    // The number of samples a decoder drops at the start, stored little-endian: bytes 38 01 give
    // 0x0138 = 312 samples. As CODEC_DELAY that is 312 × 62,500 / 3 = 6,500,000 ns.
    const std::int64_t pre_skip =
        static_cast<unsigned char>(opus[10]) | (static_cast<std::int64_t>(static_cast<unsigned char>(opus[11])) << 8);
    const std::int64_t samples = std::llround(duration * SAMPLE_RATE);
    const std::int64_t duration_ms = std::llround(std::nearbyint(duration * 1000.0));

    const std::string header =
        element(EBML, number(EBML_VERSION, 1) + number(EBML_READ_VERSION, 1) + number(EBML_MAX_ID_LENGTH, 4) +
                          number(EBML_MAX_SIZE_LENGTH, 8) + vocal_video::string(DOC_TYPE, "webm") +
                          number(DOC_TYPE_VERSION, 4) + number(DOC_TYPE_READ_VERSION, 2));
    // The scale of 1,000,000 ns makes one tick a millisecond. DURATION is a float in the same
    // ticks, so it can keep a fraction of a millisecond.
    const std::string info =
        element(INFO, number(TIMESTAMP_SCALE, 1'000'000) + float_element(DURATION, duration * 1000.0) +
                          vocal_video::string(MUXING_APP_ID, MUXING_APP) + vocal_video::string(WRITING_APP_ID, WRITING_APP));
    const std::string video_track =
        element(TRACK_ENTRY, number(TRACK_NUMBER, 1) + number(TRACK_UID, 1) + number(TRACK_TYPE, 1) +
                                 number(FLAG_LACING, 0) + vocal_video::string(CODEC_ID, "V_VP8") +
                                 number(DEFAULT_DURATION, static_cast<std::uint64_t>(std::llround(
                                                              std::nearbyint(1e9 / fps)))) +
                                 element(VIDEO, number(PIXEL_WIDTH, static_cast<std::uint64_t>(width)) +
                                                    number(PIXEL_HEIGHT, static_cast<std::uint64_t>(height))));
    const std::string audio_track =
        element(TRACK_ENTRY,
                number(TRACK_NUMBER, 2) + number(TRACK_UID, 2) + number(TRACK_TYPE, 2) + number(FLAG_LACING, 0) +
                    vocal_video::string(CODEC_ID, "A_OPUS") + element(CODEC_PRIVATE, opus) +
                    number(CODEC_DELAY, static_cast<std::uint64_t>(round_div(pre_skip * NS_PER_SAMPLE_NUM, NS_PER_SAMPLE_DEN))) +
                    number(SEEK_PRE_ROLL, SEEK_PRE_ROLL_NS) +
                    element(AUDIO, float_element(SAMPLING_FREQUENCY, static_cast<double>(SAMPLE_RATE)) + number(CHANNELS, 1)));
    const std::string tracks = element(TRACKS, video_track + audio_track);

    // Audio before video at equal times; equal packets keep their arrival order.
    std::vector<const Packet*> order;
    // Sorts pointers, so that frame data is not moved and the caller's vector stays as it is.
    order.reserve(packets.size());
    for (const Packet& p : packets) order.push_back(&p);
    std::stable_sort(order.begin(), order.end(), [](const Packet* a, const Packet* b) {
        if (a->timestamp != b->timestamp) return a->timestamp < b->timestamp;
        return (a->track == 2 ? 0 : 1) < (b->track == 2 ? 0 : 1);
    });
    // The time of the last video frame, which gets an explicit duration below. It stays empty when
    // there is no video.
    std::optional<std::int64_t> latest_video;
    for (const Packet* p : order)
        if (p->track == 1) latest_video = std::max(latest_video.value_or(p->timestamp), p->timestamp);

    // Each cluster is its head (ID, size, time stamp) and a span of
    // `all_blocks`, which holds the blocks of every cluster one after another.
    struct Cluster {
        std::string head;
        // Offsets rather than pointers, since `all_blocks` may reallocate while it grows; `to` is
        // one past the end.
        std::size_t from, to;
        std::size_t size() const { return head.size() + (to - from); }
    };
    std::vector<Cluster> clusters;
    std::string all_blocks;
    std::size_t total_data = 0;
    // The 32 bytes per packet are an allowance for block headers. This only sizes the reservation;
    // a wrong guess costs a reallocation, nothing more.
    for (const Packet& p : packets) total_data += p.data.size() + 32;
    all_blocks.reserve(total_data);
    std::vector<Cue> cue_points;
    std::string blocks;
    std::optional<std::int64_t> cluster_time;
    std::optional<std::int64_t> previous_video_t;
    // Moves the pending blocks into a finished cluster. The head can be written only now, because
    // it contains the total size. `cluster_time` is left alone, so the caller must set it before
    // adding further blocks.
    const auto close_cluster = [&] {
        if (cluster_time && !blocks.empty()) {
            const std::string stamp = number(TIMESTAMP, static_cast<std::uint64_t>(*cluster_time));
            Cluster cluster;
            append_id(cluster.head, CLUSTER);
            append_size(cluster.head, stamp.size() + blocks.size());
            cluster.head += stamp;
            cluster.from = all_blocks.size();
            all_blocks += blocks;
            cluster.to = all_blocks.size();
            clusters.push_back(std::move(cluster));
        }
        blocks.clear();
    };
    for (const Packet* p : order) {
        // A SimpleBlock of this packet written straight into the cluster's blocks.
        const auto append_simple_block = [&](int track, std::int64_t relative, bool key) {
            append_id(blocks, SIMPLE_BLOCK);
            append_size(blocks, 4 + p->data.size());
            append_block_payload(blocks, track, relative, key, p->data);
        };
        // A time stamp may lie slightly before zero, but cluster times are unsigned, so it is
        // raised to 0. Since the packets are sorted, t never decreases and offsets within a
        // cluster are never negative.
        const std::int64_t t = std::max<std::int64_t>(0, round_div(p->timestamp, 1000));
        const bool video = p->track == 1;
        if (!cluster_time) {
            // A key frame opens a new cluster so that a seek can start there, unless the open
            // cluster already has its time. The offset limit does the same for long stretches
            // without one, because of the 16-bit block time.
            cluster_time = t;
        } else if ((video && p->key && t > *cluster_time) || t - *cluster_time > MAX_BLOCK_OFFSET_MS) {
            close_cluster();
            cluster_time = t;
        }
        // The open cluster is not in `clusters` yet, so the current count is the index it will
        // get. This must stay after the close above, or the cue would name the cluster before.
        if (video && p->key) cue_points.push_back({t, clusters.size()});
        const std::int64_t relative = t - *cluster_time;
        // No later frame marks the end of the last one, so it goes into a BlockGroup with its own
        // duration. In a 2 s clip at 30 frames per second, it starts at 1,967 ms and lasts 2,000 -
        // 1,967 = 33 ms, with 1 ms as the minimum.
        if (video && latest_video && p->timestamp == *latest_video) {
            std::string group = element(BLOCK, block_payload(1, relative, false, p->data)) +
                                number(BLOCK_DURATION, static_cast<std::uint64_t>(std::max<std::int64_t>(1, duration_ms - t)));
            // A reference to the previous frame, as a negative offset, marks this one as
            // dependent: 1,933 - 1,967 = -34. A key frame gets none, and its absence is what marks
            // the group as a key frame.
            if (!p->key && previous_video_t) group += signed_element(REFERENCE_BLOCK, *previous_video_t - t);
            blocks += element(BLOCK_GROUP, group);
        } else if (!video) {
            // The excess of the packet's end over delay + duration, in thirds of a nanosecond.
            const std::int64_t excess3 = (p->timestamp + p->duration) * 3000 - pre_skip * NS_PER_SAMPLE_NUM -
                                         samples * NS_PER_SAMPLE_NUM;
            // Tells the decoder how much to trim from the end. With 312 samples of delay, a 1 s
            // clip and a packet ending at 1,020,000 µs, the excess is 40,500,000 thirds, so
            // 13,500,000 ns are discarded.
            if (excess3 > 0) {
                blocks += element(BLOCK_GROUP, element(BLOCK, block_payload(2, relative, false, p->data)) +
                                                   signed_element(DISCARD_PADDING, round_div(excess3, 3)));
            } else {
                append_simple_block(2, relative, false);
            }
        } else {
            append_simple_block(1, relative, p->key);
        }
        // Set after the block is written, so that the reference above still sees the preceding
        // frame.
        if (video) previous_video_t = t;
    }
    close_cluster();

    // Two passes: the sizes first (positions are fixed-width), then the positions.
    const std::uint64_t zeros[3] = {0, 0, 0};
    const std::uint64_t seek_size = seek_head(zeros).size();
    const std::uint64_t cues_size = cues(cue_points, {}).size();
    std::vector<std::uint64_t> cluster_positions;
    // Positions count from the first byte after the Segment's own ID and size. The sum must follow
    // the order in which the parts are appended below: seek head, info, tracks, cues, clusters.
    std::uint64_t at = seek_size + info.size() + tracks.size() + cues_size;
    std::uint64_t clusters_size = 0;
    for (const Cluster& c : clusters) {
        cluster_positions.push_back(at);
        at += c.size();
        clusters_size += c.size();
    }
    const std::uint64_t positions[3] = {seek_size, seek_size + info.size(), seek_size + info.size() + tracks.size()};
    const std::string seek = seek_head(positions);
    const std::string cue_bytes = cues(cue_points, cluster_positions);
    const std::uint64_t segment_size = seek.size() + info.size() + tracks.size() + cue_bytes.size() + clusters_size;

    std::string out;
    out.reserve(header.size() + 12 + segment_size);
    out += header;
    append_id(out, SEGMENT);
    append_size(out, segment_size);
    out += seek;
    out += info;
    out += tracks;
    out += cue_bytes;
    for (const Cluster& c : clusters) {
        out += c.head;
        out.append(all_blocks, c.from, c.to - c.from);
    }
    return out;
}

// Turns WebM bytes into an MP4 at `temporary` by running this program, or options.transcoder, as a
// child. Returns only if the child's response says ok; failures of the run or of the response
// become VideoErrors. The caller owns `temporary` and must remove it after a failure.
void encode_mp4(std::string_view webm_bytes, const fs::path& temporary, const json& settings,
                const std::function<bool()>& cancelled, const std::optional<fs::path>& scratch_dir,
                const TranscodeOptions& options) {
    const fs::path base = scratch_dir.value_or(fs::temp_directory_path());
    std::string pattern = (base / (std::string(MP4_SCRATCH_PREFIX) + "XXXXXX")).string();
    // mkdtemp replaces the X's in `pattern` itself, so the folder's real name is in `pattern` only
    // after this call. The guard then removes the folder on every way out.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "scratch folder in " + base.string());
    RemoveOnExit scratch{fs::path(pattern)};
    const fs::path input = scratch.path / MP4_INPUT_NAME;
    const fs::path request = scratch.path / MP4_REQUEST_NAME;
    write_exclusive(input, webm_bytes);
    const ojson request_body = {{"source", input.string()}, {"target", temporary.string()}, {"config", settings}};
    write_exclusive(request, request_body.dump());

    const fs::path executable = options.transcoder.value_or(fs::path(own_executable()));
    const std::vector<std::string> argv{executable.string(), std::string(WORKER_SWITCH), std::string(vocal_mp4::MODULE),
                                        request.string()};
    const io::Limits limits({.output_bytes = 65'536,
                             .process_bytes = MP4_CHILD_MEMORY_BYTES,
                             .timeout_seconds = options.timeout_seconds});
    native::BoundedOptions bounded;
    // Lets a cancel() during the transcoding reach the child: finish() passes a function that
    // reads `cancelled_`.
    bounded.stop = cancelled;
    // The child talks through files only: it must not outlive its caller.
    bounded.end_with_caller = true;
    try {
        native::run_bounded(argv, "", scratch.path, limits, bounded);
    } catch (const io::Cancelled&) {
        throw VideoError(EXPORT_CANCELLED);
    } catch (const io::LimitError& e) {
        if (e.code() == "native_timeout") throw VideoError(MP4_TIMEOUT);
        throw VideoError(MP4_UNFINISHED);
    } catch (const std::exception&) {
        throw VideoError(MP4_UNFINISHED);
    }
    const fs::path response_path = scratch.path / MP4_RESPONSE_NAME;
    const auto text = io::read_state_file(response_path, 1'000'000);
    if (!text) throw VideoError(MP4_UNFINISHED);
    // With exceptions switched off, malformed text gives a discarded value, which is not an object
    // and so counts as an unfinished run.
    const json response = json::parse(*text, nullptr, false);
    if (!response.is_object()) throw VideoError(MP4_UNFINISHED);
    // Only a JSON true counts as success; a missing "ok", 1 or "true" does not.
    if (response.value("ok", json()) == json(true)) return;
    const json error = response.value("error", json());
    if (error.is_string() && !error.get_ref<const std::string&>().empty()) throw VideoError(error.get<std::string>());
    throw VideoError(MP4_FAILED);
}

// Checks everything known before the first packet and throws on the first problem, so a session
// that exists has valid settings. Settings that are not an object count as having no fields and
// are refused.
VideoSession::VideoSession(fs::path target, const json& settings, std::optional<fs::path> scratch_dir,
                           TranscodeOptions options)
    : target_(std::move(target)), scratch_dir_(std::move(scratch_dir)), options_(std::move(options)) {
    const auto field = [&](const char* name) { return settings.is_object() ? settings.value(name, json()) : json(); };
    const json width = field("width"), height = field("height"), fps = field("fps"), duration = field("duration");
    const auto within = [](const json& v, std::int64_t lo, std::int64_t hi) {
        return whole(v) && v.get<std::int64_t>() >= lo && v.get<std::int64_t>() <= hi;
    };
    // Compared as a double, so an equal value written with a decimal point is accepted too; width
    // and height must be JSON integers.
    const bool fps_ok = fps.is_number() && fps.get<double>() == FPS;
    if (!within(width, MIN_WIDTH, MAX_WIDTH) || !within(height, MIN_HEIGHT, MAX_HEIGHT) || !fps_ok)
        throw VideoError(UNSUPPORTED_SIZE);
    if (!duration.is_number() || !std::isfinite(duration.get<double>()) || duration.get<double>() < MIN_DURATION_SECONDS ||
        duration.get<double>() > MAX_DURATION_SECONDS)
        throw VideoError(DURATION_RANGE,
                         json{{"key", DURATION_DISPLAY_KEY}, {"values", {{"maximum", "60"}}}});
    id_ = random_id();
    width_ = width.get<int>();
    height_ = height.get<int>();
    // The length is fixed to whole samples, and later checks are computed from `samples_`. A
    // request for 1.00001 s is 48,000.48 samples, becomes 48,000, and `duration_` is then exactly
    // 1.0.
    samples_ = std::llround(std::nearbyint(duration.get<double>() * SAMPLE_RATE));
    duration_ = static_cast<double>(samples_) / SAMPLE_RATE;
    const std::string extension = lower(target_.extension().string());
    if (extension != ".mp4" && extension != ".webm") throw VideoError(BAD_EXTENSION);
    mp4_ = extension == ".mp4";
    if (mp4_) {
        // Looked up now, so that a missing transcoder is reported before the client has encoded
        // and sent the whole clip.
        const fs::path runtime = options_.transcoder.value_or(fs::path(own_executable()));
        std::error_code error;
        if (!fs::is_regular_file(runtime, error)) throw VideoError(RUNTIME_MISSING);
    }
}

// Adds a batch of packets, all or none: items are checked and decoded into `incoming`, and the
// members change only after the last check. A refused batch can therefore be corrected and sent
// again.
ojson VideoSession::append(const json& batch) {
    if (closed_) throw VideoError(SESSION_CLOSED);
    const json list = batch.is_object() ? batch.value("packets", json()) : json();
    if (!list.is_array() || list.empty() || list.size() > MAX_BATCH_PACKETS) throw VideoError(BAD_BATCH);
    // The duration in µs, rounded: samples × 10^6 / 48,000 = samples × 125 / 6.
    const std::int64_t duration_us = round_div(samples_ * 125, 6);
    std::vector<Packet> incoming;
    incoming.reserve(list.size());
    std::size_t added = 0;
    for (const json& item : list) {
        if (!item.is_object()) throw VideoError(BAD_BATCH);
        // A missing duration counts as 0, while a missing track or time stamp becomes null and
        // fails the integer test below.
        const json track = item.value("track", json()), timestamp = item.value("timestamp", json()),
                   duration = item.value("duration", json(0));
        if (!whole(track) || (track.get<std::int64_t>() != 1 && track.get<std::int64_t>() != 2) || !whole(timestamp) ||
            timestamp.get<std::int64_t>() < -TIMESTAMP_MARGIN_US ||
            timestamp.get<std::int64_t>() > duration_us + TIMESTAMP_MARGIN_US || !whole(duration) ||
            duration.get<std::int64_t>() < 0 || duration.get<std::int64_t>() > MAX_PACKET_DURATION_US)
            throw VideoError(BAD_TIMESTAMP);
        Packet packet;
        packet.track = track.get<int>();
        packet.timestamp = timestamp.get<std::int64_t>();
        packet.duration = duration.get<std::int64_t>();
        packet.key = truthy(item.value("key", json()));
        packet.data = decode_base64(item.value("data", json()));
        if (packet.data.empty() || packet.data.size() > MAX_PACKET_BYTES) throw VideoError(PACKET_TOO_LARGE);
        added += packet.data.size();
        incoming.push_back(std::move(packet));
    }
    // The cap on the packet count follows the clip's length: for 1 s it is fps_ +
    // AUDIO_PACKETS_PER_SECOND + EXTRA_PACKETS. Together with the byte limit it bounds what a
    // session holds in memory.
    const std::int64_t max_packets =
        ceil_div(samples_ * (fps_ + AUDIO_PACKETS_PER_SECOND), SAMPLE_RATE) + EXTRA_PACKETS;
    if (size_ + added > MAX_TOTAL_BYTES || static_cast<std::int64_t>(packets_.size() + incoming.size()) > max_packets)
        throw VideoError(EXPORT_TOO_LARGE);
    std::optional<std::string> header;
    // The Opus header may come with any batch, and a later one replaces an earlier one. Its
    // channel count is checked only in webm(), during finish().
    const json opus = batch.value("opus", json());
    if (truthy(opus)) {
        header = decode_base64(opus);
        if (header->size() > MAX_OPUS_HEADER_BYTES || !header->starts_with("OpusHead"))
            throw VideoError(BAD_AUDIO_DESCRIPTION);
    }
    if (header) opus_ = std::move(header);
    for (Packet& p : incoming) packets_.push_back(std::move(p));
    size_ += added;
    return {{"received", packets_.size()}};
}

// Checks completeness, muxes, and puts the result at the target in one rename, so that no
// half-written file appears under the final name. An existing file there is replaced.
ojson VideoSession::finish() {
    if (closed_) throw VideoError(SESSION_CLOSED);
    std::vector<const Packet*> video;
    for (const Packet& p : packets_)
        if (p.track == 1) video.push_back(&p);
    std::stable_sort(video.begin(), video.end(),
                     [](const Packet* a, const Packet* b) { return a->timestamp < b->timestamp; });
    // A partly covered last interval still needs a frame: at 30 frames per second, 1.01 s is
    // 48,480 samples, 30.3 intervals and so 31 frames.
    const std::int64_t frames = ceil_div(samples_ * fps_, SAMPLE_RATE);
    // The count is compared first, so front() is not reached with an empty list when frames are
    // due. The first frame must be a key frame because decoding cannot start from a dependent one.
    if (static_cast<std::int64_t>(video.size()) != frames || !video.front()->key) throw VideoError(FRAMES_INCOMPLETE);
    for (std::int64_t i = 0; i < frames; ++i) {
        // Each frame must lie near its place on the grid, so a gap cannot be hidden by extra
        // frames elsewhere. At 30 frames per second, frame 1 is due at 33,333 µs.
        if (std::llabs(video[i]->timestamp - round_div(i * 1'000'000, fps_)) > FRAME_TOLERANCE_US)
            throw VideoError(FRAMES_INCOMPLETE);
    }
    std::optional<std::int64_t> audio_end;
    for (const Packet& p : packets_)
        if (p.track == 2) audio_end = std::max(audio_end.value_or(p.timestamp + p.duration), p.timestamp + p.duration);
    // end ≥ duration − 1 ms, compared exactly: end × 6 ≥ samples × 125 − 6,000.
    if (!audio_end || !opus_ || *audio_end * 6 < samples_ * 125 - AUDIO_SHORTFALL_US * 6)
        throw VideoError(AUDIO_INCOMPLETE);

    const std::string bytes = webm(width_, height_, fps_, duration_, packets_, *opus_);
    const std::string name = target_.filename().string();
    // Kept in the target's own folder because a rename is atomic only within one file system.
    const fs::path temporary = target_.parent_path() / ("." + name + "." + id_ + ".tmp");
    RemoveOnExit leftover{temporary};
    if (mp4_) {
        const json settings = {{"width", width_}, {"height", height_}, {"duration", duration_}};
        encode_mp4(bytes, temporary, settings, [this] { return cancelled_.load(); }, scratch_dir_, options_);
    } else {
        write_exclusive(temporary, bytes);
    }
    // Catches a cancel that came too late to stop the transcoding, or came during a WebM write,
    // which does not look at the flag.
    if (cancelled_.load()) throw VideoError(EXPORT_CANCELLED);
    const std::uintmax_t size = fs::file_size(temporary);
    fs::rename(temporary, target_);
    // After the rename the temporary name no longer belongs to this session, so the guard is
    // disarmed.
    leftover.path.clear();
    // The rename is an entry in the folder, so the folder is synced as well for it to survive a
    // crash. A bare file name has an empty parent path, which means the current folder.
    io::sync_directory(target_.parent_path().empty() ? fs::path(".") : target_.parent_path());
    closed_ = true;
    packets_.clear();
    // clear() alone keeps the vector's capacity; this asks for that memory back, as the closed
    // session object may live on.
    packets_.shrink_to_fit();
    size_ = 0;
    return {{"saved", true}, {"name", name}, {"bytes", size}, {"duration", duration_}, {"frames", frames}};
}

// Raises the flag that finish() and its child run poll, then closes the session and drops its
// packets. It removes no files itself: the guards in finish() and encode_mp4() do that as they
// unwind. A second call gives the same answer.
ojson VideoSession::cancel() {
    cancelled_.store(true);
    closed_ = true;
    packets_.clear();
    packets_.shrink_to_fit();
    size_ = 0;
    return {{"cancelled", true}};
}

}  // namespace zav_worker::vocal_video

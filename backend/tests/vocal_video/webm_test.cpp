// The EBML writer: element coding, the block layout rules, and the whole file
// as two independent readers (mkvinfo, ffprobe) see it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "encoded_packets.h"
#include "zav_worker/vocal_video.h"

namespace fs = std::filesystem;
namespace vv = zav_worker::vocal_video;
using namespace vocal_video_test;

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A small reader of our own output: elements as (id, payload) in order.
struct Element {
    // The id keeps its length marker bits, so it compares directly with constants such as
    // 0x1F43B675.
    std::uint32_t id;
    std::string payload;
    std::size_t offset;  // of the element's first byte within the parsed text
};

// The number of leading zero bits in the first byte gives the width: 0x40 0x7E is two bytes wide
// and, with the marker cleared, reads 126. Ids are read with the marker kept, sizes without. at
// moves past the bytes read, ready for the next field or the payload.
std::uint64_t read_vint(const std::string& s, std::size_t& at, bool keep_marker) {
    const auto first = static_cast<unsigned char>(s.at(at));
    int width = 1;
    while (width <= 8 && !(first & (0x80 >> (width - 1)))) ++width;
    std::uint64_t value = keep_marker ? first : (first & (0xFF >> width));
    for (int i = 1; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(s.at(at + i));
    at += width;
    return value;
}

// Splits one level only; a caller goes deeper by passing a payload back in. Offsets count from the
// start of the given text, so for the segment payload they use the same measure as the seek and
// cue positions.
std::vector<Element> children(const std::string& s) {
    std::vector<Element> out;
    std::size_t at = 0;
    while (at < s.size()) {
        const std::size_t start = at;
        const auto id = static_cast<std::uint32_t>(read_vint(s, at, true));
        const std::uint64_t size = read_vint(s, at, false);
        out.push_back({id, s.substr(at, size), start});
        at += size;
    }
    return out;
}

// The result refers into keep, so keep must outlive it and must not be passed to another call
// while the result is in use. The first element with the id wins; none at all throws.
const Element& child(const std::string& s, std::uint32_t id, std::vector<Element>& keep) {
    keep = children(s);
    for (const Element& e : keep)
        if (e.id == id) return e;
    throw std::runtime_error("element missing");
}

std::uint64_t unsigned_of(const std::string& payload) {
    std::uint64_t v = 0;
    for (char c : payload) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
}

// No sign is extended, so a negative value comes out right only from an eight-byte payload: a
// single byte 0xDE would read as 222, not −34.
std::int64_t signed_of(const std::string& payload) { return static_cast<std::int64_t>(unsigned_of(payload)); }

vv::Packet packet(int track, std::int64_t timestamp, bool key, std::string data, std::int64_t duration = 0) {
    return {track, timestamp, duration, key, std::move(data)};
}

std::string opus_head(int channels = 1, int pre_skip = 312) {
    std::string head = "OpusHead";
    // The pre-skip goes in low byte first: 312 becomes 0x38, 0x01. The whole header is 19 bytes
    // long.
    head += bytes({1, channels, pre_skip & 0xFF, pre_skip >> 8, 0x80, 0xBB, 0, 0, 0, 0, 0});
    return head;
}

struct Block {
    int track;
    std::int64_t cluster_time;
    std::int64_t relative;
    int flags;
    bool group;
    std::map<std::uint32_t, std::string> extras;  // of a BlockGroup
};

std::vector<Block> blocks_of(const std::string& file) {
    const auto top = children(file);
    std::vector<Block> out;
    // The file has two top elements, the EBML header and then the segment, whose clusters are
    // walked here.
    for (const Element& cluster : children(top.at(1).payload)) {
        if (cluster.id != 0x1F43B675) continue;
        std::int64_t time = -1;
        for (const Element& e : children(cluster.payload)) {
            // The cluster time has to come before the blocks, as each block copies the value read
            // so far; until then it is −1.
            if (e.id == 0xE7) time = static_cast<std::int64_t>(unsigned_of(e.payload));
            const auto add = [&](const std::string& b, bool group) -> Block& {
                // A block starts with the track number, whose marker bit 0x80 is masked off, then
                // a signed 16-bit time, high byte first, and a flags byte. Time bytes 0x00 0x21
                // give 33 ms.
                const auto rel = static_cast<std::int16_t>((static_cast<unsigned char>(b[1]) << 8) | static_cast<unsigned char>(b[2]));
                out.push_back({static_cast<unsigned char>(b[0]) & 0x7F, time, rel, static_cast<unsigned char>(b[3]), group, {}});
                return out.back();
            };
            if (e.id == 0xA3) add(e.payload, false);
            if (e.id == 0xA0) {
                // The block is looked for first and the other fields are attached in a second
                // pass, so their order within the group does not matter. added stays valid because
                // nothing is pushed to out during the second pass.
                Block* added = nullptr;
                for (const Element& g : children(e.payload)) {
                    if (g.id == 0xA1) added = &add(g.payload, true);
                }
                for (const Element& g : children(e.payload))
                    if (g.id != 0xA1) added->extras[g.id] = g.payload;
            }
        }
    }
    return out;
}

}  // namespace

TEST(EbmlCoding, SizesIdsAndUnsignedPayloads) {
    EXPECT_EQ(vv::uint(0), bytes({0}));
    EXPECT_EQ(vv::uint(255), bytes({0xFF}));
    EXPECT_EQ(vv::uint(256), bytes({1, 0}));
    EXPECT_EQ(vv::uint(1'000'000), bytes({0x0F, 0x42, 0x40}));
    // A 63-byte payload has the one-byte size 0xBF; 64 bytes take two: 0x40 0x40.
    EXPECT_EQ(vv::element(0xA3, std::string(63, 'x')).substr(0, 2), bytes({0xA3, 0xBF}));
    // The writer moves to a wider size before the bits run out: one byte up to 63, two up to 8191.
    // So 126, which would fit in seven bits, takes two bytes, and 8192 takes three.
    EXPECT_EQ(vv::element(0xA3, std::string(64, 'x')).substr(0, 3), bytes({0xA3, 0x40, 0x40}));
    EXPECT_EQ(vv::element(0xA3, std::string(126, 'x')).substr(0, 3), bytes({0xA3, 0x40, 0x7E}));
    EXPECT_EQ(vv::element(0xA3, std::string(8191, 'x')).substr(0, 3), bytes({0xA3, 0x5F, 0xFF}));
    EXPECT_EQ(vv::element(0xA3, std::string(8192, 'x')).substr(0, 4), bytes({0xA3, 0x20, 0x20, 0x00}));
    EXPECT_EQ(vv::number(0x2AD7B1, 1'000'000), bytes({0x2A, 0xD7, 0xB1, 0x83, 0x0F, 0x42, 0x40}));
    EXPECT_EQ(vv::string(0x4282, "webm"), bytes({0x42, 0x82, 0x84, 'w', 'e', 'b', 'm'}));
    EXPECT_EQ(vv::element(0x1A45DFA3, "").size(), 5u);
}

TEST(WebmLayout, BlocksFollowTheOrderingTimingAndEndRules) {
    // 0.1 s: frames at 0, 33,333 and 66,667 µs; audio at 0, 20 ms ... The
    // last audio packet ends at 120 ms, past the delay (312 samples = 6.5 ms)
    // plus 100 ms by 13.5 ms.
    std::vector<vv::Packet> packets;
    // The audio goes in backwards and ahead of the video, so the order checked below must come
    // from the writer.
    for (int k = 5; k >= 0; --k) packets.push_back(packet(2, k * 20'000, true, "a" + std::to_string(k), 20'000));
    packets.push_back(packet(1, 0, true, "v0"));
    packets.push_back(packet(1, 33'333, false, "v1"));
    packets.push_back(packet(1, 66'667, false, "v2"));
    const std::string file = vv::webm(640, 360, 30, 0.1, packets, opus_head());
    // With one key frame at 0 and little time after it, the blocks share a cluster at time 0, so
    // the relative times below can be read as absolute ones.
    const auto blocks = blocks_of(file);
    ASSERT_EQ(blocks.size(), 9u);
    // Audio before video at equal times.
    EXPECT_EQ(blocks[0].track, 2);
    EXPECT_EQ(blocks[1].track, 1);
    EXPECT_EQ(blocks[1].flags, 0x80);
    // 33 ms after the key frame's cluster: relative time 33, no key flag.
    const auto v1 = std::find_if(blocks.begin(), blocks.end(), [](const Block& b) { return b.track == 1 && b.relative == 33; });
    ASSERT_NE(v1, blocks.end());
    EXPECT_EQ(v1->flags, 0x00);
    EXPECT_FALSE(v1->group);
    // The last frame (67 ms) lasts to 100 ms and refers back to the frame at 33 ms.
    const Block& last_video = *std::find_if(blocks.begin(), blocks.end(), [](const Block& b) { return b.track == 1 && b.relative == 67; });
    ASSERT_TRUE(last_video.group);
    EXPECT_EQ(last_video.flags, 0);
    // 0x9B holds the length, 100 − 67 = 33 ms, and 0xFB the distance back, 33 − 67 = −34 ms.
    EXPECT_EQ(unsigned_of(last_video.extras.at(0x9B)), 33u);
    EXPECT_EQ(signed_of(last_video.extras.at(0xFB)), -34);
    // Only the audio packet reaching past delay + duration carries DiscardPadding:
    // 120 ms − 6.5 ms − 100 ms = 13,500,000 ns.
    std::vector<const Block*> padded;
    for (const Block& b : blocks)
        if (b.extras.count(0x75A2)) padded.push_back(&b);
    ASSERT_EQ(padded.size(), 1u);
    EXPECT_EQ(padded[0]->relative, 100);
    EXPECT_EQ(signed_of(padded[0]->extras.at(0x75A2)), 13'500'000);

    // Track entries: codec delay = 312 / 48,000 s in ns, rounded; the header as received.
    std::vector<Element> keep, keep2, keep3;
    const auto top = children(file);
    const Element& tracks = child(top.at(1).payload, 0x1654AE6B, keep);
    const auto entries = children(tracks.payload);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(unsigned_of(child(entries[1].payload, 0x56AA, keep2).payload), 6'500'000u);
    EXPECT_EQ(child(entries[1].payload, 0x63A2, keep3).payload, opus_head());
    EXPECT_EQ(unsigned_of(child(entries[0].payload, 0x23E383, keep2).payload), 33'333'333u);
}

TEST(WebmLayout, SeekAndCuePositionsPointAtTheirElements) {
    std::vector<vv::Packet> packets;
    for (int i = 0; i < 90; ++i) packets.push_back(packet(1, (i * 100'000 + 1) / 3, i % 30 == 0, std::string(700, 'v')));
    // 150 packets of 20 ms cover the 3 s; the 151st covers the encoder delay.
    for (int k = 0; k < 151; ++k) packets.push_back(packet(2, k * 20'000, true, std::string(90, 'a'), 20'000));
    const std::string file = vv::webm(64, 64, 30, 3.0, packets, opus_head());
    const auto top = children(file);
    ASSERT_EQ(top.size(), 2u);
    const std::string& segment = top[1].payload;
    const auto parts = children(segment);
    // emplace keeps the first entry for an id, so for clusters the map holds the offset of the
    // first one.
    std::map<std::uint32_t, std::size_t> at;
    for (const Element& e : parts) at.emplace(e.id, e.offset);
    // The segment opens with the seek list. Each entry holds an id, marker bits included, and a
    // position counted from the start of the segment payload, which is also where offset counts
    // from.
    for (const Element& seek : children(parts.at(0).payload)) {
        const auto fields = children(seek.payload);
        const std::uint32_t target = static_cast<std::uint32_t>(unsigned_of(fields.at(0).payload));
        EXPECT_EQ(unsigned_of(fields.at(1).payload), at.at(target));
    }
    std::vector<std::size_t> clusters;
    for (const Element& e : parts)
        if (e.id == 0x1F43B675) clusters.push_back(e.offset);
    ASSERT_EQ(clusters.size(), 3u);  // key frames at 0, 1 and 2 s
    std::vector<Element> keep;
    const auto points = children(child(segment, 0x1C53BB6B, keep).payload);
    ASSERT_EQ(points.size(), 3u);
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto fields = children(points[i].payload);
        EXPECT_EQ(unsigned_of(fields.at(0).payload), i * 1000);
        const auto positions = children(fields.at(1).payload);
        EXPECT_EQ(unsigned_of(positions.at(1).payload), clusters[i]);
        // Positions take eight bytes whatever their value, so the size of the cue list does not
        // depend on where the clusters lie.
        EXPECT_EQ(positions.at(1).payload.size(), 8u);
    }
}

TEST(WebmLayout, StartsAClusterBeforeABlockTimeWouldOverflow) {
    // One key frame, then 40 s of frames: without a new cluster the block
    // times would pass 32,767 ms.
    std::vector<vv::Packet> packets;
    for (int i = 0; i < 1200; ++i) packets.push_back(packet(1, (i * 100'000 + 1) / 3, i == 0, "v"));
    // The audio packets start at 0 and the last one at 40,000 ms; with the 1200 frames they make
    // 3201 blocks.
    for (int k = 0; k < 2001; ++k) packets.push_back(packet(2, k * 20'000, true, "a", 20'000));
    const auto blocks = blocks_of(vv::webm(64, 64, 30, 40.0, packets, opus_head()));
    ASSERT_EQ(blocks.size(), 3201u);
    // Starting at −1 lets the first block at 0 pass. Absolute times may repeat but not fall, also
    // across a cluster change.
    std::int64_t previous = -1;
    for (const Block& b : blocks) {
        const std::int64_t absolute = b.cluster_time + b.relative;
        EXPECT_GE(b.relative, 0);
        EXPECT_LE(b.relative, 32'767);
        EXPECT_GE(absolute, previous);
        previous = absolute;
    }
    EXPECT_EQ(previous, 40'000);
}

TEST(WebmLayout, RefusesAnOpusHeaderThatIsNotMono) {
    const std::vector<vv::Packet> packets{packet(1, 0, true, "v"), packet(2, 0, true, "a", 20'000)};
    // A stereo header, one cut to 18 of its 19 bytes, and one with a wrong last letter in its
    // opening mark.
    for (const std::string& head : {opus_head(2), opus_head(1).substr(0, 18), "OpusHeaX" + opus_head().substr(8)}) {
        try {
            vv::webm(64, 64, 30, 0.05, packets, head);
            ADD_FAILURE() << "accepted a header of " << head.size() << " bytes";
        } catch (const vv::VideoError& e) {
            EXPECT_STREQ(e.what(), "无效的 Opus 声道描述");
        }
    }
}

TEST(WebmFile, RealPacketsReadBackInMkvinfoAndFfprobe) {
    const Encoded encoded = encode_packets(640, 360, 5.0);
    ASSERT_EQ(encoded.video.size(), 150u);
    std::vector<vv::Packet> all = encoded.video;
    all.insert(all.end(), encoded.audio.begin(), encoded.audio.end());
    const fs::path file = fs::temp_directory_path() / ("zav-webm-" + std::to_string(::getpid()) + ".webm");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // other programs open it.
    std::ofstream(file, std::ios::binary) << vv::webm(640, 360, 30, 5.0, all, encoded.opus_head);

    const std::string info = run("mkvinfo '" + file.string() + "' 2>&1");
    EXPECT_NE(info.find("Codec ID: V_VP8"), std::string::npos) << info;
    EXPECT_NE(info.find("Codec ID: A_OPUS"), std::string::npos);
    EXPECT_NE(info.find("Multiplexing application: Corvane M10"), std::string::npos);
    EXPECT_NE(info.find("Pixel width: 640"), std::string::npos);
    EXPECT_EQ(info.find("(error)"), std::string::npos) << info;

    const std::string frames = run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" +
                                   file.string() + "'");
    std::istringstream lines(frames);
    std::vector<double> times;
    for (std::string line; std::getline(lines, line);) times.push_back(std::stod(line));
    ASSERT_EQ(times.size(), 150u);
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], i / 30.0, 0.0006) << i;
    // At this log level ffmpeg prints only errors, so an empty text means that decoding both
    // tracks reported none.
    const std::string decoded = run("ffmpeg -v error -i '" + file.string() + "' -f null - 2>&1");
    EXPECT_EQ(decoded, "");
    // The sound decodes to the duration: the encoder's delay skipped and the
    // last packet's excess discarded (DiscardPadding), so it ends at 4.999–5 s.
    const std::size_t bytes = std::stoul(run("ffmpeg -v error -i '" + file.string() +
                                             "' -map 0:a -f f32le -ac 1 - | wc -c"));
    // Mono 32-bit floats take 4 bytes a sample: 5 s is 240,000 samples, and the lower bound is 48
    // samples, or 1 ms, less.
    EXPECT_GE(bytes / 4, 239'952u);
    EXPECT_LE(bytes / 4, 240'000u);
    fs::remove(file);
}

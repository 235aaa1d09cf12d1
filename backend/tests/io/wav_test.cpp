/*
 * Checks WAV decoding, encoding, slicing, probing and streaming reads against hand-built byte
 * images, generated samples and fixture files. Format values pass through fmt_body() or
 * extensible_body() into Chunk bodies, riff() joins those into a file image, and the tests hand
 * the image to decode_wav() or write it to disk for probe_wav_file() and WavAudioReader. Refusals
 * are compared as text: outcome() runs a callable and yields a kind and message such as
 * "limit:channel_limit_exceeded", or "decoded" where the call succeeds. Samples are compared as
 * raw memory through raw_bytes(), which needs a little-endian host.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include <filesystem>

#include "support/outcome.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/wav_audio_reader.h"
#include "zav_worker/io/wav_file.h"

using namespace zav_worker::io;
using test_support::outcome;
using phonetic_core::models::AudioInput;
using phonetic_core::models::SampleArray;
using phonetic_core::models::SampleType;
using ByteVec = std::vector<std::uint8_t>;

namespace {

// Writes the low `width` bytes of v, least significant first, whatever the host's byte order:
// put(out, 0x3E80, 2) appends 80 3E. Higher bits are dropped, which is how 3-byte samples are
// written. width must not exceed 8, since a shift by 64 is undefined.
void put(ByteVec& out, std::uint64_t v, int width) {
    for (int k = 0; k < width; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
void put(ByteVec& out, std::string_view tag) { out.insert(out.end(), tag.begin(), tag.end()); }

// One chunk before it is laid out: riff() writes the id, the body's length and then the body. That
// length leaves out the pad byte.
struct Chunk {
    std::string id;
    ByteVec body;
    bool pad = true;  // a pad byte after an odd body
};

// A RIFF/WAVE file of the given chunks, its RIFF size matching its length.
ByteVec riff(const std::vector<Chunk>& chunks) {
    ByteVec out;
    put(out, "RIFF");
    put(out, 0, 4);
    put(out, "WAVE");
    for (const Chunk& c : chunks) {
        put(out, c.id);
        put(out, c.body.size(), 4);
        out.insert(out.end(), c.body.begin(), c.body.end());
        // An even body gets no pad byte even when pad is true. A padded 3-byte body takes 4 bytes
        // in the file while its header still says 3.
        if (c.pad && c.body.size() % 2 == 1) out.push_back(0);
    }
    // The RIFF size counts what follows the id and the size field itself, so a 48-byte file stores
    // 40. It is known only now, hence the zero written earlier. The memcpy uses host order, which
    // matches the file's only on a little-endian machine.
    const std::uint32_t size = static_cast<std::uint32_t>(out.size() - 8);
    std::memcpy(out.data() + 4, &size, 4);
    return out;
}

// Defaults describe mono 16-bit PCM at 16 kHz. Tests name just the fields they change, and the two
// derived fields follow the others unless set, so a case can break a single rule.
struct Format {
    std::uint16_t tag = WAVE_FORMAT_PCM;
    std::uint16_t channels = 1;
    std::uint32_t rate = 16000;
    std::uint16_t bits = 16;
    int block_align = -1;  // -1: consistent with channels and bits
    std::int64_t byte_rate = -1;
};

ByteVec fmt_body(const Format& f) {
    // bits / 8 rounds down: 12 bits would give an alignment of 1 and 4 bits an alignment of 0, so
    // cases with such depths set block_align themselves. The byte rate is derived from the result:
    // a block_align of 3 at 16000 Hz gives a consistent 48000 and leaves the alignment as the only
    // wrong field.
    const std::uint16_t align = f.block_align >= 0 ? f.block_align : f.channels * (f.bits / 8);
    ByteVec b;
    put(b, f.tag, 2);
    put(b, f.channels, 2);
    put(b, f.rate, 4);
    put(b, f.byte_rate >= 0 ? f.byte_rate : std::uint64_t{f.rate} * align, 4);
    put(b, align, 2);
    put(b, f.bits, 2);
    return b;
}

// The 40-byte body of an extensible format chunk.
ByteVec extensible_body(Format f, std::uint16_t subtype, std::uint16_t valid_bits, std::uint16_t extension = 22) {
    f.tag = WAVE_FORMAT_EXTENSIBLE;
    ByteVec b = fmt_body(f);
    // The extension size counts the bytes after this field: 2 for the valid bits, 4 for the mask
    // and 16 for the subtype make 22, and 16 + 2 + 22 gives the 40-byte body. Other values let a
    // test claim a size the body does not have.
    put(b, extension, 2);
    put(b, valid_bits, 2);
    put(b, 0x3, 4);  // channel mask
    put(b, subtype, 2);
    // These 14 bytes and the two of `subtype` before them form the 16-byte subtype. They matter to
    // the decoder as well: a test flips one bit of the last byte and expects a refusal.
    for (std::uint8_t x : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}) {
        b.push_back(x);
    }
    return b;
}

ByteVec wav(const Format& f, ByteVec data) { return riff({{"fmt ", fmt_body(f)}, {"data", std::move(data)}}); }

ByteVec read_fixture(const std::string& name) {
    std::ifstream in(std::string(ZAV_TESTS_DIR) + "/io/data/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The samples' bytes as they sit in memory (this host is little-endian).
ByteVec raw_bytes(const SampleArray& s) {
    return std::visit(
        [](const auto& v) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(v.data());
            return ByteVec(p, p + v.size() * sizeof(v[0]));
        },
        s.storage());
}

std::string decode_outcome(const ByteVec& bytes, const Limits& limits = Limits()) {
    return outcome([&] { decode_wav(bytes, limits); });
}

// Samples are a fixed function of their index, so two calls with the same arguments agree. Floats
// stay finite and within -0.9 to 0.9; the audio record refuses non-finite samples. Zero frames are
// allowed.
template <class T>
AudioInput ramp(std::size_t frames, std::size_t channels, std::int64_t rate = 16000) {
    std::vector<T> v(frames * channels);
    for (std::size_t i = 0; i < v.size(); ++i) {
        if constexpr (std::is_floating_point_v<T>) {
            v[i] = static_cast<T>(std::sin(0.01 * static_cast<double>(i)) * 0.9);
        } else {
            // The product is cut to the width of T: for uint8_t, index 1 gives 177 and index 2
            // gives 354 - 256 = 98.
            v[i] = static_cast<T>(i * 2654435761u);  // spreads over the whole range
        }
    }
    // decode_wav gives a single channel a one-dimensional shape, and the round trip compares
    // shapes, so one channel is built with mono().
    if (channels == 1) return AudioInput(SampleArray::mono(std::move(v)), rate);
    return AudioInput(SampleArray::interleaved(std::move(v), channels), rate);
}

}  // namespace

TEST(DecodeWav, RefusesMalformedAndUnsupportedFiles) {
    const Format pcm16;
    const ByteVec data4(4, 0);  // two 16-bit frames
    // 48 bytes: 12 of RIFF header, 24 of format chunk and 12 of data chunk. It has to decode
    // before the edits below prove anything, hence the ASSERT.
    const ByteVec good = wav(pcm16, data4);
    ASSERT_EQ(decode_outcome(good), "decoded");

    // Edits a copy of the good file and leaves its RIFF size alone. An edit that changes the
    // length has to go through with_riff_size(..., 0) as well, or the stale size would itself be a
    // reason to refuse.
    auto edited = [&](std::function<void(ByteVec&)> edit) {
        ByteVec b = good;
        edit(b);
        return b;
    };
    auto with_riff_size = [](ByteVec b, std::int64_t delta) {
        const auto size = static_cast<std::uint32_t>(static_cast<std::int64_t>(b.size()) - 8 + delta);
        std::memcpy(b.data() + 4, &size, 4);
        return b;
    };
    Format f32 = pcm16;
    f32.bits = 32;
    ByteVec fmt14 = fmt_body(pcm16);
    fmt14.resize(14);
    ByteVec fmt130 = fmt_body(pcm16);
    fmt130.resize(130);
    ByteVec unknown_guid = extensible_body(f32, WAVE_FORMAT_IEEE_FLOAT, 32);
    unknown_guid.back() ^= 1;
    ByteVec short_extensible = extensible_body(f32, WAVE_FORMAT_IEEE_FLOAT, 32);
    short_extensible.resize(39);

    struct Case {
        const char* name;
        ByteVec bytes;
        std::string expected;
    };
    // Each row pins one exact message. Popping a byte leaves 3 of the 4 data bytes declared; an
    // extension size of 23 would need a 41-byte body; a byte rate of 32001 misses 16000 * 2 by
    // one; 6 bytes of 16-bit stereo are one and a half frames. The 39-byte extensible body is
    // reported as a subtype problem, not as a size problem.
    const Case cases[] = {
        {"11 bytes", ByteVec(good.begin(), good.begin() + 11), "format:Only little-endian RIFF WAVE is supported"},
        {"big-endian RIFX", edited([](ByteVec& b) { b[3] = 'X'; }), "format:Only little-endian RIFF WAVE is supported"},
        {"not WAVE", edited([](ByteVec& b) { b[8] = 'A'; }), "format:Only little-endian RIFF WAVE is supported"},
        {"RIFF size one short", with_riff_size(good, -1), "format:RIFF length mismatch"},
        {"RIFF size one long", with_riff_size(good, +1), "format:RIFF length mismatch"},
        {"cut chunk header", with_riff_size(edited([](ByteVec& b) { put(b, "LIST"); }), 0),
         "format:Truncated WAV chunk"},
        {"body past the end", with_riff_size(edited([](ByteVec& b) { b.pop_back(); }), 0),
         "format:Truncated WAV payload"},
        {"format chunk of 14 bytes", riff({{"fmt ", fmt14}, {"data", data4}}), "format:Invalid WAV format chunk"},
        {"format chunk of 130 bytes", riff({{"fmt ", fmt130}, {"data", data4}}), "format:Invalid WAV format chunk"},
        {"two format chunks", riff({{"fmt ", fmt_body(pcm16)}, {"fmt ", fmt_body(pcm16)}, {"data", data4}}),
         "format:Invalid WAV format chunk"},
        {"two data chunks", riff({{"fmt ", fmt_body(pcm16)}, {"data", data4}, {"data", data4}}),
         "format:Multiple WAV data chunks"},
        {"no data chunk", riff({{"fmt ", fmt_body(pcm16)}}), "format:Missing WAV chunks"},
        {"no format chunk", riff({{"data", data4}}), "format:Missing WAV chunks"},
        {"unknown extensible subtype", riff({{"fmt ", unknown_guid}, {"data", ByteVec(8, 0)}}),
         "format:Unsupported extensible WAV subtype"},
        {"extensible body of 39 bytes", riff({{"fmt ", short_extensible}, {"data", ByteVec(8, 0)}}),
         "format:Unsupported extensible WAV subtype"},
        {"extension size 21", riff({{"fmt ", extensible_body(f32, WAVE_FORMAT_PCM, 32, 21)}, {"data", ByteVec(8, 0)}}),
         "format:Invalid extensible WAV size"},
        {"extension past the body", riff({{"fmt ", extensible_body(f32, WAVE_FORMAT_PCM, 32, 23)}, {"data", ByteVec(8, 0)}}),
         "format:Invalid extensible WAV size"},
        {"24 valid bits in 32", riff({{"fmt ", extensible_body(f32, WAVE_FORMAT_PCM, 24)}, {"data", ByteVec(8, 0)}}),
         "format:Unsupported valid-bit packing"},
        {"16-bit float", wav({.tag = WAVE_FORMAT_IEEE_FLOAT, .bits = 16}, data4), "format:Unsupported WAV sample format"},
        {"12-bit PCM", wav({.bits = 12, .block_align = 2}, data4), "format:Unsupported WAV sample format"},
        {"ADPCM", wav({.tag = 2, .bits = 4, .block_align = 1}, data4), "format:Unsupported WAV sample format"},
        {"extensible A-law", riff({{"fmt ", extensible_body({.bits = 8}, 6, 8)}, {"data", data4}}),
         "format:Unsupported WAV sample format"},
        {"9 channels", wav({.channels = 9}, ByteVec(18, 0)), "limit:channel_limit_exceeded"},
        {"0 channels", wav({.channels = 0, .block_align = 2}, data4), "limit:channel_limit_exceeded"},
        {"rate 0", wav({.rate = 0}, data4), "format:Invalid WAV sample layout"},
        {"block align 3", wav({.block_align = 3}, ByteVec(6, 0)), "format:Invalid WAV sample layout"},
        {"byte rate off by one", wav({.byte_rate = 32001}, data4), "format:Invalid WAV sample layout"},
        {"data not whole frames", wav({.channels = 2}, ByteVec(6, 0)), "format:Invalid WAV sample layout"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_outcome(c.bytes), c.expected) << c.name;
}

TEST(DecodeWav, ChecksDeclaredSizesAgainstTheLimits) {
    // Nine channels are refused under the default limits in the test above, so decoding them here
    // shows that the limit decides and not the format.
    const ByteVec nine = wav({.channels = 9}, ByteVec(18 * 10, 0));
    EXPECT_EQ(decode_wav(nine, Limits({.channels = 32})).channels(), 9u);

    // 1000 samples of 2 bytes after 44 header bytes make 2044 bytes. Each bound is tried at the
    // exact size and one below it.
    const ByteVec thousand = wav({}, ByteVec(2000, 0));
    EXPECT_EQ(decode_outcome(thousand, Limits({.samples = 999})), "limit:sample_limit_exceeded");
    EXPECT_EQ(decode_wav(thousand, Limits({.samples = 1000})).frames(), 1000u);
    EXPECT_EQ(decode_outcome(thousand, Limits({.input_bytes = 2043})), "limit:input_bytes_exceeded");
    EXPECT_EQ(decode_outcome(thousand, Limits({.input_bytes = 2044})), "decoded");
    // Stereo: the bound counts samples of every channel.
    EXPECT_EQ(decode_outcome(wav({.channels = 2}, ByteVec(2000, 0)), Limits({.samples = 999})),
              "limit:sample_limit_exceeded");

    // The bound is decided before any sample is looked at: a NaN that the
    // record would refuse is never reached.
    float nan = std::numeric_limits<float>::quiet_NaN();
    ByteVec nan_data(8);
    std::memcpy(nan_data.data() + 4, &nan, 4);
    const ByteVec with_nan = wav({.tag = WAVE_FORMAT_IEEE_FLOAT, .bits = 32}, nan_data);
    EXPECT_EQ(decode_outcome(with_nan, Limits({.samples = 1})), "limit:sample_limit_exceeded");
    EXPECT_EQ(decode_outcome(with_nan), "other:audio samples must be finite");
}

TEST(DecodeWav, SkipsOtherChunksAndToleratesAMissingFinalPad) {
    ByteVec frames;
    for (int i = 0; i < 1000; ++i) {
        put(frames, static_cast<std::uint16_t>(i), 2);
        put(frames, static_cast<std::uint16_t>(-i), 2);
    }
    // The decoder has to step over the pad byte after the 5-byte LIST body, or it would read the
    // format header one byte early.
    const ByteVec listed = riff({{"LIST", ByteVec(5, 'x')}, {"fmt ", fmt_body({.channels = 2})}, {"data", frames}});
    const AudioInput stereo = decode_wav(listed);
    ASSERT_EQ(stereo.samples().shape(), (std::vector<std::size_t>{1000, 2}));
    EXPECT_EQ(stereo.samples().type(), SampleType::int16);
    EXPECT_EQ(stereo.samples().at(2 * 999), 999.0);
    EXPECT_EQ(stereo.samples().at(2 * 999 + 1), -999.0);

    const ByteVec odd{10, 128, 250};
    // The same three samples must come out either way; the pad byte must not become a fourth one.
    for (bool pad : {true, false}) {
        const ByteVec bytes = riff({{"fmt ", fmt_body({.bits = 8})}, {"data", odd, pad}});
        const AudioInput mono = decode_wav(bytes);
        EXPECT_EQ(mono.samples().shape(), (std::vector<std::size_t>{3}));
        EXPECT_EQ(raw_bytes(mono.samples()), odd);
        const ByteVec written = encode_wav(mono);
        EXPECT_EQ(written.size(), WAV_INTEGER_HEADER_BYTES + 3);  // no pad byte
        EXPECT_EQ(raw_bytes(decode_wav(written).samples()), odd);
    }
    // A pad byte missing before another chunk is a malformed file.
    const ByteVec unpadded_middle = riff({{"fmt ", fmt_body({.bits = 8})}, {"data", odd, false}, {"LIST", ByteVec(4)}});
    // The decoder steps over a pad byte that is not there and so takes "IST" and the byte 4 for
    // the next id. The size after it reads as 0, and then just 3 bytes are left, too few for
    // another chunk header.
    EXPECT_EQ(decode_outcome(unpadded_middle), "format:Truncated WAV chunk");
}

// A walk visits at most MAX_WAV_CHUNKS chunks, in memory and on disk alike;
// the file reader sees chunk headers through a window, so bodies that span
// it, and a format body that straddles its edge, read the same as in memory.
TEST(WavChunkWalk, BoundsTheChunksAndReadsFilesLikePayloads) {
    ByteVec frames;
    // 80,000 bytes of samples, more than the 65,536-byte window, so the data body spans it in each
    // case.
    for (int i = 0; i < 40'000; ++i) put(frames, static_cast<std::uint16_t>(i * 7), 2);
    // Three chunks follow the junk, so the file holds junk + 3 of them and MAX_WAV_CHUNKS - 3
    // reaches the bound exactly. The LIST chunk after the samples counts too.
    const auto with_junk = [&](std::size_t junk, std::size_t junk_bytes = 0) {
        std::vector<Chunk> chunks(junk, Chunk{"JUNK", ByteVec(junk_bytes)});
        chunks.push_back({"fmt ", fmt_body({})});
        chunks.push_back({"data", frames});
        chunks.push_back({"LIST", ByteVec(3, 'x')});
        return riff(chunks);
    };
    zav_worker::io::Scratch scratch(std::filesystem::temp_directory_path(), std::int64_t{1} << 26);
    // Probes the same bytes from a scratch file. The checks inside run only if probe_wav_file
    // returns; for a refused file the refusal's text is the result.
    const auto probe_outcome = [&](const ByteVec& bytes) {
        const auto path = scratch.create(bytes, ".wav");
        std::string out = outcome([&] {
            const WavFileInfo info = probe_wav_file(path);
            EXPECT_EQ(info.frames, 40'000);
            EXPECT_EQ(info.sample_rate_hz, 16000);
            EXPECT_EQ(info.channels, 1);
        });
        scratch.remove(path);
        return out;
    };
    const std::string too_many = std::string("format:") + TOO_MANY_WAV_CHUNKS;
    // 16 MiB is above the largest case, so the number of chunks decides and not the input size.
    const Limits wide({.input_bytes = 1 << 24});
    struct Case {
        const char* name;
        ByteVec bytes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the bound itself", with_junk(MAX_WAV_CHUNKS - 3), "decoded"},
        {"one chunk more", with_junk(MAX_WAV_CHUNKS - 2), too_many},
        {"ten thousand empty chunks", with_junk(10'000), too_many},
        // 65,536 - 12 = 65,524 = 5 * 13,104 + 4: the format header starts 4
        // bytes before the window's edge.
        {"headers and bodies across the window edge", with_junk(5, 13'096), "decoded"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome([&] { decode_wav(c.bytes, wide); }), c.expected) << c.name;
        EXPECT_EQ(probe_outcome(c.bytes), c.expected) << c.name;
    }
}

TEST(DecodeWav, ExtensibleFilesDecodeAsTheirSubtype) {
    ByteVec data;
    for (float x : {0.5f, -0.25f}) put(data, std::bit_cast<std::uint32_t>(x), 4);
    // The format tag says extensible, so the float type has to come from the subtype. The fact
    // chunk, holding a frame count of 2, sits before the data and must be passed over.
    const AudioInput audio = decode_wav(riff({{"fmt ", extensible_body({.bits = 32}, WAVE_FORMAT_IEEE_FLOAT, 32)},
                                              {"fact", ByteVec{2, 0, 0, 0}},
                                              {"data", data}}));
    EXPECT_EQ(audio.samples().type(), SampleType::float32);
    EXPECT_EQ(audio.samples().at(1), -0.25);
}

// Files written by SoX, with the samples SoX itself reads from them.
TEST(DecodeWav, AgreesWithAnIndependentWriter) {
    struct Fixture {
        const char* name;
        SampleType type;
        std::size_t channels;
    };
    for (const Fixture& f : {Fixture{"u8_mono", SampleType::uint8, 1}, {"pcm16_stereo", SampleType::int16, 2},
                             {"pcm16_3ch", SampleType::int16, 3}, {"pcm24_mono", SampleType::int32, 1},
                             {"pcm32_mono", SampleType::int32, 1}, {"float32_mono", SampleType::float32, 1},
                             {"float64_stereo", SampleType::float64, 2}}) {
        const AudioInput audio = decode_wav(read_fixture(std::string(f.name) + ".wav"));
        EXPECT_EQ(audio.sample_rate_hz(), 8000) << f.name;
        EXPECT_EQ(audio.samples().type(), f.type) << f.name;
        EXPECT_EQ(audio.frames(), 80u) << f.name;
        EXPECT_EQ(audio.channels(), f.channels) << f.name;
        EXPECT_EQ(audio.samples().ndim(), f.channels == 1 ? 1u : 2u) << f.name;
        // The .raw file holds samples as the decoded type lays them out in memory, so the 24-bit
        // source is compared at 4 bytes a sample.
        EXPECT_EQ(raw_bytes(audio.samples()), read_fixture(std::string(f.name) + ".raw")) << f.name;
    }
    // Plain files come back byte for byte from the encoder.
    for (const char* name : {"u8_mono", "pcm16_stereo", "float32_mono", "float64_stereo"}) {
        // The 24-bit file is not in this list: it decodes to int32, and the encoder writes that at
        // 32 bits, so its bytes could not come back the same.
        const ByteVec original = read_fixture(std::string(name) + ".wav");
        EXPECT_EQ(encode_wav(decode_wav(original)), original) << name;
    }
}

TEST(EncodeWav, WritesTheCanonicalHeader) {
    const AudioInput two(SampleArray::mono(std::vector<std::int16_t>{1, -2}), 16000);
    // The RIFF size of 40 is the 48 bytes less 8. 0x3E80 is 16000 Hz, 0x7D00 is 32000 bytes a
    // second, and the sample -2 is stored as FE FF.
    const ByteVec expected{'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                           1,   0,   1,   0,   0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a',
                           4,   0,   0,   0,   1,   0,   0xFE, 0xFF};
    EXPECT_EQ(encode_wav(two), expected);

    // 3 frames of 2 doubles make 48 data bytes. An 18-byte format body and a 12-byte fact chunk
    // bring the float header to 58 bytes instead of 44. The fact value counts frames, 3 here, not
    // the 6 samples.
    const ByteVec floats = encode_wav(ramp<double>(3, 2));
    ASSERT_EQ(floats.size(), WAV_FLOAT_HEADER_BYTES + 48);
    EXPECT_EQ(floats[16], 18);  // format chunk size
    EXPECT_EQ(floats[20], WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(floats[34], 64);  // bits per sample
    EXPECT_EQ(std::string(floats.begin() + 38, floats.begin() + 42), "fact");
    EXPECT_EQ(floats[46], 3);  // frames
    EXPECT_EQ(std::string(floats.begin() + 50, floats.begin() + 54), "data");
    EXPECT_EQ(floats[54], 48);
}

// An empty fixture that only carries the sample type; the typed suite runs the test body once for
// each type in SampleTypes.
template <class T>
class WavRoundTrip : public ::testing::Test {};
using SampleTypes = ::testing::Types<std::uint8_t, std::int16_t, std::int32_t, float, double>;
TYPED_TEST_SUITE(WavRoundTrip, SampleTypes);

TYPED_TEST(WavRoundTrip, DecodesWhatItEncodes) {
    for (std::size_t channels : {1u, 2u, 3u, 8u}) {
        // With no frames the byte comparison is empty against empty, so the type and shape checks
        // carry the case. One frame of uint8_t in 1 or 3 channels gives an odd data body, which is
        // written without a pad byte and must still read back.
        for (std::size_t frames : {0u, 1u, 4097u}) {
            const AudioInput audio = ramp<TypeParam>(frames, channels, 22050);
            const ByteVec bytes = encode_wav(audio);
            const AudioInput back = decode_wav(bytes);
            EXPECT_EQ(back.sample_rate_hz(), 22050);
            EXPECT_EQ(back.samples().type(), audio.samples().type());
            EXPECT_EQ(back.samples().shape(), audio.samples().shape());
            EXPECT_EQ(raw_bytes(back.samples()), raw_bytes(audio.samples()));
        }
    }
}

TEST(EncodeWav, WritesDecoded24BitSamplesAs32BitPcm) {
    ByteVec data;
    // As 24-bit values these are the largest, the smallest, 1 and -1. Decoding moves them into the
    // top 24 bits of an int32, which multiplies by 256: 1 becomes 256 and 0x800000 becomes
    // -2147483648.
    for (std::uint32_t v : {0x7FFFFFu, 0x800000u, 0x000001u, 0xFFFFFFu}) put(data, v, 3);
    const AudioInput audio = decode_wav(wav({.bits = 24}, data));
    ASSERT_EQ(audio.samples().type(), SampleType::int32);
    EXPECT_EQ(audio.samples().at(0), 0x7FFFFF00);
    EXPECT_EQ(audio.samples().at(1), -2147483648.0);
    EXPECT_EQ(audio.samples().at(2), 256.0);
    EXPECT_EQ(audio.samples().at(3), -256.0);

    const ByteVec again = encode_wav(audio);
    EXPECT_EQ(again[34], 32);  // bits per sample
    EXPECT_EQ(again.size(), WAV_INTEGER_HEADER_BYTES + 16);
    EXPECT_EQ(raw_bytes(decode_wav(again).samples()), raw_bytes(audio.samples()));
}

TEST(EncodeWav, RefusesOutputsPastTheLimits) {
    const AudioInput stereo = ramp<std::int16_t>(10, 2);  // 20 samples, 40 data bytes
    EXPECT_EQ(outcome([&] { encode_wav(stereo, Limits({.samples = 19})); }), "limit:sample_limit_exceeded");
    EXPECT_EQ(outcome([&] { encode_wav(stereo, Limits({.channels = 1})); }), "limit:channel_limit_exceeded");
    // The whole file is 44 + 40 = 84 bytes, so 83 is refused and 84 is just enough.
    EXPECT_EQ(outcome([&] { encode_wav(stereo, Limits({.output_bytes = 83})); }), "limit:wav_output_limit");
    EXPECT_EQ(encode_wav(stereo, Limits({.output_bytes = 84})).size(), 84u);

    // The float header is 14 bytes longer than the first check allows for.
    const AudioInput floats = ramp<float>(10, 1);
    // 84 bytes satisfy the check that assumes a 44-byte header, so the refusal comes from another
    // one with a message of its own. The real size is 58 + 40 = 98.
    EXPECT_EQ(outcome([&] { encode_wav(floats, Limits({.output_bytes = 84})); }), "limit:output_bytes_exceeded");
    EXPECT_EQ(outcome([&] { encode_wav(floats, Limits({.output_bytes = 97})); }), "limit:output_bytes_exceeded");
    EXPECT_EQ(encode_wav(floats, Limits({.output_bytes = 98})).size(), 98u);
}

TEST(SliceWav, CutsTruncatedFrameIndices) {
    std::vector<std::int16_t> v(16000);
    // Each sample equals its frame index, which fits in 16 bits up to 15999, so the values at both
    // ends show where the cut was made.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>(i);
    const AudioInput second(SampleArray::mono(std::move(v)), 16000);
    const AudioInput cut = decode_wav(slice_wav(second, 0.1, 0.2));
    ASSERT_EQ(cut.frames(), 1600u);
    // 0.1 s is frame 1600 and 0.2 s is frame 3200. The end is exclusive, so the last sample is
    // 3199.
    EXPECT_EQ(cut.samples().at(0), 1600.0);
    EXPECT_EQ(cut.samples().at(1599), 3199.0);
    EXPECT_EQ(cut.sample_rate_hz(), 16000);

    EXPECT_EQ(decode_wav(slice_wav(second, 0.0, 1.0)).frames(), 16000u);
    // 0.99999 x 16000 = 15999.84 is truncated, never rounded.
    EXPECT_EQ(decode_wav(slice_wav(second, 0.5, 0.99999)).frames(), 7999u);

    // At 44100 Hz, 0.001 s is 44.1 frames and 0.002 s is 88.2, truncated to 44 and 88. That leaves
    // 44 frames, the first of which starts at flat index 2 * 44 in the interleaved source.
    const AudioInput stereo = ramp<float>(441, 2, 44100);
    const AudioInput part = decode_wav(slice_wav(stereo, 0.001, 0.002));
    EXPECT_EQ(part.samples().shape(), (std::vector<std::size_t>{44, 2}));
    EXPECT_EQ(part.samples().at(0), stereo.samples().at(2 * 44));
}

TEST(SliceWav, RefusesBadRanges) {
    // One second long, so an end of 1.0001 lies past it. 0.00005 s is 0.8 of a frame, which
    // truncates to 0 and leaves nothing to cut.
    const AudioInput second = ramp<std::int16_t>(16000, 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double start, end;
        std::string expected;
    };
    for (const Case& c : {Case{nan, 0.2, "format:Finite segment times required"},
                          {0.0, inf, "format:Finite segment times required"},
                          {0.2, 0.2, "format:Invalid segment range"},
                          {0.3, 0.2, "format:Invalid segment range"},
                          {-0.1, 0.2, "format:Invalid segment range"},
                          {0.5, 1.0001, "format:Invalid segment range"},
                          {0.0, 0.00005, "format:Empty segment"}}) {
        EXPECT_EQ(outcome([&] { slice_wav(second, c.start, c.end); }), c.expected) << c.start << " " << c.end;
    }
    // 0.01 s is 160 samples. The slice reports this bound under a name of its own, and "decoded"
    // means only that slice_wav did not throw.
    EXPECT_EQ(outcome([&] { slice_wav(second, 0.0, 0.01, Limits({.samples = 159})); }), "limit:segment_sample_limit");
    EXPECT_EQ(outcome([&] { slice_wav(second, 0.0, 0.01, Limits({.samples = 160})); }), "decoded");
}

namespace {

// Reads the process's rchar counter from Linux's /proc, which grows by the bytes that read calls
// return, page cache included. It covers the whole process and the reads made here too, so callers
// compare two values and leave some slack. Gives -1 when the counter is not found.
std::int64_t bytes_read_so_far() {
    std::ifstream in("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (in >> key >> value) {
        if (key == "rchar:") return value;
    }
    return -1;
}

// Everything the reader gives, in pieces of `piece` bytes.
ByteVec read_all(WavAudioReader& reader, std::size_t piece) {
    // Sized by what the reader announces and cut at the end to what arrived, so a reader that
    // stops early gives a shorter result, not trailing zeros. read() may return less than was
    // asked for; 0 ends the loop.
    ByteVec out(static_cast<std::size_t>(reader.size()));
    std::size_t filled = 0;
    while (filled < out.size()) {
        const std::size_t got =
            reader.read(reinterpret_cast<char*>(out.data()) + filled, std::min(piece, out.size() - filled));
        if (got == 0) break;
        filled += got;
    }
    out.resize(filled);
    return out;
}

}  // namespace

// A recording read for its format and samples: a small other chunk travels
// with the file unchanged; a large one (here 200 MB of padding left as a hole
// in the file) is skipped without being read.
TEST(WavAudioReader, SkipsLargeChunksUnreadAndPassesSmallOnesUnchanged) {
    ByteVec frames;
    for (int i = 0; i < 1600; ++i) put(frames, static_cast<std::uint16_t>(i * 7), 2);
    const ByteVec odd_format = [] {
        ByteVec body = fmt_body({});
        body.push_back(0);  // 17 bytes: a pad byte follows the body
        return body;
    }();
    zav_worker::io::Scratch scratch(std::filesystem::temp_directory_path(), std::int64_t{1} << 26);

    // Small chunks: the file as it is.
    const ByteVec plain = riff({{"LIST", ByteVec(300, 'x')}, {"fmt ", fmt_body({})}, {"data", frames}});
    const auto plain_path = scratch.create(plain, ".wav");
    {
        // The reader gets only the raw descriptor, so fd is declared first and outlives it. The
        // block ends both before the file is removed.
        const FileDescriptor fd(::open(plain_path.c_str(), O_RDONLY | O_CLOEXEC));
        WavAudioReader reader(fd.get(), plain_path);
        EXPECT_TRUE(reader.whole());
        EXPECT_EQ(read_all(reader, 1000), plain);
    }
    scratch.remove(plain_path);

    // 200 MB of JUNK before the format and after the samples, written as holes.
    constexpr std::uint32_t PADDING = 200U << 20U;
    const std::vector<std::pair<const char*, ByteVec>> formats = {{"even format body", fmt_body({})},
                                                                  {"odd format body", odd_format}};
    for (const auto& [why, format] : formats) {
        SCOPED_TRACE(why);
        // The process id keeps test processes that run side by side apart. Both passes reuse the
        // name, so each removes its file at the end.
        const std::filesystem::path path = std::filesystem::temp_directory_path() / ("padded-" + std::to_string(::getpid()) + ".wav");
        {
            ByteVec head;
            put(head, "RIFF");
            put(head, 0, 4);
            put(head, "WAVEJUNK");
            put(head, PADDING, 4);
            ByteVec rest;
            put(rest, "fmt ");
            put(rest, format.size(), 4);
            rest.insert(rest.end(), format.begin(), format.end());
            if (format.size() % 2 == 1) rest.push_back(0);
            put(rest, "data");
            put(rest, frames.size(), 4);
            rest.insert(rest.end(), frames.begin(), frames.end());
            put(rest, "JUNK");
            put(rest, PADDING, 4);
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
            // Writing after a seek past the end leaves a gap that reads back as zeros, and a file
            // system with sparse files stores nothing for it.
            out.seekp(static_cast<std::streamoff>(head.size()) + PADDING);
            out.write(reinterpret_cast<const char*>(rest.data()), static_cast<std::streamsize>(rest.size()));
            // A seek alone does not lengthen a file, so one byte is written at the last position:
            // head, rest and both paddings, less one.
            out.seekp(static_cast<std::streamoff>(head.size() + rest.size()) + 2 * std::streamoff{PADDING} - 1);
            out.put('\0');
        }
        ASSERT_GT(std::filesystem::file_size(path), 2ULL * PADDING);

        // Taken before the reader is built, so what its constructor reads counts as well.
        const std::int64_t before = bytes_read_so_far();
        const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        WavAudioReader reader(fd.get(), path);
        EXPECT_FALSE(reader.whole());
        EXPECT_EQ(reader.info().frames, 1600);
        // An odd piece size cuts through the 2-byte samples, so the reader has to resume in the
        // middle of one.
        const ByteVec compact = read_all(reader, 777);
        EXPECT_LT(bytes_read_so_far() - before, 1'000'000) << "the padding is skipped, not read";
        EXPECT_EQ(compact.size(), reader.size());
        // decode_wav refuses a RIFF size that does not match the length, so the shortened file has
        // to state its own size and not that of the padded one.
        const AudioInput audio = decode_wav(compact);
        EXPECT_EQ(audio.sample_rate_hz(), 16000);
        EXPECT_EQ(raw_bytes(audio.samples()), frames);
        std::filesystem::remove(path);
    }
}

// The M08 framed stream: frames written by the child's FrameWriter and read
// back by the worker's Receiver in any division, the Receiver's refusals in
// the order of its checks, and the writer's budget that always leaves room
// for the closing frame.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/manipulation/m08_rules.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/m08_stream.h"

namespace {

using namespace zav_worker::m08_stream;
using Bytes = std::vector<std::uint8_t>;

// The hash each Receiver here is built with. A complete frame has to repeat it, otherwise the
// stream counts as incomplete.
const std::string SOURCE = std::string(64, 'a');

// Result files in memory, recording every call.
class MemoryFiles final : public ResultFiles {
public:
    struct File {
        std::string name;
        std::int64_t size = 0;
        std::string bytes;
        bool sealed = false;
    };
    std::map<std::string, File> files;
    // One entry per write() call, across all files in call order, so a test can see how the
    // Receiver cut the payload and not only what arrived.
    std::vector<std::size_t> write_sizes;
    // The id comes from the number of files before the insertion, so the first file is "id0" and
    // the second "id1"; the tests look files up by these ids.
    std::string output(const std::string& name, std::int64_t size) override {
        const std::string id = "id" + std::to_string(files.size());
        files[id] = {name, size, "", false};
        return id;
    }
    // Each write must start where the last one ended, so a gap, an overlap or a reordered piece
    // fails here. An id that output() never gave makes at() throw.
    void write(const std::string& id, std::int64_t offset, std::span<const std::uint8_t> bytes) override {
        File& f = files.at(id);
        EXPECT_EQ(offset, static_cast<std::int64_t>(f.bytes.size()));
        f.bytes.append(bytes.begin(), bytes.end());
        write_sizes.push_back(bytes.size());
    }
    // Sealing is allowed only once the bytes received equal the size announced to output().
    void seal(const std::string& id) override {
        File& f = files.at(id);
        EXPECT_EQ(static_cast<std::int64_t>(f.bytes.size()), f.size);
        f.sealed = true;
    }
};

// Builds one frame by hand, apart from FrameWriter: the header's length in four bytes, lowest
// first, then the header as JSON, then the raw payload. A 300-byte header starts with 2C 01 00 00.
// The prefix doesn't cover the payload, whose length stands in the header's "size".
Bytes frame(const nlohmann::ordered_json& header, const std::string& payload = "") {
    const std::string text = header.dump();
    Bytes out;
    const auto h = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Size and hash are computed from the payload, so the frame is consistent and a case can break one
// property at a time.
Bytes file_frame(const std::string& name, const std::string& payload) {
    return frame({{"kind", "file"}, {"name", name}, {"size", payload.size()}, {"sha256", zav_worker::sha256_hex(payload)}},
                 payload);
}

Bytes complete(std::size_t count, const std::string& sha = SOURCE) {
    return frame({{"kind", "complete"}, {"audio_sha256", sha}, {"count", count}});
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Result files that only count what they are given.
class CountingFiles final : public ResultFiles {
public:
    std::int64_t bytes = 0;
    std::size_t sealed = 0;
    // The name serves as the id, and no payload is kept, so streams close to the size bound cost
    // no second copy in memory.
    std::string output(const std::string& name, std::int64_t) override { return name; }
    void write(const std::string&, std::int64_t, std::span<const std::uint8_t> b) override {
        bytes += static_cast<std::int64_t>(b.size());
    }
    void seal(const std::string&) override { ++sealed; }
};

// The code a whole stream fails with ("" when it passes finish()).
std::string outcome(const Bytes& stream, std::size_t chunk = DEFAULT_WRITE_CHUNK) {
    MemoryFiles files;
    // finish() belongs inside the try: input may come in any division, so write() can't tell a cut
    // stream from one still under way, and only finish() can report it.
    try {
        Receiver receiver(files, SOURCE, chunk);
        receiver.write(stream);
        receiver.finish();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(M08Stream, ByteWiseFeedingEqualsWholeFeeding) {
    std::string big(300'000, '\0');
    // The pattern repeats every 251 bytes, which divides neither chunk size, so blocks swapped or
    // repeated at a 64 KiB boundary change the content.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    std::string text;
    Bytes stream;
    FrameWriter writer([&](std::string_view bytes) { stream.insert(stream.end(), bytes.begin(), bytes.end()); });
    writer.file("v_0.20_1.00_modified_1.wav", Bytes(big.begin(), big.end()));
    writer.file("m08.zav.json", Bytes{'{', '}'});
    writer.complete(SOURCE, 2);
    EXPECT_EQ(writer.total(), static_cast<std::int64_t>(stream.size()));

    // One byte and 1,048,576 bytes are the two ends of the accepted range; the refusals test shows
    // that 0 and 1,048,577 are turned away.
    for (const std::size_t chunk : {std::size_t{65'536}, std::size_t{1'048'576}, std::size_t{1}}) {
        MemoryFiles whole, bytewise;
        Receiver a(whole, SOURCE, chunk);
        a.write(stream);
        a.finish();
        Receiver b(bytewise, SOURCE, chunk);
        // The span points at the loop's own copy of the byte, so the Receiver has to take what it
        // needs before write() returns.
        for (std::uint8_t byte : stream) b.write(std::span(&byte, 1));
        b.finish();
        ASSERT_EQ(whole.files.size(), 2u);
        for (const auto& [id, f] : whole.files) {
            EXPECT_TRUE(f.sealed);
            EXPECT_EQ(bytewise.files.at(id).bytes, f.bytes);
            EXPECT_EQ(bytewise.files.at(id).name, f.name);
        }
        EXPECT_EQ(whole.files.at("id0").bytes, big);
        // Above 64 KiB a chunk is written whole (the last piece of a file
        // may be shorter); at or below it every buffered piece goes at once.
        for (const auto& sizes : {whole.write_sizes, bytewise.write_sizes}) {
            for (std::size_t n : sizes) EXPECT_LE(n, chunk);
        }
        // The file's 300,000 bytes are less than this chunk, so even when fed singly they are held
        // back until the file ends and arrive in one write.
        if (chunk == 1'048'576) EXPECT_EQ(bytewise.write_sizes.front(), big.size());
    }
}

TEST(M08Stream, RefusalsInOrder) {
    const Bytes meta = file_frame("m08.zav.json", "{}");
    const Bytes wav = file_frame("a.wav", "RIFF");
    Bytes bad_hash = file_frame("a.wav", "RIFF");
    // The payload ends the frame, so this flips one bit of "RIFF": size and header stay valid and
    // only the hash can disagree.
    bad_hash.back() ^= 1;
    // Every name is different and every frame valid, which leaves the number of files as the only
    // ground for refusal.
    Bytes many;
    for (int i = 0; i < 258; ++i) {
        const Bytes f = file_frame("f" + std::to_string(i) + ".wav", "x");
        many.insert(many.end(), f.begin(), f.end());
    }
    // Only the four prefix bytes and no header after them, so the refusal has to come from the
    // length itself, before any header is read.
    const auto header_of_length = [](std::uint32_t h) {
        Bytes out;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(h >> (8 * i)));
        return out;
    };
    struct Case {
        const char* what;
        Bytes stream;
        std::string code;
    };
    // Each stream breaks one rule. The long name is 217 letters plus ".wav", 221 characters; true
    // is refused as a size although it could pass for 1; in "complete before the metadata" the
    // count of 1 is right and only m08.zav.json is absent. An error frame yields its own code, or
    // m08_execution_failed when it has none.
    const std::vector<Case> cases{
        {"clean", join({wav, meta, complete(2)}), ""},
        {"a byte after complete", join({meta, complete(1), Bytes{0}}), "m08_trailing_output"},
        {"header length 0", header_of_length(0), "m08_output_header"},
        {"header length 2,000,001", header_of_length(2'000'001), "m08_output_header"},
        {"header not an object", frame(nlohmann::ordered_json::array()), "m08_output_header"},
        {"names equal but for case", join({wav, file_frame("A.wav", "RIFF")}), "m08_invalid_output"},
        {"upper-case suffix", file_frame("a.WAV", "RIFF"), "m08_invalid_output"},
        {"path separator", file_frame("x/a.wav", "RIFF"), "m08_invalid_output"},
        {"name of 221 characters", file_frame(std::string(217, 'n') + ".wav", "R"), "m08_invalid_output"},
        {"size 0", frame({{"kind", "file"}, {"name", "a.wav"}, {"size", 0}, {"sha256", SOURCE}}), "m08_invalid_output"},
        {"size true", frame({{"kind", "file"}, {"name", "a.wav"}, {"size", true}, {"sha256", SOURCE}}),
         "m08_invalid_output"},
        {"a 258th file", many, "m08_invalid_output"},
        {"count one short", join({wav, meta, complete(1)}), "m08_incomplete_output"},
        {"complete before the metadata", join({wav, complete(1)}), "m08_incomplete_output"},
        {"another source", join({meta, complete(1, std::string(64, 'b'))}), "m08_incomplete_output"},
        {"wrong payload byte", bad_hash, "m08_output_hash"},
        {"the child's error", frame({{"kind", "error"}, {"code", "m08_praat_error"}}), "m08_praat_error"},
        {"an error without code", frame({{"kind", "error"}}), "m08_execution_failed"},
        {"cut mid-frame", Bytes(wav.begin(), wav.end() - 2), "m08_incomplete_output"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.stream), c.code) << c.what;

    // A file whose hash fails was written but never sealed.
    MemoryFiles files;
    Receiver receiver(files, SOURCE);
    EXPECT_THROW(receiver.write(bad_hash), zav_worker::io::FormatError);
    // All four payload bytes were handed over before the hash was known, so bytes in a file prove
    // nothing until it is sealed.
    EXPECT_EQ(files.files.at("id0").bytes.size(), 4u);
    EXPECT_FALSE(files.files.at("id0").sealed);

    for (std::size_t chunk : {std::size_t{0}, std::size_t{1'048'577}}) {
        MemoryFiles none;
        EXPECT_THROW(Receiver(none, SOURCE, chunk), zav_worker::io::FormatError);
    }
}

TEST(M08Stream, StreamTotalIsALimit) {
    CountingFiles files;
    Receiver receiver(files, SOURCE);
    const Bytes piece(1'000'000, 0);
    // A file announced with 64,000,000 bytes takes the stream past its
    // bound with its header and length prefix.
    const Bytes header = frame({{"kind", "file"}, {"name", "a.wav"}, {"size", 64'000'000}, {"sha256", SOURCE}});
    // This stands outside EXPECT_THROW: the announced size alone must be accepted. The 64 pieces
    // then add exactly 64,000,000 bytes on top of the header, and the total has to trip before the
    // payload is complete and its hash compared.
    receiver.write(header);
    EXPECT_THROW(
        {
            for (int i = 0; i < 64; ++i) receiver.write(piece);
        },
        zav_worker::io::LimitError);
}

TEST(M08Stream, WriterRefusesWithoutCountingAndStillCloses) {
    // The writer's frames go straight into a receiver.
    CountingFiles files;
    Receiver receiver(files, SOURCE, MAX_WRITE_CHUNK);
    // Whatever the receiver throws travels back through the writer to the caller, which is why
    // writer.error() below ends in a FormatError.
    FrameWriter writer([&](std::string_view bytes) {
        receiver.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    });
    // Leaves 200 bytes before the reserve for the first file's prefix and header, so the 1,000
    // bytes of b.wav can't fit.
    const Bytes almost(MAX_STREAM_BYTES - TERMINAL_RESERVE_BYTES - 200, 0);
    writer.file("a.wav", almost);
    const std::int64_t before = writer.total();
    EXPECT_THROW(writer.file("b.wav", Bytes(1'000, 0)), phonetic_core::manipulation::ManipulationError);
    // An unchanged total means that no part of b.wav was sent. A half-written frame would make the
    // receiver take the error frame for payload.
    EXPECT_EQ(writer.total(), before);
    // The error frame still fits and reaches the worker with its code.
    try {
        writer.error("m08_output_budget");
        ADD_FAILURE() << "the error frame was not read";
    } catch (const zav_worker::io::FormatError& e) {
        EXPECT_STREQ(e.what(), "m08_output_budget");
    }
    EXPECT_EQ(files.sealed, 1u);
}

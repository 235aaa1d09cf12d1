// The probe's digest and progress sequence. Reference digests come from
// Python's hashlib (FIPS 180-4 vectors, and hashlib.sha256 over the probe's
// bytes), an implementation independent of ours.
#include "phonetic_core/crc32.h"
#include "phonetic_core/probe.h"
#include "phonetic_core/sha256.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace phonetic_core;

namespace {

// Hashes the text in one update. The piecewise tests take this one-shot digest as their reference.
std::string sha256_of(std::string_view text) {
    Sha256 digest;
    digest.update(text);
    return digest.hex_digest();
}

// What one probe run sent, sorted by message kind. result_last stays false when no result arrives,
// so a run without a result can't look finished.
struct ProbeRun {
    std::vector<double> progress;
    std::vector<ProbeResult> results;
    bool result_last = false;
};

// Collects messages through a callback that writes into the local run by reference; run is
// returned once blocks is done.
ProbeRun run_probe(std::int64_t sample_count, std::int64_t seed) {
    ProbeRun run;
    blocks(sample_count, seed, [&](const ProbeMessage& message) {
        if (const auto* p = std::get_if<ProbeProgress>(&message)) {
            run.progress.push_back(p->fraction);
            // Clearing the flag here makes result_last describe the final message: a progress
            // report arriving after the result turns it false again.
            run.result_last = false;
        } else {
            run.results.push_back(std::get<ProbeResult>(message));
            run.result_last = true;
        }
    });
    return run;
}

// Padding adds one marker byte and an 8-byte length. 55 bytes therefore still fit one block (55 +
// 1 + 8 = 64), while 56 need a second. 119 and 120 repeat that step one block later (64 + 55 and
// 64 + 56), and the million-byte case runs over many blocks.
TEST(Sha256, MatchesPublishedVectorsAndPaddingBoundaries) {
    struct Case {
        std::string text;
        const char* hex;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // Lengths around the 56-byte padding limit and the 64-byte block.
        {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
        {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
        {std::string(63, 'x'), "75220b47218278e656f2013bb8f0c455a25eaf01e86c64924e9d48d89776d6f2"},
        {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
        {std::string(65, 'x'), "9537c5fdf120482f7d58d25e9ed583f52c02b4e304ea814db1633ad565aed7e9"},
        {std::string(119, 'x'), "000b48d4edf0fa7bee3c6236ecd2785baa5db4eeb8bb54341b029e0d9fa5fb0c"},
        {std::string(120, 'x'), "13f05a0b594787f5ecd315edc96141bd3243203d1b7d4f0836f37308b276ba98"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_of(c.text), c.hex) << "length " << c.text.size();
}

TEST(Sha256, PiecesOfAnySizeGiveTheSameDigest) {
    std::string text;
    // The pattern repeats after 251 bytes, which is no multiple of the 64-byte block, so a block
    // that is swapped, dropped or hashed twice changes the digest.
    for (int i = 0; i < 1000; ++i) text.push_back(static_cast<char>(i * 37 % 251));
    const std::string whole = sha256_of(text);
    for (const std::size_t piece : {1u, 3u, 63u, 64u, 65u, 128u, 999u}) {
        Sha256 digest;
        // substr shortens the last piece by itself: with 999-byte pieces the second holds 1 byte,
        // with 63-byte pieces the sixteenth holds 55.
        for (std::size_t at = 0; at < text.size(); at += piece) digest.update(std::string_view(text).substr(at, piece));
        EXPECT_EQ(digest.hex_digest(), whole) << "piece " << piece;
    }
    // Reading the digest does not end the stream.
    Sha256 digest;
    // 500 bytes are seven full blocks and 52 bytes over, so the digest is read while a partial
    // block is waiting. Padding written into the live state would spoil the rest of the stream.
    digest.update(std::string_view(text).substr(0, 500));
    (void)digest.hex_digest();
    digest.update(std::string_view(text).substr(500));
    EXPECT_EQ(digest.hex_digest(), whole);
}

TEST(Crc32, MatchesZlibOverLengthsAndPieces) {
    EXPECT_EQ(phonetic_core::crc32(std::string_view("123456789")), 0xCBF43926u);  // the published check value
    EXPECT_EQ(phonetic_core::crc32(std::string_view()), 0u);
    std::vector<std::uint8_t> bytes;
    // % and / bind tighter than ^, so this is (i * 131 % 256) ^ (i / 7), and the cast keeps the
    // low eight bits. For i = 700 that is 52 ^ 100 = 80.
    for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 131 % 256 ^ i / 7));
    for (const std::size_t n : {1u, 2u, 255u, 256u, 1000u, 3000u}) {
        // The leading :: selects zlib's function, whose name is the same as the one under test.
        const auto whole = static_cast<std::uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(n)));
        EXPECT_EQ(phonetic_core::crc32(std::span(bytes).first(n)), whole) << n;
        std::uint32_t pieces = 0;
        // Each call continues from the value the last one returned, starting at 0. Unlike substr,
        // subspan doesn't shorten a count that is too long, hence the min: for n = 1000, ten
        // pieces of 97 are followed by one of 30.
        for (std::size_t at = 0; at < n; at += 97) pieces = crc32_update(pieces, std::span(bytes).subspan(at, std::min<std::size_t>(97, n - at)));
        EXPECT_EQ(pieces, whole) << n;
    }
}

// The seeds near 255 make the bytes wrap: {129, 255} hashes 255, 0, 1 and so on up to 127, and
// {200, 250} wraps after six bytes.
TEST(Probe, DigestsTheDescribedBytes) {
    struct Case {
        std::int64_t sample_count;
        std::int64_t seed;
        const char* hex;  // hashlib.sha256(bytes((seed + i) % 256 for i in range(n)))
    };
    const Case cases[] = {
        {4096, 7, "ed796134b5002c6cfc0120953df71107ebbd88eafe1c133388ed80fafefae5fd"},
        {4096, 0, "c8f5d0341d54d951a71b136e6e2afcb14d11ed8489a7ae126a8fee0df6ecf193"},
        {1, 0, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
        {128, 3, "db0d88f6150bf6e6a5d4ac9507b9a7a6b0d144e07e2e9ab67be9fe741788550c"},
        {129, 255, "f706827efeafd6e4cad74826836a99aca3d243b2154b1f6f1823ab6c5a0fcf3b"},
        {200, 250, "4c6fdaa6dad8fcbc22cb224a8e57b920fa35a6193db1d86af751e388714d2f6c"},
    };
    for (const auto& c : cases) {
        const ProbeRun run = run_probe(c.sample_count, c.seed);
        // Fatal on purpose, since results[0] is read below.
        ASSERT_EQ(run.results.size(), 1u);
        EXPECT_TRUE(run.result_last);
        EXPECT_EQ(run.results[0].sha256, c.hex) << c.sample_count << "/" << c.seed;
        EXPECT_EQ(run.results[0].sample_count, c.sample_count);
    }
}

// A block is 128 samples and each fraction is samples done over samples in total. 128 samples give
// one report, 129 give two (128/129, then 1), and 4096 give 32.
TEST(Probe, ReportsOneProgressPerBlockEndingAtOne) {
    EXPECT_EQ(run_probe(1, 0).progress, std::vector<double>{1.0});
    EXPECT_EQ(run_probe(128, 0).progress, std::vector<double>{1.0});
    EXPECT_EQ(run_probe(129, 0).progress, (std::vector<double>{128.0 / 129.0, 1.0}));
    const ProbeRun full = run_probe(4096, 7);
    ASSERT_EQ(full.progress.size(), 32u);
    for (std::size_t i = 0; i < full.progress.size(); ++i) {
        EXPECT_DOUBLE_EQ(full.progress[i], static_cast<double>(i + 1) / 32.0);
    }
}

// Both ranges include their ends: 1 to 4096 samples and seeds 0 to 255. The rows here lie just
// outside, while the digest test runs the end values themselves.
TEST(Probe, RefusesParametersOutOfRange) {
    struct Case {
        std::int64_t sample_count;
        std::int64_t seed;
        const char* message;
    };
    const Case cases[] = {
        {0, 0, INVALID_PROBE_SAMPLE_COUNT},
        {4097, 0, INVALID_PROBE_SAMPLE_COUNT},
        {-1, 0, INVALID_PROBE_SAMPLE_COUNT},
        {1, -1, INVALID_PROBE_SEED},
        {1, 256, INVALID_PROBE_SEED},
    };
    for (const auto& c : cases) {
        bool emitted = false;
        try {
            blocks(c.sample_count, c.seed, [&](const ProbeMessage&) { emitted = true; });
            // Reached when blocks returns without throwing. An exception of another type isn't
            // caught below and fails the test too.
            ADD_FAILURE() << c.sample_count << "/" << c.seed << " accepted";
        } catch (const ProbeError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // Parameters must be checked before the first message goes out, so a caller never sees
        // progress from a refused run.
        EXPECT_FALSE(emitted);
    }
}

}  // namespace

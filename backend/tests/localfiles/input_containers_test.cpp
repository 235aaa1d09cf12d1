// Recordings streamed into the desktop's store in every WAV container that a
// reader of the program takes: little-endian RIFF, and the big-endian RIFX
// and 64-bit RF64 files that the EGG recording reader opens. The files are
// real ones, written by sox and ffmpeg.
#include <fstream>
#include <iterator>

#include "localfiles/local_fixture.h"

namespace localfiles_test {
namespace {

const fs::path CONTAINERS = fs::path(ZAV_SOURCE_DIR) / "packages/phonetic_core/tests/fixtures/wav";

Bytes read_fixture(const std::string& name) {
    std::ifstream in(CONTAINERS / name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string stream_whole(LocalAcousticFiles& files, const Bytes& bytes, const std::string& name) {
    const std::string id = files.begin_stream_input(name, "audio", static_cast<std::int64_t>(bytes.size()));
    for (std::size_t at = 0; at < bytes.size(); at += zav_worker::MAX_PIECE_BYTES) {
        const std::size_t n = std::min<std::size_t>(zav_worker::MAX_PIECE_BYTES, bytes.size() - at);
        files.append_stream_input(id, std::span(bytes).subspan(at, n));
    }
    return id;
}

TEST_F(LocalFilesTest, RecordingsInEveryContainerAReaderTakesAreRegisteredWithTheirLayout) {
    for (const char* name : {"espeak_ma_riff.wav", "espeak_ma_rifx.wav", "espeak_ma_rf64.wav"}) {
        const Bytes bytes = read_fixture(name);
        ASSERT_FALSE(bytes.empty()) << name;
        zav_worker::StoredInput stored;
        ASSERT_EQ(job_error([&] { stored = files().finish_stream_input(stream_whole(files(), bytes, name)); }),
                  std::make_pair(std::string("(none)"), 0))
            << name;
        EXPECT_EQ(stored.sha256, sha_of(bytes)) << name << ": the file is kept as it came";
        EXPECT_EQ(saved_record(stored.asset_id)["state"], "ready") << name;

        const zav_worker::ResolvedInput input{stored.asset_id, "audio", stored.sha256, std::nullopt,
                                              static_cast<std::int64_t>(bytes.size()), name};
        const auto layout = files().audio_layout(input);
        ASSERT_TRUE(layout.has_value()) << name;
        EXPECT_EQ(layout->channels, 2) << name;
        EXPECT_EQ(layout->sample_rate_hz, 8000) << name;
        EXPECT_EQ(layout->frames, 2000) << name;
    }
}

TEST_F(LocalFilesTest, AnRF64WhoseSizesLieIsStillRefusedAsAnInvalidSource) {
    // The ds64 chunk declares 4 GiB of samples in a file of 8 KB.
    Bytes lying = read_fixture("espeak_ma_rf64.wav");
    ASSERT_GT(lying.size(), 36u);
    ASSERT_EQ(text_of(Bytes(lying.begin() + 12, lying.begin() + 16)), "ds64");
    const std::size_t data_size_at = 12 + 8 + 8;
    for (int k = 0; k < 8; ++k) lying[data_size_at + k] = k == 4 ? 1 : 0;
    EXPECT_EQ(job_error([&] { files().finish_stream_input(stream_whole(files(), lying, "lies.wav")); }),
              std::make_pair(std::string("m01_invalid_source"), 422));
}

}  // namespace
}  // namespace localfiles_test

// Listening copies of recordings: which files pass through unchanged, the
// rate a converted copy takes, its samples across the 10-second pieces, the
// note, and the refusals; and the provider's cached preview of a granted
// file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "support/desktop_support.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/annotation.h"
#include "zav_desktop/annotation_audio.h"
#include "zav_desktop/file_access.h"
#include "zav_desktop/file_provider.h"
#include "zav_desktop/native_i18n.h"
#include "zav_worker/io/base64.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using desktop_test::read_file;
using desktop_test::TempDir;

// Writes interleaved frames through libsndfile.
void write_sound(const fs::path& path, int format, int rate, int channels, const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    if (!samples.empty()) {
        ASSERT_EQ(sf_writef_float(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels)),
                  static_cast<sf_count_t>(samples.size() / channels));
    }
    sf_close(file);
}

std::vector<float> sine(int rate, double seconds, int channels, double hz, double amplitude) {
    const auto frames = static_cast<std::size_t>(std::llround(rate * seconds));
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            // Each channel a little louder than the one before, so that a
            // swapped or dropped channel shows.
            out[i * channels + c] = static_cast<float>(amplitude * (1.0 + 0.1 * c) *
                                                       std::sin(2 * std::numbers::pi * hz * i / rate));
        }
    }
    return out;
}

struct Wav {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::vector<std::int16_t> samples;
};

std::uint32_t le(const std::string& bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// Reads the canonical 44-byte header and the samples after it.
Wav parse_canonical(const std::string& bytes) {
    Wav wav;
    EXPECT_GE(bytes.size(), 44u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(le(bytes, 4, 4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le(bytes, 20, 2), 1u);
    wav.channels = static_cast<std::uint16_t>(le(bytes, 22, 2));
    wav.rate = le(bytes, 24, 4);
    EXPECT_EQ(le(bytes, 28, 4), wav.rate * wav.channels * 2);
    wav.bits = static_cast<std::uint16_t>(le(bytes, 34, 2));
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(le(bytes, 40, 4), bytes.size() - 44);
    wav.samples.resize((bytes.size() - 44) / 2);
    std::memcpy(wav.samples.data(), bytes.data() + 44, wav.samples.size() * 2);
    return wav;
}

class Fd {
public:
    explicit Fd(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Fd() { ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string refusal(const fs::path& path, std::uint64_t budget = MAX_PREVIEW_BYTES) {
    try {
        Fd fd(path);
        preview_audio(fd.get(), budget);
    } catch (const FileAccessError& e) {
        return e.what();
    }
    return "<none>";
}

TEST(AnnotationAudio, APlainFileWithinTheBudgetIsSentAsItIs) {
    TempDir temp;
    const fs::path path = temp / "stereo.wav";
    write_sound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 22'050, 2, sine(22'050, 1.5, 2, 220, 0.5));
    Fd fd(path);
    // The hash leaves the stream at its start.
    ASSERT_EQ(::lseek(fd.get(), 100, SEEK_SET), 100);
    const std::string bytes = read_file(path);
    EXPECT_EQ(source_hash(fd.get()), zav_worker::sha256_hex(bytes));
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
    // Both channels, without preserve_channels: the file itself.
    const AudioPreview preview = preview_audio(fd.get());
    EXPECT_EQ(preview.payload, bytes);
    EXPECT_EQ(preview.sha256, zav_worker::sha256_hex(bytes));
    EXPECT_EQ(preview.note, "");
    EXPECT_DOUBLE_EQ(preview.duration, 1.5);
}

TEST(AnnotationAudio, ALongRecordingBecomesTheHighestRateThatFitsWithTheSamplesInPlace) {
    TempDir temp;
    const fs::path path = temp / "long.wav";
    // 25 s crosses two piece boundaries (10 s and 20 s).
    const int rate = 44'100;
    const double seconds = 25.0;
    const double hz = 440.0;
    write_sound(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, 2, sine(rate, seconds, 2, hz, 0.5));
    const std::uint64_t frames = static_cast<std::uint64_t>(rate * seconds);
    // Room for 8 kHz (200,000 frames) but not 11.025 kHz (275,625 frames).
    const std::uint64_t budget = 44 + 2 * 250'000;
    Fd fd(path);
    const AudioPreview preview = preview_audio(fd.get(), budget);
    EXPECT_EQ(preview.note, "轻量预览：8 kHz / 16 位 / 第一声道；原文件 44.1 kHz / 2 声道，计算与切分仍使用原文件。");
    EXPECT_DOUBLE_EQ(preview.duration, seconds);
    EXPECT_EQ(preview.sha256, zav_worker::sha256_hex(read_file(path)));
    const Wav wav = parse_canonical(preview.payload);
    EXPECT_EQ(wav.rate, 8'000u);
    EXPECT_EQ(wav.channels, 1u);
    EXPECT_EQ(wav.bits, 16u);
    ASSERT_EQ(wav.samples.size(), frames * 8'000 / rate);
    // The first channel's sine at the new rate, also across the pieces'
    // joins; the filter's edges at the very start and end are left out.
    double worst = 0;
    for (std::size_t j = 200; j + 200 < wav.samples.size(); ++j) {
        const double expected = 0.5 * 32768 * std::sin(2 * std::numbers::pi * hz * j / 8'000.0);
        worst = std::max(worst, std::abs(wav.samples[j] - expected));
    }
    EXPECT_LT(worst, 40.0);
}

TEST(AnnotationAudio, AnRf64FileIsConvertedAtItsOwnRateWithSamplesRoundedAndClipped) {
    TempDir temp;
    const fs::path path = temp / "small.rf64.wav";
    const std::vector<float> samples{1.0f, -1.0f, 0.5f, -0.5f, 1.5f / 32768, 2.5f / 32768, -0.25f, 0.0f};
    write_sound(path, SF_FORMAT_RF64 | SF_FORMAT_FLOAT, 16'000, 2, samples);
    Fd fd(path);
    for (const bool all : {false, true}) {
        const AudioPreview preview = preview_audio(fd.get(), MAX_PREVIEW_BYTES, all);
        const Wav wav = parse_canonical(preview.payload);
        EXPECT_EQ(wav.rate, 16'000u);
        if (all) {
            EXPECT_EQ(preview.note, "轻量预览：16 kHz / 16 位 / 2 声道；原文件 16 kHz / 2 声道，计算与切分仍使用原文件。");
            // 1.0 clips to 32767; halves round to even (1.5 → 2, 2.5 → 2).
            EXPECT_EQ(wav.samples, (std::vector<std::int16_t>{32767, -32768, 16384, -16384, 2, 2, -8192, 0}));
        } else {
            EXPECT_EQ(wav.samples, (std::vector<std::int16_t>{32767, 16384, 2, -8192}));
        }
    }
}

TEST(AnnotationAudio, RefusalsCarryTheCatalogueTexts) {
    TempDir temp;
    const std::string format = native_text(nullptr, "errors.annotationAudio.previewWavFormat");
    write_sound(temp / "empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16'000, 1, {});
    write_sound(temp / "slow.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 7'999, 1, sine(7'999, 0.1, 1, 100, 0.1));
    write_sound(temp / "nine.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16'000, 9, sine(16'000, 0.1, 9, 100, 0.1));
    write_sound(temp / "aiff.wav", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16'000, 1, sine(16'000, 0.1, 1, 100, 0.1));
    write_sound(temp / "second.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8'000, 1, sine(8'000, 1.0, 1, 100, 0.1));
    desktop_test::write_file(temp / "text.wav", "not a recording at all, only words");
    const struct {
        const char* name;
        std::uint64_t budget;
        std::string text;
    } cases[] = {
        {"empty.wav", MAX_PREVIEW_BYTES, format},
        {"slow.wav", MAX_PREVIEW_BYTES, format},
        {"nine.wav", MAX_PREVIEW_BYTES, format},
        {"aiff.wav", MAX_PREVIEW_BYTES, format},
        {"text.wav", MAX_PREVIEW_BYTES, native_text(nullptr, "errors.annotationAudio.wavPreviewFailed")},
        // 8,000 frames at 8 kHz cannot fit 1,000 bytes.
        {"second.wav", 1'000, native_text(nullptr, "errors.annotationAudio.previewStillTooLong")},
    };
    for (const auto& row : cases) EXPECT_EQ(refusal(temp / row.name, row.budget), row.text) << row.name;
}

TEST(AnnotationAudio, TheProviderCachesOnePreviewAndSpectrogramsUseIt) {
    TempDir temp;
    fs::create_directory(temp / "takes");
    write_sound(temp / "takes/a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 16'000, 1, sine(16'000, 2.0, 1, 200, 0.3));
    write_sound(temp / "takes/b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16'000, 1, sine(16'000, 0.5, 1, 200, 0.3));
    // a.wav (96 kB) is over this budget, b.wav (16 kB) within it.
    FileProvider provider(FileProvider::Options{.max_bytes = 80'000});
    const std::string grant =
        provider.choose("input", [&] { return std::optional<fs::path>(temp / "takes"); })->id;
    std::map<std::string, std::string> ids;
    for (const auto& listed : provider.list(grant)) ids[listed.name] = listed.id;

    EXPECT_FALSE(provider.has_preview_source(ids["a.wav"]));
    const nlohmann::json a = provider.audio_preview(ids["a.wav"]);
    EXPECT_EQ(a["sha256"], zav_worker::sha256_hex(read_file(temp / "takes/a.wav")));
    EXPECT_DOUBLE_EQ(a["sourceDuration"].get<double>(), 2.0);
    EXPECT_EQ(a["previewNote"], "轻量预览：16 kHz / 16 位 / 1 声道；原文件 16 kHz / 1 声道，计算与切分仍使用原文件。");
    EXPECT_TRUE(provider.has_preview_source(ids["a.wav"]));
    const auto [spectrogram, digest] = provider.spectrogram_payload(ids["a.wav"]);
    EXPECT_EQ(base64_standard(spectrogram), a["base64"]);
    EXPECT_EQ(digest, a["sha256"]);

    // b's preview replaces a's in the cache; a's spectrogram payload is made
    // again, the same.
    const nlohmann::json b = provider.audio_preview(ids["b.wav"]);
    EXPECT_EQ(b["base64"], base64_standard(read_file(temp / "takes/b.wav")));
    EXPECT_EQ(b["previewNote"], "");
    EXPECT_EQ(base64_standard(provider.spectrogram_payload(ids["a.wav"]).first), a["base64"]);

    // Every call checks the grant again: an edited file is refused, even
    // though its preview is cached.
    desktop_test::write_file(temp / "takes/a.wav", "changed");
    EXPECT_THROW(provider.audio_preview(ids["a.wav"]), FileAccessError);
}

// The annotation editor's listening copy of a recording the spectrogram
// cannot read whole is what the spectrogram of the visible window is drawn
// from, made again the same way once another preview took the cache.
TEST(AnnotationAudio, TheEditorsListeningCopyFeedsSpectrogramsOfARecordingTooLargeToRead) {
    TempDir temp;
    // A-law is no plain encoding: the editor gets a 16-bit copy with a note.
    write_sound(temp / "long.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 16'000, 1, sine(16'000, 2.0, 1, 200, 0.3));
    write_sound(temp / "other.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8'000, 1, sine(8'000, 0.5, 1, 200, 0.3));
    write_sound(temp / "stereo.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 8'000, 2, sine(8'000, 0.5, 2, 200, 0.3));
    // The spectrogram reads at most 20,000 bytes here; the recording is 32 kB.
    FileProvider provider(FileProvider::Options{.max_bytes = 20'000});
    AnnotationFiles files(provider);
    const std::string grant = provider.choose("input", [&] { return std::optional<fs::path>(temp.path()); })->id;
    std::map<std::string, std::string> ids;
    for (const auto& item : files.invoke({{"op", "annotation_scan"}, {"directory", grant}})) {
        ids[item["name"].get<std::string>()] = item["id"].get<std::string>();
    }
    EXPECT_THROW(provider.spectrogram_payload(ids["long.wav"]), FileAccessError);

    const nlohmann::json copy = files.invoke({{"op", "annotation_audio"}, {"id", ids["long.wav"]}});
    EXPECT_NE(copy["previewNote"], "");
    const auto [payload, digest] = provider.spectrogram_payload(ids["long.wav"]);
    EXPECT_EQ(base64_standard(payload), copy["base64"]);
    EXPECT_EQ(digest, zav_worker::sha256_hex(read_file(temp / "long.wav")));

    const nlohmann::json other = provider.audio_preview(ids["other.wav"]);
    EXPECT_EQ(other["previewNote"], "");
    EXPECT_EQ(base64_standard(provider.spectrogram_payload(ids["long.wav"]).first), copy["base64"]);
    // The listening preview keeps every channel: it is made for itself, never
    // taken from the editor's mixed copy of the same file.
    const nlohmann::json mixed = files.invoke({{"op", "annotation_audio"}, {"id", ids["stereo.wav"]}});
    const nlohmann::json listening = provider.audio_preview(ids["stereo.wav"]);
    const auto channels = [](const nlohmann::json& answer) {
        return zav_worker::io::base64_decode_strict(answer["base64"].get<std::string>()).value().at(22);
    };
    EXPECT_EQ(channels(mixed), 1);
    EXPECT_EQ(channels(listening), 2);
    EXPECT_EQ(base64_standard(provider.spectrogram_payload(ids["stereo.wav"]).first), listening["base64"]);
    // A pass-through copy leaves the spectrogram on the file itself.
    files.invoke({{"op", "annotation_audio"}, {"id", ids["other.wav"]}});
    EXPECT_EQ(provider.spectrogram_payload(ids["other.wav"]).first, read_file(temp / "other.wav"));
}

}  // namespace
}  // namespace zav_desktop

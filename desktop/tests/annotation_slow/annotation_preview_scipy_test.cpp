// Listening copies against scipy: the converted preview of a recording equals
// scipy.signal.resample_poly of its first channel, rounded to 16 bits, within
// one step, over the source rates and ladder targets users meet; and an hour
// of 44.1 kHz stereo becomes 8 kHz mono with its note.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/desktop_support.h"
#include "zav_desktop/annotation_audio.h"
#include "zav_desktop/file_access.h"

namespace zav_desktop {
namespace {

namespace fs = std::filesystem;
using desktop_test::TempDir;

// Speech-like test signal: a few partials under a slow envelope and a little
// noise, different in every channel, written as 16-bit PCM in blocks.
void write_signal(const fs::path& path, int rate, int channels, double seconds, int partials = 12) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    std::mt19937 noise(7);
    std::normal_distribution<double> gauss(0.0, 0.01);
    const auto frames = static_cast<std::int64_t>(std::llround(rate * seconds));
    std::vector<float> block;
    for (std::int64_t start = 0; start < frames; start += 65'536) {
        const std::int64_t n = std::min<std::int64_t>(65'536, frames - start);
        block.assign(static_cast<std::size_t>(n * channels), 0.0f);
        for (std::int64_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(start + i) / rate;
            const double envelope = 0.5 + 0.4 * std::sin(2 * M_PI * 1.7 * t);
            for (int c = 0; c < channels; ++c) {
                const double f0 = 110.0 + 40.0 * c;
                double v = 0;
                for (int k = 1; k <= partials; ++k) v += std::sin(2 * M_PI * f0 * k * t + 0.3 * k) / k;
                block[static_cast<std::size_t>(i * channels + c)] = static_cast<float>(0.25 * envelope * v + gauss(noise));
            }
        }
        ASSERT_EQ(sf_writef_float(file, block.data(), n), n);
    }
    sf_close(file);
}

AudioPreview preview_of(const fs::path& path, std::uint64_t budget) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    AudioPreview preview = preview_audio(fd, budget);
    ::close(fd);
    return preview;
}

std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

// The largest difference, in 16-bit steps, between the preview and scipy's
// resample_poly of the source's first channel (read as libsndfile reads it:
// 16-bit integers over 32768).
int scipy_difference(const fs::path& source, const fs::path& preview, int rate, int target) {
    const fs::path script = source.parent_path() / "compare.py";
    std::ofstream(script) << R"(import sys, math
import numpy as np
from scipy.io import wavfile
from scipy.signal import resample_poly
src, prev, rate, target = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
_, x = wavfile.read(src, mmap=True)
x = (x[:, 0] if x.ndim == 2 else x).astype(np.float64) / 32768.0
g = math.gcd(rate, target)
y = resample_poly(x, target // g, rate // g) if target != rate else x
q = np.clip(np.rint(y * 32768.0), -32768, 32767).astype(np.int64)
_, p = wavfile.read(prev)
print(len(p), len(q), int(np.max(np.abs(p.astype(np.int64) - q))) if len(p) == len(q) else -1)
)";
    const fs::path out = source.parent_path() / "compare.txt";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + source.string() + "' '" +
                                preview.string() + "' " + std::to_string(rate) + " " + std::to_string(target) + " > '" +
                                out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << "python3 with numpy and scipy is needed (scripts/packages.txt)";
    std::ifstream in(out);
    std::size_t ours = 0, theirs = 0;
    int difference = -2;
    in >> ours >> theirs >> difference;
    EXPECT_EQ(ours, theirs);
    return difference;
}

TEST(AnnotationPreviewScipy, ConvertedPreviewsEqualScipyWithinOneStep) {
    struct Case {
        int rate;
        int channels;
        double seconds;
        std::uint64_t frames_budget;  // largest output frames the budget allows
        int target;
    };
    const Case cases[] = {
        {44'100, 2, 120.0, 1'000'000, 8'000},   // up 80, down 441
        {48'000, 1, 60.0, 1'000'000, 16'000},   // 1/3
        {22'050, 1, 60.0, 800'000, 12'000},     // 240/441
        {96'000, 2, 20.0, 700'000, 32'000},     // 1/3
        {16'000, 1, 30.0, 300'000, 8'000},      // 1/2
        {44'100, 1, 25.0, 1'000'000, 32'000},   // 320/441
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        TempDir temp;
        const fs::path source = temp / "source.wav";
        write_signal(source, c.rate, c.channels, c.seconds);
        const AudioPreview preview = preview_of(source, WAV_HEADER_BYTES + 2 * c.frames_budget);
        ASSERT_EQ(static_cast<int>(le32(preview.payload, 24)), c.target);
        std::ofstream(temp / "preview.wav", std::ios::binary) << preview.payload;
        const int difference = scipy_difference(source, temp / "preview.wav", c.rate, c.target);
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, 1);
    }
}

TEST(AnnotationPreviewScipy, AnHourOf44kStereoBecomes8kMonoWithItsNote) {
    TempDir temp;
    const fs::path source = temp / "hour.wav";
    write_signal(source, 44'100, 2, 3'600.0, 1);
    const AudioPreview preview = preview_of(source, MAX_PREVIEW_BYTES);
    EXPECT_EQ(preview.note, "轻量预览：8 kHz / 16 位 / 第一声道；原文件 44.1 kHz / 2 声道，计算与切分仍使用原文件。");
    EXPECT_EQ(le32(preview.payload, 24), 8'000U);
    EXPECT_EQ(le32(preview.payload, 40), 2U * 28'800'000U);
    EXPECT_DOUBLE_EQ(preview.duration, 3'600.0);
    // Too long even at 8 kHz for a smaller budget.
    try {
        preview_of(source, 44 + 2 * 28'799'999ULL);
        ADD_FAILURE() << "no refusal";
    } catch (const FileAccessError& e) {
        EXPECT_STREQ(e.what(), "录音过长，8 kHz 轻量预览仍超过当前内存预算，请分段打开。");
    }
}

}  // namespace
}  // namespace zav_desktop

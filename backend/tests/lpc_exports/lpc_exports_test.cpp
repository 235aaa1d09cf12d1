// The export names of an LPC job's files and its spectrum figure, decoded
// back from the PNG bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "phonetic_core/lpc.h"
#include "zav_worker/figures/png.h"
#include "zav_worker/lpc_exports.h"

namespace {

namespace ex = zav_worker::lpc_exports;
namespace lpc = phonetic_core::lpc;
using Json = nlohmann::ordered_json;

TEST(LpcExportNames, BaseFromInputLabelAndSettingsTimes) {
    EXPECT_EQ(ex::export_names("x.wav", "", 0.0, 0.5),
              (Json{{"lpc.zav.json", "LPC_x_0.000000-0.500000s.zav.json"},
                    {"lpc_SPECTRUM.png", "LPC_x_0.000000-0.500000s_SPECTRUM.png"},
                    {"lpc_AUDIO.wav", "LPC_x_0.000000-0.500000s_AUDIO.wav"}}));
    EXPECT_EQ(ex::export_names("vowel a.wav", "a", 0.1, 0.25)["lpc.zav.json"],
              "LPC_vowel a_a_0.100000-0.250000s.zav.json");

    struct Case {
        std::string input;
        std::string label;
        std::string base;
    };
    const std::string times = "_1.000000-2.000000s";
    const std::string hundred(100, 'b');
    const std::vector<Case> cases = {
        {"dir/sub/take.1.wav", "i", "LPC_take.1_i" + times},        // last component, last extension
        {"C:\\rec\\take.wav", "", "LPC_take" + times},
        {"a.wav", "x/y:z<w>\"v|u?t*s\\r", "LPC_a_x_y_z_w__v_u_t_s_r" + times},
        {"a.wav", "tab\there\nend", "LPC_a_tab_here_end" + times},
        {" ..a.wav", "b._ ", "LPC_a_b" + times},                     // ends stripped
        {".wav", "", "LPC_wav" + times},                              // a leading dot is no extension
        {"...", "", "LPC_LPC" + times},                               // nothing left: "LPC"
        {"a.wav", hundred, "LPC_a_" + hundred.substr(0, 98) + times},  // 100 characters
        {"ɑ.wav", std::string(120, 'e') + "\u0301", "LPC_ɑ_" + std::string(98, 'e') + times},
        {"元音.wav", "ɑ̃", "LPC_元音_ɑ̃" + times},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ex::export_names(c.input, c.label, 1.0, 2.0)["lpc_AUDIO.wav"], c.base + "_AUDIO.wav")
            << c.input << " | " << c.label;
    }
    // Six decimals of the settings' times as given, rounded.
    EXPECT_EQ(ex::export_names("a.wav", "", 0.0000004, 1.0000006)["lpc.zav.json"], "LPC_a_0.000000-1.000001s.zav.json");
}

class LpcFigure : public ::testing::Test {
protected:
    // Resolved fonts as the child records them (families of Debian's font
    // packages; the digests play no part in drawing).
    static Json fonts() {
        const auto role = [](const char* family) {
            return Json{{"requested", family}, {"family", family}, {"sha256", std::string(64, '0')}};
        };
        return Json{{"schema_version", "font/1"},
                    {"size_px", 12},
                    {"zh", role("Noto Sans CJK SC")},
                    {"latin", role("DejaVu Sans")},
                    {"ipa", role("Doulos SIL")}};
    }
    static lpc::LPCResult result() {
        std::vector<double> x(800);
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = std::sin(0.3 * static_cast<double>(i)) + 0.5 * std::sin(1.1 * static_cast<double>(i)) +
                   0.01 * std::sin(2.9 * static_cast<double>(i * i % 97));
        }
        return lpc::compute_spectrum(x, 16000, lpc::LPCConfig::make(12, 8000, -60, 40));
    }
    static Json settings() { return Json{{"freq_max_hz", 8000.0}}; }

    // The first row that is dark across more than half the page: the top
    // edge of the axes' frame.
    static int frame_top(const zav_worker::figures::Pixels& image) {
        for (int y = 0; y < image.height; ++y) {
            if (dark_pixels(image, y, y + 1) > image.width / 2) return y;
        }
        return -1;
    }

    // Dark pixels in the rows [top, bottom).
    static int dark_pixels(const zav_worker::figures::Pixels& image, int top, int bottom) {
        int count = 0;
        for (int y = top; y < bottom; ++y) {
            for (int x = 0; x < image.width; ++x) {
                const auto p = image.at(x, y);
                if (p.r < 100 && p.g < 100 && p.b < 100) ++count;
            }
        }
        return count;
    }
};

TEST_F(LpcFigure, PageOfTheFixedSizeWithCurveAndTitle) {
    const Json evidence = fonts();
    const auto titled = ex::plot_bytes(result(), settings(), "ɑː", evidence);
    const auto bare = ex::plot_bytes(result(), settings(), "", evidence);
    const auto image = zav_worker::figures::decode_png(titled);
    EXPECT_EQ(image.width, 2400);
    EXPECT_EQ(image.height, 1350);
    EXPECT_EQ(image.at(2, 2).r, 255);  // white page
    const auto plain = zav_worker::figures::decode_png(bare);
    // The title takes room above the frame, which moves down by at least a
    // line of 9-point text (37.5 pixels at 300 dpi); the ink is there.
    const int top = frame_top(image);
    const int plain_top = frame_top(plain);
    ASSERT_GT(plain_top, 0);
    EXPECT_GT(top - plain_top, 30);
    EXPECT_GT(dark_pixels(image, 0, top - 30), 200);
    EXPECT_EQ(dark_pixels(plain, 0, plain_top - 30), 0);
    // The curve: far more dark pixels inside the page than axes and text alone.
    EXPECT_GT(dark_pixels(image, 0, image.height), 20'000);

    // A label of 200 characters with combining marks is drawn, not refused.
    std::string long_label;
    for (int i = 0; i < 100; ++i) long_label += "a\u0303";
    EXPECT_EQ(zav_worker::figures::decode_png(ex::plot_bytes(result(), settings(), long_label, evidence)).width, 2400);
    EXPECT_THROW(ex::plot_bytes(result(), settings(), "", Json::object()), std::invalid_argument);
}

}  // namespace

// Admission of feedback images: what is accepted and how it is re-encoded,
// and the files refused before or while decoding.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>

#include "feedback/images.h"
#include "zav_api/feedback.h"
#include "zav_api/feedback_image.h"

namespace feedback_test {
namespace {

using zav_api::FeedbackError;
using zav_api::reencode_image;

// A PNG written by hand, for the colour types OpenCV does not write
// (palette, grey with a tRNS colour) and for lying headers.
std::string chunk(const std::string& type, const std::string& data) {
    std::string out;
    const auto length = static_cast<std::uint32_t>(data.size());
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((length >> shift) & 0xff));
    out += type + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((crc >> shift) & 0xff));
    return out;
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// 8-bit rows of `width` samples, filter byte 0 before each.
std::string hand_png(std::uint32_t width, std::uint32_t height, int colour_type, const std::string& rows,
                     const std::string& extra_before_data = {}) {
    std::string ihdr = be32(width) + be32(height) + std::string{8, static_cast<char>(colour_type), 0, 0, 0};
    uLongf size = compressBound(rows.size());
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()), rows.size());
    packed.resize(size);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + extra_before_data + chunk("IDAT", packed) +
           chunk("IEND", "");
}

cv::Mat decode(const std::string& bytes) {
    const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data()));
    return cv::imdecode(raw, cv::IMREAD_UNCHANGED);
}

TEST(FeedbackImage, OpaqueImagesBecomeJpegAndTransparentOnesPng) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* mime;
    };
    const Case cases[] = {
        {"rgb png", encode(picture(64, 48, 3), ".png"), "image/jpeg"},
        {"grey png", encode(picture(64, 48, 1), ".png"), "image/jpeg"},
        {"rgba png", encode(picture(64, 48, 4), ".png"), "image/png"},
        {"jpeg", encode(picture(64, 48, 3), ".jpg"), "image/jpeg"},
        {"lossy webp", encode(picture(64, 48, 3), ".webp", {cv::IMWRITE_WEBP_QUALITY, 80}), "image/jpeg"},
        {"webp with alpha", encode(picture(64, 48, 4), ".webp", {cv::IMWRITE_WEBP_QUALITY, 101}), "image/png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = reencode_image(c.bytes);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->mime, c.mime);
        const cv::Mat back = decode(out->bytes);
        ASSERT_FALSE(back.empty());
        EXPECT_EQ(back.cols, 64);
        EXPECT_EQ(back.rows, 48);
        EXPECT_EQ(back.channels(), std::string(c.mime) == "image/png" ? 4 : 3);
    }
}

TEST(FeedbackImage, DeclaredTransparentColoursKeepTheirTransparency) {
    // Grey 2×1: sample 7 is declared transparent.
    const std::string grey = hand_png(2, 1, 0, std::string("\0\x07\xc8", 3), chunk("tRNS", std::string("\0\x07", 2)));
    // Palette of two colours, the first fully transparent.
    const std::string palette = hand_png(2, 1, 3, std::string("\0\0\x01", 3),
                                         chunk("PLTE", std::string("\xff\0\0\0\0\xff", 6)) +
                                             chunk("tRNS", std::string("\0", 1)));
    for (const auto& bytes : {grey, palette}) {
        const auto out = reencode_image(bytes);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->mime, "image/png");
        const cv::Mat back = decode(out->bytes);
        ASSERT_EQ(back.channels(), 4);
        EXPECT_EQ(back.at<cv::Vec4b>(0, 0)[3], 0);
        EXPECT_EQ(back.at<cv::Vec4b>(0, 1)[3], 255);
    }
}

TEST(FeedbackImage, HeadersAreReadWithoutDecoding) {
    const auto jpeg = zav_api::read_image_header(encode(picture(33, 21, 3), ".jpg"));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->format, zav_api::ImageFormat::jpeg);
    EXPECT_EQ(jpeg->width, 33u);
    EXPECT_EQ(jpeg->height, 21u);
    for (const int q : {80, 101}) {  // lossy VP8 and lossless VP8L
        const auto webp = zav_api::read_image_header(encode(picture(33, 21, 3), ".webp", {cv::IMWRITE_WEBP_QUALITY, q}));
        ASSERT_TRUE(webp);
        EXPECT_EQ(webp->width, 33u);
        EXPECT_EQ(webp->height, 21u);
    }
    // A small file that claims 10,000 × 10,000 pixels: its header is read,
    // and the file is refused without a pixel being decoded.
    const std::string bomb = hand_png(10000, 10000, 0, std::string(64, '\0'));
    ASSERT_LT(bomb.size(), 200u);
    const auto header = zav_api::read_image_header(bomb);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->width, 10000u);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(reencode_image(bomb));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
}

TEST(FeedbackImage, PixelBoundIsTwelveMegapixels) {
    EXPECT_TRUE(reencode_image(encode(cv::Mat(3000, 4000, CV_8UC3, cv::Scalar(10, 20, 30)), ".png")));
    EXPECT_FALSE(reencode_image(encode(cv::Mat(3000, 4001, CV_8UC3, cv::Scalar(10, 20, 30)), ".png")));
}

TEST(FeedbackImage, BrokenForeignAndPolyglotFilesAreRefused) {
    const std::string png = encode(picture(40, 30, 3), ".png");
    const std::string jpeg = encode(picture(40, 30, 3), ".jpg");
    const std::string webp = encode(picture(40, 30, 3), ".webp");
    const std::string bmp = encode(picture(40, 30, 3), ".bmp");
    const std::string zip_tail = std::string("PK\x03\x04", 4) + std::string(40, 'z');
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"bmp", bmp},
        {"text", "not an image at all"},
        {"png cut in half", png.substr(0, png.size() / 2)},
        {"png without its end", png.substr(0, png.size() - 12)},
        {"jpeg cut", jpeg.substr(0, jpeg.size() - 100)},
        {"webp cut", webp.substr(0, webp.size() - 10)},
        {"png with a zip after it", png + zip_tail},
        {"jpeg with a zip after it", jpeg + zip_tail},
        {"png header on jpeg data", png.substr(0, 33) + jpeg},
        {"over 2,000,000 bytes", png + std::string(2'000'001, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(reencode_image(c.bytes));
    }
}

TEST(FeedbackImage, RecordsCarryStrictBase64) {
    const std::string png = encode(picture(8, 8, 4), ".png");
    EXPECT_EQ(zav_api::image_data({{"data", base64(png)}}).mime, "image/png");
    const std::string good = base64(png);
    for (const nlohmann::json& record :
         {nlohmann::json{{"data", good + "\n"}}, nlohmann::json{{"data", good.substr(0, good.size() - 1)}},
          nlohmann::json{{"data", "*" + good.substr(1)}}, nlohmann::json{{"data", ""}}, nlohmann::json{{"data", 5}},
          nlohmann::json{{"bytes", good}}, nlohmann::json("x")}) {
        try {
            zav_api::image_data(record);
            ADD_FAILURE() << record.dump().substr(0, 40);
        } catch (const FeedbackError& e) {
            EXPECT_EQ(e.code(), "invalid_image");
            EXPECT_EQ(e.status(), 422);
        }
    }
}

}  // namespace
}  // namespace feedback_test

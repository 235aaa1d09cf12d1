#pragma once
// Images the feedback tests send, drawn and encoded with OpenCV.
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "zav_worker/io/base64.h"

namespace feedback_test {

inline std::string encode(const cv::Mat& image, const std::string& extension, std::vector<int> params = {}) {
    std::vector<unsigned char> bytes;
    if (!cv::imencode(extension, image, bytes, params)) throw std::runtime_error("test image not encoded");
    return std::string(bytes.begin(), bytes.end());
}

// A smooth colour gradient (compresses well) or uniform noise (does not).
inline cv::Mat picture(int width, int height, int channels, bool noise = false, unsigned seed = 1) {
    cv::Mat image(height, width, CV_8UC(channels));
    if (noise) {
        cv::theRNG().state = seed;
        cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
        return image;
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto* p = image.ptr<unsigned char>(y, x);
            for (int c = 0; c < channels; ++c) p[c] = static_cast<unsigned char>((x * (c + 1) + y * 3) & 0xff);
            if (channels == 4) p[3] = static_cast<unsigned char>(x & 0xff);
        }
    }
    return image;
}

inline std::string base64(const std::string& bytes) {
    return zav_worker::io::base64_encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace feedback_test

#include "zav_worker/images/pictures.h"

#include <cstring>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace zav_worker::images {

namespace {

cv::Mat canvas_of(BgrCanvas canvas) { return cv::Mat(canvas.height, canvas.width, CV_8UC3, canvas.data); }

cv::Point point_of(PixelPoint p) { return cv::Point(p.x, p.y); }

cv::Scalar scalar_of(const std::array<double, 3>& colour) { return cv::Scalar(colour[0], colour[1], colour[2]); }

// An alpha plane for a grey or RGB PNG whose tRNS names one colour: zero
// where a pixel has that colour, full elsewhere. Compared at the decoded
// depth, with low bit depths scaled as the decoder scales them.
cv::Mat transparent_mask(const cv::Mat& image, const TransparentColour& png) {
    const double scale = png.bit_depth < 8 ? 255.0 / ((1 << png.bit_depth) - 1) : 1.0;
    cv::Scalar colour;
    if (png.samples.size() == 1 && image.channels() == 1) {
        colour = cv::Scalar(png.samples[0] * scale);
    } else if (png.samples.size() == 3 && image.channels() == 3) {
        // The decoder's channel order is blue, green, red.
        colour = cv::Scalar(png.samples[2] * scale, png.samples[1] * scale, png.samples[0] * scale);
    } else {
        return cv::Mat(image.size(), CV_8U, cv::Scalar(255));
    }
    cv::Mat equal;
    cv::inRange(image, colour, colour, equal);  // 255 where equal
    cv::Mat alpha;
    cv::bitwise_not(equal, alpha);
    return alpha;
}

}  // namespace

void draw_lines(BgrCanvas canvas, const std::vector<std::pair<PixelPoint, PixelPoint>>& lines,
                const std::array<double, 3>& colour) {
    cv::Mat picture = canvas_of(canvas);
    const cv::Scalar ink = scalar_of(colour);
    for (const auto& [a, b] : lines) cv::line(picture, point_of(a), point_of(b), ink, 1, cv::LINE_AA);
}

void draw_outline(BgrCanvas canvas, const std::vector<PixelPoint>& ring, const std::array<double, 3>& colour,
                  int thickness) {
    if (ring.empty()) return;
    cv::Mat picture = canvas_of(canvas);
    std::vector<cv::Point> points;
    points.reserve(ring.size());
    for (const PixelPoint& p : ring) points.push_back(point_of(p));
    cv::polylines(picture, points, true, scalar_of(colour), thickness, cv::LINE_AA);
}

GreyPicture decode_grey(std::span<const std::uint8_t> raw) {
    GreyPicture out;
    cv::Mat decoded;
    try {
        const cv::Mat buffer(1, static_cast<int>(raw.size()), CV_8UC1, const_cast<std::uint8_t*>(raw.data()));
        decoded = cv::imdecode(buffer, cv::IMREAD_COLOR);
    } catch (const cv::Exception& e) {
        // The decoder's own size limits are a budget.
        const bool budget = e.err.find("validateInputImageSize") != std::string::npos ||
                            e.msg.find("validateInputImageSize") != std::string::npos;
        out.outcome = budget ? GreyPicture::Outcome::over_budget : GreyPicture::Outcome::invalid;
        return out;
    }
    if (decoded.empty() || decoded.depth() != CV_8U) return out;
    cv::Mat grey;
    cv::cvtColor(decoded, grey, cv::COLOR_BGR2GRAY);
    out.outcome = GreyPicture::Outcome::decoded;
    out.rows = grey.rows;
    out.cols = grey.cols;
    out.data.resize(static_cast<std::size_t>(grey.rows) * static_cast<std::size_t>(grey.cols));
    for (int r = 0; r < grey.rows; ++r) {
        std::memcpy(&out.data[static_cast<std::size_t>(r) * static_cast<std::size_t>(grey.cols)], grey.ptr(r),
                    static_cast<std::size_t>(grey.cols));
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> encode_grey_png(const std::uint8_t* grey, int rows, int cols) {
    const cv::Mat m(rows, cols, CV_8UC1, const_cast<std::uint8_t*>(grey));
    std::vector<std::uint8_t> out;
    if (!cv::imencode(".png", m, out)) return std::nullopt;
    return out;
}

std::optional<EncodedPicture> reencode(std::string_view bytes, std::uint32_t width, std::uint32_t height,
                                       const std::optional<TransparentColour>& transparent, int jpeg_quality) {
    try {
        const cv::Mat raw(1, static_cast<int>(bytes.size()), CV_8U,
                          const_cast<char*>(bytes.data()));  // imdecode only reads it
        cv::Mat image = cv::imdecode(raw, cv::IMREAD_UNCHANGED);
        if (image.empty() || image.cols != static_cast<int>(width) || image.rows != static_cast<int>(height)) {
            return std::nullopt;
        }
        const int channels = image.channels();
        if (channels != 1 && channels != 3 && channels != 4) return std::nullopt;
        cv::Mat alpha;
        if (channels != 4 && transparent) alpha = transparent_mask(image, *transparent);
        if (image.depth() == CV_16U) {
            cv::Mat eight;
            image.convertTo(eight, CV_8U, 1.0 / 257.0);
            image = eight;
        } else if (image.depth() != CV_8U) {
            return std::nullopt;
        }
        EncodedPicture out;
        std::vector<unsigned char> encoded;
        // A grey picture is written as colour.
        const auto as_colour = [&] {
            if (channels != 1) return image;
            cv::Mat colour;
            cv::cvtColor(image, colour, cv::COLOR_GRAY2BGR);
            return colour;
        };
        if (channels == 4 || transparent) {
            cv::Mat rgba;
            if (channels == 4) {
                rgba = image;
            } else {
                const cv::Mat colour = as_colour();
                std::vector<cv::Mat> planes;
                cv::split(colour, planes);
                planes.push_back(alpha);
                cv::merge(planes, rgba);
            }
            if (!cv::imencode(".png", rgba, encoded)) return std::nullopt;
            out.mime = "image/png";
        } else {
            if (!cv::imencode(".jpg", as_colour(), encoded, {cv::IMWRITE_JPEG_QUALITY, jpeg_quality})) return std::nullopt;
            out.mime = "image/jpeg";
        }
        out.bytes.assign(encoded.begin(), encoded.end());
        return out;
    } catch (const cv::Exception&) {
        return std::nullopt;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace zav_worker::images

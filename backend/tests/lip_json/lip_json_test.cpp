// The lip data JSON: exact wire bytes, round trips, and every refusal.
#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "zav_worker/io/lip.h"

namespace io = zav_worker::io;
using ojson = nlohmann::ordered_json;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The text of the refusal, and whether it was a LimitError.
std::pair<std::string, bool> refusal_of_decode(const std::string& text) {
    try {
        io::decode_lip(io::as_bytes(text));
    } catch (const io::LimitError& e) {
        return {e.what(), true};
    } catch (const io::FormatError& e) {
        return {e.what(), false};
    }
    return {"(accepted)", false};
}

std::pair<std::string, bool> refusal_of_encode(const ojson& tree) {
    try {
        io::encode_lip(tree);
    } catch (const io::LimitError& e) {
        return {e.what(), true};
    } catch (const io::FormatError& e) {
        return {e.what(), false};
    }
    return {"(accepted)", false};
}

std::string wire(const std::string& data) { return R"({"schema":"zav.lip/1","data":)" + data + "}"; }

}  // namespace

TEST(LipJson, ExactBytesAndRoundTrip) {
    io::LipData d;
    d.relative_times = std::vector<double>{1.0, kNaN, INFINITY, -INFINITY};
    const std::string bytes = io::encode_lip(d);
    EXPECT_EQ(bytes,
              R"({"schema":"zav.lip/1","data":{"relative_times":{"values":[1.0,null,null,null],"nonfinite":[0,1,2,3]},"metadata":{}}})");
    const io::LipData back = io::decode_lip(io::as_bytes(bytes));
    ASSERT_TRUE(back.relative_times);
    const auto& v = *back.relative_times;
    ASSERT_EQ(v.size(), 4U);
    EXPECT_EQ(v[0], 1.0);
    EXPECT_TRUE(std::isnan(v[1]));
    EXPECT_EQ(v[2], INFINITY);
    EXPECT_EQ(v[3], -INFINITY);

    // Numbers as Python writes floats; metadata in its order; unknown keys dropped; UTF-8 kept.
    ojson tree = ojson::parse(R"({"extra":1,"open":[3,0.5],"absolute_timestamps":[1e-05,1e16,1.5e20],
        "metadata":{"source_status":"候補","lip_manual_offset":-0.25,"audio_first_frame_time":null,"other":true}})");
    tree["area"] = ojson::array({kNaN});
    EXPECT_EQ(io::encode_lip(tree),
              R"({"schema":"zav.lip/1","data":{"absolute_timestamps":{"values":[1e-05,1e+16,1.5e+20],"nonfinite":[0,0,0]},)"
              R"("area":{"values":[null],"nonfinite":[1]},"open":{"values":[3.0,0.5],"nonfinite":[0,0]},)"
              R"("metadata":{"audio_first_frame_time":null,"lip_manual_offset":-0.25,"source_status":"候補"}}})");
    const io::LipData m = io::decode_lip(io::as_bytes(io::encode_lip(tree)));
    EXPECT_EQ(m.metadata.source_status, "候補");
    EXPECT_EQ(m.metadata.lip_manual_offset, -0.25);
    EXPECT_FALSE(m.metadata.audio_first_frame_time);
}

TEST(LipJson, EncodingRefusals) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"area":[1.0]})", "Lip time axis required"},
        {R"({"relative_times":[],"area":[1.0]})", "Lip time axis required"},
        {R"({"relative_times":[true]})", "Numeric lip samples required"},
        {R"({"relative_times":1})", "Lip vector required"},
        {R"([1])", "Lip object required"},
        {R"({"relative_times":[1],"metadata":[]})", "Lip metadata object required"},
        {R"({"relative_times":[1],"metadata":{"source_backend":")" + std::string(129, 'a') + R"("}})",
         "Invalid lip alignment mode"},
        {R"({"relative_times":[1],"metadata":{"time_alignment_mode":null}})", "Invalid lip alignment mode"},
        {R"({"relative_times":[1],"metadata":{"lip_manual_offset":false}})", "Invalid lip anchor or offset"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(refusal_of_encode(ojson::parse(text)), std::make_pair(message, false)) << text;
    }
    EXPECT_EQ(refusal_of_encode(ojson::parse(R"({"relative_times":[1],"metadata":{"source_backend":")" +
                                             std::string(128, 'a') + R"("}})")).first,
              "(accepted)");
    ojson offset = ojson::parse(R"({"relative_times":[1],"metadata":{}})");
    offset["metadata"]["lip_manual_offset"] = INFINITY;
    EXPECT_EQ(refusal_of_encode(offset).first, "Nonfinite lip offset");
}

TEST(LipJson, WireRefusals) {
    const std::string ok_t = R"("relative_times":{"values":[0.5],"nonfinite":[0]})";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {wire(R"({"relative_times":{"values":[1e999],"nonfinite":[0]}})"), "Invalid finite lip value"},
        {wire(R"({"relative_times":{"values":[1.0],"nonfinite":[1]}})"), "Nonfinite lip value must be null"},
        {wire(R"({"relative_times":{"values":[null],"nonfinite":[4]}})"), "Invalid lip nonfinite code"},
        {wire(R"({"relative_times":{"values":[null],"nonfinite":[true]}})"), "Invalid lip nonfinite code"},
        {wire(R"({"relative_times":{"values":[null],"nonfinite":[1.0]}})"), "Invalid lip nonfinite code"},
        {wire(R"({"relative_times":{"values":[true],"nonfinite":[0]}})"), "Invalid finite lip value"},
        {wire(R"({"relative_times":{"values":[1,2],"nonfinite":[0]}})"), "Invalid lip masks"},
        {wire(R"({"relative_times":[1.0]})"), "Masked lip vector required"},
        {wire(R"({"relative_times":{"values":[1],"nonfinite":[0],"x":1}})"), "Masked lip vector required"},
        {wire("{" + ok_t + R"(,"metadata":{"lip_manual_offset":1e999}})"), "Nonfinite lip offset"},
        {R"({"schema":"zav.lip/1","data":{)" + ok_t + R"(},"x":0})", "Unsupported lip schema"},
        {R"({"schema":"zav.lip/2","data":{)" + ok_t + "}}", "Unsupported lip schema"},
        {wire("{" + ok_t + "," + ok_t + "}"), "Invalid lip JSON"},
        {wire(R"({"relative_times":{"values":[NaN],"nonfinite":[0]}})"), "Invalid lip JSON"},
        {wire("{" + ok_t), "Invalid lip JSON"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(refusal_of_decode(text), std::make_pair(message, false)) << text;
    }
    // The reason travels as the nested cause.
    auto cause = [](const std::string& text) -> std::string {
        try {
            io::decode_lip(io::as_bytes(text));
        } catch (const io::FormatError& e) {
            try {
                std::rethrow_if_nested(e);
            } catch (const std::exception& inner) {
                return inner.what();
            }
        }
        return "";
    };
    EXPECT_EQ(cause(wire("{" + ok_t + "," + ok_t + "}")), "Duplicate lip JSON key");
    EXPECT_EQ(cause(wire(R"({"relative_times":{"values":[Infinity],"nonfinite":[0]}})")), "Nonstandard JSON number");

    // An anchor beyond the double range reads as null.
    const io::LipData d =
        io::decode_lip(io::as_bytes(wire("{" + ok_t + R"(,"metadata":{"audio_first_frame_time":1e999}})")));
    EXPECT_FALSE(d.metadata.audio_first_frame_time);
    EXPECT_EQ(d.relative_times, std::vector<double>{0.5});
}

TEST(LipJson, BoundsOnBytesAndTrees) {
    // Seventeen nested arrays are refused before parsing, valid JSON or not;
    // brackets inside strings do not count.
    EXPECT_EQ(refusal_of_decode(std::string(17, '[')), std::make_pair(std::string("lip_structure_limit"), true));
    EXPECT_EQ(refusal_of_decode(std::string(16, '[')).first, "Invalid lip JSON");
    EXPECT_EQ(refusal_of_decode(wire(R"({"relative_times":{"values":[1],"nonfinite":[0]},"metadata":{"source_status":"[[[[[[[[[[[[[[[[[["}})"))
                  .first,
              "(accepted)");
    EXPECT_EQ(refusal_of_decode(std::string(200'001, ',')), std::make_pair(std::string("lip_item_limit"), true));
    EXPECT_EQ(refusal_of_decode(std::string(2'000'001, ' ')), std::make_pair(std::string("lip_bytes_exceeded"), true));

    // Five vectors of 9,000 samples pass both ways; of 15,000 the encoder
    // refuses what the decoder could not read back.
    for (std::size_t n : {9'000U, 15'000U}) {
        io::LipData d;
        const std::vector<double> v(n, 0.5);
        d.relative_times = d.area = d.outer_width = d.open = d.circularity = v;
        if (n == 9'000U) {
            const std::string bytes = io::encode_lip(d);
            EXPECT_EQ(io::decode_lip(io::as_bytes(bytes)).open->size(), n);
        } else {
            try {
                io::encode_lip(d);
                FAIL() << "encoded a lip file the reader refuses";
            } catch (const io::LimitError& e) {
                EXPECT_STREQ(e.what(), "lip_structure_limit");
            }
        }
    }
    // The in-memory sample bound.
    io::LipData big;
    big.relative_times = std::vector<double>(1'000'001, 0.0);
    big.area = std::vector<double>(1'000'000, 0.0);
    EXPECT_THROW(io::encode_lip(io::lip_tree(big), io::Limits({.text_items = 10'000'000})), io::LimitError);
}

TEST(LipJson, ByteOrderMarksAndWideEncodings) {
    const std::string utf8 = wire(R"({"relative_times":{"values":[0.25],"nonfinite":[0]},"metadata":{"source_backend":"ä"}})");
    EXPECT_EQ(io::decode_lip(io::as_bytes("\xEF\xBB\xBF" + utf8)).relative_times, std::vector<double>{0.25});
    // UTF-16LE without a mark, and UTF-32BE with one.
    std::u32string cps;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            cps.push_back(c);
            ++i;
        } else {  // two-byte sequences only in this text
            cps.push_back(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
            i += 2;
        }
    }
    std::string le16, be32 = std::string("\x00\x00\xFE\xFF", 4);
    for (char32_t cp : cps) {
        le16.push_back(static_cast<char>(cp & 0xFF));
        le16.push_back(static_cast<char>(cp >> 8));
        be32 += std::string{'\0', '\0', static_cast<char>(cp >> 8), static_cast<char>(cp & 0xFF)};
    }
    for (const std::string& text : {le16, be32}) {
        const io::LipData d = io::decode_lip(io::as_bytes(text));
        EXPECT_EQ(d.metadata.source_backend, "ä");
        EXPECT_EQ(d.relative_times, std::vector<double>{0.25});
    }
}

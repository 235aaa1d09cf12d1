// The preview replies' text: the child's writer gives nlohmann's own compact
// ASCII bytes and the host's reader nlohmann's own value (or failure), with
// the long base64 payloads passed over whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zav_worker/egg_reply_text.h"

namespace {

using zav_worker::egg_reply_text::Json;
using zav_worker::egg_reply_text::LONG_STRING_CHARS;
using zav_worker::egg_reply_text::read_reply;
using zav_worker::egg_reply_text::write_reply;

std::string plain_dump(const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); }

std::string base64_like(std::size_t n, char salt) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(n, 'A');
    for (std::size_t i = 0; i < n; ++i) s[i] = alphabet[(i * 7 + static_cast<std::size_t>(salt)) % 64];
    if (n > 2) s[n - 1] = '=';
    return s;
}

// Values shaped like replies, and strings at the edges of the fast road.
std::vector<Json> values() {
    const std::string big = base64_like(LONG_STRING_CHARS + 5, 3);
    std::string with_quote = big;
    with_quote[100] = '"';
    std::string with_backslash = big;
    with_backslash[7] = '\\';
    std::string with_control = big;
    with_control[9] = '\n';
    std::string non_ascii = big + "音频";
    std::string invalid_utf8 = big;
    invalid_utf8[11] = static_cast<char>(0xff);
    std::string with_nul = big;
    with_nul[0] = '\0';
    Json reply = Json::object();
    reply["input_sha256"] = std::string(64, 'a');
    reply["sample_rate_hz"] = 48000;
    reply["config"] = Json{{"mode", "preview"}, {"roi_start", 610.0}, {"roi_end", nullptr}, {"spec_vmin", -70.5}};
    reply["preview"] = Json{{"cq", {{"times", {0.1, 0.2}}, {"values", {0.5, nullptr}}}},
                            {"movement", Json::array({Json::array({1.5, "rise"})})},
                            {"suggested_db_range", nullptr}};
    reply["psd_base64"] = base64_like(LONG_STRING_CHARS * 3, 1);
    reply["audio_base64"] = base64_like(LONG_STRING_CHARS * 50 + 1, 2);
    reply["audio_start_s"] = 610.0;
    std::vector<Json> out{reply};
    for (const std::string& s : {big, with_quote, with_backslash, with_control, non_ascii, invalid_utf8, with_nul,
                                 std::string(LONG_STRING_CHARS - 1, 'x'), std::string()}) {
        out.push_back(Json{{"audio_base64", s}, {"n", 1}});
        out.push_back(Json::array({s, 1, Json{{"k", s}}, Json::array({s})}));
        out.push_back(Json(s));
    }
    out.push_back(Json{{big, big}});  // a long key
    out.push_back(Json{{"a", Json::object()}, {"b", Json::array()}, {"c", Json::array({1, 2.5, -0.0})}});
    return out;
}

TEST(EggReplyText, WriterGivesTheBytesOfNlohmannsDump) {
    for (const Json& v : values()) {
        EXPECT_EQ(write_reply(v), plain_dump(v)) << plain_dump(v).substr(0, 120);
    }
}

TEST(EggReplyText, ReaderGivesTheValueOfNlohmannsParse) {
    for (const Json& v : values()) {
        // The ASCII text, and the same with raw UTF-8 and with spaces.
        for (const std::string& text : {plain_dump(v), v.dump(-1, ' ', false, Json::error_handler_t::replace),
                                        v.dump(1, '\t', true, Json::error_handler_t::replace)}) {
            const Json expected = Json::parse(text);
            const Json got = read_reply(text);
            EXPECT_EQ(got, expected) << text.substr(0, 120);
            EXPECT_EQ(plain_dump(got), plain_dump(expected));
        }
    }
}

TEST(EggReplyText, ReaderFailsWhereTheParserFails) {
    const std::string big = base64_like(LONG_STRING_CHARS + 1, 5);
    const std::vector<std::string> broken{
        "{\"audio_base64\":\"" + big,                      // unterminated
        "{\"audio_base64\":\"" + big + "\"",               // object not closed
        "{\"audio_base64\":\"" + big + "\"} trailing",     // text after the value
        "{\"audio_base64\" \"" + big + "\"}",              // no colon
        "[\"" + big + "\" \"" + big + "\"]",               // no comma
        "{\"" + big + "\"}",                               // a key without a value
        "{\"a\":\"\\u0000" + big + "\",\"b\":nul}",        // the placeholder's escape, then a fault
        "",
    };
    for (const std::string& text : broken) {
        EXPECT_THROW(Json::parse(text).type(), Json::parse_error) << text.substr(0, 60);
        EXPECT_THROW(read_reply(text).type(), Json::parse_error) << text.substr(0, 60);
    }
}

TEST(EggReplyText, ATextHoldingThePlaceholdersEscapeReadsAsItIs) {
    const std::string big = base64_like(LONG_STRING_CHARS + 1, 6);
    // A genuine NUL-led string beside a long one, and duplicate keys.
    for (const std::string& text : {"{\"a\":\"\\u00000\",\"b\":\"" + big + "\"}",
                                    "{\"b\":\"" + big + "\",\"b\":\"" + big + "x\"}",
                                    "{\"b\":\"" + big + "\",\"b\":1}"}) {
        EXPECT_EQ(read_reply(text), Json::parse(text));
    }
}

}  // namespace

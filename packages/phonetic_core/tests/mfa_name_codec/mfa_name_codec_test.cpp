#include "phonetic_core/transcription/mfa_name_codec.h"

#include <gtest/gtest.h>

namespace {

using namespace phonetic_core::transcription;

TEST(MfaNameCodec, NamesKeepTheirSuffixAndComeBack) {
    const struct {
        const char* name;
        const char* encoded;
    } cases[] = {
        {"utt1.wav", "cvnx_75747431.wav"},
        {"spk1", "cvnx_73706b31"},
        {"\xe8\xaf\xad\xe9\x9f\xb3.wav", "cvnx_e8afade99fb3.wav"},
        {"\xe4\xb8\x80.wav", "cvnx_e4b880.wav"},
        {"a.b.wav", "cvnx_61.b.wav"},
        {"noext", "cvnx_6e6f657874"},
        {".x.wav", "cvnx_2e78.wav"},
        {"ends.", "cvnx_656e64732e"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_fs_name(c.name), c.encoded) << c.name;
        EXPECT_EQ(decode_fs_name(c.encoded), c.name) << c.name;
    }
    EXPECT_EQ(split_name_and_suffix(".x.wav"), std::make_pair(std::string(".x"), std::string(".wav")));
    EXPECT_EQ(split_name_and_suffix("a.b.wav"), std::make_pair(std::string("a"), std::string(".b.wav")));
}

TEST(MfaNameCodec, TextsThatAreNoEncodingDecodeToThemselves) {
    for (const char* text : {"cvnx_6", "cvnx_zz", "cvnx_ff", "cvnx_eda080", "plain", "cvnx"}) {
        EXPECT_EQ(decode_text(text), text);
    }
    EXPECT_EQ(decode_text("cvnx_4142"), "AB");
    EXPECT_EQ(decode_text("cvnx_"), "");
}

}  // namespace

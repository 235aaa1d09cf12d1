// Output names of alignment jobs and the request's settings rules.
#include <gtest/gtest.h>

#include "zav_contracts/m11_models.h"
#include "zav_worker/m11_executor.h"

namespace {

using zav_worker::m11_executor::textgrid_names;
using Names = std::vector<std::string>;

TEST(AlignmentNames, EachItemGetsAUniqueTextGridNameThatNoOtherItemOwns) {
    EXPECT_EQ(textgrid_names({"spk1/a.wav", "spk2/a.wav"}), (Names{"a.TextGrid", "a_2.TextGrid"}));
    EXPECT_EQ(textgrid_names({"spk1/a.wav", "spk2/a.wav", "a_2.wav"}),
              (Names{"a.TextGrid", "a_3.TextGrid", "a_2.TextGrid"}));
    EXPECT_EQ(textgrid_names({"\xe8\xaf\xad\xe9\x9f\xb3/\xe4\xb8\x80.wav"}), (Names{"\xe4\xb8\x80.TextGrid"}));
    EXPECT_EQ(textgrid_names({"x/A.wav", "y/a.WAV", "a.b.wav"}), (Names{"A.TextGrid", "a_2.TextGrid", "a.b.TextGrid"}));
}

TEST(AlignmentRequest, ARetryBeamNotAboveTheBeamBecomesFourBeams) {
    const struct {
        zav_api::Json given, stored;
    } cases[] = {
        {{{"beam", 100}, {"retry_beam", 50}}, {{"beam", 100}, {"retry_beam", 400}}},
        {{{"beam", 10'000}, {"retry_beam", 10'000}}, {{"beam", 10'000}, {"retry_beam", 40'000}}},
        {{{"beam", 10}, {"retry_beam", 11}}, {{"beam", 10}, {"retry_beam", 11}}},
        {zav_api::Json::object(), {{"beam", 100}, {"retry_beam", 400}}},
    };
    for (const auto& c : cases) EXPECT_EQ(zav_api::M11Config().validate(c.given), c.stored) << c.given.dump();
    for (const zav_api::Json& bad : {zav_api::Json{{"beam", 0}}, zav_api::Json{{"beam", 10'001}},
                                     zav_api::Json{{"retry_beam", 40'001}}, zav_api::Json{{"beam", 1.5}}}) {
        EXPECT_THROW(zav_api::M11Config().validate(bad), std::exception) << bad.dump();
    }
}

}  // namespace

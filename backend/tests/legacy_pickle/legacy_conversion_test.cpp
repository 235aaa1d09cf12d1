// The legacy lip conversion in its bounded child: the built `zav` started
// through a runtime profile, the framed body on its input, the codes its
// owner answers for each kind of failure.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/runtime_profile.h"
#include "zav_contracts/coded_error.h"
#include "zav_worker/io/lip.h"
#include "zav_worker/legacy_conversion.h"
#include "zav_worker/spectrogram_preview.h"

namespace fs = std::filesystem;

namespace {

const fs::path FIXTURES = fs::path(ZAV_TESTS_DIR) / "legacy_pickle" / "fixtures";

// A file that cannot be opened leaves the stream empty without throwing, so this check is what
// turns an absent fixture into an error instead of an empty body under test.
std::string fixture(const std::string& name) {
    std::ifstream in(FIXTURES / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    if (s.str().empty()) throw std::runtime_error("missing fixture " + name);
    return s.str();
}

// Least significant byte first, whatever the host's own order: 300 (0x12C) becomes 2C 01 00 00.
std::string le32(std::uint32_t v) {
    std::string out;
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
    return out;
}

// Both lengths stand before either content, so framed("N.") is ten bytes: 02 00 00 00, 00 00 00
// 00, then the two characters. No companion and an empty companion give the same frame.
std::string framed(const std::string& lip, const std::string& companion = "") {
    return le32(static_cast<std::uint32_t>(lip.size())) + le32(static_cast<std::uint32_t>(companion.size())) + lip +
           companion;
}

// "<status> <code>" of a refused conversion, or the lip JSON.
std::string convert(const std::string& body, double timeout = zav_worker::LEGACY_CONVERSION_TIMEOUT_SECONDS) {
    try {
        return zav_worker::convert_legacy_lip(zav_worker::io::as_bytes(body), timeout);
    } catch (const zav_worker::PreviewError& e) {
        // Folding the refusal into the returned string lets one comparison check status and code
        // together. Exceptions of other types pass through and fail the test.
        return std::to_string(e.status()) + " " + e.what();
    }
}

TEST(LegacyConversionChild, RepliesToFramedBodies) {
    const std::string record = fixture("record_p4.pkl");
    const std::string companion = fixture("companion.pkl");
    // Puts the body's own length in front, so the reply sees three lengths: the whole body, the
    // lip and the companion. Cases that need a wrong outer length call legacy_conversion_reply
    // directly.
    const auto reply = [](const std::string& body) {
        return zav_worker::legacy_conversion_reply(le32(static_cast<std::uint32_t>(body.size())) + body).bytes;
    };
    EXPECT_EQ(reply(framed(record, companion)),
              zav_worker::io::convert_local_legacy_lip(zav_worker::io::as_bytes(record), {},
                                                       zav_worker::io::as_bytes(companion)));
    const std::string invalid = R"({"error":"legacy_conversion_invalid"})";
    const std::string budget = R"({"error":"legacy_conversion_budget"})";
    EXPECT_EQ(reply(framed(record) + "x"), invalid);                            // sizes do not add up
    // The lip is announced truthfully and the body is 16,000,009 bytes in all, yet the expected
    // code is the invalid one, not the budget one.
    EXPECT_EQ(reply(le32(16'000'001) + le32(0) + std::string(16'000'001, 'N')), invalid);
    EXPECT_EQ(reply(framed(fixture("os_system_p2.pkl"))), invalid);
    EXPECT_EQ(reply(framed(record, fixture("companion_nan.pkl"))), invalid);
    EXPECT_EQ(reply(framed("N.")), invalid);
    // Too many open marks is a limit of the pickle reader, which has to come back as budget
    // although the frame itself is well formed.
    EXPECT_EQ(reply(framed("(((((((((((((((((N.")), budget);
    EXPECT_EQ(zav_worker::legacy_conversion_reply(le32(8) + "12345678").bytes, budget);  // below 9 bytes
    EXPECT_EQ(zav_worker::legacy_conversion_reply(le32(20) + framed("N.")).bytes, invalid);  // shorter than announced
    // Two bytes cannot even hold the four-byte outer length.
    EXPECT_EQ(zav_worker::legacy_conversion_reply("ab").bytes, invalid);
}

TEST(LegacyConversionHost, ConvertsInABoundedChildAndAnswersEachFailureWithItsCode) {
    const std::string record = fixture("record_p4.pkl");
    const std::string companion = fixture("companion.pkl");
    // Without a runtime profile this host has no bounded child to offer.
    ::unsetenv("ZAV_LINUX_RUNTIME_PROFILE");
    EXPECT_EQ(convert(framed(record)), "503 legacy_conversion_platform_unverified");

    // Has to come after the refusal above, which needs the variable unset, and stay in scope for
    // all the conversions below.
    test_support::RuntimeProfileFile profile;
    EXPECT_EQ(convert(framed(record, companion)),
              zav_worker::io::convert_local_legacy_lip(zav_worker::io::as_bytes(record), {},
                                                       zav_worker::io::as_bytes(companion)));
    EXPECT_EQ(convert(std::string(18'000'009, '\0')), "413 legacy_conversion_budget");
    // Eight bytes have room for the two lengths but for no lip, and a body too short shares its
    // answer with one too long.
    EXPECT_EQ(convert("12345678"), "413 legacy_conversion_budget");
    EXPECT_EQ(convert(framed(record) + "x"), "422 legacy_conversion_invalid");
    EXPECT_EQ(convert(framed(fixture("os_system_p4.pkl"))), "422 legacy_conversion_invalid");
    EXPECT_EQ(convert(framed(record, fixture("companion_nan.pkl"))), "422 legacy_conversion_invalid");
    // A file carrying its own anchor never reads a damaged companion.
    const zav_worker::io::LipData anchored =
        zav_worker::io::decode_lip(zav_worker::io::as_bytes(convert(framed(fixture("anchored.pkl"), "\x80\x04junk"))));
    EXPECT_EQ(anchored.metadata.audio_first_frame_time, 0.5);
    EXPECT_EQ(convert(framed(std::string(18, '(') + "N.")), "413 legacy_conversion_budget");
    // One millisecond is too little for a child to start and answer, so the same body that
    // converts above ends in the timeout code.
    EXPECT_EQ(convert(framed(record), 0.001), "503 legacy_conversion_timeout");
}

}  // namespace

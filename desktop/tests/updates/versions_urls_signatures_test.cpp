// Version reading and order, the URL allow list and manifest signatures.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>

#include "support/desktop_support.h"
#include "zav_desktop/update_signatures.h"
#include "zav_desktop/updates.h"

namespace zav_desktop {
namespace {

using json = nlohmann::json;

// Turns a call into text that can be compared: the message of an UpdateError, or "no failure" when
// the action returns. Other exception types pass through and fail the test. The code is written
// only on a failure, so callers use a fresh string for each case.
std::string error_text(const std::function<void()>& action, std::string* code = nullptr) {
    try {
        action();
    } catch (const UpdateError& error) {
        if (code != nullptr) *code = error.code();
        return error.what();
    }
    return "no failure";
}

TEST(UpdateVersions, NormalisesTheHistoricNotationAndRefusesNearMisses) {
    // Pairs of input and normal form. The short marks a, b and rc become alpha, beta and rc with a
    // dotted number, so "1.2.3b2" gives "1.2.3-beta.2". A leading v and surrounding blanks go,
    // while build metadata such as "+7" stays in the value.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"v1.2.3rc1", "1.2.3-rc.1"}, {"1.2.3a0", "1.2.3-alpha.0"}, {"1.2.3b2", "1.2.3-beta.2"},
        {" \tv1.2.3 \n", "1.2.3"},    {"1.2.3+7", "1.2.3+7"},      {"10.20.30-x-y.0.a", "10.20.30-x-y.0.a"}};
    for (const auto& [text, normal] : accepted) {
        EXPECT_EQ(normalize_version(json(text)).value, normal) << text;
    }
    // The message depends on where the reading stops. "1.2.3rc01" does not match the notation at
    // all, while "1.2.3-alpha.01" gets the message about leading zeros. A number instead of a
    // string, and a text of 6 + 123 = 129 characters, are refused for their format.
    const std::vector<std::pair<json, std::string>> refused = {
        {json("1.2.3rc01"), "版本号不符合 SemVer。"},        {json("V1.2.3"), "版本号不符合 SemVer。"},
        {json("1.2.3-alpha.01"), "预发布版本的数字不能包含前导零。"}, {json("01.2.3"), "版本号不符合 SemVer。"},
        {json("1.2"), "版本号不符合 SemVer。"},              {json("1.2.3-"), "版本号不符合 SemVer。"},
        {json("1.2.3+"), "版本号不符合 SemVer。"},           {json("vv1.2.3"), "版本号不符合 SemVer。"},
        {json(123), "版本号格式无效。"},                      {json("1.2.3-" + std::string(123, 'a')), "版本号格式无效。"}};
    for (const auto& entry : refused) {
        const json& value = entry.first;
        const std::string& message = entry.second;
        // A new string for each row, so a code left from the row before cannot satisfy the check.
        std::string code;
        EXPECT_EQ(error_text([&] { normalize_version(value); }, &code), message) << value.dump();
        EXPECT_EQ(code, "VERSION_INVALID");
    }
    // 128 characters counted before trimming: blanks count too.
    EXPECT_NO_THROW(normalize_version(json("1.2.3-" + std::string(122, 'a'))));
    // Here 1 + 6 + 122 makes 129 characters. Trimming first would leave 128, the length accepted
    // just above.
    EXPECT_THROW(normalize_version(json(" 1.2.3-" + std::string(122, 'a'))), UpdateError);
}

TEST(UpdateVersions, OrderFollowsSemanticVersioningAndIgnoresBuildMetadata) {
    // Strictly ascending, so a position in the list stands for the rank. It covers a shorter
    // prerelease before a longer one (alpha, alpha.1), numbers before words (alpha.1, alpha.beta)
    // and numbers compared by value (beta.2, beta.11). The last major number has 20 digits and
    // does not fit in 64 bits, so the comparison may not rely on a machine integer.
    const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                                "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1",
                                                "1.10.0", "2.0.0", "99999999999999999999.0.0"};
    for (std::size_t i = 0; i < ascending.size(); ++i) {
        for (std::size_t j = 0; j < ascending.size(); ++j) {
            const int order = compare_versions(normalize_version(json(ascending[i])), normalize_version(json(ascending[j])));
            // Each of the 144 ordered pairs is compared, so both directions and equality are
            // covered. For i = 0 and j = 1 the result must be exactly -1, and with the two swapped
            // exactly 1.
            EXPECT_EQ(order, i < j ? -1 : (i > j ? 1 : 0)) << ascending[i] << " vs " << ascending[j];
        }
    }
    // The normal form keeps "+7", so it is the comparison that has to ignore it.
    EXPECT_EQ(compare_versions(normalize_version(json("1.2.3+7")), normalize_version(json("1.2.3"))), 0);
    EXPECT_LT(compare_versions(normalize_version(json("v1.2.3rc1")), normalize_version(json("1.2.3"))), 0);
}

// A URL is judged together with its purpose, so the same address can pass for one and fail for
// another: objects.githubusercontent.com passes for "download" but not for "github", and
// corvane.app passes for "server" but not for "download".
TEST(UpdateUrls, EachPurposeOpensOnlyItsOwnHostsAndPaths) {
    struct Case {
        std::string url;
        std::string purpose;
        std::string message;  // empty: accepted
    };
    const std::string api = "https://api.github.com/repos/corvane/corvane/releases";
    // Three kinds of refusal are kept apart by message. Scheme, user, port, fragment, backslash
    // and control character fall under the first; text that cannot be read as a URL, such as port
    // "44x", under the second; dot segments and an encoded backslash, also in percent form, under
    // the path message. Hosts must match whole apart from letter case, so an added suffix or a
    // final dot is refused. An empty port and 443 both count as the default.
    const std::vector<Case> cases = {
        {"https://corvane.app/releases/windows-x64/stable/latest.json", "server", ""},
        {"https://WWW.Corvane.App:443/releases/x.zip?x=1", "server", ""},
        {"https://corvane.app:/releases/x.json", "server", ""},
        {"https://corvane.app:8443/releases/x.json", "server", "更新仅允许受信任的 HTTPS 地址。"},
        {"https://user@corvane.app/releases/x.json", "server", "更新仅允许受信任的 HTTPS 地址。"},
        {"https://user:pw@corvane.app/releases/x.json", "server", "更新仅允许受信任的 HTTPS 地址。"},
        {"http://corvane.app/releases/x.json", "server", "更新仅允许受信任的 HTTPS 地址。"},
        {"https://corvane.app/releases/x.json#top", "server", "更新仅允许受信任的 HTTPS 地址。"},
        {"https://corvane.app/releases\\x.json", "server", "更新仅允许受信任的 HTTPS 地址。"},
        {"https://corvane.app/releases/\tx.json", "server", "更新仅允许受信任的 HTTPS 地址。"},
        {"https://corvane.app:44x/releases/x.json", "server", "更新地址无效。"},
        {"corvane.app/releases/x.json", "server", "更新地址无效。"},
        {"https://corvane.app/releases/%2e%2e/secret", "server", "更新地址路径无效。"},
        {"https://corvane.app/releases/%2E/x", "server", "更新地址路径无效。"},
        {"https://corvane.app/releases/../x", "server", "更新地址路径无效。"},
        {"https://corvane.app/releases/a%5cb", "server", "更新地址路径无效。"},
        {"https://corvane.app/download/x.json", "server", "更新地址不在此软件的发布来源内。"},
        {"https://corvane.app.evil.example/releases/x.json", "server", "更新地址不在此软件的发布来源内。"},
        {"https://corvane.app./releases/x.json", "server", "更新地址不在此软件的发布来源内。"},
        {api + "?per_page=100&page=1", "github", ""},
        {"https://api.github.com/repos/other/corvane/releases", "github", "更新地址不在此软件的发布来源内。"},
        {"https://github.com/corvane/corvane/releases/download/v1/x.zip", "github", ""},
        {"https://github.com/corvane/corvane/issues", "github", "更新地址不在此软件的发布来源内。"},
        {"https://objects.githubusercontent.com/any/path.zip", "github", "更新地址不在此软件的发布来源内。"},
        {"https://objects.githubusercontent.com/any/path.zip", "download", ""},
        {"https://release-assets.githubusercontent.com/a", "download", ""},
        {api + "/assets/1", "download", ""},
        {"https://corvane.app/releases/x.zip", "download", "更新地址不在此软件的发布来源内。"},
        {"https://www.cloudflare.com/cdn-cgi/trace", "region", ""},
        {"https://www.cloudflare.com/cdn-cgi/trace/x", "region", "更新地址不在此软件的发布来源内。"},
        {"https://www.cloudflare.com/cdn-cgi/trace", "download", "更新地址不在此软件的发布来源内。"},
    };
    for (const auto& c : cases) {
        std::string code;
        const std::string got = error_text([&] { safe_url(c.url, c.purpose); }, &code);
        EXPECT_EQ(got, c.message.empty() ? "no failure" : c.message) << c.url << " for " << c.purpose;
        // An accepted URL leaves code empty, so the code is compared only for refusals.
        if (!c.message.empty()) EXPECT_EQ(code, "URL_INVALID") << c.url;
    }
}

// A new Ed25519 pair as raw bytes in strings. The member initialisers give both strings their full
// length before the constructor body runs, which crypto_sign_keypair needs because it writes into
// them without resizing.
struct KeyPair {
    std::string public_key = std::string(crypto_sign_PUBLICKEYBYTES, '\0');
    std::string secret_key = std::string(crypto_sign_SECRETKEYBYTES, '\0');
    KeyPair() {
        // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on
        // failure, so the second pair in a test gets 1 and must pass too.
        EXPECT_EQ(sodium_init() >= 0, true);
        crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key.data()),
                            reinterpret_cast<unsigned char*>(secret_key.data()));
    }
};

// Works on its own copy, so the caller's manifest stays unsigned. An old signature is removed
// before the bytes are built, and the new one, with its keyId, is added after signing. The keyId
// is therefore not covered by the signature.
json signed_copy(json manifest, const KeyPair& key, const std::string& key_id) {
    manifest.erase("signature");
    const std::string signature = sign_detached(manifest_signed_payload(manifest), key.secret_key);
    manifest["signature"] = {{"keyId", key_id}, {"value", base64_encode(signature)}, {"algorithm", "Ed25519"}};
    return manifest;
}

// Gives one word for each outcome: "verified", or the text of the SignatureError. Another
// exception type would escape and fail the test.
std::string signature_code(const json& manifest, const TrustedKeys& keys) {
    try {
        verify_manifest(manifest, keys);
        return "verified";
    } catch (const SignatureError& error) {
        return error.what();
    }
}

TEST(UpdateSignatures, OnlyAnUntouchedManifestUnderAKnownKeyVerifies) {
    const KeyPair key;
    const KeyPair other;
    // Only "test-1" is known, and it belongs to key; the pair named other is never entered.
    const TrustedKeys keys{{"test-1", base64_encode(key.public_key)}};
    // The size is 2^53 - 1, the largest integer a double holds without gaps. The table of forged
    // manifests goes one higher.
    const json manifest = {{"schemaVersion", "zav-release/1"},
                           {"version", "1.4.0"},
                           {"notes", "修复了录音 — ünïcode"},
                           {"packages", {{{"kind", "portable"}, {"size", 9007199254740991LL}, {"name", "a.zip"}}}}};
    const json good = signed_copy(manifest, key, "test-1");
    EXPECT_EQ(signature_code(good, keys), "verified");
    // With no keys at all the code differs from that of an unknown key, though the manifest itself
    // is good.
    EXPECT_EQ(signature_code(good, {}), "signature_trust_not_configured");

    json changed = good;
    changed["version"] = "1.4.1";  // a manifest signed for another version
    EXPECT_EQ(signature_code(changed, keys), "signature_invalid");
    // The id is known but the signature comes from another key, so the lookup succeeds and the
    // check of the bytes fails.
    EXPECT_EQ(signature_code(signed_copy(manifest, other, "test-1"), keys), "signature_invalid");
    // The right key under an unlisted id: keys are found by id and not tried in turn.
    EXPECT_EQ(signature_code(signed_copy(manifest, key, "test-2"), keys), "signature_unknown_key");
    EXPECT_EQ(signature_code(manifest, keys), "signature_required");

    // Each entry edits a correctly signed copy. The signature object must have exactly its
    // expected members, and the algorithm name is case-sensitive. Cutting four characters from the
    // value leaves well-formed Base64, but of 61 bytes instead of 64, so the length is checked as
    // well. The two size entries add a member that was not signed.
    const std::vector<std::pair<std::function<void(json&)>, std::string>> forged = {
        {[](json& m) { m["signature"]["algorithm"] = "ed25519"; }, "signature_required"},
        {[](json& m) { m["signature"]["extra"] = 1; }, "signature_required"},
        {[](json& m) { m["signature"] = "text"; }, "signature_required"},
        {[](json& m) { m["signature"]["keyId"] = 1; }, "signature_unknown_key"},
        {[](json& m) { m["signature"]["value"] = m["signature"]["value"].get<std::string>().substr(4); }, "signature_invalid_encoding"},
        {[](json& m) {
             auto v = m["signature"]["value"].get<std::string>();
             // A lenient decoder would skip this line break and still recover the right 64 bytes;
             // the strict one must refuse the text.
             v.insert(10, "\n");
             m["signature"]["value"] = v;
         }, "signature_invalid_encoding"},
        {[](json& m) { m["signature"]["value"] = 7; }, "signature_invalid_encoding"},
        {[](json& m) { m["size"] = 1.0; }, "signature_invalid"},
        {[](json& m) { m["size"] = 9007199254740992LL; }, "signature_invalid"},
    };
    for (const auto& [forge, code] : forged) {
        // A fresh copy for each entry, so the edits do not add up.
        json copy = good;
        forge(copy);
        EXPECT_EQ(signature_code(copy, keys), code) << copy.dump();
    }
    // A public key that is not strict Base64 of 32 bytes.
    EXPECT_EQ(signature_code(good, {{"test-1", base64_encode(key.public_key) + "===="}}), "signature_invalid_encoding");
    // Without its first byte the key is still valid Base64, but of 31 bytes, so this tests the
    // length and not the encoding.
    EXPECT_EQ(signature_code(good, {{"test-1", base64_encode(key.public_key.substr(1))}}), "signature_invalid_encoding");
}

TEST(UpdateSignatures, SignedBytesAreTheDomainThenPythonsCanonicalJson) {
    // Chosen for the places where two JSON writers tend to differ: keys out of order at both
    // levels, a non-ASCII key and value, a control character, escapes, null and a negative number.
    // The signature member must not show up in the payload.
    const json manifest = json::parse(R"({"z":1,"a":{"é":"录音","b":[true,null,-3]},"ctl":"a\u0001\n\"\\","signature":{"x":1}})");
    const std::string payload = manifest_signed_payload(manifest);
    // A stop here matters because the last comparison cuts off this many characters and takes the
    // rest for JSON.
    ASSERT_EQ(payload.substr(0, MANIFEST_SIGNATURE_DOMAIN.size()), MANIFEST_SIGNATURE_DOMAIN);
    // The final NUL separates the domain from the JSON, which never holds a raw NUL since control
    // characters are escaped.
    EXPECT_EQ(MANIFEST_SIGNATURE_DOMAIN.back(), '\0');
    desktop_test::TempDir dir;
    {
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before Python opens it.
        std::ofstream(dir / "m.json") << manifest.dump();
    }
    // Python builds the expected text independently: signature removed, keys sorted, no blanks
    // after separators, non-ASCII written as UTF-8. A change to the payload's form must keep this
    // comparison byte for byte.
    const std::string command = "/usr/bin/python3 -c 'import json,sys; m=json.load(open(sys.argv[1])); m.pop(\"signature\"); "
                                "sys.stdout.buffer.write(json.dumps(m,sort_keys=True,separators=(\",\",\":\"),ensure_ascii=False).encode())' " +
                                (dir / "m.json").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string python;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof(buffer), pipe)) python.append(buffer, n);
    // Checked before the texts are compared, so a failing Python shows up as such and not as a
    // difference in the JSON.
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(payload.substr(MANIFEST_SIGNATURE_DOMAIN.size()), python);
}

// Returns the command's standard output, binary included, as the bytes are appended by length.
// Output is read to its end before pclose, so a long reply cannot block the child on a full pipe.
// The status is the raw value from pclose, with 0 for success.
std::string shell(const std::string& command, int* status = nullptr) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
    const int code = ::pclose(pipe);
    if (status != nullptr) *status = code;
    return out;
}

TEST(UpdateSignatures, TheReleaseSigningToolSignsWhatTheProgramVerifies) {
    desktop_test::TempDir dir;
    const std::string key = (dir / "secret.pem").string();
    int status = 0;
    shell("openssl genpkey -algorithm ed25519 -out " + key + " 2>/dev/null", &status);
    ASSERT_EQ(status, 0);
    // The DER form of an Ed25519 public key is a 12-byte header followed by the 32 raw bytes, so
    // the tail is the key itself.
    const std::string public_key = shell("openssl pkey -in " + key + " -pubout -outform DER | tail -c 32");
    ASSERT_EQ(public_key.size(), 32u);
    const TrustedKeys keys{{"release-test", base64_encode(public_key)}};
    // Non-ASCII text, quotes, a line break, null and a nested list, so that the tool and the
    // program must agree on the canonical form of each.
    const json manifest = {{"schemaVersion", "zav-release/1"}, {"version", "1.4.0"}, {"notes", "说明 \u00e9 \"q\"\n"},
                           {"packages", {{{"size", 12}, {"name", "Corvane 1.4.0.zip"}}}}, {"z", nullptr}, {"a", true}};
    std::ofstream(dir / "manifest.json") << manifest.dump();
    const std::string tool = std::string(ZAV_SOURCE_DIR) + "/tools/release_signing/sign_manifest.py";
    const std::string signed_text = shell("/usr/bin/python3 " + tool + " --key " + key + " --key-id release-test " +
                                          (dir / "manifest.json").string(), &status);
    ASSERT_EQ(status, 0);
    // PEM private keys carry this word in their header line, so the signed output may not contain
    // the key file's text.
    EXPECT_EQ(signed_text.find("PRIVATE"), std::string::npos);
    const json signed_manifest = json::parse(signed_text);
    EXPECT_EQ(signature_code(signed_manifest, keys), "verified");
    json changed = signed_manifest;
    // Changes 12 to 13 inside the list, which shows that nested values are covered by the
    // signature.
    changed["packages"][0]["size"] = 13;
    EXPECT_EQ(signature_code(changed, keys), "signature_invalid");
    // A fraction cannot be signed: the tool refuses rather than sign what the program would refuse.
    std::ofstream(dir / "fraction.json") << R"({"schemaVersion":"zav-release/1","version":"1.4.0","size":1.5})";
    shell("/usr/bin/python3 " + tool + " --key " + key + " --key-id k " + (dir / "fraction.json").string() + " 2>/dev/null", &status);
    EXPECT_NE(status, 0);
}

TEST(UpdateSignatures, TheProgramShipsAReleaseKey) {
    // Without this an empty key set would pass, as the loop below would have nothing to check.
    ASSERT_FALSE(trusted_update_keys().empty());
    for (const auto& [id, key] : trusted_update_keys()) {
        const auto bytes = strict_base64_decode(key);
        // Stops before bytes is dereferenced, which is not allowed when decoding gave no value.
        ASSERT_TRUE(bytes.has_value()) << id;
        EXPECT_EQ(bytes->size(), 32u) << id;
    }
}

}  // namespace
}  // namespace zav_desktop

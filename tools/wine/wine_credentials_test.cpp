// The feedback credentials' protection on Windows (run under Wine): DPAPI
// for the current user gives sealed bytes that hold nothing of the text,
// differ at each call, open back to the text, and refuse any altered byte.
#include <windows.h>

#include <string>

#include "wine_check.h"
#include "zav_desktop/credential_protector.h"

using namespace zav_desktop;

namespace {

const std::string PLAIN = "{\"token\":\"secret-token-0123456789\",\"email\":\"\xe9\x82\xae@example.com\"}";

bool refused(CredentialProtector& protector, const std::string& bytes) {
    try {
        protector.unprotect(bytes);
    } catch (const CredentialProtectionError& failure) {
        return failure.kind() == CredentialProtectionError::Kind::failed;
    }
    return false;
}

void a_round_trip_hides_the_text() {
    auto protector = system_credential_protector("identity.bin");
    const std::string sealed = protector->protect(PLAIN);
    CHECK(sealed.size() > PLAIN.size());
    CHECK(sealed.find("secret-token") == std::string::npos);
    CHECK(protector->unprotect(sealed) == PLAIN);
    CHECK(protector->protect(PLAIN) != sealed);
    // Another protector of the same user opens it too.
    CHECK(system_credential_protector("manager-identity.bin")->unprotect(sealed) == PLAIN);
    CHECK(protector->unprotect(protector->protect("")).empty());
}

void altered_bytes_are_refused() {
    auto protector = system_credential_protector("identity.bin");
    const std::string sealed = protector->protect(PLAIN);
    int checked = 0;
    // Bytes of the sealed data at the end (the ciphertext and its hash).
    for (std::size_t back : {1u, 8u, 20u, 40u}) {
        std::string altered = sealed;
        altered[sealed.size() - back] = static_cast<char>(altered[sealed.size() - back] ^ 0x01);
        CHECK(refused(*protector, altered));
        ++checked;
    }
    CHECK(refused(*protector, sealed.substr(0, sealed.size() / 2)));
    CHECK(refused(*protector, "not protected at all"));
    wine_check::note(std::to_string(checked) + " altered bytes refused");
}

}  // namespace

int wmain() {
    return wine_check::run_tests({{"a_round_trip_hides_the_text", a_round_trip_hides_the_text},
                                  {"altered_bytes_are_refused", altered_bytes_are_refused}},
                                 "credential protection tests");
}

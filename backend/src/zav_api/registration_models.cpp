/*
 * Builds the request and reply models of the registration routes from shared rules for address,
 * password and token. Each model is a function-local static: it is built once, on first use, and
 * its reference stays valid for the routes that keep a pointer to it.
 */
#include "zav_api/registration_models.h"

#include "zav_api/email_address.h"

namespace zav_api {

namespace {

// Validation rewrites the value as well as checking it, so the handlers, rate limits and locks all
// work on one spelling of an address.
Type email() {
    return wire::text().min_chars(EMAIL_MIN_CHARS).max_chars(EMAIL_MAX_CHARS).refine(
        [](Json& value) {
            auto normal = normalize_email(value.get_ref<const std::string&>());
            if (!normal) throw RuleViolation("A valid e-mail address is required");
            value = std::move(*normal);
        },
        "Trimmed and case-folded; one local part, an at sign and a domain of two or more labels.");
}

Type password() {
    return wire::text().min_chars(REGISTER_PASSWORD_MIN_CHARS).max_chars(REGISTER_PASSWORD_MAX_CHARS);
}

// The length is stated both by LINK_TOKEN_CHARS and in the pattern; change the two together, and
// what random_token() returns with them.
Type token() {
    return wire::text().min_chars(LINK_TOKEN_CHARS).max_chars(LINK_TOKEN_CHARS).pattern("[A-Za-z0-9_-]{43}");
}

}  // namespace

const WireModel& EmailInput() {
    static const WireModel model("EmailInput", {{"email", email()}});
    return model;
}

const WireModel& RegisterInput() {
    using namespace wire;
    // One leading letter or digit plus 2 to 63 more characters gives the same 3 to 64 as the
    // limits: "a.b" passes, "_ab" and "ab" do not.
    static const WireModel model(
        "RegisterInput",
        {{"email", email()},
         {"username", text().min_chars(3).max_chars(64).pattern("[A-Za-z0-9][A-Za-z0-9_.-]{2,63}")},
         {"password", password()}});
    return model;
}

const WireModel& VerifyEmailInput() {
    static const WireModel model("VerifyEmailInput", {{"token", token()}});
    return model;
}

const WireModel& ResetPasswordInput() {
    static const WireModel model("ResetPasswordInput", {{"token", token()}, {"password", password()}});
    return model;
}

const WireModel& PublicAccountOptions() {
    using namespace wire;
    static const WireModel model("PublicAccountOptions", {{"registration", truth()},
                                                          {"password_recovery", truth()},
                                                          {"ephemeral_workspaces", truth(), false}});
    return model;
}

const WireModel& EmailAccepted() {
    using namespace wire;
    static const WireModel model("EmailAccepted", {{"accepted", truth()}});
    return model;
}

}  // namespace zav_api

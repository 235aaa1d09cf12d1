/*
 * Builds the request and view models of the login, session and project routes. Each accessor holds
 * its model in a function-local static, so it is built on the first call, and later calls return
 * the same object. SessionView and ProjectList embed other models by calling their accessors,
 * which builds those models first if need be. ProjectInput is the one model here that rewrites a
 * value while checking it.
 */
#include "zav_contracts/account_models.h"

#include "zav_contracts/name_rules.h"

namespace zav_api {

using namespace wire;

const WireModel& LoginInput() {
    // The pattern's count, one character plus 2 to 63 more, gives the same 3 to 64 as the two
    // length constants, so the three must change together.
    static const WireModel model("LoginInput",
                                 {
                                     {"username", text()
                                                      .min_chars(USERNAME_MIN_CHARS)
                                                      .max_chars(USERNAME_MAX_CHARS)
                                                      .pattern("[A-Za-z0-9][A-Za-z0-9_.-]{2,63}")},
                                     {"password", text().min_chars(1).max_chars(PASSWORD_MAX_CHARS)},
                                 });
    return model;
}

std::string describe_login(const Json& dump) {
    // A dump without a username prints as an empty name instead of failing.
    return "LoginInput(username=" + dump.value("username", std::string()) + ")";
}

const WireModel& UserView() {
    static const WireModel model("UserView", {{"id", text()}, {"username", text()}});
    return model;
}

const WireModel& SessionView() {
    static const WireModel model("SessionView",
                                 {{"user", nested(UserView())}, {"csrf_token", text()}, {"expires_at", text()}});
    return model;
}

const WireModel& Challenge() {
    static const WireModel model("Challenge", {{"csrf_token", text()}});
    return model;
}

const WireModel& ProjectInput() {
    static const WireModel model(
        "ProjectInput", {{"name", text().min_chars(1).max_chars(PROJECT_NAME_MAX_CHARS).refine(
                                      [](Json& value) {
                                          // The length limits apply to the text as sent: 118
                                          // letters with four spaces around them make 122
                                          // characters and are refused, although the trimmed name
                                          // would fit in 120.
                                          const auto trimmed = strip_spaces(value.get_ref<const std::string&>());
                                          // Text of spaces alone passes min_chars(1), so it has to
                                          // be caught here.
                                          if (trimmed.empty()) throw RuleViolation(std::string(PROJECT_NAME_REQUIRED));
                                          if (!clean_name(trimmed)) throw RuleViolation(std::string(PROJECT_NAME_REFUSED));
                                          // The new string is built before value is overwritten,
                                          // since trimmed may still refer to the old text. "
                                          // Thesis  " is kept as "Thesis".
                                          value = std::string(trimmed);
                                      },
                                      "Trimmed; empty after trimming is refused, and so is a trimmed name "
                                      "holding anything the name rule refuses (controls, format and "
                                      "invisible characters, line and paragraph separators).")}});
    return model;
}

const WireModel& ProjectView() {
    static const WireModel model("ProjectView", {{"id", text()}, {"name", text()}, {"created_at", text()}});
    return model;
}

const WireModel& ProjectList() {
    static const WireModel model("ProjectList", {{"projects", list_of(nested(ProjectView()))}});
    return model;
}

}  // namespace zav_api

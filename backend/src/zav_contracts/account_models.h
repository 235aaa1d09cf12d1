#pragma once
// Wire models of the account and project routes. The request models
// (LoginInput, ProjectInput) refuse undeclared fields and convert nothing.
#include <cstddef>
#include <string>
#include <string_view>

#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::size_t USERNAME_MIN_CHARS = 3;
inline constexpr std::size_t USERNAME_MAX_CHARS = 64;
inline constexpr std::size_t PASSWORD_MAX_CHARS = 1'024;
inline constexpr std::size_t PROJECT_NAME_MAX_CHARS = 120;
inline constexpr std::string_view PROJECT_NAME_REQUIRED = "A project name is required";
inline constexpr std::string_view PROJECT_NAME_REFUSED = "A project name may not hold control or invisible characters";

// username: 3 to 64 characters, [A-Za-z0-9][A-Za-z0-9_.-]{2,63}; password:
// 1 to 1,024 characters.
const WireModel& LoginInput();
// The printed form of a login input, its password left out.
std::string describe_login(const Json& dump);
const WireModel& UserView();
// user (UserView), csrf_token, expires_at (date-time text).
const WireModel& SessionView();
const WireModel& Challenge();
// name: 1 to 120 characters as sent, then trimmed; empty after trimming:
// PROJECT_NAME_REQUIRED; holding anything the name rule refuses
// (name_rules.h): PROJECT_NAME_REFUSED.
const WireModel& ProjectInput();
const WireModel& ProjectView();
const WireModel& ProjectList();

}  // namespace zav_api

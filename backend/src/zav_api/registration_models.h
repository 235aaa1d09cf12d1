#pragma once
// Wire records of registration and password recovery (strict: undeclared
// fields refused, nothing converted). Addresses pass normalize_email, and
// the printed form of a record never shows a token or a password.
#include "zav_contracts/wire_model.h"

namespace zav_api {

inline constexpr std::size_t REGISTER_PASSWORD_MIN_CHARS = 12;
inline constexpr std::size_t REGISTER_PASSWORD_MAX_CHARS = 128;
inline constexpr std::size_t LINK_TOKEN_CHARS = 43;

const WireModel& EmailInput();
const WireModel& RegisterInput();
const WireModel& VerifyEmailInput();
const WireModel& ResetPasswordInput();
const WireModel& PublicAccountOptions();
const WireModel& EmailAccepted();

}  // namespace zav_api

#pragma once
// The Authorization scheme of the feedback service's credentials (a user's
// device or session token, the staff's token): "Feedback <token>". The
// desktop's local-service token travels as "Bearer <token>", so neither
// credential is taken where the other is expected. Free of dependencies: the
// desktop's feedback client on Windows includes it too.
#include <string_view>

namespace zav_api {

inline constexpr std::string_view FEEDBACK_CREDENTIAL_SCHEME = "Feedback ";

}  // namespace zav_api

#pragma once
// The window part of the vocal-tract page checks (verification_m10.h): the
// studio window check ("m10-window") and the recording-features check
// ("m10-recording") on a visible test window opened at module M10.
#include "zav_desktop/verification_window.h"

namespace zav_desktop {

// 0 when every step passed (result.json written); else 1 with the failure
// in `launch.failure` and failure.png saved.
int verify_m10_window(const VerifyWindowLaunch& launch);

}  // namespace zav_desktop

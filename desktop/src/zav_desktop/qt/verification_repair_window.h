#pragma once
// The window part of the repair check (verification_repair.h): the capture
// probe, then the staged run of the research pages in a visible test
// window. Adds `capture_hidden`, `stages` and `normal_close` to the
// launch's report; answers 0 when the last stage passed, else 1 with the
// failure in the launch's `failure` ("Timeout stage <n>", a missing page or
// a capture that did not hide its window).
#include "zav_desktop/verification_window.h"

namespace zav_desktop {

int verify_repair_window(const VerifyWindowLaunch& launch);

}  // namespace zav_desktop

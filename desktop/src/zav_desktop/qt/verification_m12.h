#pragma once
// The window part of the annotation check (verification_m12.h): a hidden
// test window on the annotation page, its stages driven by a 160 ms stage
// timer within one budget of 100 s and a 120 ms timer that answers Qt's own
// file dialogs, then the page's diagnostics and the light and dark
// screenshots.
#include "zav_desktop/verification_window.h"

namespace zav_desktop {

// 0 when every stage passed; else 1, with the stage failure in the
// report's `error` and in `launch.failure`.
int verify_m12_window(const VerifyWindowLaunch& launch);

}  // namespace zav_desktop

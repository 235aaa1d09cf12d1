#pragma once
// The window part of a verification mode, run in the window module: a
// QApplication and a test Workbench for the length of the call (see
// verification_window.h for the launch).
#include "zav_desktop/verification_window.h"

namespace zav_desktop {

// 0 when every condition held; else 1 with the failure in `launch.failure`.
int verify_window(const VerifyWindowLaunch& launch);

}  // namespace zav_desktop

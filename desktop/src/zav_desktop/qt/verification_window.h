#pragma once
// The window part of a verification mode, run in the window module: a
// QApplication and a test Workbench for the length of the call (see
// verification_window.h for the launch).
#include "zav_desktop/verification_window.h"

namespace zav_desktop {

// 0 when every condition held; else 1 with the failure in `launch.failure`.
int verify_window(const VerifyWindowLaunch& launch);

class PageDriver;

// The LPC figure saved from its page: the LPC page opens the run's LPC job
// (`launch.lpc`) among its earlier analyses; "保存 PNG 图片" is clicked twice
// with the save dialog replaced, the first answer a cancel (nothing may be
// written), the second `frozen-lpc-direct.png` in the output folder, which
// must hold exactly the job's managed PNG of 2400 x 1350 pixels. Records
// `lpc_png` and saves `M04-result.png`; throws naming what differs.
void lpc_figure_save(PageDriver& driver, const VerifyWindowLaunch& launch, nlohmann::json& report);

}  // namespace zav_desktop

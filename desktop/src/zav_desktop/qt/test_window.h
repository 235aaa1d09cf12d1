#pragma once
// Ending the test window of a self-verification check: closed without
// asking the page, the page released before its profile, the events of each
// step handled before the next.
//
//   report["normal_close"] = end_test_window(window);
#include <memory>

#include <QApplication>

#include "zav_desktop/qt/workbench.h"

namespace zav_desktop {

// Whether the window closed normally; `window` is empty afterwards.
inline bool end_test_window(std::unique_ptr<Workbench>& window) {
    window->set_closing();
    const bool closed = window->close();
    window->release_web();
    QApplication::processEvents();
    window.reset();
    QApplication::processEvents();
    return closed;
}

}  // namespace zav_desktop

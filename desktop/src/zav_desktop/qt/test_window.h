#pragma once
// The application and window of a self-verification check, and their end.
// The application registers the page scheme and shares GL contexts before
// it starts; a check that fills in file dialogs asks for the toolkit's own.
// The test window is the workbench on the launch's shell, at the launch's
// size, off screen when hidden. Ending it closes it without asking the
// page, releases the page before its profile, and handles the events of
// each step before the next.
//
//   TestApplication application("Corvane", "Corvane-v3");
//   auto window = show_test_window(launch.shell, launch.width, launch.height, launch.hidden);
//   report["normal_close"] = end_test_window(window);
#include <memory>
#include <string>

#include <QApplication>

#include "zav_desktop/qt/web_assets.h"
#include "zav_desktop/qt/workbench.h"

namespace zav_desktop {

enum class CheckDialogs { Native, Toolkit };

class TestApplication {
public:
    TestApplication(std::string argument, const QString& name, CheckDialogs dialogs = CheckDialogs::Native)
        : argument_(std::move(argument)), argv_{prepare(argument_, dialogs), nullptr}, application_(argc_, argv_) {
        QApplication::setApplicationName(name);
    }
    TestApplication(const TestApplication&) = delete;
    TestApplication& operator=(const TestApplication&) = delete;

private:
    static char* prepare(std::string& argument, CheckDialogs dialogs) {
        register_scheme();
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        if (dialogs == CheckDialogs::Toolkit) QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        return argument.data();
    }

    std::string argument_;
    int argc_ = 1;
    char* argv_[2];
    QApplication application_;
};

inline std::unique_ptr<Workbench> show_test_window(const ShellLaunch& shell, int width, int height, bool hidden) {
    auto window = std::make_unique<Workbench>(shell);
    if (hidden) window->setAttribute(Qt::WA_DontShowOnScreen);
    window->resize(width, height);
    window->show();
    return window;
}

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

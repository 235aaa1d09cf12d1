// The browser has no native programs: a session that would need the native
// REAPER program fails with the browser's own text. (browser_compute refuses
// keep_reaper_f0 before a session is asked; this is the session's side.)
#include <stdexcept>
#include <string>

#include "zav_worker/browser_compute.h"
#include "zav_worker/egg_interactive_child.h"

namespace zav_worker::egg_interactive_child {

std::shared_ptr<const phonetic_core::egg::ReaperEngine> native_reaper_engine(const Json& native_header) {
    if (native_header.is_object() && native_header.contains("reaper_binary")) {
        throw std::runtime_error(std::string(browser_compute::REAPER_UNAVAILABLE));
    }
    return nullptr;
}

}  // namespace zav_worker::egg_interactive_child

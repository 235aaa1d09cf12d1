#pragma once
// What the recording check of the self-verification modes reaches of a
// window's recording module from the window's side: it lends the
// recording service the synthetic sound device and folder choices without
// a dialog, watches what the service runs (capture, job and its child,
// player), reads takes' samples and the raw chunk files' digests, holds
// "status" requests for a while, and closes and gives everything back.
// One JSON request {op, ...} at a time, called on the window's thread:
//
//   seam.run(bridge, {{"op", "lend"}, {"project", "/out/m16-m17/project"}, {"exports", "/out/m16-m17/exports"}});
//   seam.run(bridge, {{"op", "samples"}, {"take", 0}, {"keep", "first"}});   // {frames, channels, sha256, finite}
//   seam.run(bridge, {{"op", "close"}});                                      // {closed}
//
// Samples are compared as their interleaved 32-bit float bytes.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zav_desktop/m16_bridge.h"

namespace zav_desktop {

inline constexpr const char* M16_CHECK_NOT_IDLE = "M16 smoke must start with no existing project";

class M16CheckSeam {
public:
    // The value of one request; std::runtime_error with the reason else.
    nlohmann::json run(M16Bridge& bridge, const nlohmann::json& request);

private:
    std::map<std::string, std::vector<float>> kept_;
    std::shared_ptr<std::atomic<int>> status_seen_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace zav_desktop

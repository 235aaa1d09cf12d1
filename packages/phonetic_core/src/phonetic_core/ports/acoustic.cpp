#include "phonetic_core/ports/acoustic.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "phonetic_core/acoustic/pitch/reaper_codec.h"
#include "phonetic_core/acoustic/pitch/reaper_port.h"

namespace phonetic_core::ports {

ReaperTrack make_reaper_track(std::vector<double> times, std::vector<double> values, std::string actual_backend,
                              std::optional<std::string> reason) {
    for (double& v : values) {
        if (!(v > 0.0)) v = std::numeric_limits<double>::quiet_NaN();
    }
    return ReaperTrack{std::move(times), std::move(values), std::move(actual_backend), std::move(reason)};
}

ReaperTrack unavailable_reaper(const models::AudioInput&, double, double, double, const ReaperOptions&) {
    throw std::runtime_error("REAPER backend must be provided by the adapter");
}

ReaperTrack port_reaper(const models::AudioInput& audio, double frame_interval_s, double min_f0, double max_f0,
                        const ReaperOptions& options) {
    const std::vector<std::int16_t> pcm = acoustic::reaper_pcm16(audio);
    acoustic::PortSamplesTrack track =
        acoustic::run_port_samples(pcm, frame_interval_s, min_f0, max_f0, options.hilbert, options.no_highpass);
    return make_reaper_track(std::move(track.times), std::move(track.f0), REAPER_PYTHON);
}

}  // namespace phonetic_core::ports

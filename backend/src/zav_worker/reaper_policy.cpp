/*
 * Runs a native tracker, a port of it, or the first with the second as fallback, by a policy
 * checked once at construction. Each call builds its native adapter inside the try block, so a
 * failing factory is handled like a failing run.
 */
#include "zav_worker/reaper_policy.h"

#include "phonetic_core/ports/errors.h"

#include <new>
#include <stdexcept>
#include <utility>

namespace zav_worker {

namespace ports = phonetic_core::ports;

PolicyReaper::PolicyReaper(std::string_view policy, NativeReaperFactory native_factory,
                           ports::ReaperBackend port_backend)
    : policy_(policy), native_factory_(std::move(native_factory)), port_backend_(std::move(port_backend)) {
    if (policy != NATIVE_REQUIRED && policy != NATIVE_THEN_PYTHON && policy != PYTHON_ONLY) {
        throw std::invalid_argument(std::string(INVALID_REAPER_POLICY));
    }
}

ports::ReaperTrack PolicyReaper::operator()(const phonetic_core::models::AudioInput& audio, double frame_interval_s,
                                            double min_f0, double max_f0, const ports::ReaperOptions& options) {
    if (policy_ == PYTHON_ONLY) return port_backend_(audio, frame_interval_s, min_f0, max_f0, options);
    try {
        NativeReaper native = native_factory_();
        ports::ReaperTrack track = native.run(audio, frame_interval_s, min_f0, max_f0, options);
        // Stored once run has returned; a call that throws or falls back does not touch it.
        native_sha256_ = native.sha256;
        return track;
    } catch (const phonetic_core::ports::BackendAborted&) {
        throw;
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this handler must precede the general one,
        // which could swallow it and start the port.
        throw;
    } catch (const std::exception&) {
        if (policy_ == NATIVE_REQUIRED) throw;
    }
    // Outside the try block, so the port's own exceptions reach the caller.
    ports::ReaperTrack track = port_backend_(audio, frame_interval_s, min_f0, max_f0, options);
    track.reason = std::string(NATIVE_FAILED_REASON);
    return track;
}

}  // namespace zav_worker

#pragma once
// Recordings and a real local service for the desktop tests that drive the
// bridge against the built program.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zav_desktop/desktop_session.h"

namespace desktop_test {

// A mono 16-bit PCM WAV holding `samples`.
std::string mono_wav(int rate, const std::vector<std::int16_t>& samples);

// `seconds` of a tone of `f0` with its first eight harmonics at 1/h.
std::string harmonic_tone_wav(int rate, double seconds, double f0);

struct ValidatedServices {
    std::unique_ptr<zav_desktop::DesktopSession> session;
    std::filesystem::path files_root;
};

// The desktop's services on a fresh workspace under `root`, with this
// build's Linux runtime validated by the program itself (shared by the
// tests of the build tree) and named in the environment, so that the service and its children inherit it. Throws when
// the validation fails. With `vocal_resources`, the vocal-tract engine's
// model folder, its profile under `root`.
ValidatedServices start_validated_services(const std::filesystem::path& root,
                                           const std::optional<std::filesystem::path>& vocal_resources = std::nullopt);

}  // namespace desktop_test

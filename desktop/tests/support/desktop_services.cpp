/*
 * Builds test audio as WAV bytes in memory and starts real desktop services for a test. Tones are
 * synthesised as 16-bit samples and passed through the WAV writer. Starting the services follows a
 * fixed order: prepare the workspace, have the script validate the runtime, name its two files in
 * the process environment, then start the session, since what is started takes its environment
 * from this process.
 */
#include "support/desktop_services.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "support/desktop_support.h"
#include "zav_worker/local_workspace.h"

namespace fs = std::filesystem;

namespace desktop_test {

std::string mono_wav(int rate, const std::vector<std::int16_t>& samples) {
    // Three samples give 6 data bytes, so the RIFF size is 42 and the whole string 50 bytes: the
    // 36 counts the header after its first 8 bytes.
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out;
    out.reserve(44 + data_bytes);
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF); };
    auto u16 = [&](std::uint16_t v) { out += static_cast<char>(v & 0xFF); out += static_cast<char>(v >> 8); };
    out += "RIFF";
    u32(36 + data_bytes);
    out += "WAVEfmt ";
    u32(16); u16(1); u16(1); u32(static_cast<std::uint32_t>(rate)); u32(static_cast<std::uint32_t>(rate) * 2); u16(2); u16(16);
    out += "data";
    u32(data_bytes);
    for (const std::int16_t sample : samples) u16(static_cast<std::uint16_t>(sample));
    return out;
}

std::string harmonic_tone_wav(int rate, double seconds, double f0) {
    const auto frames = static_cast<std::uint32_t>(rate * seconds);
    std::vector<std::int16_t> samples(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        double x = 0;
        for (int h = 1; h <= 8; ++h) x += std::sin(2 * M_PI * f0 * h * i / rate) / h;
        // The weights 1/h for h up to 8 add up to about 2.72, so no sample exceeds about 16,300
        // and the cast stays within 16 bits.
        samples[i] = static_cast<std::int16_t>(x * 6000);
    }
    return mono_wav(rate, samples);
}

ValidatedServices start_validated_services(const fs::path& root, const std::optional<fs::path>& vocal_resources) {
    const auto workspace = zav_worker::prepare_workspace(root / "workspace", fs::path(ZAV_SOURCE_DIR) / "backend/migrations");
    // Validated once for all tests of this build tree (the script's lock
    // makes the others wait), then reused while the program is unchanged.
    const Finished validated =
        run_program({"/bin/bash", std::string(ZAV_SOURCE_DIR) + "/scripts/test-validated-runtime.sh", zav_binary(),
                     (fs::path(ZAV_BINARY_DIR) / "test-validated").string()});
    if (validated.status != 0) throw std::runtime_error("runtime validation failed: " + validated.errors);
    // The script's first output line is the runtime folder; without a newline, find gives npos and
    // the whole output is taken.
    const fs::path runtime = validated.output.substr(0, validated.output.find('\n'));
    ::setenv("ZAV_LINUX_RUNTIME_PROFILE", (runtime / "profile.json").c_str(), 1);
    ::setenv("ZAV_LINUX_VALIDATION_RECEIPT", (runtime / "receipt.json").c_str(), 1);
    zav_desktop::DesktopServiceOptions options;
    options.jobs_path = workspace.jobs_path.string();
    options.local_files_root = workspace.local_files_root.string();
    options.executable = zav_binary();
    if (vocal_resources) {
        options.vocal_resources = *vocal_resources;
        options.vocal_profile = root / "vocal-profile";
    }
    return {zav_desktop::start_desktop_services(options), workspace.local_files_root};
}

}  // namespace desktop_test

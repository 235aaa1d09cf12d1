#pragma once
// The desktop's writable vocal-tract state: the working keyframe sequence
// and the preset library, one set of files per speaker model. JD2 lives in
// the profile folder itself and may fall back on an older installation's
// folder, which is read and never written; W02 lives in speakers/W02.
//
//   ProfileStore store(profile_dir, legacy_dir);
//   store.save_frames(frames, pitch, nullptr, nullptr, nullptr, nullptr);
//   auto seq = store.load_sequence(engine);
//
// Every write goes to "<name>.<pid>.tmp" beside its target, is synced, moved
// over the target in one rename, and the folder is synced, so a power loss
// leaves the old file or the new one, never an empty one.
#include <filesystem>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "phonetic_core/vocal_tract/preset_library.h"

namespace zav_desktop::vocal_tract {

namespace vt = phonetic_core::vocal_tract;

inline constexpr std::uintmax_t MAX_PROFILE_FILE_BYTES = 8000000;
inline constexpr std::uintmax_t MAX_FAVORITES_FILE_BYTES = 100000;

class ProfileStore : public vt::LibraryProfile {
public:
    explicit ProfileStore(std::filesystem::path root, std::optional<std::filesystem::path> legacy_root = std::nullopt);

    void set_speaker(const std::string& speaker) override;
    nlohmann::ordered_json load_sequence(vt::Engine& engine) override;
    void save_frames(const nlohmann::ordered_json& frames, const nlohmann::ordered_json& pitch_curve,
                     const nlohmann::ordered_json& pressure_curve, const nlohmann::ordered_json& perturbation,
                     const nlohmann::ordered_json& global_controls, const nlohmann::ordered_json& features) override;

    const std::filesystem::path& directory() const { return directory_; }

protected:
    nlohmann::ordered_json read_library_raw() override;
    void write_library_raw(const nlohmann::ordered_json& library) override;
    nlohmann::ordered_json legacy_presets(const vt::Engine& engine) override;
    nlohmann::ordered_json legacy_favorites() override;

private:
    std::optional<std::filesystem::path> existing(const char* name) const;
    void write(const char* stem, const nlohmann::ordered_json& value);

    std::filesystem::path root_;
    std::filesystem::path directory_;
    std::optional<std::filesystem::path> legacy_root_;
    std::optional<std::filesystem::path> legacy_;
    std::recursive_mutex lock_;
};

}  // namespace zav_desktop::vocal_tract

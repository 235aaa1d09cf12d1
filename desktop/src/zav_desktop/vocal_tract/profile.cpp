#include "zav_desktop/vocal_tract/profile.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "phonetic_core/vocal_tract/perturbation.h"
#include "phonetic_core/vocal_tract/sequence_controls.h"
#include "phonetic_core/vocal_tract/suprasegmentals.h"
#include "phonetic_core/vocal_tract/trajectory.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/io/state_file.h"

namespace zav_desktop::vocal_tract {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument(text); }

// The file's text, refusing it beyond `limit` bytes; a byte-order mark is
// no part of JSON and fails the parse.
json read_limited(const fs::path& path, std::uintmax_t limit, const char* too_large) {
    if (fs::file_size(path) > limit) refuse(too_large);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + path.string());
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > limit) refuse(too_large);
    text.resize(got);
    return zav_worker::read_json(text);
}

ojson curve_json(const vt::Curve& c) {
    ojson out = ojson::array();
    for (const auto& p : c) out.push_back({p[0], p[1]});
    return out;
}

}  // namespace

ProfileStore::ProfileStore(fs::path root, std::optional<fs::path> legacy_root)
    : root_(std::move(root)), directory_(root_), legacy_root_(std::move(legacy_root)), legacy_(legacy_root_) {
    fs::create_directories(root_);
}

void ProfileStore::set_speaker(const std::string& speaker) {
    std::lock_guard g(lock_);
    if (speaker == "JD2") {
        directory_ = root_;
        legacy_ = legacy_root_;
    } else if (speaker == "W02") {
        directory_ = root_ / "speakers" / "W02";
        legacy_.reset();
    } else {
        refuse("无效的声道模型");
    }
    fs::create_directories(directory_);
}

std::optional<fs::path> ProfileStore::existing(const char* name) const {
    if (fs::exists(directory_ / name)) return directory_ / name;
    if (legacy_ && fs::exists(*legacy_ / name)) return *legacy_ / name;
    return std::nullopt;
}

void ProfileStore::write(const char* stem, const ojson& value) {
    const std::string text = zav_worker::write_json(value, zav_worker::SPACED_JSON);
    fs::create_directories(directory_);
    const fs::path next = directory_ / (std::string(stem) + "." + std::to_string(::getpid()) + ".tmp");
    zav_worker::io::replace_file(next, directory_ / (std::string(stem) + ".json"), text);
}

ojson ProfileStore::load_sequence(vt::Engine& engine) {
    std::lock_guard g(lock_);
    const auto path = existing("keyframes.json");
    if (!path) return {{"frames", ojson::array()}, {"pitch_curve", ojson::array()}};
    const json stored = read_limited(*path, MAX_PROFILE_FILE_BYTES, "姿势文件超过读取容量");
    if (!stored.is_object() || !stored.contains("frames")) refuse("姿势文件缺少关键帧");
    ojson out;
    out["frames"] = vt::validate_frames(engine, stored["frames"], true);
    out["pitch_curve"] = curve_json(vt::validate_pitch_curve(stored.value("pitch_curve", json::array())));
    const ojson pressure = curve_json(vt::validate_pressure_curve(stored.value("pressure_curve", json::array())));
    if (!pressure.empty()) out["pressure_curve"] = pressure;
    if (const auto p = vt::validate_perturbation(stored.value("perturbation", json())))
        out["perturbation"] = {{"jitter", p->jitter}, {"shimmer", p->shimmer}, {"seed", p->seed}};
    const ojson controls = vt::to_json(vt::validate_global_controls(engine, stored.value("global_controls", json())));
    if (!controls.empty()) out["global_controls"] = controls;
    const ojson features = vt::to_json(vt::validate_features(engine, stored.value("features", json())));
    if (!features.empty()) out["features"] = features;
    return out;
}

void ProfileStore::save_frames(const ojson& frames, const ojson& pitch_curve, const ojson& pressure_curve,
                               const ojson& perturbation, const ojson& global_controls, const ojson& features) {
    std::lock_guard g(lock_);
    ojson record;
    record["version"] = 3;
    record["frames"] = frames;
    record["pitch_curve"] = curve_json(vt::validate_pitch_curve(pitch_curve.is_null() ? json::array() : json(pitch_curve)));
    const ojson pressure = curve_json(vt::validate_pressure_curve(pressure_curve.is_null() ? json::array() : json(pressure_curve)));
    if (!pressure.empty()) record["pressure_curve"] = pressure;
    if (const auto p = vt::validate_perturbation(json(perturbation)))
        record["perturbation"] = {{"jitter", p->jitter}, {"shimmer", p->shimmer}, {"seed", p->seed}};
    if (!global_controls.is_null() && !global_controls.empty()) record["global_controls"] = global_controls;
    if (!features.is_null() && !features.empty()) record["features"] = features;
    write("keyframes", record);
}

ojson ProfileStore::read_library_raw() {
    std::lock_guard g(lock_);
    const fs::path path = directory_ / "preset-libraries.json";
    if (!fs::exists(path)) return nullptr;
    return read_limited(path, MAX_PROFILE_FILE_BYTES, "构型套装超过读取容量");
}

void ProfileStore::write_library_raw(const ojson& library) {
    std::lock_guard g(lock_);
    write("preset-libraries", library);
}

ojson ProfileStore::legacy_presets(const vt::Engine& engine) {
    std::lock_guard g(lock_);
    const auto path = existing("presets.json");
    if (!path) return ojson::array();
    const json stored = read_limited(*path, MAX_PROFILE_FILE_BYTES, "构形库超过读取容量");
    if (!stored.is_object() || !stored.contains("version") || (stored["version"] != 1 && stored["version"] != 2))
        refuse("构形库版本不匹配");
    return vt::validate_presets(engine, stored.value("presets", json::array()));
}

ojson ProfileStore::legacy_favorites() {
    std::lock_guard g(lock_);
    const auto path = existing("favorites.json");
    if (!path) return vt::default_favorites();
    const json stored = read_limited(*path, MAX_FAVORITES_FILE_BYTES, "常用构形设置过大");
    if (!stored.is_object() || !stored.contains("version") || stored["version"] != 1) refuse("常用构形设置版本不匹配");
    return vt::favorites(stored.value("ids", json::array()));
}

}  // namespace zav_desktop::vocal_tract

#pragma once
// The vocal-tract engine: the one piece of the program that calls the
// native articulatory synthesizer (two images: `lib` for what the user
// hears, `analysis` for level measurements) and the native tract-geometry
// library, all bound through vt_native_abi.h: files opened with the dynamic
// loader, or, in the browser build, images linked in (linked_images.h).
//
// Stages of use:
//   Engine e("JD2", resource_dir);                 // load, bind, initialise
//   auto v = e.validated(e.preset("a"));           // a checked tract vector
//   TubeRecord t = e.prepare_tube(v);              // geometry → acoustic tube
//   auto g = e.glottis(120.0, 8000.0, &source);    // source → glottis vector
//   { std::lock_guard l(e.lock); e.reset_tube(t, g); auto x = e.block_tube(t, g, 960); }
//   nlohmann::ordered_json s = e.snapshot(v);      // geometry and acoustics of a pose
//
// Failures: std::invalid_argument carries a value failure's text (shown to
// the user), std::runtime_error a runtime failure's ("VTL error n" for a
// native non-zero status).
#include <array>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/vocal_tract/lips.h"
#include "phonetic_core/vocal_tract/perturbation.h"
#include "phonetic_core/vocal_tract/shape.h"
#include "phonetic_core/vocal_tract/source.h"
#include "phonetic_core/vocal_tract/vt_native_abi.h"

namespace phonetic_core::vocal_tract {

inline constexpr const char* GEOMETRY_VERSION = "m10/3";
inline constexpr const char* GEOMETRY_METHOD = "m10/r21";
inline constexpr double RAISED_TTX_MAXIMUM = 7.5;
inline constexpr double RAISED_TBX_MAXIMUM = 6.5;
inline constexpr int SYNTHESIS_BLOCK = 480;
inline constexpr int LIVE_BLOCK = 960;
inline constexpr double F0_MIN_HZ = 60.0, F0_MAX_HZ = 350.0;
inline constexpr double PRESSURE_MAX_DPA = 16000.0;
inline constexpr double LIP_WIDTH_MIN = 0.55, LIP_WIDTH_MAX = 1.6;
inline constexpr double LARYNX_LIMIT_CM = 1.0;
inline constexpr std::size_t PITCH_LEVEL_CACHE_SIZE = 512;
inline constexpr double PITCH_GAIN_MIN = 1.0 / 16.0, PITCH_GAIN_MAX = 16.0, PITCH_LEVEL_FLOOR = 1e-8;
inline constexpr int PITCH_WARM_PERIODS = 8, PITCH_MEASURED_PERIODS = 12;
inline constexpr int TRANSFER_BINS = 4096;
inline constexpr double RESONANCE_TOP_HZ = 6000.0;
inline constexpr int ORAL_FIRST_SECTION = 16;
inline constexpr double SECTION_AREA_FACTOR = 7.0 / 96.0;
inline constexpr std::array<const char*, 9> PARTS = {"upper_cover", "lower_cover", "upper_teeth", "lower_teeth",
                                                     "upper_lip",   "lower_lip",   "tongue",      "uvula",
                                                     "epiglottis"};

// The fixed label of each tract parameter name; nullptr for an unknown name.
const char* parameter_label(std::string_view name);

struct TubeRecord {
    std::vector<double> lengths;
    std::vector<double> areas;
    std::vector<std::int32_t> articulators;
    std::array<double, 3> extras{};
};

struct Posterior {
    double x = 0.0, y = 0.0, slope = 0.0, rx = 0.0, ry = 0.0;
};

struct ConsonantRecord {
    std::vector<double> params;
    SourceSettings source;
    std::string native_shape;
    std::string label;
    std::string adaptation;
};

struct MeshCounts {
    std::int32_t vertices = 0, triangles = 0, ribs = 0, points = 0;
};

// Resonances of a dB curve (bins 0 … 512 of a 4096-bin transfer function
// at 48 kHz): local maxima (a flat top counts once, at its middle), at
// least 8 bins apart (higher peaks first), prominence ≥ 3 dB, above
// 100 Hz, the first four by frequency.
std::vector<double> pick_resonances(std::span<const double> db, std::span<const double> frequency);

class Engine {
public:
    // Start-up (the steps of construct()).
    explicit Engine(std::string speaker = "JD2", std::filesystem::path resource_dir = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs start-up again on this object (after close or a failure).
    void construct(const std::string& speaker, const std::filesystem::path& resource_dir);
    // Speaker change: close, construct with the new speaker; when that
    // fails, construct with the old one again and rethrow the failure.
    void change_speaker(const std::string& speaker);
    void close();

    std::vector<double> preset(const std::string& name);
    std::vector<double> validated(std::span<const double> values) const;
    std::vector<double> validated(const nlohmann::json& values) const;
    std::vector<double> glottis(double f0 = 125.0, double pressure_dpa = 8000.0,
                                const SourceSettings* source = nullptr) const;
    static double validated_larynx(const nlohmann::json& value);
    TubeRecord prepare_tube(std::span<const double> tract, double lip_width = 1.0, double larynx_height = 0.0,
                            const nlohmann::json& tongue = nullptr, const nlohmann::json& lips = nullptr);
    void reset_tube(const TubeRecord& tube, std::span<const double> glottis);
    std::vector<double> block_tube(const TubeRecord& tube, std::span<const double> glottis, int n = LIVE_BLOCK);
    void reset(std::span<const double> tract, std::span<const double> glottis);
    std::vector<double> block(std::span<const double> tract, std::span<const double> glottis, int n = SYNTHESIS_BLOCK);
    std::vector<double> synthesize(std::span<const double> start, std::span<const double> end = {},
                                   double duration = 1.2, double f0 = 125.0);
    std::vector<double> synthesize_path(const std::vector<std::vector<double>>& poses, double duration = 2.4,
                                        double f0 = 125.0);
    void configure_perturbation(const std::optional<Perturbation>& value, bool restart = false);
    void restart_perturbation();
    void set_section_count(const nlohmann::json& count);
    void enable_web_sections();
    void set_manual_root(const nlohmann::json& manual);

    // Geometry and acoustics of one pose; sets snapshot_tube.
    nlohmann::ordered_json snapshot(std::span<const double> tract, std::optional<int> section = std::nullopt,
                                    double lip_width = 1.0, double larynx_height = 0.0,
                                    const nlohmann::json& tongue = nullptr, const nlohmann::json& lips = nullptr);
    nlohmann::ordered_json metadata() const;
    double pitch_level_gain(const TubeRecord& tube, double f0, const nlohmann::json& source = nullptr);
    std::pair<std::vector<double>, std::optional<nlohmann::ordered_json>> constrain_nasal_opening(
        std::span<const double> tract, double lip_width = 1.0, double larynx_height = 0.0,
        const nlohmann::json& tongue = nullptr, const nlohmann::json& lips = nullptr);

    // Catalogue and state (read-only for callers).
    std::filesystem::path resource_dir;
    std::string speaker = "JD2";
    std::filesystem::path speaker_path;
    std::string version;
    int sr = 0, ntube = 0, ntract = 0, nglottis = 0;
    std::vector<std::string> names;
    std::vector<double> minimum, maximum, neutral, legacy_maximum;
    double default_f0 = 120.0;
    Posterior posterior;
    std::vector<std::string> gnames;
    std::vector<double> gmin, gmax, gneutral;
    std::optional<Perturbation> perturbation;
    std::vector<double> params;
    std::string geometry_method;
    int section_count = 0;
    std::vector<int> section_options;
    bool manual_root = false;
    std::array<MeshCounts, 9> meshmeta{};
    std::map<std::string, std::vector<double>> presets;
    std::map<std::string, ConsonantRecord> consonants;
    TubeRecord snapshot_tube;
    bool source_perturbation_supported() const;

    mutable std::recursive_mutex lock;           // the synthesis image
    mutable std::recursive_mutex geometry_lock;  // the geometry library
    mutable std::mutex analysis_lock;            // the analysis image and the pitch-level cache

    // Test hook: the number of level measurements made on the analysis image.
    std::size_t pitch_level_measurements() const { return measurements_; }

private:
    struct Synth;
    struct Geometry;
    void unload() noexcept;
    int index_of(const char* name) const;
    void check(int status) const;
    void geometry_settings(std::span<const double> tract, double lip_width, double larynx_height,
                           const TongueOffsets& tongue, const LipOffsets& lips, double* limited);
    TubeRecord read_tube();

    std::unique_ptr<Synth> lib_;
    std::unique_ptr<Synth> analysis_;
    std::unique_ptr<Geometry> geom_;
    std::list<std::pair<std::string, double>> cache_;  // least recently used first
    std::unordered_map<std::string, std::list<std::pair<std::string, double>>::iterator> cache_index_;
    std::size_t measurements_ = 0;
};

}  // namespace phonetic_core::vocal_tract

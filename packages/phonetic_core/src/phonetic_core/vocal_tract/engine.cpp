#include "phonetic_core/vocal_tract/engine.h"

#if !defined(ZAV_VT_LINKED_IMAGES)
#include <dlfcn.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "phonetic_core/sha256.h"
#include "phonetic_core/vocal_tract/linked_images.h"
#include "phonetic_core/vocal_tract/midsagittal.h"
#include "phonetic_core/vocal_tract/native_resources.h"

namespace phonetic_core::vocal_tract {

namespace {

constexpr std::array<std::pair<const char*, const char*>, 19> LABELS = {{
    {"HX", "舌骨前后"},   {"HY", "舌骨高低"},   {"JX", "下颌前后"},   {"JA", "下颌开合"},   {"LP", "唇前突"},
    {"LD", "唇开度"},     {"VS", "软腭形态"},   {"VO", "腭咽开口"},   {"TCX", "舌背前后"},  {"TCY", "舌背高低"},
    {"TTX", "舌尖前后"},  {"TTY", "舌尖高低"},  {"TBX", "舌叶前后"},  {"TBY", "舌叶高低"},  {"TRX", "舌根前后"},
    {"TRY", "舌根高低"},  {"TS1", "舌后部侧缘"}, {"TS2", "舌中部侧缘"}, {"TS3", "舌尖侧缘"},
}};
constexpr std::array<const char*, 8> VOWEL_PRESETS = {"a", "i", "u", "e", "o", "E", "y", "2"};
constexpr std::array<int, 3> SECTION_CHOICES = {65, 129, 257};
constexpr int PROFILE_POINTS = VT_PROFILE_POINTS;
constexpr double PITCH_LEVEL_PRESSURE_PA = 800.0;
constexpr int NASAL_COARSE_STEPS = 12, NASAL_BISECTIONS = 9;
constexpr double NASAL_THRESHOLD_MAX = 0.08, NASAL_BASELINE_MIN = 0.01;
constexpr std::size_t MAX_SPEAKER_FILE_BYTES = 1 << 20;

[[noreturn]] void value_failure(const std::string& text) { throw std::invalid_argument(text); }
[[noreturn]] void runtime_failure(const std::string& text) { throw std::runtime_error(text); }

double rounded(double x, int decimals) {
    const double f = std::pow(10.0, decimals);
    return std::nearbyint(x * f) / f;
}

std::string read_bounded(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) value_failure("Unknown speaker");
    std::string text(MAX_SPEAKER_FILE_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (static_cast<std::size_t>(in.gcount()) > MAX_SPEAKER_FILE_BYTES) runtime_failure("Invalid speaker file");
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// An image of a native library: a file opened by the dynamic loader, or,
// in a build that links the images in, the linked image of that role.
#if defined(ZAV_VT_LINKED_IMAGES)
void* open_image(const std::filesystem::path&, LinkedImage role) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(role));
}
void* image_symbol(void* handle, const char* name) {
    return linked_symbol(static_cast<LinkedImage>(reinterpret_cast<std::uintptr_t>(handle)), name);
}
void close_image(void*) {}
#else
void* open_image(const std::filesystem::path& path, LinkedImage) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* image_symbol(void* handle, const char* name) { return dlsym(handle, name); }
void close_image(void* handle) { dlclose(handle); }
#endif

template <typename Fn>
Fn bind(void* handle, const char* name, bool required = true) {
    void* p = image_symbol(handle, name);
    if (!p && required) runtime_failure(std::string("native_resource_unavailable: ") + name);
    return reinterpret_cast<Fn>(p);
}

// Numbers, truth values and numeric text convert to a double.
std::optional<double> loose_double(const nlohmann::json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        char* end = nullptr;
        const double x = std::strtod(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size()) return std::nullopt;
        return x;
    }
    return std::nullopt;
}

}  // namespace

const char* parameter_label(std::string_view name) {
    for (const auto& [n, label] : LABELS)
        if (name == n) return label;
    return nullptr;
}

struct Engine::Synth {
    void* handle = nullptr;
    vtlInitialize_fn initialize = nullptr;
    vtlClose_fn close = nullptr;
    vtlGetVersion_fn get_version = nullptr;
    vtlGetConstants_fn get_constants = nullptr;
    vtlGetTractParamInfo_fn tract_info = nullptr;
    vtlGetGlottisParamInfo_fn glottis_info = nullptr;
    vtlGetTractParams_fn tract_params = nullptr;
    vtlTractToTube_fn tract_to_tube = nullptr;
    vtlGetTransferFunction_fn transfer = nullptr;
    vtlResetTractSynthesis_fn reset = nullptr;
    vtlSynthesisAddTract_fn add_tract = nullptr;
    vtlSynthesisAddTube_fn add_tube = nullptr;
    vtlSetSourcePerturbation_fn perturb = nullptr;
    bool initialised = false;

    Synth(const std::filesystem::path& path, LinkedImage role) {
        handle = open_image(path, role);
        if (!handle) runtime_failure("native_resource_unavailable");
        try {
            initialize = bind<vtlInitialize_fn>(handle, "vtlInitialize");
            close = bind<vtlClose_fn>(handle, "vtlClose");
            get_version = bind<vtlGetVersion_fn>(handle, "vtlGetVersion");
            get_constants = bind<vtlGetConstants_fn>(handle, "vtlGetConstants");
            tract_info = bind<vtlGetTractParamInfo_fn>(handle, "vtlGetTractParamInfo");
            glottis_info = bind<vtlGetGlottisParamInfo_fn>(handle, "vtlGetGlottisParamInfo");
            tract_params = bind<vtlGetTractParams_fn>(handle, "vtlGetTractParams");
            tract_to_tube = bind<vtlTractToTube_fn>(handle, "vtlTractToTube");
            transfer = bind<vtlGetTransferFunction_fn>(handle, "vtlGetTransferFunction");
            reset = bind<vtlResetTractSynthesis_fn>(handle, "vtlResetTractSynthesis");
            add_tract = bind<vtlSynthesisAddTract_fn>(handle, "vtlSynthesisAddTract");
            add_tube = bind<vtlSynthesisAddTube_fn>(handle, "vtlSynthesisAddTube");
            perturb = bind<vtlSetSourcePerturbation_fn>(handle, "vtlSetSourcePerturbation", false);
        } catch (...) {
            close_image(handle);
            throw;
        }
    }
    ~Synth() {
        if (initialised && close) close();
        if (handle) close_image(handle);
    }
};

struct Engine::Geometry {
    void* handle = nullptr;
    p0_open_fn open = nullptr;
    p0_close_fn close = nullptr;
    p0_update_fn update0 = nullptr;
    p0_profile_fn profile0 = nullptr;
    p0_mesh_fn mesh = nullptr;
    p0_sections_fn sections = nullptr;
    p1_contour_fn contour = nullptr;
    p1_nasal_fn nasal = nullptr;
    p2_update_fn update = nullptr;
    p2_tube_fn tube = nullptr;
    p2_transfer_fn transfer = nullptr;
    p3_manual_root_fn manual_root = nullptr;
    p3_profile_fn profile = nullptr;
    p3_lateral_fit_fn lateral_fit = nullptr;
    p4_larynx_fn larynx = nullptr;
    p4_uvula_contact_fn uvula_contact = nullptr;
    p4_blade_rib_fn blade_rib = nullptr;
    p8_surface_rib_fn surface_rib = nullptr;
    p6_side_rib_fn side_rib = nullptr;
    p6_floor_rib_fn floor_rib = nullptr;
    p6_geometry_revision_fn revision = nullptr;
    p10_lip_shape_fn lip_shape = nullptr;
    p8_tongue_shape_fn tongue_shape = nullptr;
    p4_section_count_fn section_count = nullptr;
    p5_sections_fn set_sections = nullptr;
    p5_section_capacity_fn capacity = nullptr;
    p9_web_sections_fn web_sections = nullptr;
    bool opened = false;

    explicit Geometry(const std::filesystem::path& path) {
        handle = open_image(path, LinkedImage::geometry);
        if (!handle) runtime_failure("native_resource_unavailable");
        try {
            open = bind<p0_open_fn>(handle, "p0_open");
            close = bind<p0_close_fn>(handle, "p0_close");
            update0 = bind<p0_update_fn>(handle, "p0_update");
            profile0 = bind<p0_profile_fn>(handle, "p0_profile");
            mesh = bind<p0_mesh_fn>(handle, "p0_mesh");
            sections = bind<p0_sections_fn>(handle, "p0_sections");
            contour = bind<p1_contour_fn>(handle, "p1_contour");
            nasal = bind<p1_nasal_fn>(handle, "p1_nasal");
            update = bind<p2_update_fn>(handle, "p2_update");
            tube = bind<p2_tube_fn>(handle, "p2_tube");
            transfer = bind<p2_transfer_fn>(handle, "p2_transfer");
            manual_root = bind<p3_manual_root_fn>(handle, "p3_manual_root");
            profile = bind<p3_profile_fn>(handle, "p3_profile");
            lateral_fit = bind<p3_lateral_fit_fn>(handle, "p3_lateral_fit");
            larynx = bind<p4_larynx_fn>(handle, "p4_larynx");
            uvula_contact = bind<p4_uvula_contact_fn>(handle, "p4_uvula_contact");
            blade_rib = bind<p4_blade_rib_fn>(handle, "p4_blade_rib");
            surface_rib = bind<p8_surface_rib_fn>(handle, "p8_surface_rib");
            side_rib = bind<p6_side_rib_fn>(handle, "p6_side_rib");
            floor_rib = bind<p6_floor_rib_fn>(handle, "p6_floor_rib");
            revision = bind<p6_geometry_revision_fn>(handle, "p6_geometry_revision");
            lip_shape = bind<p10_lip_shape_fn>(handle, "p10_lip_shape");
            tongue_shape = bind<p8_tongue_shape_fn>(handle, "p8_tongue_shape");
            section_count = bind<p4_section_count_fn>(handle, "p4_section_count");
            set_sections = bind<p5_sections_fn>(handle, "p5_sections");
            capacity = bind<p5_section_capacity_fn>(handle, "p5_section_capacity");
            web_sections = bind<p9_web_sections_fn>(handle, "p9_web_sections", false);
        } catch (...) {
            close_image(handle);
            throw;
        }
    }
    ~Geometry() {
        if (opened && close) close();
        if (handle) close_image(handle);
    }
};

Engine::Engine(std::string speaker_name, std::filesystem::path dir) { construct(speaker_name, dir); }

Engine::~Engine() { unload(); }

void Engine::unload() noexcept {
    geom_.reset();
    analysis_.reset();
    lib_.reset();
}

void Engine::check(int status) const {
    if (status != 0) runtime_failure("VTL error " + std::to_string(status));
}

int Engine::index_of(const char* name) const {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<int>(i);
    runtime_failure(std::string("Tract parameter missing: ") + name);
}

void Engine::construct(const std::string& speaker_name, const std::filesystem::path& dir) {
    unload();
    if (speaker_name != "JD2" && speaker_name != "M01" && speaker_name != "W02") value_failure("Unknown speaker");
    try {
        resource_dir = dir;
        speaker = speaker_name;
        speaker_path = dir / (speaker_name + ".speaker");
#if defined(ZAV_VT_LINKED_IMAGES)
        // The images are part of this program, compiled from the one source.
        const NativeLibraries files{};
#else
        const NativeLibraries files = resolve_libraries(dir);
#endif
#if defined(ZAV_VT_LINKED_IMAGES)
#elif defined(__APPLE__)
        validate_pair(files.synthesis, files.analysis);
#else
        if (file_sha256(files.synthesis) != file_sha256(files.analysis))
            runtime_failure("Analysis library does not match pinned synthesis library");
#endif
        const std::string path = speaker_path.string();
        lib_ = std::make_unique<Synth>(files.synthesis, LinkedImage::synthesis);
        check(lib_->initialize(path.c_str()));
        lib_->initialised = true;
        analysis_ = std::make_unique<Synth>(files.analysis, LinkedImage::analysis);
        check(analysis_->initialize(path.c_str()));
        analysis_->initialised = true;

        char text[VT_VERSION_BUFFER] = {0};
        lib_->get_version(text);
        text[VT_VERSION_BUFFER - 1] = '\0';
        version = text;
        check(lib_->get_constants(&sr, &ntube, &ntract, &nglottis));
        if (sr <= 0 || ntube <= 0 || ntract <= 0 || nglottis < 2 || ntract > 256 || nglottis > 256 || ntube > 4096)
            runtime_failure("VTL error -1");

        const auto catalogue = [](auto info, int n, std::vector<std::string>& out_names, std::vector<double>& lo,
                                  std::vector<double>& hi, std::vector<double>& mid) {
            std::vector<char> buf(static_cast<std::size_t>(VT_PARAM_NAME_BUFFER) * n + 1, '\0');
            lo.assign(n, 0.0), hi.assign(n, 0.0), mid.assign(n, 0.0);
            const int status = info(buf.data(), lo.data(), hi.data(), mid.data());
            if (status != 0) runtime_failure("VTL error " + std::to_string(status));
            buf.back() = '\0';
            std::istringstream words(buf.data());
            out_names.clear();
            for (std::string w; words >> w;) out_names.push_back(w);
            if (static_cast<int>(out_names.size()) != n) runtime_failure("VTL error -1");
        };
        catalogue(lib_->tract_info, ntract, names, minimum, maximum, neutral);
        legacy_maximum = maximum;
        maximum[static_cast<std::size_t>(index_of("TTX"))] = RAISED_TTX_MAXIMUM;
        maximum[static_cast<std::size_t>(index_of("TBX"))] = RAISED_TBX_MAXIMUM;

        const Speaker anatomy = parse_speaker_file(read_bounded(speaker_path));
        default_f0 = speaker_name == "W02" ? 200.0 : 120.0;
        const double angle = anatomy.rotation_angle_deg * 3.14159265358979323846 / 180.0;
        posterior = {anatomy.fulcrum_x * anatomy.scale, anatomy.fulcrum_y * anatomy.scale,
                     std::cos(angle) / std::sin(angle), anatomy.radius_x * anatomy.scale,
                     anatomy.radius_y * anatomy.scale};

        catalogue(lib_->glottis_info, nglottis, gnames, gmin, gmax, gneutral);
        for (const char* required : {"flutter", "x_bottom", "x_top", "chink_area", "rel_amp"})
            if (std::find(gnames.begin(), gnames.end(), required) == gnames.end())
                runtime_failure(std::string("Glottis parameter missing: ") + required);
        perturbation.reset();
        presets.clear();
        consonants.clear();
        params = preset("a");
        cache_.clear();
        cache_index_.clear();
        if (analysis_->perturb) check(analysis_->perturb(1, 0.0, 0.0, 1, 1));

        geom_ = std::make_unique<Geometry>(files.geometry);
        check(geom_->open(path.c_str()));
        geom_->opened = true;
        geometry_method = "m10/r" + std::to_string(geom_->revision());
        if (geometry_method != GEOMETRY_METHOD) runtime_failure("声道几何方法版本与当前源码不匹配");
        section_count = geom_->section_count();
        section_options.clear();
        for (int c : SECTION_CHOICES)
            if (c <= geom_->capacity()) section_options.push_back(c);
        manual_root = false;
        for (std::size_t part = 0; part < PARTS.size(); ++part) {
            std::int32_t counts[4] = {0, 0, 0, 0};
            check(geom_->mesh(static_cast<int>(part), nullptr, nullptr, counts));
            meshmeta[part] = {counts[0], counts[1], counts[2], counts[3]};
        }
        for (const char* v : VOWEL_PRESETS) {
            std::vector<double> p(static_cast<std::size_t>(ntract));
            if (lib_->tract_params(v, p.data()) == 0) presets[v] = p;
        }
        struct Row {
            const char* symbol;
            const char* shape;
            const char* change;
            double value;
            const char* source;
            const char* adaptation;
        };
        for (const Row& r : {Row{"l", "tt-alveolar-lateral(a)", "TS3", -0.6, "voiced", "M10 lateral geometry / TS3 fit"},
                             Row{"s", "tt-alveolar-fricative(a)", "TS3", 0.32, "voiceless", "M10 TS3 narrow-constriction start"},
                             Row{"n", "tt-alveolar-closure(a)", "VO", 0.5, "voiced", ""},
                             Row{"t", "tt-alveolar-closure(a)", nullptr, 0.0, "voiceless", ""}}) {
            ConsonantRecord c;
            c.params = preset(r.shape);
            if (r.change) c.params[static_cast<std::size_t>(index_of(r.change))] = r.value;
            c.source = source_preset(r.source);
            c.native_shape = r.shape;
            c.label = std::string("/") + r.symbol + "/";
            c.adaptation = r.adaptation;
            presets[r.symbol] = c.params;
            consonants[r.symbol] = c;
        }
    } catch (...) {
        unload();
        throw;
    }
}

void Engine::change_speaker(const std::string& new_speaker) {
    const std::string old = speaker;
    const std::vector<int> options = section_options;
    const int count = section_count;
    const auto restore = [&] {
        if (std::find(options.begin(), options.end(), 33) != options.end()) enable_web_sections();
        section_options = options;
        if (std::find(section_options.begin(), section_options.end(), count) != section_options.end())
            set_section_count(count);
    };
    try {
        close();
    } catch (const std::exception&) {
        unload();
    }
    try {
        construct(new_speaker, resource_dir);
        restore();
    } catch (...) {
        construct(old, resource_dir);
        restore();
        throw;
    }
}

void Engine::close() {
    if (!lib_ || !analysis_ || !geom_) {
        unload();
        return;
    }
    geom_->close();
    geom_->opened = false;
    const int a = lib_->close();
    lib_->initialised = false;
    const int b = analysis_->close();
    analysis_->initialised = false;
    unload();
    check(a);
    check(b);
}

bool Engine::source_perturbation_supported() const { return lib_ && lib_->perturb; }

std::vector<double> Engine::preset(const std::string& name) {
    if (!lib_) runtime_failure("VTL error -1");
    std::vector<double> p(static_cast<std::size_t>(ntract));
    check(lib_->tract_params(name.c_str(), p.data()));
    return p;
}

std::vector<double> Engine::validated(std::span<const double> values) const {
    if (static_cast<int>(values.size()) != ntract) value_failure("Invalid tract parameters");
    for (double x : values)
        if (!std::isfinite(x)) value_failure("Invalid tract parameters");
    std::vector<double> v(values.begin(), values.end());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::clamp(v[i], minimum[i], maximum[i]);
    const auto back = [&](double y) { return posterior.x + (y - posterior.y) * posterior.slope; };
    const auto tcx = static_cast<std::size_t>(index_of("TCX")), tcy = static_cast<std::size_t>(index_of("TCY"));
    const auto trx = static_cast<std::size_t>(index_of("TRX")), try_ = static_cast<std::size_t>(index_of("TRY"));
    const double tangent = std::sqrt(posterior.rx * posterior.rx + std::pow(posterior.slope * posterior.ry, 2));
    v[tcx] = std::max(v[tcx], back(v[tcy]) + tangent);
    v[trx] = std::max(v[trx], back(v[try_]));
    return v;
}

std::vector<double> Engine::validated(const nlohmann::json& values) const {
    if (!values.is_array()) value_failure("Invalid tract parameters");
    std::vector<double> v;
    v.reserve(values.size());
    for (const auto& x : values) {
        const auto d = loose_double(x);
        if (!d) value_failure("Invalid tract parameters");
        v.push_back(*d);
    }
    return validated(std::span<const double>(v));
}

std::vector<double> Engine::glottis(double f0, double pressure_dpa, const SourceSettings* source) const {
    SourceSettings s;
    if (source) {
        s = validate_source(to_json(*source));
        pressure_dpa = s.pressure_pa * 10.0;
    }
    if (!std::isfinite(f0) || f0 < F0_MIN_HZ || f0 > F0_MAX_HZ || !std::isfinite(pressure_dpa) || pressure_dpa < 0.0 ||
        pressure_dpa > PRESSURE_MAX_DPA)
        value_failure("Invalid source parameters");
    std::vector<double> g = gneutral;
    g[0] = f0;
    g[1] = pressure_dpa;
    const auto set = [&](const char* name, double value) {
        const auto it = std::find(gnames.begin(), gnames.end(), name);
        if (it != gnames.end()) g[static_cast<std::size_t>(it - gnames.begin())] = value;
    };
    set("flutter", 0.0);
    if (source) {
        set("x_bottom", s.opening_mm / 10.0);
        set("x_top", s.opening_mm / 10.0);
        set("chink_area", s.posterior_gap_mm2 / 100.0);
        set("rel_amp", s.vibration);
        if (s.vibration == 0.0) g[0] = 125.0;
    }
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = std::clamp(g[i], gmin[i], gmax[i]);
    return g;
}

double Engine::validated_larynx(const nlohmann::json& value) {
    if (value.is_boolean()) value_failure("Invalid larynx height");
    const auto x = loose_double(value);
    if (!x) value_failure("Invalid larynx height");
    if (!std::isfinite(*x) || *x < -LARYNX_LIMIT_CM || *x > LARYNX_LIMIT_CM) value_failure("声门高低范围为 -1 至 1 cm");
    return *x;
}

void Engine::geometry_settings(std::span<const double> tract, double lip_width, double larynx_height,
                               const TongueOffsets& tongue, const LipOffsets& lips, double* limited) {
    check(geom_->tongue_shape(tongue[0], tongue[1]));
    check(geom_->lip_shape(lips[0], lips[1], lips[2], lips[3]));
    check(geom_->larynx(larynx_height));
    std::vector<double> v(tract.begin(), tract.end());
    check(geom_->update(v.data(), lip_width, limited));
}

TubeRecord Engine::read_tube() {
    TubeRecord t;
    t.lengths.assign(static_cast<std::size_t>(ntube), 0.0);
    t.areas.assign(static_cast<std::size_t>(ntube), 0.0);
    t.articulators.assign(static_cast<std::size_t>(ntube), 0);
    check(geom_->tube(t.lengths.data(), t.areas.data(), t.articulators.data(), t.extras.data()));
    return t;
}

TubeRecord Engine::prepare_tube(std::span<const double> tract, double lip_width, double larynx_height,
                                const nlohmann::json& tongue_value, const nlohmann::json& lips_value) {
    const std::vector<double> v = validated(tract);
    const TongueOffsets tongue = validate_tongue_shape(tongue_value);
    const LipOffsets lips = validate_lip_shape(lips_value);
    const double larynx = validated_larynx(larynx_height);
    if (!std::isfinite(lip_width) || lip_width < LIP_WIDTH_MIN || lip_width > LIP_WIDTH_MAX)
        value_failure("Invalid lip width");
    std::lock_guard guard(geometry_lock);
    std::vector<double> limited(static_cast<std::size_t>(ntract));
    geometry_settings(v, lip_width, larynx, tongue, lips, limited.data());
    return read_tube();
}

void Engine::reset_tube(const TubeRecord& tube, std::span<const double> g) {
    restart_perturbation();
    check(lib_->reset());
    block_tube(tube, g, 0);
}

std::vector<double> Engine::block_tube(const TubeRecord& tube, std::span<const double> g, int n) {
    if (n < 0 || static_cast<int>(tube.lengths.size()) != ntube || static_cast<int>(tube.areas.size()) != ntube ||
        static_cast<int>(tube.articulators.size()) != ntube || static_cast<int>(g.size()) != nglottis)
        value_failure("Invalid tube");
    std::vector<double> out(static_cast<std::size_t>(std::max(1, n)));
    std::vector<double> lengths = tube.lengths, areas = tube.areas, glottis_vector(g.begin(), g.end());
    std::vector<int> artic(tube.articulators.begin(), tube.articulators.end());
    check(lib_->add_tube(n, out.data(), lengths.data(), areas.data(), artic.data(), tube.extras[0], tube.extras[1],
                         tube.extras[2], glottis_vector.data()));
    out.resize(static_cast<std::size_t>(n));
    for (double x : out)
        if (!std::isfinite(x)) runtime_failure("Nonfinite synthesis");
    return out;
}

void Engine::reset(std::span<const double> tract, std::span<const double> g) {
    restart_perturbation();
    check(lib_->reset());
    block(tract, g, 0);
}

std::vector<double> Engine::block(std::span<const double> tract, std::span<const double> g, int n) {
    if (n < 0 || static_cast<int>(tract.size()) != ntract || static_cast<int>(g.size()) != nglottis)
        value_failure("Invalid tract parameters");
    std::vector<double> out(static_cast<std::size_t>(std::max(1, n)));
    std::vector<double> t(tract.begin(), tract.end()), gv(g.begin(), g.end());
    check(lib_->add_tract(n, out.data(), t.data(), gv.data()));
    out.resize(static_cast<std::size_t>(n));
    for (double x : out)
        if (!std::isfinite(x)) runtime_failure("Nonfinite synthesis");
    return out;
}

std::vector<double> Engine::synthesize(std::span<const double> start, std::span<const double> end, double duration,
                                       double f0) {
    std::vector<std::vector<double>> poses{std::vector<double>(start.begin(), start.end())};
    poses.emplace_back(end.empty() ? poses[0] : std::vector<double>(end.begin(), end.end()));
    return synthesize_path(poses, duration, f0);
}

std::vector<double> Engine::synthesize_path(const std::vector<std::vector<double>>& raw, double duration, double f0) {
    if (!std::isfinite(duration) || duration < 0.1 || duration > 5.0) value_failure("Duration must be 0.1 to 5 seconds");
    if (raw.size() < 2 || raw.size() > 8) value_failure("Expected 2 to 8 poses");
    std::vector<std::vector<double>> poses;
    for (const auto& p : raw) poses.push_back(validated(std::span<const double>(p)));
    const std::vector<double> g = glottis(f0);
    const long n = std::lround(std::nearbyint(sr * duration));
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(n));
    {
        std::lock_guard guard(lock);
        reset(poses[0], g);
        const int segments = static_cast<int>(poses.size()) - 1;
        std::vector<double> v(static_cast<std::size_t>(ntract));
        for (long k = 0; k < n; k += SYNTHESIS_BLOCK) {
            const long size = std::min<long>(SYNTHESIS_BLOCK, n - k);
            const double t = static_cast<double>(k + size) / static_cast<double>(n);
            const double progress = std::clamp((t - 0.15) / 0.7, 0.0, 1.0) * segments;
            const int segment = std::min(static_cast<int>(progress), segments - 1);
            double u = progress - segment;
            u = u * u * (3.0 - 2.0 * u);
            for (std::size_t i = 0; i < v.size(); ++i)
                v[i] = (1.0 - u) * poses[static_cast<std::size_t>(segment)][i] + u * poses[static_cast<std::size_t>(segment) + 1][i];
            const std::vector<double> b = block(v, g, static_cast<int>(size));
            out.insert(out.end(), b.begin(), b.end());
        }
    }
    const long fade = std::min<long>(SYNTHESIS_BLOCK, n / 4);
    for (long i = 0; i < fade && fade > 1; ++i) {
        const double w = static_cast<double>(i) / static_cast<double>(fade - 1);
        out[static_cast<std::size_t>(i)] *= w;
        out[static_cast<std::size_t>(n - 1 - i)] *= w;
    }
    return out;
}

void Engine::configure_perturbation(const std::optional<Perturbation>& value, bool restart) {
    if (!lib_->perturb) {
        if (value) value_failure("当前声源组件不支持自定义抖动，请使用支持新版声源的浏览器计算。");
        return;
    }
    std::lock_guard guard(lock);
    if (!value && !perturbation) return;
    const Perturbation p = value ? *value : DEFAULT_PERTURBATION;
    check(lib_->perturb(value ? 1 : 0, p.jitter, p.shimmer, p.seed, restart ? 1 : 0));
    perturbation = value;
}

void Engine::restart_perturbation() {
    if (perturbation) configure_perturbation(perturbation, true);
}

void Engine::set_section_count(const nlohmann::json& count) {
    const bool whole = count.is_number_integer() || count.is_number_unsigned();
    const long long c = whole ? count.get<long long>() : 0;
    if (!whole || std::find(section_options.begin(), section_options.end(), c) == section_options.end()) {
        std::string text = "声道采样截面数应为 ";
        for (std::size_t i = 0; i < section_options.size(); ++i) text += (i ? "、" : "") + std::to_string(section_options[i]);
        value_failure(text);
    }
    std::lock_guard guard(geometry_lock);
    check(geom_->set_sections(static_cast<int>(c)));
    section_count = static_cast<int>(c);
}

void Engine::enable_web_sections() {
    if (!geom_->web_sections || geom_->web_sections() != 1) runtime_failure("网页版 33 截面原生组件尚未准备");
    section_options = {33, 65};
    set_section_count(33);
}

void Engine::set_manual_root(const nlohmann::json& manual) {
    if (!manual.is_boolean()) value_failure("Invalid tongue root mode");
    std::lock_guard guard(geometry_lock);
    check(geom_->manual_root(manual.get<bool>() ? 1 : 0));
    manual_root = manual.get<bool>();
}

std::vector<double> pick_resonances(std::span<const double> db, std::span<const double> frequency) {
    const std::size_t n = db.size();
    std::vector<std::size_t> candidates;
    for (std::size_t i = 1; i + 1 < n;) {
        if (db[i] > db[i - 1]) {
            std::size_t j = i;
            while (j + 1 < n && db[j + 1] == db[i]) ++j;
            if (j + 1 < n && db[j + 1] < db[i]) candidates.push_back((i + j) / 2);
            i = j + 1;
        } else {
            ++i;
        }
    }
    std::vector<std::size_t> order = candidates;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return db[a] > db[b]; });
    std::vector<bool> removed(n, false);
    for (std::size_t c : order) {
        if (removed[c]) continue;
        for (std::size_t o : candidates)
            if (o != c && (o > c ? o - c : c - o) < 8) removed[o] = true;
    }
    std::vector<double> out;
    for (std::size_t c : candidates) {
        if (removed[c]) continue;
        double left = db[c], right = db[c];
        for (std::size_t j = c; j-- > 0;) {
            if (db[j] > db[c]) break;
            left = std::min(left, db[j]);
        }
        for (std::size_t j = c + 1; j < n; ++j) {
            if (db[j] > db[c]) break;
            right = std::min(right, db[j]);
        }
        if (db[c] - std::max(left, right) < 3.0) continue;
        if (frequency[c] <= 100.0) continue;
        out.push_back(frequency[c]);
        if (out.size() == 4) break;
    }
    return out;
}

nlohmann::ordered_json Engine::snapshot(std::span<const double> tract, std::optional<int> section, double lip_width,
                                        double larynx_height, const nlohmann::json& tongue_value,
                                        const nlohmann::json& lips_value) {
    const std::vector<double> v = validated(tract);
    int chosen = section ? *section : section_count / 2;
    chosen = std::clamp(chosen, 0, section_count - 1);
    const auto started = std::chrono::steady_clock::now();
    const TongueOffsets tongue = validate_tongue_shape(tongue_value);
    const LipOffsets lips = validate_lip_shape(lips_value);
    const double larynx = validated_larynx(larynx_height);
    if (!std::isfinite(lip_width) || lip_width < LIP_WIDTH_MIN || lip_width > LIP_WIDTH_MAX)
        value_failure("Invalid lip width");
    const auto internal = [](const char* what) { runtime_failure(std::string("Geometry count mismatch: ") + what); };
    const auto r5 = [](double x) { return rounded(x, 5); };
    const auto profile_json = [](const double* up, const double* lo, bool round) {
        nlohmann::ordered_json u = nlohmann::ordered_json::array(), l = nlohmann::ordered_json::array();
        for (int j = 0; j < PROFILE_POINTS; ++j) {
            const bool valid = std::fabs(up[j]) < 100.0 && std::fabs(lo[j]) < 100.0 && up[j] >= lo[j];
            u.push_back(valid ? nlohmann::ordered_json(round ? rounded(up[j], 5) : up[j]) : nlohmann::ordered_json());
            l.push_back(valid ? nlohmann::ordered_json(round ? rounded(lo[j], 5) : lo[j]) : nlohmann::ordered_json());
        }
        return std::pair{u, l};
    };
    nlohmann::ordered_json shown_upper, shown_lower;
    std::vector<double> limited(static_cast<std::size_t>(ntract));
    std::vector<double> magnitude(TRANSFER_BINS), phase(TRANSFER_BINS);
    std::vector<double> centerline(static_cast<std::size_t>(section_count) * 5), raw_areas(static_cast<std::size_t>(section_count)),
        tube_areas(static_cast<std::size_t>(ntube));
    std::vector<double> upper(PROFILE_POINTS), lower(PROFILE_POINTS);
    nlohmann::ordered_json meshes = nlohmann::ordered_json::array(), contours = nlohmann::ordered_json::object(),
                           sections = nlohmann::ordered_json::array(), nasal;
    TubeRecord tube;
    double uvula = 0, blade = 0, surface = 0;
    std::array<double, 3> side{};
    int floor = 0;
    {
        std::lock_guard guard(geometry_lock);
        geometry_settings(v, lip_width, larynx, tongue, lips, limited.data());
        for (std::size_t part = 0; part < PARTS.size(); ++part) {
            const MeshCounts& mc = meshmeta[part];
            std::vector<double> vertices(static_cast<std::size_t>(mc.vertices) * 3);
            std::vector<std::int32_t> triangles(static_cast<std::size_t>(mc.triangles) * 3);
            std::int32_t counts[4] = {0, 0, 0, 0};
            check(geom_->mesh(static_cast<int>(part), vertices.data(), triangles.data(), counts));
            if (counts[0] != mc.vertices || counts[1] != mc.triangles) internal("mesh");
            nlohmann::ordered_json m;
            m["name"] = PARTS[part];
            nlohmann::ordered_json vs = nlohmann::ordered_json::array();
            for (double x : vertices) vs.push_back(r5(x));
            m["vertices"] = std::move(vs);
            m["triangles"] = triangles;
            m["ribs"] = mc.ribs;
            m["points"] = mc.points;
            meshes.push_back(std::move(m));
        }
        if (geom_->sections(centerline.data(), raw_areas.data(), tube_areas.data()) != section_count) internal("sections");
        if (geom_->profile(chosen, upper.data(), lower.data()) != PROFILE_POINTS) internal("profile");
        std::tie(shown_upper, shown_lower) = profile_json(upper.data(), lower.data(), false);
        for (std::size_t part = 0; part < PARTS.size(); ++part) {
            const int count = geom_->contour(static_cast<int>(part), nullptr);
            if (count < 0) internal("contour");
            std::vector<double> pts(static_cast<std::size_t>(count) * 2);
            if (geom_->contour(static_cast<int>(part), pts.data()) != count) internal("contour");
            nlohmann::ordered_json c = nlohmann::ordered_json::array();
            for (int i = 0; i < count; ++i) c.push_back({r5(pts[2 * i]), r5(pts[2 * i + 1])});
            contours[PARTS[part]] = std::move(c);
        }
        std::vector<double> nl(VT_NASAL_SECTIONS), na(VT_NASAL_SECTIONS), port(2);
        if (geom_->nasal(nl.data(), na.data(), port.data()) != VT_NASAL_SECTIONS) internal("nasal");
        nasal["lengths"] = nlohmann::ordered_json::array();
        nasal["areas"] = nlohmann::ordered_json::array();
        for (int i = 0; i < VT_NASAL_SECTIONS; ++i) {
            nasal["lengths"].push_back(r5(nl[static_cast<std::size_t>(i)]));
            nasal["areas"].push_back(r5(na[static_cast<std::size_t>(i)]));
        }
        nasal["port_position"] = port[0];
        nasal["port_area"] = port[1];
        for (int s = 0; s < section_count; ++s) {
            std::vector<double> up(PROFILE_POINTS), lo(PROFILE_POINTS);
            geom_->profile(s, up.data(), lo.data());
            double area = 0.0, prev = 0.0;
            for (int j = 0; j < PROFILE_POINTS; ++j) {
                const bool valid = std::fabs(up[static_cast<std::size_t>(j)]) < 100.0 &&
                                   std::fabs(lo[static_cast<std::size_t>(j)]) < 100.0 &&
                                   up[static_cast<std::size_t>(j)] >= lo[static_cast<std::size_t>(j)];
                const double gap = valid ? std::max(0.0, up[static_cast<std::size_t>(j)] - lo[static_cast<std::size_t>(j)]) : 0.0;
                if (j > 0) area += (prev + gap) / 2.0;
                prev = gap;
            }
            auto [u, l] = profile_json(up.data(), lo.data(), true);
            nlohmann::ordered_json rowj;
            rowj["index"] = s;
            rowj["area"] = area * SECTION_AREA_FACTOR;
            rowj["upper"] = std::move(u);
            rowj["lower"] = std::move(l);
            sections.push_back(std::move(rowj));
        }
        tube = read_tube();
        snapshot_tube = tube;
        check(geom_->transfer(TRANSFER_BINS, magnitude.data(), phase.data()));
        uvula = geom_->uvula_contact();
        blade = geom_->blade_rib();
        surface = geom_->surface_rib();
        for (int k = 0; k < 3; ++k) side[static_cast<std::size_t>(k)] = geom_->side_rib(k);
        floor = geom_->floor_rib();
    }
    std::vector<double> freq, db;
    for (int k = 0; k < TRANSFER_BINS; ++k) {
        const double f = static_cast<double>(k) * sr / TRANSFER_BINS;
        if (f > RESONANCE_TOP_HZ) break;
        freq.push_back(f);
        db.push_back(20.0 * std::log10(std::max(magnitude[static_cast<std::size_t>(k)], 1e-10)));
    }
    const std::vector<double> peaks = pick_resonances(db, freq);

    nlohmann::ordered_json out;
    out["params"] = v;
    out["section_count"] = section_count;
    out["geometry_version"] = GEOMETRY_VERSION;
    out["geometry_method"] = geometry_method;
    out["tongue_floor_rib"] = floor;
    out["tongue_side_ribs"] = side;
    out["tongue_blade_rib"] = blade;
    out["tongue_surface_rib"] = surface;
    out["tongue_shape"] = tongue;
    out["lip_shape"] = lips;
    out["uvula_contact_lift"] = uvula;
    out["larynx_height"] = larynx;
    out["manual_root"] = manual_root;
    out["lip_width"] = lip_width;
    out["limited"] = limited;
    out["meshes"] = std::move(meshes);
    out["contours"] = std::move(contours);
    out["airway_sections"] = std::move(sections);
    out["nasal"] = std::move(nasal);
    nlohmann::ordered_json cl = nlohmann::ordered_json::array();
    for (int s = 0; s < section_count; ++s) {
        nlohmann::ordered_json row = nlohmann::ordered_json::array();
        for (int c = 0; c < 5; ++c) row.push_back(r5(centerline[static_cast<std::size_t>(s) * 5 + static_cast<std::size_t>(c)]));
        cl.push_back(std::move(row));
    }
    out["centerline"] = std::move(cl);
    nlohmann::ordered_json ra = nlohmann::ordered_json::array(), ta = nlohmann::ordered_json::array(),
                           tl = nlohmann::ordered_json::array();
    for (double a : raw_areas) ra.push_back(rounded(a, 6));
    for (double a : tube.areas) ta.push_back(rounded(a, 6));
    for (double l : tube.lengths) tl.push_back(rounded(l, 6));
    out["raw_areas"] = std::move(ra);
    out["tube_areas"] = std::move(ta);
    out["tube_lengths"] = std::move(tl);
    out["nasal_area"] = std::max(0.0001, out["nasal"]["port_area"].get<double>());
    double max_error = 0.0;
    for (int i = 0; i < ntube; ++i)
        max_error = std::max(max_error, std::fabs(tube_areas[static_cast<std::size_t>(i)] - tube.areas[static_cast<std::size_t>(i)]));
    out["geometry_area_max_error"] = max_error;
    out["oral_min_area"] = *std::min_element(tube.areas.begin() + ORAL_FIRST_SECTION, tube.areas.end());
    out["section"] = chosen;
    out["upper"] = std::move(shown_upper);
    out["lower"] = std::move(shown_lower);
    out["frequency"] = freq;
    nlohmann::ordered_json dbj = nlohmann::ordered_json::array();
    for (double d : db) dbj.push_back(rounded(d, 3));
    out["transfer_db"] = std::move(dbj);
    nlohmann::ordered_json rj = nlohmann::ordered_json::array();
    for (double p : peaks) rj.push_back(rounded(p, 1));
    out["resonances"] = std::move(rj);
    out["compute_ms"] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    return out;
}

nlohmann::ordered_json Engine::metadata() const {
    nlohmann::ordered_json m;
    m["version"] = version;
    m["geometry_version"] = GEOMETRY_VERSION;
    m["geometry_method"] = geometry_method;
    m["section_count"] = section_count;
    m["section_options"] = section_options;
    m["source_perturbation"] = source_perturbation_supported();
    m["larynx_limits"] = {-LARYNX_LIMIT_CM, LARYNX_LIMIT_CM};
    nlohmann::ordered_json tl = nlohmann::ordered_json::array();
    for (double lim : TONGUE_SHAPE_LIMITS) tl.push_back({-lim, lim});
    m["tongue_shape_limits"] = tl;
    nlohmann::ordered_json ll = nlohmann::ordered_json::array();
    for (int i = 0; i < 4; ++i) ll.push_back({-LIP_LIMIT_CM, LIP_LIMIT_CM});
    m["lip_shape_limits"] = ll;
    m["posterior_limits"] = {{"x", posterior.x}, {"y", posterior.y}, {"slope", posterior.slope}, {"rx", posterior.rx},
                             {"ry", posterior.ry}};
    m["speaker"] = speaker;
    m["sample_rate"] = sr;
    m["num_tube_sections"] = ntube;
    nlohmann::ordered_json sp = nlohmann::ordered_json::object();
    for (const auto& [name, s] : source_presets()) sp[name] = to_json(s);
    m["source_presets"] = sp;
    nlohmann::ordered_json sl = nlohmann::ordered_json::object();
    for (const SourceLimit& lim : SOURCE_LIMITS) sl[lim.key] = {lim.minimum, lim.maximum};
    m["source_limits"] = sl;
    nlohmann::ordered_json ps = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const char* label = parameter_label(names[i]);
        if (!label) runtime_failure("Unknown tract parameter " + names[i]);
        ps.push_back({{"name", names[i]}, {"label", label}, {"min", minimum[i]}, {"max", maximum[i]}, {"neutral", neutral[i]}});
    }
    m["parameters"] = ps;
    m["presets"] = presets;
    nlohmann::ordered_json cs = nlohmann::ordered_json::object();
    for (const auto& [symbol, c] : consonants)
        cs[symbol] = {{"params", c.params}, {"source", to_json(c.source)}, {"native_shape", c.native_shape},
                      {"label", c.label}, {"adaptation", c.adaptation}};
    m["consonants"] = cs;
    m["glottis_names"] = gnames;
    m["glottis_neutral"] = gneutral;
    m["speaker_sha256"] = file_sha256(speaker_path);
    return m;
}

double Engine::pitch_level_gain(const TubeRecord& tube, double f0, const nlohmann::json& source_value) {
    SourceSettings s = validate_source(source_value);
    if (s.vibration == 0.0 || std::fabs(f0 - default_f0) < 1e-9) return 1.0;
    if (!std::isfinite(f0) || f0 < F0_MIN_HZ || f0 > F0_MAX_HZ) value_failure("Invalid source parameters");
    s.pressure_pa = PITCH_LEVEL_PRESSURE_PA;
    s.vibration = 1.0;
    std::vector<double> g = glottis(f0, 8000.0, &s);
    if (static_cast<int>(tube.lengths.size()) != ntube || static_cast<int>(tube.areas.size()) != ntube ||
        static_cast<int>(tube.articulators.size()) != ntube)
        value_failure("Invalid tube");
    std::lock_guard guard(analysis_lock);
    const auto measure = [&](double frequency) {
        g[0] = frequency;
        std::string key;
        const auto append = [&key](const void* p, std::size_t n) { key.append(static_cast<const char*>(p), n); };
        append(tube.lengths.data(), tube.lengths.size() * sizeof(double));
        append(tube.areas.data(), tube.areas.size() * sizeof(double));
        append(tube.articulators.data(), tube.articulators.size() * sizeof(std::int32_t));
        append(tube.extras.data(), tube.extras.size() * sizeof(double));
        append(g.data(), g.size() * sizeof(double));
        if (auto it = cache_index_.find(key); it != cache_index_.end()) {
            cache_.splice(cache_.end(), cache_, it->second);
            return it->second->second;
        }
        const long warm = std::lround(std::nearbyint(PITCH_WARM_PERIODS * sr / frequency));
        const long n = warm + std::lround(std::nearbyint(PITCH_MEASURED_PERIODS * sr / frequency));
        check(analysis_->reset());
        if (analysis_->perturb) check(analysis_->perturb(1, 0.0, 0.0, 1, 1));
        std::vector<double> lengths = tube.lengths, areas = tube.areas, gv = g;
        std::vector<int> artic(tube.articulators.begin(), tube.articulators.end());
        std::vector<double> buf(static_cast<std::size_t>(std::max(1L, n)));
        check(analysis_->add_tube(0, buf.data(), lengths.data(), areas.data(), artic.data(), tube.extras[0],
                                  tube.extras[1], tube.extras[2], gv.data()));
        check(analysis_->add_tube(static_cast<int>(n), buf.data(), lengths.data(), areas.data(), artic.data(),
                                  tube.extras[0], tube.extras[1], tube.extras[2], gv.data()));
        ++measurements_;
        double sum = 0.0;
        for (long i = warm; i < n; ++i) sum += buf[static_cast<std::size_t>(i)] * buf[static_cast<std::size_t>(i)];
        const double value = n > warm ? std::sqrt(sum / static_cast<double>(n - warm)) : 0.0;
        if (!std::isfinite(value)) runtime_failure("Nonfinite pitch-level reference");
        cache_.emplace_back(key, value);
        cache_index_[key] = std::prev(cache_.end());
        while (cache_.size() > PITCH_LEVEL_CACHE_SIZE) {
            cache_index_.erase(cache_.front().first);
            cache_.pop_front();
        }
        return value;
    };
    const double reference = measure(default_f0);
    const double target = measure(f0);
    if (reference > PITCH_LEVEL_FLOOR && target > PITCH_LEVEL_FLOOR)
        return std::clamp(reference / target, PITCH_GAIN_MIN, PITCH_GAIN_MAX);
    return 1.0;
}

std::pair<std::vector<double>, std::optional<nlohmann::ordered_json>> Engine::constrain_nasal_opening(
    std::span<const double> tract, double lip_width, double larynx_height, const nlohmann::json& tongue,
    const nlohmann::json& lips) {
    std::vector<double> v = validated(tract);
    const auto vo = static_cast<std::size_t>(index_of("VO"));
    const double requested = std::max(0.0, v[vo]);
    if (v[vo] <= 0.0) return {v, std::nullopt};
    std::lock_guard guard(geometry_lock);
    const auto oral_min = [&](double opening) {
        std::vector<double> w = v;
        w[vo] = opening;
        const TubeRecord t = prepare_tube(w, lip_width, larynx_height, tongue, lips);
        return *std::min_element(t.areas.begin() + ORAL_FIRST_SECTION, t.areas.end());
    };
    const double baseline = oral_min(0.0);
    const double threshold = std::min(NASAL_THRESHOLD_MAX, baseline * 0.5);
    if (baseline < NASAL_BASELINE_MIN || oral_min(requested) >= threshold) return {v, std::nullopt};
    double low = 0.0, high = requested;
    for (int k = 1; k <= NASAL_COARSE_STEPS; ++k) {
        const double value = requested * k / NASAL_COARSE_STEPS;
        if (oral_min(value) < threshold) {
            high = value;
            break;
        }
        low = value;
    }
    for (int i = 0; i < NASAL_BISECTIONS; ++i) {
        const double mid = (low + high) / 2.0;
        if (oral_min(mid) >= threshold) low = mid;
        else high = mid;
    }
    v[vo] = std::max(0.0, std::floor(low * 100.0) / 100.0);
    nlohmann::ordered_json notice;
    notice["requested_area"] = requested;
    notice["accepted_area"] = v[vo];
    notice["minimum_oral_area"] = threshold;
    return {v, notice};
}

}  // namespace phonetic_core::vocal_tract

#include "zav_worker/egg_preview.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "phonetic_core/egg/errors.h"
#include "phonetic_core/egg/export_series.h"
#include "phonetic_core/egg/legacy.h"
#include "phonetic_core/egg/preview.h"
#include "phonetic_core/models/audio.h"
#include "zav_contracts/egg_models.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/io/limits.h"

namespace zav_worker::egg_preview {

namespace {

namespace egg = phonetic_core::egg;
using egg::EGGAnalysisResult;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

bool flag(const Json& config, const char* key) { return config.at(key).get<bool>(); }

// The points of a track with start <= t < end.
Series crop(const std::optional<std::vector<double>>& times, const std::optional<std::vector<double>>& values,
            double start, double end) {
    Series s;
    if (!times || !values) return s;
    const std::size_t n = std::min(times->size(), values->size());
    for (std::size_t i = 0; i < n; ++i) {
        const double t = (*times)[i];
        if (t >= start && t < end) {
            s.times.push_back(t);
            s.values.push_back((*values)[i]);
        }
    }
    return s;
}

Series crop(const std::vector<double>& times, const std::vector<double>& values, double start, double end) {
    return crop(std::optional(times), std::optional(values), start, end);
}

Json pair_json(const std::optional<std::pair<double, double>>& p) {
    return p ? Json::array({p->first, p->second}) : Json(nullptr);
}

std::optional<egg::CycleQuotients> selection_quotients(const EGGAnalysisResult& result, const egg::EGGConfig& core,
                                                       const Json& config, std::int64_t first, std::int64_t end) {
    const double fs = static_cast<double>(result.fs);
    const bool raw = config.at("signal_mode") == "raw";
    return egg::LegacyCalculations::calculate_cq_sq_segment(result, static_cast<double>(first) / fs,
                                                            static_cast<double>(end) / fs, core, raw);
}

// The selection-level part of the display, without the raster; the CQ/SQ
// from `ahead` when it holds them.
CacheEntry selection_part(const EGGAnalysisResult& result, const egg::EGGConfig& core, const Json& config,
                          std::int64_t first, std::int64_t end, const SpectralView& view, SelectionSignals* ahead) {
    const double fs = static_cast<double>(result.fs);
    const double start_s = static_cast<double>(first) / fs;
    const double end_s = static_cast<double>(end) / fs;
    CacheEntry e;
    std::optional<egg::CycleQuotients> quotients;
    if (ahead != nullptr) {
        if (ahead->quotients_failure) std::rethrow_exception(ahead->quotients_failure);
        quotients = std::move(ahead->quotients);
    } else {
        quotients = selection_quotients(result, core, config, first, end);
    }
    if (quotients) {
        e.cq = crop(quotients->times, quotients->cq, start_s, end_s);
        e.sq = crop(quotients->times, quotients->sq, start_s, end_s);
    }
    e.praat = crop(result.audio_f0_times, result.audio_f0_values, start_s, end_s);
    if (flag(config, "keep_gci_f0")) e.gci_f0 = crop(result.gci_f0_times, result.gci_f0_values, start_s, end_s);
    if (flag(config, "keep_reaper_f0")) e.reaper = crop(result.reaper_f0_times, result.reaper_f0_values, start_s, end_s);
    e.spectral_extent = {start_s, end_s, 0.0, static_cast<double>(view.db.rows) * view.cell_hz};
    e.spectral_shape = {static_cast<std::int64_t>(view.db.rows), static_cast<std::int64_t>(view.db.columns)};
    e.suggested_db_range = view.suggested;
    return e;
}

Bytes audio_wav(const EGGAnalysisResult& result, std::int64_t first, std::int64_t end) {
    const egg::SampleSource audio = egg::audio_source(result);
    const bool long_result = static_cast<bool>(result.views);
    const std::int64_t a = long_result ? first : 0;
    const std::int64_t b = long_result ? end : static_cast<std::int64_t>(result.sample_count());
    const std::vector<double> x = audio(a, b);
    std::vector<float> samples(x.begin(), x.end());
    const auto n = static_cast<std::int64_t>(samples.size());
    phonetic_core::models::AudioInput input(phonetic_core::models::SampleArray::mono(std::move(samples)), result.fs);
    const io::Limits limits({.samples = std::max<std::int64_t>(n, 1), .channels = 1,
                             .output_bytes = n * 4 + 1024});
    return io::encode_wav(input, limits);
}

}  // namespace

std::optional<std::pair<double, double>> suggested_db_range(const DbMatrix& db,
                                                            const std::vector<double>& frequencies) {
    double top = -std::numeric_limits<double>::infinity();
    bool any = false;
    for (std::size_t r = 0; r < db.rows && r < frequencies.size(); ++r) {
        if (!(frequencies[r] >= 0.0 && frequencies[r] <= SPECTRAL_TOP_HZ)) continue;
        for (std::size_t c = 0; c < db.columns; ++c) {
            const double v = db.values[r * db.columns + c];
            if (!std::isfinite(v)) continue;
            top = any ? std::max(top, v) : v;
            any = true;
        }
    }
    if (!any) return std::nullopt;
    const double high = std::clamp(std::ceil(top), SUGGESTED_TOP_MIN_DB, SUGGESTED_TOP_MAX_DB);
    return std::pair{high - SUGGESTED_SPAN_DB, high};
}

SpectralView spectral_view(const EGGAnalysisResult& result, const egg::EGGConfig& core, std::int64_t first,
                           std::int64_t end) {
    egg::Spectrogram s;
    if (result.views) {
        const egg::SampleSource audio = egg::audio_source(result);
        const egg::SampleSource region = [audio, first](std::int64_t a, std::int64_t b) {
            return audio(first + a, first + b);
        };
        s = egg::spectral_series(region, end - first, result.fs, core.spec_window_ms(),
                                 {.max_columns = LONG_SPECTRAL_COLUMNS, .max_frequency = SPECTRAL_TOP_HZ});
    } else {
        if (!result.audio_signal || end > static_cast<std::int64_t>(result.audio_signal->size())) {
            throw egg::EggError("invalid_signal");
        }
        s = egg::spectral_series(std::span<const double>(result.audio_signal->data() + first,
                                                         static_cast<std::size_t>(end - first)),
                                 result.fs, core.spec_window_ms());
    }
    SpectralView v;
    const std::size_t n = s.frequencies.size();
    if (n == 0 || s.columns == 0) throw egg::EggError("invalid_roi");
    v.cell_hz = (s.frequencies.back() - s.frequencies.front()) / static_cast<double>(n);
    std::size_t rows = n;
    if (v.cell_hz > 0.0) {
        rows = std::min(n, static_cast<std::size_t>(std::ceil(SPECTRAL_TOP_HZ / v.cell_hz)) + SPECTRAL_EXTRA_ROWS);
    }
    v.db.rows = rows;
    v.db.columns = s.columns;
    v.db.values.resize(rows * s.columns);
    for (std::size_t i = 0; i < rows * s.columns; ++i) v.db.values[i] = 10.0 * std::log10(s.psd[i]);
    v.frequencies.assign(s.frequencies.begin(), s.frequencies.begin() + static_cast<std::ptrdiff_t>(rows));
    v.suggested = suggested_db_range(v.db, v.frequencies);
    return v;
}

void fill_spectral(SelectionSignals& into, const EGGAnalysisResult& result, const egg::EGGConfig& core,
                   std::int64_t first, std::int64_t end) {
    try {
        into.view = spectral_view(result, core, first, end);
    } catch (...) {
        into.view_failure = std::current_exception();
    }
}

void fill_quotients(SelectionSignals& into, const EGGAnalysisResult& result, const egg::EGGConfig& core,
                    const Json& config, std::int64_t first, std::int64_t end) {
    try {
        into.quotients = selection_quotients(result, core, config, first, end);
    } catch (...) {
        into.quotients_failure = std::current_exception();
    }
}

SelectionSignals selection_signals(const EGGAnalysisResult& result, const egg::EGGConfig& core, const Json& config,
                                   std::int64_t first, std::int64_t end) {
    SelectionSignals out;
    fill_spectral(out, result, core, first, end);
    fill_quotients(out, result, core, config, first, end);
    return out;
}

CacheKey cache_key(const Json& config, std::int64_t first, std::int64_t end) {
    CacheKey key{first, end, {}};
    for (const auto& [name, value] : config.items()) {
        if (std::find(VIEW_FIELDS.begin(), VIEW_FIELDS.end(), name) != VIEW_FIELDS.end()) continue;
        key.fields.emplace_back(name, value.dump());
    }
    return key;
}

PreviewFiles preview_files(const EGGAnalysisResult& result, const egg::EGGConfig& core, const Json& config,
                           std::int64_t first, std::int64_t end, DisplayCache* cache, bool include_audio,
                           SelectionSignals* ahead) {
    const double fs = static_cast<double>(result.fs);
    const double start_s = static_cast<double>(first) / fs;
    const double end_s = static_cast<double>(end) / fs;
    const auto frames = static_cast<std::int64_t>(result.sample_count());
    const double duration = static_cast<double>(frames) / fs;
    const double center = config.at("micro_center").is_null() ? (start_s + end_s) / 2.0
                                                               : config.at("micro_center").get<double>();
    if (!(center >= 0.0 && center <= duration)) throw egg::EggError("egg_invalid_roi");
    const bool raw = config.at("signal_mode") == "raw";
    const double width_ms = config.at("micro_width_ms").get<double>();
    const CacheKey key = cache_key(config, first, end);

    // Micro window, thinned to at most MICRO_MAX_POINTS.
    const egg::MicroWindow micro = egg::micro_waveforms(result, core, center, width_ms, raw);
    std::int64_t stride = 1;
    for (auto count = static_cast<std::int64_t>(micro.times.size()); count > MICRO_MAX_POINTS; count /= 2) stride *= 2;
    Series audio_points, egg_points;
    for (std::size_t i = 0; i < micro.times.size(); i += static_cast<std::size_t>(stride)) {
        audio_points.times.push_back(micro.times[i]);
        audio_points.values.push_back(micro.audio[i]);
        egg_points.times.push_back(micro.times[i]);
        egg_points.values.push_back(micro.egg[i]);
    }
    // Micro events over the window clipped to the recording.
    const double half = width_ms / 2.0 / 1000.0;
    const double lo = std::max(0.0, center - half);
    const double hi = std::min(duration, center + half);
    const egg::EventTimes events = egg::LegacyCalculations::get_events_segment(result, lo, hi, core, raw);

    // The selection-level part: cached, or computed now.
    CacheEntry entry;
    std::optional<SpectralView> view;
    if (cache != nullptr && cache->main && cache->main->first == key) {
        entry = cache->main->second;
    } else {
        if (ahead != nullptr) {
            if (ahead->view_failure) std::rethrow_exception(ahead->view_failure);
            view = std::move(ahead->view);
        } else {
            view = spectral_view(result, core, first, end);
        }
        entry = selection_part(result, core, config, first, end, *view, ahead);
        const std::size_t bytes = view->db.values.size() * sizeof(double);
        if (cache != nullptr && bytes <= SPECTRAL_CACHE_BYTES) entry.spectral_db = view->db;
    }
    const std::pair<double, double> range{config.at("spec_vmin").get<double>(), config.at("spec_vmax").get<double>()};
    if (entry.display_range != range) {
        if (!view && !entry.spectral_db) view = spectral_view(result, core, first, end);
        const DbMatrix& db = view ? view->db : *entry.spectral_db;
        const egg::GreyRaster raster = egg::grey_raster(db.values, db.rows, db.columns, range.first, range.second);
        entry.png = egg::grey_png(raster);
        entry.raster_shape = {static_cast<std::int64_t>(raster.height), static_cast<std::int64_t>(raster.width)};
        entry.display_range = range;
    }
    if (cache != nullptr) cache->main = std::pair{key, entry};

    PreviewFiles out;
    Json p = Json::object();
    p["cq"] = series_json(entry.cq);
    p["sq"] = series_json(entry.sq);
    p["praat"] = series_json(entry.praat);
    p["gci_f0"] = series_json(entry.gci_f0);
    p["reaper"] = entry.reaper ? series_json(*entry.reaper) : Json(nullptr);
    p["audio"] = series_json(audio_points);
    p["egg"] = series_json(egg_points);
    p["gci"] = Json::array();
    p["goi"] = Json::array();
    for (double t : events.gci) {
        if (t >= lo && t < hi) p["gci"].push_back(t);
    }
    for (double t : events.goi) {
        if (t >= lo && t < hi) p["goi"].push_back(t);
    }
    p["movement"] = Json::array();
    for (const egg::GlottalMovementEvent& m : result.glottal_movement_events) {
        if (m.time >= start_s && m.time < end_s) p["movement"].push_back(Json::array({m.time, m.kind}));
    }
    p["micro_center"] = center;
    p["micro_width_ms"] = width_ms;
    p["micro_sample_stride"] = stride;
    p["spectral_extent"] = Json::array({entry.spectral_extent[0], entry.spectral_extent[1], entry.spectral_extent[2],
                                        entry.spectral_extent[3]});
    p["spectral_shape"] = Json::array({entry.spectral_shape[0], entry.spectral_shape[1]});
    p["raster_shape"] = Json::array({entry.raster_shape[0], entry.raster_shape[1]});
    p["suggested_db_range"] = pair_json(entry.suggested_db_range);
    out.preview = zav_api::EggPreviewData().validate(p);
    out.files[std::string(PSD_NAME)] = std::move(entry.png);
    if (include_audio) out.files[std::string(AUDIO_NAME)] = audio_wav(result, first, end);
    return out;
}

egg::EGGConfig core_settings(const Json& c) {
    egg::EGGOverrides o;
    o.peak_prominence = c.at("peak_prominence").get<double>();
    o.valley_prominence = c.at("valley_prominence").get<double>();
    o.auto_prominence = flag(c, "auto_prominence");
    o.highpass_cutoff = c.at("highpass_cutoff").get<double>();
    o.lowpass_cutoff = c.at("lowpass_cutoff").get<double>();
    o.gci_method = c.at("gci_method").get<std::string>();
    o.goi_method = c.at("goi_method").get<std::string>();
    o.spec_window_ms = c.at("spec_window_ms").get<double>();
    o.spec_vmin = c.at("spec_vmin").get<double>();
    o.spec_vmax = c.at("spec_vmax").get<double>();
    return egg::EGGConfig::for_workbench(o);
}

egg::F0Request f0_request(const Json& c) {
    egg::F0Request r;
    r.f0_policy = c.at("f0_policy").get<std::string>();
    if (!c.at("f0_min_hz").is_null()) r.f0_min_hz = c.at("f0_min_hz").get<double>();
    if (!c.at("f0_max_hz").is_null()) r.f0_max_hz = c.at("f0_max_hz").get<double>();
    r.keep_reaper_f0 = flag(c, "keep_reaper_f0");
    return r;
}

Json series_json(const Series& series) {
    Json values = Json::array();
    for (double v : series.values) values.push_back(std::isfinite(v) ? Json(v) : Json(nullptr));
    return Json{{"times", series.times}, {"values", std::move(values)}};
}

Series series_from_json(const Json& json) {
    Series s;
    for (const Json& t : json.at("times")) s.times.push_back(t.get<double>());
    for (const Json& v : json.at("values")) s.values.push_back(v.is_null() ? NaN : v.get<double>());
    if (s.times.size() != s.values.size()) throw std::invalid_argument(std::string(zav_api::UNALIGNED_SERIES));
    return s;
}

std::string base64(const Bytes& bytes) { return io::base64_encode(bytes); }

}  // namespace zav_worker::egg_preview

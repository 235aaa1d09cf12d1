/*
 * Turns a finished EGG analysis into what the user downloads: one CSV table, three PNG figures and
 * the file names for them. The JSON config picks between batch mode, which tabulates the whole
 * recording with the core's columns, and the single window, whose rows are joined here by time.
 * Table and CQ/SQ figure draw on the same quotient series, which a caller may compute once with
 * `cq_series` and hand to both. Windows are half-open, start included and end not; the figures
 * take them as sample numbers and divide by the rate. Nothing is kept between calls.
 */
#include "zav_worker/egg_exports.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <span>

#include "phonetic_core/egg/export_series.h"
#include "phonetic_core/egg/legacy.h"
#include "zav_worker/figures/figure.h"
#include "zav_worker/fonts.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"

namespace zav_worker::egg_exports {

namespace {

namespace egg = phonetic_core::egg;
using egg::EGGAnalysisResult;
using Track = std::optional<std::vector<double>>;

// Stands for "no value" in the table rows; `fixed` and `shortest` write it as `MISSING_VALUE`.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

#ifdef _WIN32
// The table's line ends follow the platform, so the same analysis gives different bytes on Windows
// and elsewhere.
constexpr std::string_view LINE_END = "\r\n";
#else
constexpr std::string_view LINE_END = "\n";
#endif

constexpr std::string_view REFUSED_NAME_CHARACTERS = "/\\:<>\"|?*";
constexpr std::array<std::string_view, 4> DEVICE_NAMES{"CON", "PRN", "AUX", "NUL"};

// A missing key or a value of another type counts as "not equal" and does not throw.
bool text(const Json& config, const char* key, std::string_view value) {
    const auto found = config.find(key);
    return found != config.end() && found->is_string() && found->get_ref<const std::string&>() == value;
}
// Only a JSON true switches a flag on; a number 1 or the text "true" leaves it off.
bool flag(const Json& config, const char* key) {
    const auto found = config.find(key);
    return found != config.end() && found->is_boolean() && found->get<bool>();
}
bool batch_mode(const Json& config) { return text(config, "mode", "batch"); }
bool raw_signal(const Json& config) { return text(config, "signal_mode", "raw"); }

// The first `count` characters of a UTF-8 text (a character: a lead byte and
// its continuation bytes).
std::string first_characters(const std::string& utf8, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
        // The cut falls on the lead byte of the first character too many, so no character is
        // split. For "äbc" and a count of 2, the "ä" takes two bytes, the third character starts
        // at byte 3, and the first three bytes are returned.
        if (seen == count) return utf8.substr(0, i);
        ++seen;
    }
    return utf8;
}
std::size_t character_count(const std::string& utf8) {
    std::size_t n = 0;
    for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Windows reserves these names whatever their case and whatever follows the first dot, so
// "com1.take" is caught through its head "COM1". "COM0" and "COM10" are ordinary names here.
bool reserved_device(const std::string& stem) {
    std::string head = stem.substr(0, stem.find('.'));
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (std::find(DEVICE_NAMES.begin(), DEVICE_NAMES.end(), head) != DEVICE_NAMES.end()) return true;
    return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '1' &&
           head[3] <= '9';
}

// "1.5" -> "1_50s".
std::string seconds_label(double seconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", seconds);
    std::string out(buffer);
    std::replace(out.begin(), out.end(), '.', '_');
    return out + "s";
}

// The buffer has room for the largest double, which needs 309 digits before the point.
std::string fixed(double value) {
    if (std::isnan(value)) return std::string(MISSING_VALUE);
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%.*f", BATCH_DECIMALS, value);
    return buffer;
}
// Writes the shortest digits that read back as the same double, so two rows with different times
// never show the same time.
std::string shortest(double value) {
    if (std::isnan(value)) return std::string(MISSING_VALUE);
    return python_float_repr(value);
}

// Cells are written as they are, without quoting, so a cell or column name must not hold a comma
// or a line break.
void append_line(std::string& out, const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += cells[i];
    }
    out += LINE_END;
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A track's points with times in [start, end).
template <class Visit>
void track_in(const Track& times, const Track& values, double start, double end, Visit&& visit) {
    // A track missing its times or its values gives no points, and the shorter of the two lists
    // sets the length. A NaN time fails both comparisons below and is dropped.
    if (!times || !values) return;
    const std::size_t n = std::min(times->size(), values->size());
    for (std::size_t i = 0; i < n; ++i) {
        const double t = (*times)[i];
        if (t >= start && t < end) visit(t, (*values)[i]);
    }
}

// Tabulates the whole recording; the core decides rows and columns, and each column must hold a
// value for each time, as the index is not checked. The number returned with the bytes is the
// count of rows marked as masked.
std::pair<Bytes, std::int64_t> batch_table(const EGGAnalysisResult& result, const Json& config) {
    egg::BatchOptions options;
    options.keep_praat = flag(config, "keep_praat_f0");
    options.keep_gci = flag(config, "keep_gci_f0");
    options.keep_reaper = flag(config, "keep_reaper_f0");
    options.silence_threshold = config.value("silence_threshold", egg::SILENCE_THRESHOLD);
    const egg::BatchColumns table = egg::batch_columns(result, options);
    std::string out;
    std::vector<std::string> cells{std::string(TIME_COLUMN)};
    for (const auto& [name, column] : table.columns) cells.push_back(name);
    append_line(out, cells);
    for (std::size_t i = 0; i < table.times.size(); ++i) {
        cells.assign(1, fixed(table.times[i]));
        for (const auto& [name, column] : table.columns) cells.push_back(fixed(column[i]));
        append_line(out, cells);
    }
    const auto masked = std::count(table.masked.begin(), table.masked.end(), true);
    return {to_bytes(out), static_cast<std::int64_t>(masked)};
}

// One row of the single table, joined by exact time.
struct SingleRow {
    double cq = NaN, sq = NaN, praat = NaN, gci = NaN, reaper = NaN;
    std::string movement{MISSING_VALUE};
};

// The map both joins and sorts: series with exactly the same time share a row, and the rows come
// out in order of time. A Praat value at 0.5 and a GCI value at 0.5 make one row, while a GCI
// value at 0.5000001 gets its own. When one series has a time twice, the later value stays.
Bytes single_table(const EGGAnalysisResult& result, const egg::EGGConfig& core, const Json& config, double start,
                   double end, const egg::CycleQuotients* quotients) {
    const bool movement = flag(config, "glottal_movement");
    const bool reaper = flag(config, "keep_reaper_f0");
    std::map<double, SingleRow> rows;
    const egg::CycleQuotients q = quotients ? *quotients : cq_series(result, core, config, start, end);
    for (std::size_t i = 0; i < q.times.size(); ++i) {
        // Quotients handed in may reach beyond the window, so they are cut to it here. Written as
        // a negation, the test also drops NaN times, which would break the ordering of the map.
        if (!(q.times[i] >= start && q.times[i] < end)) continue;
        SingleRow& row = rows[q.times[i]];
        row.cq = q.cq[i];
        row.sq = q.sq[i];
    }
    track_in(result.audio_f0_times, result.audio_f0_values, start, end,
             [&](double t, double v) { rows[t].praat = v; });
    track_in(result.gci_f0_times, result.gci_f0_values, start, end, [&](double t, double v) { rows[t].gci = v; });
    if (movement) {
        // An event at a time no other series has adds a row of its own, with the numbers missing.
        for (const egg::GlottalMovementEvent& e : result.glottal_movement_events) {
            if (e.time >= start && e.time < end) rows[e.time].movement = e.kind;
        }
    }
    if (reaper) {
        track_in(result.reaper_f0_times, result.reaper_f0_values, start, end,
                 [&](double t, double v) { rows[t].reaper = v; });
    }

    std::string out;
    // The order of these names must match the order of the cells below, including the two optional
    // columns at the end.
    std::vector<std::string> cells{std::string(TIME_COLUMN), std::string(egg::COLUMN_CQ),
                                   std::string(egg::COLUMN_SQ), std::string(egg::COLUMN_F0_PRAAT),
                                   std::string(egg::COLUMN_F0_GCI)};
    if (movement) cells.emplace_back(MOVEMENT_COLUMN);
    if (reaper) cells.emplace_back(egg::COLUMN_F0_REAPER);
    append_line(out, cells);
    for (const auto& [time, row] : rows) {
        cells = {shortest(time), shortest(row.cq), shortest(row.sq), shortest(row.praat), shortest(row.gci)};
        if (movement) cells.push_back(row.movement);
        if (reaper) cells.push_back(shortest(row.reaper));
        append_line(out, cells);
    }
    return to_bytes(out);
}

// ---- Figures

namespace fig = figures;

struct Page {
    double width_in, height_in, dpi, marker_pt;
};
Page page_of(const Json& config) {
    if (batch_mode(config)) return {BATCH_WIDTH_IN, BATCH_HEIGHT_IN, BATCH_DPI, BATCH_MARKER_PT};
    return {SINGLE_WIDTH_IN, SINGLE_HEIGHT_IN, SINGLE_DPI, SINGLE_MARKER_PT};
}

// Without a font in the config the default style is used and `fonts` is not looked at. Otherwise
// fonts already resolved by the caller spare resolving them again here.
fig::Style style_of(const Json& config, const std::optional<Json>& fonts) {
    const auto font = config.find("font");
    if (font == config.end() || font->is_null()) return fig::Style{};
    return fig::style_for_fonts(fonts ? *fonts : resolve_fonts(*font));
}

// Both series share the time axis, with CQ on the left scale from 0 to 1 and SQ on a twin scale
// symmetric about 0. An empty series still gives a page with its axes, title and grid, just
// without points and legend.
Bytes cq_sq_figure(const egg::CycleQuotients& q, const Json& config, const fig::Style& style, double start,
                   double end) {
    const Page page = page_of(config);
    fig::Figure figure(page.width_in, page.height_in, page.dpi, style);
    fig::Axes& cq = figure.add_axes();
    fig::Axes& sq = cq.twin_y();
    if (!q.times.empty()) {
        cq.scatter(q.times, q.cq, fig::Marker::point, fig::BLUE, page.marker_pt, std::string(egg::COLUMN_CQ));
        sq.scatter(q.times, q.sq, fig::Marker::cross, fig::GREEN, page.marker_pt, std::string(egg::COLUMN_SQ));
        cq.legend();
    }
    cq.set_title("CQ / SQ");
    cq.set_xlim(start, end);
    cq.set_ylim(0, 1);
    cq.set_ylabel(std::string(egg::COLUMN_CQ));
    cq.set_y_tick_color(fig::BLUE);
    sq.set_ylim(-SQ_AXIS_LIMIT, SQ_AXIS_LIMIT);
    sq.set_ylabel(std::string(egg::COLUMN_SQ));
    sq.set_y_tick_color(fig::GREEN);
    cq.set_grid(true);
    figure.set_layout(fig::Layout::tight);
    return figure.png();
}

// Draws the samples from `first` up to but not including `last`, with the F0 tracks on a second
// scale. The spectrum comes by one of two ways, in bounded pieces for a result with `views` or
// from the audio in memory, and both must set `f0`, `cell` and `wanted` before the raster is
// built.
Bytes spectrogram_figure(const EGGAnalysisResult& result, const egg::EGGConfig& core, const Json& config,
                         const fig::Style& style, std::int64_t first, std::int64_t last) {
    const double fs = static_cast<double>(result.fs);
    const double start = static_cast<double>(first) / fs;
    const double end = static_cast<double>(last) / fs;
    const bool batch = batch_mode(config);
    const Page page = page_of(config);

    egg::Spectrogram spectrum;
    // The frequency grid of the rows: the whole grid of the window, or the
    // rows a bounded spectrogram keeps. The figure shows the rows up to a
    // little past SPECTRUM_TOP_HZ on that grid.
    double f0 = 0, cell = 0;
    std::size_t wanted = 0;
    // Divides the span between the lowest and highest frequency evenly among the n rows: 41 rows
    // from 0 to 8000 Hz give cells of about 195.1 Hz. Callers pass at least two rows, so the span
    // is not empty.
    const auto shown_rows = [&](double low, double last, std::size_t n) {
        f0 = low;
        cell = (last - low) / static_cast<double>(n);
        wanted = static_cast<std::size_t>(std::ceil(SPECTRUM_TOP_HZ / cell)) + SPECTRUM_EXTRA_ROWS;
    };
    if (result.views) {
        const egg::SampleSource audio = egg::audio_source(result);
        // Shifts the sample numbers so that the region begins at 0: with `first` at 48,000, a
        // request for 0 to 100 reads 48,000 to 48,100. It refers to `audio`, which must stay alive
        // as long as it is used.
        const egg::SampleSource region = [&audio, first](std::int64_t a, std::int64_t b) {
            return audio(first + a, first + b);
        };
        spectrum = egg::spectral_series(region, last - first, result.fs, core.spec_window_ms(),
                                        {.max_columns = egg::EXPORT_SPECTRAL_COLUMNS,
                                         .max_frequency = egg::EXPORT_SPECTRAL_MAX_HZ});
    } else {
        if (!result.audio_signal) throw egg::EggError("invalid_audio");
        // A view into the result's own samples, not a copy. The window is not checked against the
        // signal's length, so the caller must keep it inside.
        const std::span<const double> audio(result.audio_signal->data() + first,
                                            static_cast<std::size_t>(last - first));
        // Only the rows shown are computed: the grid is known from the
        // window alone (row k at k x fs / nfft), and a frequency limit half a
        // row below the last one shown keeps exactly those rows.
        const double nfft = std::trunc(fs * core.spec_window_ms() / 1000.0);
        // At 16,000 Hz a window of 5 ms has 80 samples and so 41 rows, from 0 to 8000 Hz.
        const auto grid_rows = static_cast<std::size_t>(static_cast<std::int64_t>(nfft) / 2 + 1);
        if (nfft >= 2.0 && grid_rows >= 2) {
            shown_rows(0.0, static_cast<double>(grid_rows - 1) * fs / nfft, grid_rows);
            const double limit = (static_cast<double>(wanted) - static_cast<double>(SPECTRUM_EXTRA_ROWS) - 0.5) * fs / nfft;
            spectrum = egg::spectral_series(audio, result.fs, core.spec_window_ms(), {.max_frequency = limit});
        } else {
            // A window too short for two rows leaves `wanted` at 0, so no raster is drawn below,
            // but the page and its F0 tracks still are.
            spectrum = egg::spectral_series(audio, result.fs, core.spec_window_ms());
        }
    }
    // With `views` the grid is read from the rows that came back, so it can be set only after the
    // spectrum is computed.
    if (result.views && spectrum.rows >= 2) {
        shown_rows(spectrum.frequencies.front(), spectrum.frequencies.back(), spectrum.rows);
    }

    fig::Figure figure(page.width_in, page.height_in, page.dpi, style);
    fig::Axes& axes = figure.add_axes();
    const std::size_t n = spectrum.rows;
    if (n >= 2 && spectrum.columns > 0 && wanted > 0) {
        const std::size_t rows = std::min(n, wanted);
        fig::Raster raster{rows, spectrum.columns, {}};
        raster.values.reserve(rows * spectrum.columns);
        // The values lie row after row from the lowest frequency, so stopping early leaves out the
        // highest rows. A power of 0.001 becomes -30 dB, and a power of 0 becomes minus infinity.
        for (std::size_t i = 0; i < rows * spectrum.columns; ++i) raster.values.push_back(10.0 * std::log10(spectrum.psd[i]));
        double low = start, high = end;
        // In batch mode the picture reaches half a hop past the first and last column times, so
        // that each column is centred on its time. For a hop of 40 samples at 16,000 Hz, `p` is
        // 0.00125 s. A single window is stretched over exactly start to end instead.
        if (batch) {
            const double nfft = std::trunc(fs * core.spec_window_ms() / 1000.0);
            const double hop = nfft - std::trunc(egg::SPECTRAL_OVERLAP * nfft);
            const double p = hop / 2.0 / fs;
            low = spectrum.times.front() - p;
            high = spectrum.times.back() + p;
        }
        // The top edge is worked out from the rows kept, so cutting rows off does not stretch the
        // remaining ones.
        axes.raster(std::move(raster), {low, high, f0, f0 + static_cast<double>(rows) * cell}, core.spec_vmin(),
                    core.spec_vmax());
        figure.colorbar(axes, "Magnitude (dB)");
    }
    axes.set_title("Spectrogram / F0");
    axes.set_xlim(start, end);
    axes.set_ylim(0, SPECTRUM_TOP_HZ);
    axes.set_ylabel("Hz");

    fig::Axes& f0_axes = axes.twin_y();
    std::vector<double> shown;
    // Zero, negative and non-finite values are not pitches and are left out.
    const auto draw = [&](const Track& times, const Track& values, fig::Color color) {
        std::vector<double> x, y;
        track_in(times, values, start, end, [&](double t, double v) {
            if (!std::isfinite(v) || v <= 0) return;
            x.push_back(t);
            y.push_back(v);
        });
        // The values are copied to `shown` before the call below moves them away; together the
        // tracks set one common F0 scale.
        shown.insert(shown.end(), y.begin(), y.end());
        if (!x.empty()) f0_axes.scatter(std::move(x), std::move(y), fig::Marker::point, color, F0_MARKER_PT);
    };
    if (flag(config, "keep_praat_f0")) draw(result.audio_f0_times, result.audio_f0_values, fig::BLACK);
    if (flag(config, "keep_gci_f0")) draw(result.gci_f0_times, result.gci_f0_values, fig::RED);
    if (flag(config, "keep_reaper_f0")) {
        draw(result.reaper_f0_times, result.reaper_f0_values, fig::Color::hex(REAPER_COLOR));
    }
    // With no F0 point drawn there is no range to show, and the second scale is hidden.
    if (const auto range = f0_axis_range(shown)) {
        f0_axes.set_ylim(range->first, range->second);
        f0_axes.set_ylabel("F0 (Hz)");
    } else {
        f0_axes.set_visible(false);
    }
    figure.set_layout(fig::Layout::constrained);
    return figure.png();
}

// A waveform of more points than ENVELOPE_POINTS_PER_COLUMN per pixel
// column of the page is drawn as its envelope: for each of `columns` runs
// of points, the box from the run's first time to the next run's first
// time, spanning the lowest to the highest value among them (the next run's
// first point included, so neighbouring boxes meet as the line's segments
// between them would). These are the pixels such a line covers, without
// stroking its back-and-forth segments. Sparser waveforms are lines.
struct Trace {
    std::vector<double> x, y;             // a line
    std::vector<double> from, to, low;    // or an envelope, y its tops
    // When a dense waveform has no finite value, no box is made and this is false, so the trace is
    // drawn as a line without points.
    bool envelope() const { return !from.empty(); }
};

Trace drawn_trace(const std::vector<double>& x, std::vector<double> y, std::size_t columns) {
    const std::size_t n = y.size();
    if (n <= ENVELOPE_POINTS_PER_COLUMN * columns) return {x, std::move(y), {}, {}, {}};
    Trace out;
    for (std::size_t k = 0; k < columns; ++k) {
        // Neighbouring runs share their boundary point. With 1000 points and 100 columns, the
        // first run covers points 0 to 10, the next 10 to 20, and the last 990 to 999, as the
        // index may not pass the last point.
        const std::size_t a = k * n / columns, b = std::min(n - 1, (k + 1) * n / columns);
        if (a >= b) continue;
        double low = std::numeric_limits<double>::infinity(), high = -low;
        for (std::size_t i = a; i <= b; ++i) {
            if (!std::isfinite(y[i])) continue;
            low = std::min(low, y[i]);
            high = std::max(high, y[i]);
        }
        // Still infinity against minus infinity when the run had no finite value; it then leaves a
        // gap in the envelope.
        if (!(low <= high)) continue;
        out.from.push_back(x[a]);
        out.to.push_back(x[b]);
        out.low.push_back(low);
        out.y.push_back(high);
    }
    return out;
}

// Audio and EGG are drawn one above the other over the same window. The figure must exist before
// the traces are made, since its width in pixels decides whether they become lines or envelopes.
Bytes waveform_figure(const EGGAnalysisResult& result, const egg::EGGConfig& core, const Json& config,
                      const fig::Style& style, std::int64_t first, std::int64_t last) {
    const double fs = static_cast<double>(result.fs);
    const double start = static_cast<double>(first) / fs;
    const double end = static_cast<double>(last) / fs;
    const Page page = page_of(config);
    egg::WaveformSeries w = egg::waveform_series(result, core, first, last, raw_signal(config), batch_mode(config));
    fig::Figure figure(page.width_in, page.height_in, page.dpi, style);
    const auto columns = static_cast<std::size_t>(figure.width_px());
    // The samples are moved out of `w`, but the times are needed by both traces and are therefore
    // copied.
    Trace audio_trace = drawn_trace(w.times, std::move(w.audio), columns);
    Trace egg_trace = drawn_trace(w.times, std::move(w.egg), columns);
    fig::Axes& audio = figure.add_axes();
    fig::Axes& egg_axes = figure.add_axes();
    // Each amplitude axis spans its data with a margin, as a plotting
    // library's automatic limits do.
    const auto fit = [](fig::Axes& axes, const Trace& trace) {
        double low = std::numeric_limits<double>::infinity(), high = -low;
        // For a line `low` is empty and the points alone count; for an envelope the tops and
        // bottoms both do.
        for (const std::vector<double>* values : {&trace.y, &trace.low}) {
            for (double v : *values) {
                if (!std::isfinite(v)) continue;
                low = std::min(low, v);
                high = std::max(high, v);
            }
        }
        if (!(low <= high)) return;
        // A constant signal has no height of its own, so a fixed margin keeps the axis from
        // collapsing to a single value.
        const double margin = high > low ? AMPLITUDE_MARGIN * (high - low) : AMPLITUDE_FLAT_MARGIN;
        axes.set_ylim(low - margin, high + margin);
    };
    // The limits must be taken before the loop below, which moves the traces' points into the
    // axes.
    fit(audio, audio_trace);
    fit(egg_axes, egg_trace);
    for (auto [axes, trace] : {std::pair{&audio, &audio_trace}, std::pair{&egg_axes, &egg_trace}}) {
        if (trace->envelope()) {
            axes->envelope(std::move(trace->from), std::move(trace->to), std::move(trace->low), std::move(trace->y),
                           fig::BLACK, WAVE_LINE_PT);
        } else {
            axes->plot(std::move(trace->x), std::move(trace->y), fig::BLACK, WAVE_LINE_PT);
        }
    }
    audio.set_title("Audio");
    egg_axes.set_title("EGG");
    for (fig::Axes* axes : {&audio, &egg_axes}) {
        axes->set_ylabel("Amplitude");
        axes->set_grid(true);
        axes->set_xlim(start, end);
    }
    // The two share the time axis: only the lower one writes it.
    audio.set_x_tick_labels(false);
    egg_axes.set_xlabel("Time (s)");
    figure.set_layout(fig::Layout::tight);
    return figure.png();
}

}  // namespace

// Builds the stem in a fixed order: extension off, refused characters replaced, ends trimmed,
// length cut, device names avoided, window added. For "a/b.wav" in a mode other than "batch", from
// 1.5 to 2 s, the stem is "a_b_1_50s_2_00s", and each published name puts its own ending after it.
Json export_names(std::string_view input_name, std::string_view mode, double start_s, double end_s,
                  const std::vector<std::string_view>& published) {
    std::string stem(input_name);
    // Only the last extension goes: "take.1.wav" becomes "take.1". A name such as ".wav" becomes
    // empty and takes `EMPTY_STEM` below.
    if (const auto dot = stem.rfind('.'); dot != std::string::npos) stem.erase(dot);
    for (char& c : stem) {
        if (static_cast<unsigned char>(c) < 32 || REFUSED_NAME_CHARACTERS.find(c) != std::string_view::npos) c = '_';
    }
    const auto kept = [](char c) { return c != ' ' && c != '.'; };
    // Windows drops spaces and dots at the end of a name, so they are trimmed here, at the front
    // as well.
    stem.erase(stem.begin(), std::find_if(stem.begin(), stem.end(), kept));
    stem.erase(std::find_if(stem.rbegin(), stem.rend(), kept).base(), stem.end());
    if (stem.empty()) stem = EMPTY_STEM;
    if (character_count(stem) > MAX_STEM_CHARS) {
        // The digest is taken from the whole input name, so long names that begin alike still get
        // different stems.
        stem = first_characters(stem, CUT_STEM_CHARS) + "-" +
               sha256_hex(input_name).substr(0, STEM_DIGEST_DIGITS);
    }
    // Checked after the trimming and cutting, which could themselves leave a device name. This
    // prefix and the window label come on top of the length limit.
    if (reserved_device(stem)) stem = std::string(DEVICE_PREFIX) + stem;
    if (mode != "batch") stem += "_" + seconds_label(start_s) + "_" + seconds_label(end_s);
    Json names = Json::object();
    for (std::string_view name : published) {
        std::string_view rest = name;
        if (rest.starts_with(PUBLISHED_PREFIX)) rest.remove_prefix(PUBLISHED_PREFIX.size());
        names[std::string(name)] = stem + std::string(rest);
    }
    return names;
}

std::optional<std::pair<double, double>> f0_axis_range(const std::vector<double>& values) {
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    for (double v : values) {
        if (!std::isfinite(v) || v <= 0) continue;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    if (!(low <= high)) return std::nullopt;
    const double pad = std::max({F0_PAD_MIN_HZ, F0_PAD_SPAN * (high - low), F0_PAD_TOP * high});
    return std::pair{std::max(0.0, std::floor(low - pad)), std::ceil(high + pad)};
}

// Batch mode pairs the stored event times of the whole recording and does not look at the window.
// Otherwise the core works on the window's own signal, in pieces when the result has `views` and
// the window is long, so that a long stretch is not analysed at once.
egg::CycleQuotients cq_series(const EGGAnalysisResult& result, const egg::EGGConfig& core, const Json& config,
                              double start_s, double end_s) {
    using egg::LegacyCalculations;
    const bool raw = raw_signal(config);
    if (batch_mode(config)) return egg::calculate_cq_sq(result.gci_times, result.goi_times, result.peak_times);
    if (result.views && end_s - start_s > QUOTIENT_WHOLE_MAX_S) {
        egg::CycleQuotients joined;
        for (double a = start_s; a < end_s; a += QUOTIENT_PIECE_S) {
            const double b = std::min(end_s, a + QUOTIENT_PIECE_S);
            const auto piece = LegacyCalculations::calculate_cq_sq_segment(result, a, b, core, raw);
            // A piece without quotients adds nothing, and the pieces after it are still worked
            // through.
            if (!piece) continue;
            for (std::size_t i = 0; i < piece->times.size(); ++i) {
                // Each piece keeps just the cycles within its own bounds, so one at a join is
                // counted once: where pieces meet at 10 s, a cycle at exactly 10 s belongs to the
                // later piece.
                if (!(piece->times[i] >= a && piece->times[i] < b)) continue;
                joined.times.push_back(piece->times[i]);
                joined.cq.push_back(piece->cq[i]);
                joined.sq.push_back(piece->sq[i]);
            }
        }
        return joined;
    }
    return LegacyCalculations::calculate_cq_sq_segment(result, start_s, end_s, core, raw)
        .value_or(egg::CycleQuotients{});
}

// In batch mode the window and `quotients` are not used. The number returned beside the table is
// the masked row count there, and 0 for a single window, where nothing is masked.
std::pair<Bytes, std::int64_t> csv_bytes(const EGGAnalysisResult& result, const egg::EGGConfig& core,
                                         const Json& config, double start_s, double end_s,
                                         const egg::CycleQuotients* quotients) {
    if (batch_mode(config)) return batch_table(result, config);
    return {single_table(result, core, config, start_s, end_s, quotients), 0};
}

// `last` is exclusive: 24,000 to 48,000 at 16,000 Hz is the window from 1.5 to 3 s. Given
// `quotients` serve the CQ/SQ figure only; the other two read the result itself. A failure in one
// figure gives none of them.
std::map<std::string, Bytes> plot_bytes(const EGGAnalysisResult& result, const egg::EGGConfig& core,
                                        const Json& config, std::int64_t first, std::int64_t last,
                                        const std::optional<Json>& fonts, const egg::CycleQuotients* quotients) {
    const double fs = static_cast<double>(result.fs);
    const double start = static_cast<double>(first) / fs;
    const double end = static_cast<double>(last) / fs;
    const fig::Style style = style_of(config, fonts);
    std::map<std::string, Bytes> out;
    out[std::string(CQ_SQ_NAME)] =
        cq_sq_figure(quotients ? *quotients : cq_series(result, core, config, start, end), config, style, start, end);
    out[std::string(SPEC_F0_NAME)] = spectrogram_figure(result, core, config, style, first, last);
    out[std::string(WAVEFORMS_NAME)] = waveform_figure(result, core, config, style, first, last);
    return out;
}

}  // namespace zav_worker::egg_exports

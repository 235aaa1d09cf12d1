#include "zav_worker/acoustic_stream_segments.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "phonetic_core/segmentation.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/acoustic_stream_child.h"
#include "zav_worker/io/annotations.h"
#include "zav_worker/io/parameter_bundle.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/io/wav_file.h"
#include "zav_worker/segment_child.h"

namespace zav_worker {

namespace {

namespace fs = std::filesystem;
namespace models = phonetic_core::models;
using nlohmann::ordered_json;

// One libsndfile handle; samples move as raw values (normalisation off), so
// a copy keeps every sample exactly.
class RawSound {
public:
    RawSound(const fs::path& path, int mode, SF_INFO info) : info_(info) {
        file_ = ::sf_open(path.c_str(), mode, &info_);
        if (file_ == nullptr) throw std::invalid_argument("m01_invalid_source");
        ::sf_command(file_, SFC_SET_NORM_DOUBLE, nullptr, SF_FALSE);
        if (mode == SFM_WRITE) ::sf_command(file_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    }
    ~RawSound() { close(); }
    RawSound(const RawSound&) = delete;
    RawSound& operator=(const RawSound&) = delete;

    const SF_INFO& info() const { return info_; }
    SNDFILE* get() const { return file_; }
    void close() {
        if (file_ != nullptr) {
            const int status = ::sf_close(file_);
            file_ = nullptr;
            if (status != 0) throw std::runtime_error("Segment audio close failed");
        }
    }

private:
    SF_INFO info_;
    SNDFILE* file_ = nullptr;
};

// Frames first .. last - 1 of the source into a new WAV file of its format.
void copy_frames(RawSound& source, const fs::path& path, std::int64_t first, std::int64_t last) {
    SF_INFO info{};
    info.samplerate = source.info().samplerate;
    info.channels = source.info().channels;
    info.format = source.info().format;
    RawSound out(path, SFM_WRITE, info);
    if (::sf_seek(source.get(), first, SEEK_SET) != first) throw std::invalid_argument("m01_invalid_source");
    std::vector<double> block(static_cast<std::size_t>(SEGMENT_COPY_FRAMES * info.channels));
    for (std::int64_t at = first; at < last;) {
        const std::int64_t want = std::min(SEGMENT_COPY_FRAMES, last - at);
        if (::sf_readf_double(source.get(), block.data(), want) != want) throw std::invalid_argument("m01_invalid_source");
        if (::sf_writef_double(out.get(), block.data(), want) != want) throw std::runtime_error("Segment audio write failed");
        at += want;
    }
    out.close();
}

std::string seconds_part(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

std::string index_part(std::int64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*lld", SEGMENT_NUMBER_DIGITS, static_cast<long long>(value));
    return buffer;
}

double cell_number(const db::Value& value) {
    if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
    if (const auto* text = std::get_if<std::string>(&value.storage())) {
        if (*text == "+Infinity") return std::numeric_limits<double>::infinity();
        if (*text == "-Infinity") return -std::numeric_limits<double>::infinity();
        throw io::FormatError(std::string(io::INVALID_PARAMETER_TABLE));
    }
    return value.as<double>();
}

std::string cell_text(const db::Value& value) {
    if (value.is_null()) return {};
    if (const auto* text = std::get_if<std::string>(&value.storage())) return *text;
    throw io::FormatError(std::string(io::INVALID_PARAMETER_TABLE));
}

bool rebased(const std::string& column) {
    return std::find(std::begin(REBASED_COLUMNS), std::end(REBASED_COLUMNS), column) != std::end(REBASED_COLUMNS);
}

// The rows of one parent table inside [start, end), appended to the
// segment's bundle in batches, rebased, with Source_Time_s.
void slice_table(io::OpenBundle& parent, const std::string& table, const ordered_json& record, io::BundleWriter& out,
                 double start, double end) {
    std::vector<std::string> columns;
    std::vector<bool> text;
    for (const auto& c : record.at("columns")) columns.push_back(c.get<std::string>());
    for (const auto& k : record.at("kinds")) text.push_back(k.get<std::string>() == "text");
    if (std::find(columns.begin(), columns.end(), SOURCE_TIME_COLUMN_NAME) != columns.end()) {
        throw AcousticFailure("legacy_parameter_time_mismatch");
    }
    const auto time_at = std::find(columns.begin(), columns.end(), "Time_s") - columns.begin();
    std::string select = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) select += (i ? ", " : "") + io::quote(columns[i]);
    select += " FROM " + table + " WHERE \"Time_s\" >= ?1 AND \"Time_s\" < ?2 AND \"Time_s\" > ?3 ORDER BY \"Time_s\" LIMIT " +
              std::to_string(SEGMENT_SLICE_ROWS);
    double after = start - 1.0;
    bool first_batch = true;
    for (;;) {
        std::vector<std::vector<db::Value>> rows;
        {
            db::SqliteStatement statement = parent.conn.prepare(select);
            statement.bind_all({start, end, after});
            while (statement.step()) {
                std::vector<db::Value> row;
                for (int i = 0; i < statement.column_count(); ++i) row.push_back(statement.column(i));
                rows.push_back(std::move(row));
            }
        }
        if (rows.empty() && !first_batch) break;
        models::DataFrame frame;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (text[c]) {
                models::TextColumn values;
                for (const auto& row : rows) values.push_back(cell_text(row[c]));
                frame.set(columns[c], std::move(values));
            } else {
                models::NumericColumn values;
                for (const auto& row : rows) values.push_back(cell_number(row[c]));
                if (rebased(columns[c])) {
                    for (double& v : values) v -= start;
                }
                frame.set(columns[c], std::move(values));
            }
        }
        models::NumericColumn source;
        for (const auto& row : rows) source.push_back(cell_number(row[static_cast<std::size_t>(time_at)]));
        frame.set(std::string(SOURCE_TIME_COLUMN_NAME), std::move(source));
        out.append(table, frame);
        first_batch = false;
        if (rows.empty() || static_cast<std::int64_t>(rows.size()) < SEGMENT_SLICE_ROWS) break;
        after = cell_number(rows.back()[static_cast<std::size_t>(time_at)]);
    }
}

}  // namespace

std::vector<std::string> run_segments(const fs::path& folder, const ordered_json& request) {
    const auto text_of = [&](const char* key) {
        const auto found = request.find(key);
        if (found == request.end() || !found->is_string()) throw io::FormatError(std::string(INVALID_STREAM_REQUEST));
        return found->get<std::string>();
    };
    const std::string audio_sha256 = text_of("audio_sha256");
    const std::string audio_name = text_of("audio_name");
    const std::string layer = text_of("layer");

    io::OpenBundle parent = io::open_checked(folder / PARENT_TABLE_FILE);
    const fs::path audio_path = folder / STREAM_AUDIO_FILE;
    io::WavFileInfo declared;
    try {
        declared = io::probe_wav_file(audio_path);
    } catch (const io::FormatError&) {
        throw std::invalid_argument("m01_invalid_source");
    }
    const ordered_json& manifest = parent.manifest;
    if (manifest.value("audio_sha256", ordered_json()) != audio_sha256 ||
        manifest.value("sample_rate_hz", ordered_json()) != declared.sample_rate_hz ||
        manifest.value("channels", ordered_json()) != declared.channels) {
        throw AcousticFailure("parent_result_source_mismatch");
    }

    const auto grid = io::read_state_file(folder / ("textgrid" + std::string(STREAM_INPUT_SUFFIX)),
                                          static_cast<std::uintmax_t>(io::Limits().text_bytes()) + 1, false);
    if (!grid) throw io::FormatError(std::string(INVALID_STREAM_REQUEST));
    const auto tiers = io::decode_textgrid(std::span(reinterpret_cast<const std::uint8_t*>(grid->data()), grid->size()));
    const std::vector<phonetic_core::Segment> plan =
        phonetic_core::plan_segments(tiers, layer, declared.sample_rate_hz, declared.frames);
    if (plan.empty()) throw AcousticFailure("no_labelled_segments");

    RawSound source(audio_path, SFM_READ, SF_INFO{});
    if (source.info().frames != declared.frames || source.info().channels != declared.channels ||
        source.info().samplerate != declared.sample_rate_hz) {
        throw std::invalid_argument("m01_invalid_source");
    }

    const std::string stem = clean_name_part(fs::path(audio_name).filename().stem().string(), SEGMENT_NAME_FALLBACK);
    const std::string tier = clean_name_part(layer, SEGMENT_NAME_FALLBACK);
    const auto rate = static_cast<double>(declared.sample_rate_hz);
    const fs::path status = folder / STREAM_STATUS_FILE;
    std::vector<std::string> names;
    ordered_json entries = ordered_json::array();
    for (std::size_t n = 0; n < plan.size(); ++n) {
        const phonetic_core::Segment& s = plan[n];
        std::error_code cancel_error;
        if (fs::exists(folder / STREAM_CANCEL_FILE, cancel_error)) throw std::runtime_error(std::string(STREAM_CANCELLED));
        const std::string base = stem + "_" + tier + "_" + clean_name_part(s.label, SEGMENT_NAME_FALLBACK) + "_" +
                                 seconds_part(s.start_s) + "_" + seconds_part(s.end_s) + "_" + index_part(s.index + 1);
        const std::string wav = base + ".wav";
        const std::string xlsx = base + ".xlsx";
        const std::string bundle = base + ".zav.sqlite";
        copy_frames(source, folder / wav, s.first, s.last);

        const double start = static_cast<double>(s.first) / rate;
        const double end = static_cast<double>(s.last) / rate;
        ordered_json metadata = manifest;
        for (const char* key : {"duration_s", "source_offset_s", "parent_audio_sha256", "audio_sha256", "reestimated",
                                "time_policy", "format_revision", "tables"}) {
            metadata.erase(key);
        }
        metadata["duration_s"] = end - start;
        metadata["source_offset_s"] = start;
        metadata["parent_audio_sha256"] = manifest.at("audio_sha256");
        metadata["audio_sha256"] = io::digest(folder / wav);
        metadata["reestimated"] = false;
        metadata["time_policy"] = SEGMENT_TIME_POLICY;
        {
            io::BundleWriter writer(folder / bundle);
            try {
                for (const auto& [table, record] : manifest.at("tables").items()) {
                    slice_table(parent, table, record, writer, start, end);
                }
                writer.finish(metadata);
            } catch (...) {
                writer.close();
                throw;
            }
        }
        io::export_xlsx(folder / bundle, folder / xlsx);
        names.insert(names.end(), {wav, xlsx, bundle});
        entries.push_back(ordered_json{{"label", s.label}, {"first_sample", s.first}, {"last_sample", s.last}});
        atomic_json(status, ordered_json{{"progress", SEGMENTS_PROGRESS_FIRST + SEGMENTS_PROGRESS_SPAN * static_cast<double>(n + 1) /
                                                                static_cast<double>(plan.size())}});
    }

    ordered_json document;
    document["format_revision"] = io::VERSION;
    document["audio_sha256"] = audio_sha256;
    document["segments"] = std::move(entries);
    document["reestimated"] = false;
    atomic_json(folder / SEGMENTS_DOCUMENT_FILE, document);
    names.emplace_back(SEGMENTS_DOCUMENT_FILE);
    return names;
}

}  // namespace zav_worker

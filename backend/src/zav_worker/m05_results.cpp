/*
 * Turns the per-frame records of an analysed video into its result files, and writes an offset
 * choice into a fresh copy of a manifest. FrameRows streams the records one JSON line at a time,
 * so export_tables never holds the full set in memory and opens a new reader for each pass. The
 * passes run in a fixed order: find the first face, write both tables while collecting preview
 * rows, then build the lip JSON if the video is short. The preview goes last because it records
 * whether that JSON was written. Outputs are created exclusively, so an existing file is never
 * overwritten, and failures surface as exceptions, mostly M05Failure.
 */
#include "zav_worker/m05_results.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <span>

#include "phonetic_core/lip/metrics.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/lip.h"
#include "zav_worker/m05_video.h"

namespace zav_worker {
namespace {

using ojson = nlohmann::ordered_json;
namespace lip = phonetic_core::lip;

constexpr JsonStyle kPreviewStyle{.sort_keys = false, .ensure_ascii = true};

struct FileCloser {
    // The result of fclose is dropped here, so writers must call fflush and check it before
    // letting the pointer go.
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr create_exclusive(const std::filesystem::path& path) {
    // The "x" mode makes fopen fail when the path already exists, instead of truncating it.
    FilePtr f(std::fopen(path.c_str(), "wbx"));
    if (!f) throw M05Failure("m05_output_exists");
    return f;
}

void put(std::FILE* f, std::string_view bytes) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        throw M05Failure("short_result_write");
    }
}

// A field as Python's csv module writes it with QUOTE_MINIMAL.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        // An inner quote is doubled: a"b comes out as "a""b".
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A JSON value as a table field: truth values "True"/"False", null empty,
// numbers in the shortest round-trip text.
std::string cell(const ojson& v) {
    if (v.is_null()) return "";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    // Floats must be tested before is_number, which is also true for them.
    if (v.is_number_float()) return python_float_repr(v.get<double>());
    if (v.is_number()) return v.dump();
    if (v.is_string()) return csv_field(v.get<std::string>());
    return csv_field(v.dump());
}

// Joins fields as they stand, so each must already be quoted by cell where needed. The CRLF ending
// reaches the disk unchanged because the files are opened in binary mode.
void write_line(std::FILE* f, const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) line.push_back(',');
        line += fields[i];
    }
    line += "\r\n";
    put(f, line);
}

// A null measures pointer, or a metric missing from the object, gives empty cells, so each line
// keeps the same number of columns as the header.
std::vector<std::string> table_line(const ojson& row, bool imputed, const ojson* measures) {
    std::vector<std::string> fields{cell(row["index"]), cell(row["time_s"]), cell(row["detected"]),
                                    imputed ? "True" : "False"};
    for (std::string_view key : lip::LIP_METRIC_KEYS) {
        fields.push_back(measures && measures->is_object() ? cell(measures->value(std::string(key), ojson(nullptr)))
                                                           : "");
    }
    return fields;
}

// The row must hold a "metrics" key whenever "detected" is true, since operator[] on a const JSON
// object does not check for it.
bool has_face(const ojson& row) { return row.value("detected", false) && row["metrics"].is_object(); }

// NaN stands for a value that is not there, which keeps the lip arrays the same length as the time
// array.
double metric(const ojson& row, const char* key) {
    if (!row["metrics"].is_object()) return std::numeric_limits<double>::quiet_NaN();
    const ojson& v = row["metrics"][key];
    return v.is_number() ? v.get<double>() : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

struct FrameRows::Impl {
    std::ifstream in;
    std::string line;
};

FrameRows::FrameRows(const std::filesystem::path& path) : impl_(new Impl{std::ifstream(path, std::ios::binary), {}}) {
    if (!impl_->in) {
        // The destructor does not run when a constructor throws, so the Impl must be freed here.
        delete impl_;
        throw M05Failure("m05_execution_failed");
    }
}

FrameRows::~FrameRows() { delete impl_; }

// Returns false at the end of the file and leaves row untouched then; further calls return false
// again.
bool FrameRows::next(ojson& row) {
    // One line into a buffer one character longer than the limit: a line
    // that fills it is too long.
    std::string& line = impl_->line;
    // The extra two characters are one past the limit and getline's terminating null. With a limit
    // of 10 the buffer is 12: a line of 10 gives gcount 11 and length 10, a line of 11 is caught
    // by the length test, and a longer one sets failbit.
    line.resize(M05_FRAME_LINE_LIMIT + 2);
    impl_->in.getline(line.data(), static_cast<std::streamsize>(line.size()));
    const auto got = impl_->in.gcount();
    if (impl_->in.fail() && !impl_->in.eof()) throw M05Failure("m05_frame_record_limit");
    if (got == 0 && impl_->in.eof()) return false;
    // gcount counts the line feed that getline took out, when it found one.
    std::size_t length = static_cast<std::size_t>(got) - (impl_->in.eof() ? 0 : 1);
    if (length > M05_FRAME_LINE_LIMIT) throw M05Failure("m05_frame_record_limit");
    line.resize(length);
    if (impl_->in.eof() && line.empty()) return false;
    row = read_ordered_json(line);
    return true;
}

// Division rounded up: if M05_PREVIEW_ROWS were 100, 250 frames would give (250 + 99) / 100 = 3.
// The floor of 1 keeps the later index % stride from dividing by zero when there are no frames.
std::int64_t preview_stride(std::int64_t frames) {
    return std::max<std::int64_t>(1, (frames + M05_PREVIEW_ROWS - 1) / M05_PREVIEW_ROWS);
}

std::vector<std::string> export_tables(const std::filesystem::path& frames, const std::filesystem::path& folder,
                                       const ojson& metadata, const std::function<bool()>& stop) {
    const std::int64_t count = metadata["timing"]["decoded_frames"].get<std::int64_t>();
    const std::int64_t stride = preview_stride(count);
    ojson row;

    // 1. The first row with a face.
    std::optional<ojson> first_face;
    {
        FrameRows rows(frames);
        while (rows.next(row)) {
            if (has_face(row)) {
                first_face = row["metrics"];
                break;
            }
        }
    }

    // 2. Both tables and the preview rows.
    FilePtr measurements = create_exclusive(folder / M05_MEASUREMENTS);
    FilePtr legacy = create_exclusive(folder / M05_LEGACY_TABLE);
    std::vector<std::string> header{"frame_index", "audio_relative_time_s", "detected", "imputed"};
    for (std::string_view key : lip::LIP_METRIC_KEYS) header.emplace_back(key);
    for (std::FILE* f : {measurements.get(), legacy.get()}) {
        // The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding.
        put(f, "\xEF\xBB\xBF");
        write_line(f, header);
    }
    ojson preview_rows = ojson::array();
    // Starting from the first face fills the legacy rows that come before it. With faces at frames
    // 2 and 5 of 7, rows 0 and 1 take frame 2's values, 3 and 4 repeat them, and 6 repeats frame
    // 5's, each marked imputed. With no face at all, held stays empty and nothing is marked
    // imputed.
    std::optional<ojson> held = first_face;
    {
        FrameRows rows(frames);
        while (rows.next(row)) {
            // Cancelling closes both tables through their FilePtr but leaves the partial files in
            // the folder.
            if (stop && stop()) throw M05Failure("m05_cancelled");
            const bool face = has_face(row);
            if (face) held = row["metrics"];
            // The measurements table gets real values only; a frame without a face has empty
            // metric cells.
            write_line(measurements.get(), table_line(row, false, face ? &row["metrics"] : nullptr));
            write_line(legacy.get(), table_line(row, !face && first_face.has_value(), held ? &*held : nullptr));
            const std::int64_t index = row["index"].get<std::int64_t>();
            // The last frame is kept even off the stride: 8 frames at stride 3 give rows 0, 3, 6
            // and 7. This relies on indices counting from 0.
            if (index % stride == 0 || index == count - 1) {
                ojson p = ojson::object();
                for (const char* key : {"index", "time_s", "detected", "points", "metrics", "width", "height"}) {
                    // A key missing from the row becomes null here, because operator[] on a
                    // non-const object inserts it.
                    p[key] = row[key];
                }
                preview_rows.push_back(std::move(p));
            }
        }
    }
    // Buffered bytes may fail to reach the file only at this point, so the flush is checked before
    // closing.
    if (std::fflush(measurements.get()) != 0 || std::fflush(legacy.get()) != 0) throw M05Failure("short_result_write");
    measurements.reset();
    legacy.reset();
    std::vector<std::string> names{std::string(M05_MEASUREMENTS), std::string(M05_LEGACY_TABLE),
                                   std::string(M05_PREVIEW)};

    // 3. The lip JSON for short videos, when its encoding is small enough.
    bool exchange = false;
    if (count <= M05_LIP_JSON_MAX_FRAMES) {
        io::LipData d;
        std::vector<double> times, area, width, open, circ;
        FrameRows rows(frames);
        while (rows.next(row)) {
            times.push_back(row["time_s"].get<double>());
            area.push_back(metric(row, "area"));
            width.push_back(metric(row, "outer_width"));
            open.push_back(metric(row, "open"));
            circ.push_back(metric(row, "circularity"));
        }
        d.relative_times = std::move(times);
        d.area = std::move(area);
        d.outer_width = std::move(width);
        d.open = std::move(open);
        d.circularity = std::move(circ);
        d.metadata.audio_first_frame_time = 0.0;
        d.metadata.lip_manual_offset = 0.0;
        d.metadata.time_alignment_mode = "anchored_audio_start";
        std::optional<std::string> bytes;
        try {
            bytes = io::encode_lip(d);
        } catch (const io::LimitError&) {
            bytes.reset();  // too large to exchange: left out, not an error
        }
        // Two limits apply, the encoder's own and this byte cap. Missing either one creates no
        // file and leaves exchange false.
        if (bytes && static_cast<std::int64_t>(bytes->size()) <= M05_LIP_JSON_MAX_BYTES) {
            FilePtr f = create_exclusive(folder / M05_LIP_JSON);
            put(f.get(), *bytes);
            if (std::fflush(f.get()) != 0) throw M05Failure("short_result_write");
            exchange = true;
        }
    }

    // 4. The preview.
    ojson preview = ojson::object();
    preview["schema"] = M05_PREVIEW_SCHEMA;
    preview["backend"] = metadata.value("backend", ojson(nullptr));
    preview["rows"] = std::move(preview_rows);
    preview["metadata"] = metadata;
    preview["display_stride"] = stride;
    preview["display_only"] = true;
    preview["full_frame_count"] = count;
    preview["legacy_compatibility"] = "leading-first-value / last-value hold; never new measurements";
    preview["exchange_available"] = exchange;
    FilePtr p = create_exclusive(folder / M05_PREVIEW);
    put(p.get(), write_json(preview, kPreviewStyle));
    if (std::fflush(p.get()) != 0) throw M05Failure("short_result_write");
    if (exchange) names.emplace_back(M05_LIP_JSON);
    return names;
}

bool save_offset_metadata(const std::filesystem::path& source, const std::filesystem::path& destination,
                          double offset_seconds, std::string_view action) {
    // Tested first, so a cancel succeeds whatever the offset is and touches no file.
    if (action == "cancel") return false;
    // Exactly 2.0 seconds either way is accepted. The isfinite test is needed because a NaN
    // compares false with 2.0 and would pass. The offset is checked for save_without_offset too,
    // although its value is then not stored.
    if ((action != "apply" && action != "save_without_offset") || !std::isfinite(offset_seconds) ||
        std::abs(offset_seconds) > 2.0) {
        throw M05Failure("invalid_offset");
    }
    std::error_code exists_error;
    // symlink_status does not follow links, so a dangling link at the destination also counts as
    // existing.
    if (std::filesystem::exists(std::filesystem::symlink_status(destination, exists_error))) {
        throw M05Failure(std::string(NEVER_OVERWRITE));
    }
    std::ifstream in(source, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A source that could not be opened yields an empty text and is refused here, before parsing.
    if (!in && !in.eof()) throw M05Failure("manifest_unreadable");
    nlohmann::ordered_json manifest = read_ordered_json(text);
    if (!manifest.is_object()) throw M05Failure("manifest_unreadable");
    // A missing or non-object "timing" is replaced, since the assignment below needs an object or
    // null.
    if (!manifest.contains("timing") || !manifest["timing"].is_object()) manifest["timing"] = nlohmann::ordered_json::object();
    manifest["timing"]["lip_manual_offset"] = action == "apply" ? offset_seconds : 0.0;
    manifest["offset_application"] = OFFSET_APPLICATION;
    // The hash covers the source bytes as read, not the re-encoded JSON, so it matches the parent
    // file itself.
    manifest["parent_manifest_sha256"] = sha256_hex(text);
    const std::string out = write_json(manifest, INDENTED_JSON);
    // O_EXCL repeats the existence test atomically, covering a file that appears after the earlier
    // check.
    io::FileDescriptor file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) {
        if (errno == EEXIST) throw M05Failure(std::string(NEVER_OVERWRITE));
        io::raise_os_error("create", destination, errno);
    }
    io::write_synced(file, destination,
                     std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    return true;
}

}  // namespace zav_worker

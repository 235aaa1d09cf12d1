/*
 * Turns one request file into a bundle of per-interval WAV cuts and matching parameter rows, and
 * writes that bundle to an output path. Control runs from the entry point through a catch-all
 * wrapper into one long routine, which reads the header and payloads, checks sizes and digests,
 * decodes, plans the segments and then builds files interval by interval. Failures travel as
 * exceptions and become a single error code at the wrapper. The output budget is shared state: a
 * running byte count grows with each stored file and sets what the next may use. The bundle is
 * complete in memory before the output path is opened.
 */
#include "zav_worker/segment_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "phonetic_core/segmentation.h"
#include "zav_worker/acoustic_errors.h"
#include "zav_worker/child_request.h"
#include "zav_worker/acoustic_result.h"
#include "zav_worker/io/annotations.h"
#include "zav_worker/io/audio.h"
#include "zav_worker/io/legacy_parameters.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/segmentation.h"

namespace zav_worker {

namespace {

namespace fs = std::filesystem;
namespace models = phonetic_core::models;
using nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Failures whose own text is the error record's code.
constexpr std::string_view OWN_CODES[] = {"parent_result_source_mismatch", "no_labelled_segments",
                                          "missing_or_invalid_tier",       "legacy_parameter_invalid",
                                          "legacy_parameter_budget",       "legacy_parameter_time_mismatch"};
constexpr std::string_view SEGMENT_BUDGET = "segment_budget_exceeded";
constexpr std::string_view INVALID_INPUT = "invalid_segment_input";

// The thrown text doubles as the failure's code: code_of compares it with OWN_CODES to decide what
// the error record says.
[[noreturn]] void fail_with(std::string_view code) { throw io::FormatError(std::string(code)); }

// These names are compared with the sample_dtype of a parent document and also written to the
// manifest, so changing a spelling here would make existing parent documents fail the source
// check.
std::string dtype_of(models::SampleType type) {
    using T = models::SampleType;
    switch (type) {
        case T::uint8: return "uint8";
        case T::int16: return "int16";
        case T::int32: return "int32";
        case T::float32: return "float32";
        case T::float64: return "float64";
        default: return "other";
    }
}

// Reads a byte count of zero or more. A value that header_whole refuses with invalid_argument is
// turned into a LimitError, so the caller sees a budget failure instead of an invalid request.
std::int64_t whole(const Json& header, const char* key) {
    try {
        return header_whole(header, key, 0, std::numeric_limits<std::int64_t>::max());
    } catch (const std::invalid_argument&) {
        throw io::LimitError(std::string(SEGMENT_INPUT_BUDGET));
    }
}

// Rebuilds the limits from the request header. A missing key makes at() throw, and a value that is
// neither boolean nor number makes get<double>() throw; both end as invalid_segment_input.
io::Limits limits_of(const Json& bounds) {
    // Booleans, integers and floating-point numbers are handed on in their own type, so io::Limits
    // sees the kind of value that was sent and not a converted one.
    const auto value = [&](const char* key) -> io::LimitValue {
        const Json& v = bounds.at(key);
        if (v.is_boolean()) return v.get<bool>();
        if (v.is_number_integer()) return v.get<std::int64_t>();
        return v.get<double>();
    };
    return io::Limits({.input_bytes = value("input_bytes"),
                       .samples = value("samples"),
                       .channels = value("channels"),
                       .text_bytes = value("text_bytes"),
                       .text_items = value("text_items"),
                       .tiers = value("tiers"),
                       .cells = value("cells"),
                       .output_bytes = value("output_bytes"),
                       .xml_bytes = value("xml_bytes"),
                       .process_bytes = value("process_bytes"),
                       .timeout_seconds = value("timeout_seconds")});
}

// Copies the cells of an export table into the type that slice_parameter_table takes. Columns,
// kinds and row order are kept, and a cell that is neither number nor text becomes an empty one.
phonetic_core::ParameterTable parameter_table(const io::ExportTable& table) {
    phonetic_core::ParameterTable out{table.columns, table.kinds, {}};
    for (const auto& row : table.rows) {
        std::vector<phonetic_core::TableCell> cells;
        for (const auto& value : row) {
            if (const double* d = std::get_if<double>(&value)) {
                cells.emplace_back(*d);
            } else if (const std::string* s = std::get_if<std::string>(&value)) {
                cells.emplace_back(*s);
            } else {
                cells.emplace_back(std::monostate{});
            }
        }
        out.rows.push_back(std::move(cells));
    }
    return out;
}

// The way back from parameter_table: a sliced table becomes an export table again so that
// build_pair can write it, with empty cells staying empty.
io::ExportTable export_table(const phonetic_core::ParameterTable& table) {
    io::ExportTable out{table.columns, table.kinds, {}};
    for (const auto& row : table.rows) {
        io::ExportRow cells;
        for (const auto& cell : row) {
            if (const double* d = std::get_if<double>(&cell)) {
                cells.emplace_back(*d);
            } else if (const std::string* s = std::get_if<std::string>(&cell)) {
                cells.emplace_back(*s);
            } else {
                cells.emplace_back(std::monostate{});
            }
        }
        out.rows.push_back(std::move(cells));
    }
    return out;
}

// The table of a parent result document of this very audio; `properties`
// receives the settings the document records, for the segments' workbooks.
io::ExportTable table_of_document(const Bytes& bytes, const std::string& audio_sha, const models::AudioInput& audio,
                                  const io::Limits& limits, io::WorkbookProperties& properties) {
    Json document;
    try {
        // Parsing and validation share one catch, so malformed JSON and a well-formed document of
        // the wrong shape are both reported as INVALID_INPUT. The code below reads the fields on
        // the strength of this validation.
        document = AcousticResult().validate(Json::parse(bytes.begin(), bytes.end()));
    } catch (const std::exception&) {
        fail_with(INVALID_INPUT);
    }
    const Json& meta = document["metadata"];
    bool same = false;
    for (const Json& input : meta["inputs"]) {
        if (input["role"] == "audio") same = input["sha256"] == audio_sha;
    }
    const Json& decoded = meta["decoded"];
    const std::size_t channels = audio.channels();
    // The digest ties the document to these audio bytes. The decoded rate, frame count, channels
    // and sample type must agree as well, because the rows' times are later cut against this
    // decoding of the audio.
    if (!same || decoded["sample_rate_hz"] != audio.sample_rate_hz() || decoded["sample_count"] != audio.frames() ||
        decoded["channels"] != channels || decoded["sample_dtype"] != dtype_of(audio.samples().type())) {
        fail_with("parent_result_source_mismatch");
    }
    // The caller's properties are replaced after the source check has passed, so settings of an
    // unrelated document never reach a workbook.
    properties = io::acoustic_properties(meta["schema_version"].get<std::string>(), meta["core_version"].get<std::string>(),
                                         nlohmann::json(meta["config"]), meta["config_sha256"].get<std::string>(),
                                         static_cast<std::int64_t>(channels), std::nullopt);
    io::ExportTable table;
    const Json& times = document["times_s"];
    std::vector<const Json*> sources;
    // Columns follow column_order, not the order of the numeric and text lists. The key is looked
    // up in both lists, and the matching entry supplies the label and the values.
    for (const Json& key : document["column_order"]) {
        const std::string name = key.get<std::string>();
        const Json* column = nullptr;
        for (const Json& c : document["numeric"]) {
            if (c["key"] == name) column = &c;
        }
        for (const Json& c : document["text"]) {
            if (c["key"] == name) column = &c;
        }
        // The key's prefix decides the column kind. Text columns keep the key as their heading,
        // while a numeric column with a label shows the label instead.
        const bool text = name.starts_with("text_");
        table.columns.push_back(column != nullptr && !text && column->contains("label") ? (*column)["label"].get<std::string>()
                                                                                       : name);
        table.kinds.emplace_back(text ? io::TEXT_KIND : io::NUMBER_KIND);
        // A null source marks the time column, whose cells come from times_s in the row loop
        // below.
        sources.push_back(name == io::TIME_COLUMN ? nullptr : column);
    }
    // Turns the column arrays into rows. The length of times_s sets the row count, so the values
    // and nonfinite arrays must be at least that long.
    for (std::size_t i = 0; i < times.size(); ++i) {
        io::ExportRow row;
        for (std::size_t c = 0; c < sources.size(); ++c) {
            const Json* column = sources[c];
            if (column == nullptr) {
                row.emplace_back(times[i].get<double>());
            } else if (table.kinds[c] == io::TEXT_KIND) {
                const Json& v = (*column)["values"][i];
                row.emplace_back(v.is_null() ? io::ExportValue() : io::ExportValue(v.get<std::string>()));
            } else {
                // The mask tells apart numbers that JSON cannot hold. Mask 0 with a value gives
                // the number, 2 gives the positive infinity text and 3 the negative infinity text;
                // mask 0 with a null value, or another mask, gives an empty cell.
                const int mask = (*column)["nonfinite"][i].get<int>();
                const Json& v = (*column)["values"][i];
                if (mask == 0 && !v.is_null()) row.emplace_back(v.get<double>());
                else if (mask == 2) row.emplace_back(std::string(io::POSITIVE_INFINITY_TEXT));
                else if (mask == 3) row.emplace_back(std::string(io::NEGATIVE_INFINITY_TEXT));
                else row.emplace_back(std::monostate{});
            }
        }
        table.rows.push_back(std::move(row));
    }
    io::validate_table(table, limits);
    return table;
}

io::ExportTable legacy_table(const Bytes& bytes, const std::string& name, const models::AudioInput& audio,
                             const io::Limits& limits) {
    io::ExportTable table;
    try {
        // The old table gets its own input bound in place of the request's input_bytes; the other
        // limits stay as sent.
        table = io::read_legacy_parameters(bytes, name, limits.replace({.input_bytes = LEGACY_TABLE_INPUT_BYTES}));
    } catch (const io::LimitError&) {
        // Thrown through fail_with and not as a LimitError, so the code legacy_parameter_budget
        // survives; code_of would fold a LimitError into segment_budget_exceeded.
        fail_with("legacy_parameter_budget");
    } catch (const std::bad_alloc&) {
        // Passed on ahead of the general handler, so that running out of memory is reported as a
        // budget failure and not as an invalid table.
        throw;
    } catch (const std::exception&) {
        fail_with("legacy_parameter_invalid");
    }
    const auto time = std::find(table.columns.begin(), table.columns.end(), io::TIME_COLUMN);
    const bool shadowed = std::find(table.columns.begin(), table.columns.end(), phonetic_core::SOURCE_TIME_COLUMN) !=
                          table.columns.end();
    // Refuses a table without a time column, without rows, or with a column already named like the
    // source time column. The empty check must come first, since front() and back() are used
    // below.
    if (shadowed || time == table.columns.end() || table.rows.empty()) fail_with("legacy_parameter_time_mismatch");
    const auto at = static_cast<std::size_t>(time - table.columns.begin());
    // Times must lie within the recording. With 48000 frames at 16000 Hz the duration is 3.0 s, so
    // a last time of 3.0 is accepted and 3.01 refused. The test reads the first and last rows, and
    // so relies on rows in ascending time order.
    const double duration = static_cast<double>(audio.frames()) / static_cast<double>(audio.sample_rate_hz());
    const double* first = std::get_if<double>(&table.rows.front()[at]);
    const double* last = std::get_if<double>(&table.rows.back()[at]);
    if (first == nullptr || last == nullptr || *first < 0 || *last > duration) {
        fail_with("legacy_parameter_time_mismatch");
    }
    return table;
}

// Fixed three decimals for file names: 1.25 becomes "1.250".
std::string seconds_text(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.3f", value);
    return buffer;
}

// Pads with zeros to SEGMENT_NUMBER_DIGITS: 7 becomes "0007". A longer number is not cut, so 12345
// stays "12345".
std::string number_text(std::int64_t value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%0*lld", SEGMENT_NUMBER_DIGITS, static_cast<long long>(value));
    return buffer;
}

Bytes segment(const fs::path& request_path) {
    const int fd = ::open(request_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail_with(INVALID_INPUT);
    // Closes the descriptor on every way out, including the many throws below. It is declared
    // before the reader that uses the descriptor, so it is destroyed after it.
    const struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    ChildRequest in(fd);
    const HeaderLine line = in.line(SEGMENT_HEADER_MAX_BYTES);
    if (!line.terminated) fail_with(INVALID_INPUT);
    const Json header = parse_header(line.text);
    const io::Limits limits = limits_of(header.at("limits"));
    const std::int64_t audio_size = whole(header, "audio_size");
    const std::int64_t grid_size = whole(header, "grid_size");
    const std::int64_t parent_size = whole(header, "parent_size");
    // The claimed sizes are checked before any payload is read, so an oversized claim is refused
    // without reserving memory for it. The TextGrid counts against text_bytes, not input_bytes.
    if (audio_size > limits.input_bytes() || grid_size > limits.text_bytes() || parent_size > MAX_PARENT_RESULT_BYTES) {
        throw io::LimitError(std::string(SEGMENT_INPUT_BUDGET));
    }
    const auto read = [&](std::int64_t size) {
        try {
            const std::string bytes = in.exact(static_cast<std::size_t>(size));
            return Bytes(bytes.begin(), bytes.end());
        } catch (const std::invalid_argument&) {
            fail_with("incomplete_segment_input");
        }
    };
    // The payloads lie back to back without separators, so these three reads must keep the order
    // audio, TextGrid, parent. A parent size of 0 gives an empty buffer.
    const Bytes audio_bytes = read(audio_size);
    const Bytes grid_bytes = read(grid_size);
    const Bytes parent = read(parent_size);
    // Bytes left over mean that the header's sizes do not describe the file, which is refused like
    // a file that is too short.
    if (!in.at_end()) fail_with("incomplete_segment_input");
    const std::string audio_sha = digest(audio_bytes);
    const std::string grid_sha = digest(grid_bytes);
    // Compared before decoding, so the decoders work on the very bytes the header names.
    if (audio_sha != header.at("audio_sha256") || grid_sha != header.at("textgrid_sha256")) {
        fail_with("segment_source_changed");
    }
    const models::AudioInput audio = io::decode_wav(audio_bytes, limits);
    const auto tiers = io::decode_textgrid(grid_bytes, limits);
    const std::string layer = header.at("layer").get<std::string>();
    std::vector<phonetic_core::Segment> plan;
    try {
        // An invalid_argument from the planner is reported as a tier problem. A tier that is
        // accepted but yields no segments gets its own code just below.
        plan = phonetic_core::plan_segments(tiers, layer, audio.sample_rate_hz(),
                                            static_cast<std::int64_t>(audio.frames()));
    } catch (const std::invalid_argument&) {
        fail_with("missing_or_invalid_tier");
    }
    if (plan.empty()) fail_with("no_labelled_segments");

    const Json& legacy_name = header.at("legacy_name");
    std::optional<phonetic_core::ParameterTable> table;
    // A parent analysis's settings go with its rows into every segment's
    // workbook; an old table brings none.
    io::WorkbookProperties properties;
    // A string in legacy_name selects the reader for old tables; otherwise the parent must be a
    // result document. Without parent bytes the table stays unset and the segments carry audio
    // alone.
    if (parent_size > 0) {
        table = parameter_table(legacy_name.is_string()
                                    ? legacy_table(parent, legacy_name.get<std::string>(), audio, limits)
                                    : table_of_document(parent, audio_sha, audio, limits, properties));
    }

    // Keeps the last path component without its final extension: "a/b/Interview 1.wav" gives
    // "Interview 1", and cleaning then drops the space, giving "Interview1".
    std::string stem = fs::path(header.at("audio_name").get<std::string>()).filename().stem().string();
    stem = clean_name_part(stem, "audio");
    const std::string layer_part = clean_name_part(layer, "tier");
    std::vector<Bytes> payloads;
    ordered_json files = ordered_json::array();
    ordered_json segments = ordered_json::array();
    std::int64_t used = 0;
    // Stores one finished file. The entry in files and the bytes in payloads are appended
    // together, so both lists stay in the same order. The budget is tested before storing and
    // includes the bundle's length field; the manifest's own size is added in the check at the
    // end.
    const auto add = [&](std::string name, std::string_view format, std::int64_t index, Bytes bytes) {
        used += static_cast<std::int64_t>(bytes.size());
        if (used + static_cast<std::int64_t>(BUNDLE_LENGTH_BYTES) > limits.output_bytes()) {
            throw io::LimitError("segment_output_budget");
        }
        ordered_json file;
        file["name"] = std::move(name);
        file["format"] = format;
        file["segment_index"] = index;
        file["size_bytes"] = bytes.size();
        file["sha256"] = digest(bytes);
        files.push_back(std::move(file));
        payloads.push_back(std::move(bytes));
    };
    // What the next file may use. The floor of 1 keeps the bound passed on positive.
    const auto left = [&] { return std::max<std::int64_t>(1, limits.output_bytes() - used); };
    for (const auto& s : plan) {
        // For example, stem "Interview1", layer "words", label "a b", 0.5 s to 1.25 s and index 0
        // give "Interview1_words_ab_0.500_1.250_0001". The number counts from one and separates
        // intervals whose other parts coincide; the manifest keeps the zero-based index.
        const std::string base = stem + "_" + layer_part + "_" + clean_name_part(s.label, "label") + "_" +
                                 seconds_text(s.start_s) + "_" + seconds_text(s.end_s) + "_" + number_text(s.index + 1);
        const io::Limits cut_limits = limits.replace({.output_bytes = left()});
        Bytes wav = io::slice_wav(audio, s.start_s, s.end_s, cut_limits);
        // The cut is decoded again and compared with the plan before it is stored. The frame count
        // must be last minus first, so last is the exclusive end: first 8000 and last 20000 need
        // 12000 frames.
        const models::AudioInput back = io::decode_wav(wav, limits);
        if (back.sample_rate_hz() != audio.sample_rate_hz() || back.samples().type() != audio.samples().type() ||
            static_cast<std::int64_t>(back.frames()) != s.last - s.first || back.channels() != audio.channels()) {
            fail_with("segment_wav_readback_mismatch");
        }
        add(base + ".wav", "wav", s.index, std::move(wav));
        // Without a table the status is no_parent_result. With one it starts as no_frames and
        // changes to included once the slice yields a table, so an interval without rows still
        // gets its WAV file.
        std::string status = table ? "no_frames" : "no_parent_result";
        std::size_t rows = 0;
        if (table) {
            if (const auto slice = phonetic_core::slice_parameter_table(*table, s, audio.sample_rate_hz())) {
                io::ExportPair pair =
                    io::build_pair(export_table(*slice), limits.replace({.output_bytes = left()}), properties);
                rows = slice->rows.size();
                status = "included";
                add(base + ".xlsx", "xlsx", s.index, std::move(pair.xlsx));
                add(base + ".zav.sqlite", "sqlite", s.index, std::move(pair.sqlite));
            }
        }
        ordered_json entry;
        entry["interval_index"] = s.index;
        entry["label"] = s.label;
        entry["start_s"] = s.start_s;
        entry["end_s"] = s.end_s;
        entry["first_sample"] = s.first;
        entry["last_sample"] = s.last;
        entry["parameter_status"] = status;
        entry["parameter_rows"] = rows;
        segments.push_back(std::move(entry));
    }
    ordered_json manifest;
    manifest["kind"] = PREPARED_SEGMENTS_KIND;
    manifest["schema_version"] = SEGMENTS_SCHEMA;
    manifest["audio_sha256"] = audio_sha;
    manifest["textgrid_sha256"] = grid_sha;
    manifest["layer"] = layer;
    manifest["sample_rate_hz"] = audio.sample_rate_hz();
    manifest["sample_dtype"] = dtype_of(audio.samples().type());
    manifest["channels"] = audio.channels();
    const bool legacy = parent_size > 0 && legacy_name.is_string();
    // A result document is recorded by its digest here, an old table under legacy_result. At most
    // one of the two is set, and both are null when no parent came.
    manifest["parent_result_sha256"] = parent_size > 0 && !legacy ? ordered_json(digest(parent)) : ordered_json();
    if (legacy) {
        ordered_json source;
        source["name"] = legacy_name.get<std::string>();
        source["sha256"] = digest(parent);
        source["provenance"] = LEGACY_PROVENANCE;
        manifest["legacy_result"] = std::move(source);
    } else {
        manifest["legacy_result"] = nullptr;
    }
    manifest["parameter_time_policy"] = PARAMETER_TIME_POLICY;
    manifest["reestimated"] = false;
    manifest["segments"] = std::move(segments);
    manifest["files"] = std::move(files);
    // Serialised here to measure it, since the manifest can be sized only once its file list is
    // complete. Length field, manifest and payloads together must fit output_bytes.
    const std::string text = write_json(manifest, COMPACT_JSON);
    if (text.size() > MAX_MANIFEST_BYTES ||
        static_cast<std::int64_t>(text.size() + BUNDLE_LENGTH_BYTES) + used > limits.output_bytes()) {
        throw io::LimitError("segment_output_budget");
    }
    // The spans point into payloads without copying, so payloads must stay unchanged until
    // pack_bundle returns.
    std::vector<std::span<const std::uint8_t>> spans(payloads.begin(), payloads.end());
    return pack_bundle(manifest, spans);
}

// Reduces an exception to one code. LimitError and bad_alloc lose their own text:
// "segment_output_budget" is reported as segment_budget_exceeded. Other text passes when it equals
// an entry of OWN_CODES; the rest, such as "segment_source_changed", becomes
// invalid_segment_input. A new code must therefore be added to that list to be seen outside.
std::string code_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const io::LimitError&) {
        return std::string(SEGMENT_BUDGET);
    } catch (const std::bad_alloc&) {
        return std::string(SEGMENT_BUDGET);
    } catch (const std::exception& e) {
        const std::string_view text = e.what();
        for (std::string_view code : OWN_CODES) {
            if (text == code) return std::string(code);
        }
    } catch (...) {
    }
    return std::string(INVALID_INPUT);
}

// One write may take fewer bytes than asked, as on a pipe, so the loop moves on by what was
// accepted. An interrupted call is repeated with the same position; other errors throw.
void write_fully(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "output write");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace

// Works through the text as UTF-8 in three steps: filter the characters, trim the dots, cut to
// length. For example, ".été 1." becomes "été1".
std::string clean_name_part(std::string_view text, std::string_view fallback) {
    std::string kept;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        // Moves i past one character and sets c to a negative value for an ill-formed sequence,
        // which is then dropped. What is kept is therefore valid UTF-8.
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, length, c);
        if (c < 0) continue;
        if (u_isalnum(c) || c == '.' || c == '_' || c == '-') kept.append(text.substr(start, i - start));
    }
    while (!kept.empty() && kept.front() == '.') kept.erase(kept.begin());
    while (!kept.empty() && kept.back() == '.') kept.pop_back();
    // Cut to NAME_PART_CHARS characters.
    std::int32_t at = 0;
    // Counts code points, not bytes, and steps over whole sequences, so the cut cannot split a
    // character. Thirty-six two-byte letters keep 72 bytes.
    std::size_t chars = 0;
    const auto kept_length = static_cast<std::int32_t>(kept.size());
    while (at < kept_length && chars < NAME_PART_CHARS) {
        U8_FWD_1(reinterpret_cast<const std::uint8_t*>(kept.data()), at, kept_length);
        ++chars;
    }
    kept.resize(static_cast<std::size_t>(at));
    return kept.empty() ? std::string(fallback) : kept;
}

std::vector<std::uint8_t> run_segment_request(const fs::path& request) {
    try {
        return segment(request);
    } catch (...) {
        // Catches everything, so a failure of segment comes back as bytes that are written out
        // like a bundle, and the entry point needs no separate path for it.
        return error_record(code_of(std::current_exception()));
    }
}

int segment_child_main(const std::vector<std::string>& argv) {
    // Set before any other work, because numerical libraries usually read these variables when
    // they start their threads. Existing values are overwritten.
    for (const char* name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"}) ::setenv(name, "1", 1);
    if (argv.size() != 3) return 2;
    const Bytes bundle = run_segment_request(argv[1]);
    // The path is opened without O_CREAT, so it must already exist.
    const int fd = ::open(argv[2].c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return 2;
    try {
        std::uint64_t manifest_length = 0;
        // Reads the manifest length from the leading bytes, lowest byte first: 0x2C, 0x01 and then
        // zeros give 44 + 256 = 300.
        for (std::size_t i = 0; i < BUNDLE_LENGTH_BYTES && i < bundle.size(); ++i) {
            manifest_length |= static_cast<std::uint64_t>(bundle[i]) << (8 * i);
        }
        // The head is the length field plus the manifest. The minimum keeps it inside the buffer
        // when the bundle is shorter than that length says.
        const std::size_t head = std::min<std::size_t>(bundle.size(), BUNDLE_LENGTH_BYTES + manifest_length);
        write_fully(fd, bundle.data(), head);
        // Payload bytes follow in blocks: 150000 bytes go out as 65536, 65536 and 18928.
        for (std::size_t at = head; at < bundle.size(); at += SEGMENT_WRITE_BLOCK_BYTES) {
            write_fully(fd, bundle.data() + at, std::min(SEGMENT_WRITE_BLOCK_BYTES, bundle.size() - at));
        }
    } catch (const std::exception&) {
        ::close(fd);
        return 2;
    }
    // A write error can surface as late as the close, so a failed close also counts as output not
    // delivered.
    return ::close(fd) == 0 ? 0 : 2;
}

}  // namespace zav_worker

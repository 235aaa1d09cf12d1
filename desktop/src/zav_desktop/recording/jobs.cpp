/*
 * Selects takes from a recording manifest and writes them as WAV files, with a JSON and a CSV
 * manifest, into a new folder. export_items turns a request into items that pair a take with one
 * version; export_audio works through them in order, and write_wav renders a part under a .partial
 * name that is hashed and then renamed. Progress and outcome go out through the result file, while
 * the existence of the cancel file is the signal to stop. A failure within one item is noted in
 * its entry and the batch goes on; a failure outside the items marks the whole job failed.
 */
#include "zav_desktop/recording/jobs.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>

#include "zav_contracts/sha256.h"

namespace zav_desktop::recording {

namespace pr = phonetic_core::recording;

namespace {

// The block size asked of iter_audio, and so also the step at which write_wav looks for a
// cancellation.
constexpr std::int64_t EXPORT_BLOCK_FRAMES = 65536;
constexpr std::size_t HASH_READ = 1048576;
constexpr const char* CSV_HEADER[] = {"take_id", "task_id", "prompt", "version", "status",
                                      "file",    "start_frame", "end_frame", "sha256", "error"};

// Thrown for trouble with a single item; the inner handler of export_audio turns it into that
// entry's error text.
class ExportItemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

EditList spans_of(const Json& version) {
    const Json& spans = version.at("spans");
    return EditList(spans.begin(), spans.end());
}

// Accepts integers written as floats: 12 and 12.0 pass, 12.5, infinities and strings do not.
bool whole_number(const Json& value) {
    if (value.is_number_integer()) return true;
    return value.is_number_float() && std::isfinite(value.get<double>()) &&
           std::trunc(value.get<double>()) == value.get<double>();
}

// Prefers filename_stem over title and skips empty or non-string values, so the result falls back
// to the fixed name when neither is usable.
std::string item_name(const Json& take) {
    const Json& task = take.value("task_snapshot", Json());
    if (task.is_object()) {
        for (const char* key : {"filename_stem", "title"}) {
            if (task.contains(key) && task[key].is_string() && !task[key].get_ref<const std::string&>().empty())
                return task[key].get<std::string>();
        }
    }
    return FREE_RECORDING_NAME;
}

Json item_of(const Json& take, const Json& version) {
    Json item = take;
    // The edit history is dropped so that the item carries just the one version set below.
    for (const char* key : {"versions", "undo", "redo", "head"}) item.erase(key);
    item["version"] = version;
    item["name"] = item_name(take);
    return item;
}

// A failing lookup counts as not cancelled, since the error_code overload returns false instead of
// throwing.
bool cancelled(const fs::path& cancel) {
    std::error_code ec;
    return fs::exists(cancel, ec);
}

std::string file_sha256(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ExportItemError(EXPORT_READBACK_INVALID);
    zav_worker::Sha256 digest;
    std::vector<char> buffer(HASH_READ);
    while (in) {
        // The last read is usually short and sets the stream's fail state, yet gcount still tells
        // how many bytes arrived, so the tail is hashed before the loop ends.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0) digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    return digest.hex();
}

// Returns 0 for an unknown subtype, which export_audio refuses before it creates anything.
int sndfile_format(const std::string& subtype) {
    if (subtype == "FLOAT") return SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    if (subtype == "PCM_24") return SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    if (subtype == "PCM_16") return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    return 0;
}

// Closes the handle on scope exit, also when an exception from an audio callback unwinds through
// write_wav.
struct SndCloser {
    SNDFILE* file = nullptr;
    ~SndCloser() {
        if (file != nullptr) sf_close(file);
    }
};

// Writes frames [start, end) of the version into `partial`, created
// exclusively, and checks what a reader finds there.
void write_wav(const fs::path& root, const EditList& spans, std::int64_t start, std::int64_t end,
               const fs::path& partial, int format, std::int64_t rate, std::int64_t channels, const fs::path& cancel) {
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throw ExportItemError(EXPORT_PUBLISH_INVALID);
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(channels);
    info.format = format;
    {
        // SF_TRUE hands the descriptor to libsndfile, so after a successful open sf_close also
        // closes fd. The enclosing block ends the writer before the file is opened again, because
        // closing finalises the WAV header.
        SndCloser out{sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE)};
        if (out.file == nullptr) {
            ::close(fd);
            throw ExportItemError(std::string("WAV: ") + sf_strerror(nullptr));
        }
        // Makes libsndfile clip at full scale when it converts floats to integer samples, where
        // they could otherwise wrap around.
        sf_command(out.file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        iter_audio(root, pr::select(spans, start, end), EXPORT_BLOCK_FRAMES, [&](const AudioBlock& block) {
            // Throwing is the way out of iter_audio here; the unfinished .partial file stays in
            // the folder.
            if (cancelled(cancel)) throw ExportItemError(EXPORT_CANCELLED);
            const auto frames = static_cast<sf_count_t>(block.frames());
            if (sf_writef_float(out.file, block.samples().data(), frames) != frames)
                throw ExportItemError(std::string("WAV: ") + sf_strerror(out.file));
        });
        sf_write_sync(out.file);
    }
    {
        // A new descriptor is needed because the first one was closed together with the writer,
        // and only now does the file have its final header to flush.
        const int sync_fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
        if (sync_fd >= 0) {
            (void)::fsync(sync_fd);
            ::close(sync_fd);
        }
    }
    SF_INFO back{};
    SndCloser in{sf_open(partial.c_str(), SFM_READ, &back)};
    // The masks drop the endianness bits and keep container and subtype, so the value can be
    // compared with the format asked for. A frame count other than end - start reveals a truncated
    // file.
    if (in.file == nullptr || back.frames != end - start || back.samplerate != rate || back.channels != channels ||
        (back.format & (SF_FORMAT_TYPEMASK | SF_FORMAT_SUBMASK)) != format)
        throw ExportItemError(EXPORT_READBACK_INVALID);
}

// Quotes a cell only when it holds a comma, quote or line break, doubling inner quotes: a"b
// becomes "a""b".
std::string csv_cell(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (const char ch : text) {
        if (ch == '"') out += '"';
        out += ch;
    }
    return out + "\"";
}

// Null becomes an empty cell and strings lose their JSON quotes; other values keep their JSON
// form, such as 480 for a number.
std::string text_of(const Json& value) {
    if (value.is_null()) return "";
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

std::string local_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

}  // namespace

std::int64_t export_frames_per_file(std::int64_t channels, std::int64_t most) {
    // Counts 4 bytes per sample, the float width, for every subtype, so PCM files come out smaller
    // than the limit. With a byte limit of 800, two channels would give 800 / 8 = 100 frames. The
    // lower bound of 1 channel avoids a division by zero.
    return std::min(most, MAX_EXPORT_SAMPLE_BYTES / (std::max<std::int64_t>(1, channels) * 4));
}

std::vector<Json> export_items(const Json& manifest, const Json& request) {
    const Json mode_value = request.value("mode", Json("current"));
    // A mode that is not a string becomes empty, which is not in the set and is refused like an
    // unknown one.
    const std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : std::string();
    static const std::set<std::string> modes = {"current", "selection", "selected", "all", "versions"};
    if (!modes.contains(mode)) throw StorageError(EXPORT_SCOPE_INVALID);
    const Json raw_value = request.value("raw", Json(false));
    // A non-boolean raw is read by truthiness: null and 0 mean false, any other value true.
    const bool raw = raw_value.is_boolean() ? raw_value.get<bool>() : !raw_value.is_null() && raw_value != 0;
    // Raw picks the first version, otherwise head is the index into versions. The index is not
    // checked here, so head must name an existing version. The reference points into the manifest.
    const auto chosen = [&](const Json& take) -> const Json& {
        return take.at("versions")[raw ? 0 : take.at("head").get<std::size_t>()];
    };
    std::vector<Json> items;
    const Json& takes = manifest.at("takes");
    if (mode == "current" || mode == "selection") {
        const Json* found = nullptr;
        for (const Json& take : takes)
            if (request.contains("id") && take.at("id") == request["id"]) found = &take;
        if (found == nullptr) throw StorageError(SELECT_TAKE_FIRST);
        // A copy, because selection mode replaces its spans and the manifest must stay as it is.
        Json version = chosen(*found);
        if (mode == "selection") {
            const Json start = request.value("start", Json()), end = request.value("end", Json());
            const std::int64_t n = pr::frames(spans_of(version));
            if (!whole_number(start) || !whole_number(end)) throw StorageError(EXPORT_SELECTION_INVALID);
            const auto a = static_cast<std::int64_t>(start.get<double>());
            const auto b = static_cast<std::int64_t>(end.get<double>());
            // The range is half-open within the n frames: with n = 100, 0 to 100 is the whole
            // version, while 40 to 40 is empty and refused.
            if (!(0 <= a && a < b && b <= n)) throw StorageError(EXPORT_SELECTION_INVALID);
            Json cut = Json::array();
            for (const Span& span : pr::select(spans_of(version), a, b)) cut.push_back(span);
            // The version keeps its id and metadata but now has b - a frames, so the file
            // positions in the manifests count from the start of the selection.
            version["spans"] = std::move(cut);
        }
        items.push_back(item_of(*found, version));
    } else if (mode == "selected") {
        // A set, so a take selected by two tasks is exported once; the items follow the order of
        // the takes, not of the tasks.
        std::set<std::string> wanted;
        const Json& selected = manifest.value("selected", Json::object());
        for (const Json& task : manifest.at("tasks")) {
            // Missing flags mean enabled and not skipped.
            if (task.value("enabled", true) == false || task.value("skipped", false) == true) continue;
            const std::string id = task.value("id", std::string());
            if (selected.contains(id) && selected[id].is_string()) wanted.insert(selected[id].get<std::string>());
        }
        for (const Json& take : takes)
            if (wanted.contains(take.at("id").get<std::string>())) items.push_back(item_of(take, chosen(take)));
    } else if (mode == "all") {
        for (const Json& take : takes) items.push_back(item_of(take, chosen(take)));
    } else {
        for (const Json& take : takes)
            for (const Json& version : take.at("versions")) items.push_back(item_of(take, version));
    }
    if (items.empty()) throw StorageError(NOTHING_TO_EXPORT);
    return items;
}

Json task_summary(const Json& manifest) {
    Json out = Json::array();
    const Json& selected = manifest.value("selected", Json::object());
    for (const Json& task : manifest.at("tasks")) {
        const std::string id = task.value("id", std::string());
        std::string status = "missing";
        // The first match wins: a disabled task is reported as disabled even if it is also skipped
        // or has a selected take.
        if (task.value("enabled", true) == false) status = "disabled";
        else if (task.value("skipped", false) == true) status = "skipped";
        else if (selected.contains(id)) status = "selected";
        out.push_back({{"id", id}, {"prompt", task.value("prompt", std::string())}, {"status", status}});
    }
    return out;
}

// Puts an apostrophe before text that a spreadsheet could take for a formula, so =1+1 becomes
// '=1+1. Only the first character counts, and csv_cell still does the quoting afterwards.
std::string csv_safe(const std::string& text) {
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) return "'" + text;
    return text;
}

// Reports through the result file instead of throwing standard exceptions to the caller, so that
// file is where success, cancellation and failure must be read. Items are handled one after
// another in the given order.
void export_audio(const fs::path& root, const std::vector<Json>& items, const fs::path& picked,
                  const std::string& subtype, const fs::path& result, const fs::path& cancel,
                  std::int64_t most_frames, const Json& summary) {
    Json entries = Json::array();
    std::string directory_name;
    try {
        const int format = sndfile_format(subtype);
        if (format == 0) throw StorageError(WAV_FORMAT_UNSUPPORTED);
        fs::create_directories(picked);
        // The uid part keeps apart two exports started within the same second.
        directory_name = std::string(EXPORT_FOLDER_PREFIX) + local_stamp() + "-" + uid().substr(0, 6);
        // The canonical parent resolves symbolic links, which the comparison of parent paths
        // before publishing relies on.
        const fs::path folder = fs::canonical(picked) / directory_name;
        // create_directory returns false for a folder that already exists, so an export does not
        // mix with older files.
        if (!fs::create_directory(folder)) throw StorageIoError("export folder exists: " + folder.string());
        const double pcm_max = subtype == "PCM_16" ? PCM16_MAX : PCM24_MAX;
        std::size_t done = 0;
        for (const Json& item : items) {
            // Leaves the remaining items to the loop below, which enters them as cancelled.
            if (cancelled(cancel)) break;
            const Json& version = item.at("version");
            const Json& config = item.at("config");
            const EditList spans = spans_of(version);
            const std::int64_t total = pr::frames(spans);
            const std::int64_t channels = config.at("channels").get<std::int64_t>();
            const std::int64_t rate = config.at("sample_rate").get<std::int64_t>();
            // The status starts as failed and changes only after the last part is published, so an
            // exception anywhere between leaves it correct.
            Json entry = {{"take_id", item.at("id")},
                          {"task_snapshot", item.value("task_snapshot", Json())},
                          {"version_id", version.value("id", Json())},
                          {"status", "failed"},
                          {"files", Json::array()},
                          {"sample_rate", rate},
                          {"roles", config.value("roles", Json::array())},
                          {"subtype", subtype},
                          {"quality", item.value("quality", Json())},
                          {"processing", version.value("metadata", Json::object())},
                          {"frame_count", total}};
            try {
                // The whole item is scanned before its first file is created, so one out-of-range
                // sample refuses it without leaving partial files. Float output can hold such
                // values and skips the scan.
                if (subtype != "FLOAT") {
                    iter_audio(root, spans, EXPORT_BLOCK_FRAMES, [&](const AudioBlock& block) {
                        for (const float v : block.samples())
                            if (v < -1.0f || static_cast<double>(v) > pcm_max) throw ExportItemError(PCM_RANGE_EXCEEDED);
                    });
                }
                const std::int64_t per_file = export_frames_per_file(channels, most_frames);
                // Rounds up: 250 frames at 100 per file give (250 + 99) / 100 = 3 parts, 0-100,
                // 100-200 and 200-250. An empty version would give 0 and is raised to one file.
                const std::int64_t files = std::max<std::int64_t>(1, (total + per_file - 1) / per_file);
                char number[32];
                // Failed items count in done too, so the number is the item's position in the
                // batch, 0003 for the third. It also keeps versions of the same take from sharing
                // a file name.
                std::snprintf(number, sizeof number, "%04zu", done + 1);
                const std::string stem = std::string(number) + "_" + safe_name(item.at("name").get<std::string>()) +
                                         "_" + item.at("id").get<std::string>().substr(0, 6) + "_" +
                                         version.value("kind", std::string("version"));
                for (std::int64_t k = 0; k < files; ++k) {
                    if (cancelled(cancel)) throw ExportItemError(BATCH_EXPORT_CANCELLED);
                    std::string name = stem;
                    if (files > 1) {
                        char part[32];
                        std::snprintf(part, sizeof part, "_part%04lld", static_cast<long long>(k + 1));
                        name += part;
                    }
                    name += ".wav";
                    const std::string partial_name = name + ".partial";
                    // The name is noted before the file is created, so after a failure the entry
                    // still tells which .partial file may be left behind. It is removed again once
                    // the rename has succeeded.
                    if (!entry.contains("partial_files")) entry["partial_files"] = Json::array();
                    entry["partial_files"].push_back(partial_name);
                    const std::int64_t a = k * per_file, b = std::min(total, a + per_file);
                    const fs::path partial = folder / partial_name, final_path = folder / name;
                    write_wav(root, spans, a, b, partial, format, rate, channels, cancel);
                    // Hashed before the rename, which does not alter the content, so the digest
                    // also holds for the published name.
                    const std::string digest = file_sha256(partial);
                    std::error_code ec;
                    // If canonical fails it returns an empty path, which does not match the folder
                    // and is refused. The existence test matters because rename would replace an
                    // existing file.
                    if (fs::canonical(partial, ec).parent_path() != folder || final_path.parent_path() != folder ||
                        fs::exists(final_path, ec))
                        throw ExportItemError(EXPORT_PUBLISH_INVALID);
                    fs::rename(partial, final_path);
                    Json& partials = entry["partial_files"];
                    partials.erase(partials.size() - 1);
                    // Positions are frames within the exported version, with end_frame exclusive,
                    // so consecutive parts join without overlap.
                    entry["files"].push_back({{"name", name}, {"start_frame", a}, {"end_frame", b}, {"sha256", digest}});
                }
                entry["status"] = "exported";
            } catch (const std::exception& failure) {
                // Parts published before the failure stay on disk and in files, although the item
                // counts as failed.
                entry["error"] = failure.what();
            }
            entries.push_back(std::move(entry));
            ++done;
            // Rewritten after each item, failed ones included, so progress after 1 of 4 items is
            // 0.25.
            atomic_json(result, {{"state", "running"},
                                 {"progress", static_cast<double>(done) / static_cast<double>(std::max<std::size_t>(1, items.size()))},
                                 {"items", entries},
                                 {"directory_name", directory_name}});
        }
        for (std::size_t i = done; i < items.size(); ++i)
            entries.push_back({{"take_id", items[i].at("id")}, {"status", "cancelled"}, {"files", Json::array()}});

        // Written after a cancellation too, so the folder describes whatever it holds.
        atomic_json(folder / "manifest.json", {{"schema_version", EXPORT_SCHEMA}, {"items", entries}, {"task_summary", summary}});
        // Starts with the UTF-8 byte order mark, by which spreadsheet programs recognise the
        // encoding.
        std::string csv = "\xEF\xBB\xBF";
        const auto row = [&](const std::vector<std::string>& cells) {
            for (std::size_t i = 0; i < cells.size(); ++i) csv += (i ? "," : "") + csv_cell(cells[i]);
            csv += "\r\n";
        };
        row(std::vector<std::string>(std::begin(CSV_HEADER), std::end(CSV_HEADER)));
        for (const Json& entry : entries) {
            const Json& task = entry.value("task_snapshot", Json());
            const std::string task_id = task.is_object() ? text_of(task.value("id", Json())) : "";
            const std::string prompt = task.is_object() ? text_of(task.value("prompt", Json())) : "";
            std::vector<std::string> lead = {csv_safe(text_of(entry.at("take_id"))), csv_safe(task_id), csv_safe(prompt),
                                             csv_safe(text_of(entry.value("version_id", Json()))),
                                             text_of(entry.at("status"))};
            const std::string error = csv_safe(text_of(entry.value("error", Json())));
            // An entry without files still gets one row, with file, positions and hash empty, so
            // its status and error are visible. The lead has five cells and the tail five,
            // matching the header.
            if (entry.at("files").empty()) {
                auto cells = lead;
                cells.insert(cells.end(), {"", "", "", "", error});
                row(cells);
            }
            for (const Json& file : entry.at("files")) {
                auto cells = lead;
                cells.insert(cells.end(), {csv_safe(text_of(file.at("name"))), text_of(file.at("start_frame")),
                                           text_of(file.at("end_frame")), text_of(file.at("sha256")), error});
                row(cells);
            }
        }
        for (const Json& task : summary) {
            // Adds a row for each task that is missing, skipped or disabled, with the take and
            // file columns left empty.
            if (task.at("status") == "selected") continue;
            row({"", csv_safe(text_of(task.at("id"))), csv_safe(text_of(task.at("prompt"))), "",
                 text_of(task.at("status")), "", "", "", "", ""});
        }
        const fs::path csv_path = folder / "manifest.csv";
        const int fd = ::open(csv_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) throw StorageIoError("create " + csv_path.string());
        // A short write counts as a failure, as does a failed fsync. The result is kept in a flag
        // so that the descriptor is closed before the throw.
        const bool written = ::write(fd, csv.data(), csv.size()) == static_cast<ssize_t>(csv.size()) && ::fsync(fd) == 0;
        ::close(fd);
        if (!written) throw StorageIoError("write " + csv_path.string());

        std::size_t exported = 0;
        for (const Json& entry : entries) exported += entry.at("status") == "exported" ? 1 : 0;
        // The cancel file is looked at once more, so it sets the final state even if it appears
        // after the last item. success_count covers only items whose parts were all published.
        atomic_json(result, {{"state", cancelled(cancel) ? "cancelled" : "complete"},
                             {"items", entries},
                             {"directory_name", directory_name},
                             {"success_count", exported},
                             {"total", items.size()}});
    } catch (const std::exception& failure) {
        // Keeps the entries gathered so far. If this write fails as well, the exception is
        // swallowed, as there is no other channel to report it on.
        try {
            atomic_json(result, {{"state", "failed"}, {"items", entries}, {"error", failure.what()},
                                 {"directory_name", directory_name}});
        } catch (...) {
        }
    }
}

}  // namespace zav_desktop::recording

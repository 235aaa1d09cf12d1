#include "zav_worker/m05_media_child.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>

#include "zav_worker/entries.h"
#include "zav_worker/m05_animation.h"
#include "zav_worker/m05_audio.h"
#include "zav_worker/m05_child.h"
#include "zav_worker/m05_media.h"
#include "zav_worker/m05_media_export.h"
#include "zav_worker/m05_playback.h"
#include "zav_worker/m05_video.h"
#include "zav_worker/native/linux_runtime.h"

namespace zav_worker::m05_media_child {
namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void refuse(std::string_view message) { throw M05Failure(std::string(message)); }

// A private folder under the system's temporary folder, removed on leaving.
class PrivateFolder {
public:
    explicit PrivateFolder(std::string_view prefix) {
        std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("private folder");
        path_ = pattern;
    }
    ~PrivateFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A deadline raising its own message.
struct Deadline {
    Clock::time_point start = Clock::now();
    double seconds;
    std::string_view message;
    void check() const {
        if (std::chrono::duration<double>(Clock::now() - start).count() > seconds) refuse(message);
    }
};

// Files this action published, removed again (only while they are still the
// files it created) when the action fails.
class Publications {
public:
    ~Publications() {
        if (done_) return;
        for (const auto& [path, identity] : created_) {
            struct stat now {};
            if (::lstat(path.c_str(), &now) == 0 && now.st_dev == identity.first && now.st_ino == identity.second) {
                ::unlink(path.c_str());
            }
        }
    }
    // Copies `staged` to `target` with exclusive creation and checks the copy.
    void copy(const fs::path& staged, const fs::path& target, std::string_view mismatch) {
        std::ifstream in(staged, std::ios::binary);
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) throw M05Failure("m05_output_exists");
        struct stat made {};
        ::fstat(fd, &made);
        created_.emplace_back(target, std::make_pair(made.st_dev, made.st_ino));
        char buffer[65'536];
        bool ok = true;
        while (ok && in.read(buffer, sizeof buffer).gcount() > 0) {
            const auto n = static_cast<std::size_t>(in.gcount());
            std::size_t done = 0;
            while (ok && done < n) {
                const ssize_t wrote = ::write(fd, buffer + done, n - done);
                if (wrote < 0 && errno == EINTR) continue;
                ok = wrote > 0;
                if (ok) done += static_cast<std::size_t>(wrote);
            }
        }
        ok = ::fsync(fd) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
        if (!ok || sha256_file(target) != sha256_file(staged)) refuse(mismatch);
    }
    // A file written directly into the destination by this action.
    void adopt(const fs::path& target) {
        struct stat made {};
        if (::lstat(target.c_str(), &made) == 0) created_.emplace_back(target, std::make_pair(made.st_dev, made.st_ino));
    }
    void keep() { done_ = true; }

private:
    std::vector<std::pair<fs::path, std::pair<dev_t, ino_t>>> created_;
    bool done_ = false;
};

ojson file_entry(const fs::path& path) {
    return {{"name", path.filename().string()},
            {"bytes", static_cast<std::int64_t>(fs::file_size(path))},
            {"sha256", sha256_file(path)}};
}

ojson read_json(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ojson::parse(in);
}

// The face mesh of the installation, when it ships one.
std::vector<std::vector<int>> installed_mesh() {
    const fs::path spec = fs::path(own_executable()).parent_path() / "resources" / "m05" / "metric-spec.json";
    std::error_code error;
    if (!fs::is_regular_file(spec, error)) return {};
    return read_mesh_neighbors(spec);
}

AnimationOptions animation_options(const Deadline& deadline) {
    AnimationOptions options;
    options.fit_face = true;
    options.neighbors = installed_mesh();
    options.full_mesh = !options.neighbors.empty();
    options.stop = [deadline] {
        deadline.check();
        return false;
    };
    return options;
}

ojson render_result(const ojson& request, const fs::path& staging) {
    const ojson manifest = read_json(staging / "manifest.json");
    const ojson options = request.value("options", ojson::object());
    const std::string quality = options.value("quality", std::string("standard"));
    const std::string format = options.value("format", std::string("mp4"));
    if ((quality != "high" && quality != "standard" && quality != "small") || (format != "mp4" && format != "gif")) {
        refuse("动画设置不正确。");
    }
    const Deadline deadline{Clock::now(), RENDER_DEADLINE_SECONDS, "媒体导出超时，请缩短视频后重试。"};
    const fs::path destination = request.at("destination").get<std::string>();
    const std::int64_t base = request.value("base_bytes", std::int64_t{0});
    Publications published;
    ojson files = ojson::array();
    std::int64_t written = 0;
    if (options.value("video", false) == true) {
        const auto source_video = request.find("source_video");
        if (source_video == request.end() || !source_video->is_string()) {
            refuse("此历史结果缺少原视频，请重新选择文件分析后保存视频。");
        }
        PrivateFolder scratch("zav-m05-video-");
        recording_bundle(source_video->get<std::string>(), scratch.path());
        const fs::path target = destination / RECORDING_VIDEO_NAME;
        published.copy(scratch.path() / RECORDING_VIDEO_NAME, target, "视频保存校验失败。");
        files.push_back(file_entry(target));
        written += files.back()["bytes"].get<std::int64_t>();
    }
    ojson animation = nullptr;
    if (options.value("animation", false) == true) {
        AnimationOptions settings = animation_options(deadline);
        settings.quality = quality;
        settings.format = format;
        settings.offset = request.value("offset", 0.0);
        if (fs::exists(staging / M05_AUDIO_WAV)) settings.audio = staging / M05_AUDIO_WAV;
        const fs::path target = destination / request.value("animation_name", std::string("lip-animation.mp4"));
        try {
            animation = export_animation(staging / "frames.jsonl", target, manifest, settings);
        } catch (const M05Failure& e) {
            // A file this render created, and only that, goes with the failure.
            if (std::string_view(e.what()) != "m05_animation_exists") published.adopt(target);
            throw;
        }
        published.adopt(target);
        files.push_back(file_entry(target));
        written += files.back()["bytes"].get<std::int64_t>();
    }
    if (base + written > PUBLISH_BUDGET) refuse("结果超过 512 MB 保存预算。");
    published.keep();
    return {{"files", std::move(files)}, {"animation", std::move(animation)}};
}

ojson save_recording(const fs::path& source, const fs::path& destination, const fs::path& capture_path) {
    ojson capture = ojson::object();
    std::error_code error;
    const bool has_capture = fs::is_regular_file(fs::symlink_status(capture_path, error));
    if (has_capture) capture = read_json(capture_path);
    Publications published;
    if (!capture.contains("save_options")) {
        // The older form: the bundle made in private staging, then published
        // file by file without replacing anything (a capture record already
        // in the destination is the one read, and stays as it is).
        PrivateFolder staging("zav-m05-export-");
        const bool capture_in_place =
            has_capture && fs::weakly_canonical(capture_path) == fs::weakly_canonical(destination / CAPTURE_RECORD_NAME);
        if (has_capture) fs::copy_file(capture_path, staging.path() / CAPTURE_RECORD_NAME);
        ojson record = recording_bundle(source, staging.path());
        std::vector<fs::path> staged;
        for (const auto& entry : fs::directory_iterator(staging.path())) {
            if (entry.is_regular_file() && !entry.is_symlink()) staged.push_back(entry.path());
        }
        std::sort(staged.begin(), staged.end());
        for (const fs::path& file : staged) {
            if (capture_in_place && file.filename() == CAPTURE_RECORD_NAME) continue;
            published.copy(file, destination / file.filename(), "保存后的文件校验失败。");
        }
        published.keep();
        return record;
    }
    const ojson& save = capture["save_options"];
    if (!save.is_object() || save.size() != 2 || !save.contains("video") || !save.contains("animation") ||
        !save["video"].is_boolean() || !save["animation"].is_boolean()) {
        refuse("录制保存选项不正确。");
    }
    const bool video = save["video"].get<bool>();
    const bool animate = save["animation"].get<bool>();
    const std::string mode = capture.contains("settings") && capture["settings"].is_object()
                                 ? capture["settings"].value("mode", std::string())
                                 : std::string();
    if (mode != "realtime" && mode != "record_then_analyze") refuse("仅录制模式可以保存。");
    if (mode == "record_then_analyze" && (!video || animate)) refuse("高帧率模式仅保存视频音频。");
    const auto offset_field = capture.find("lip_manual_offset");
    const double offset = offset_field == capture.end() ? 0.0 : offset_field->is_number() ? offset_field->get<double>() : NAN;
    if (!std::isfinite(offset) || std::abs(offset) > 2.0) refuse("偏移量须在 ±2 秒内。");

    PrivateFolder staging("zav-m05-export-");
    m05_child::atomic_write_json(staging.path() / CAPTURE_RECORD_NAME, capture);
    ojson record = recording_bundle(source, staging.path(),
                                    {.max_bytes = PUBLISH_BUDGET, .write_video = video, .preserve_problematic_video = true});
    if (!record["audio"].value("present", false)) refuse("录制没有可解码音频，未完成保存。");
    std::vector<std::string> listed{std::string(M05_AUDIO_WAV)};
    if (video && record["video_file"].is_string()) listed.push_back(record["video_file"].get<std::string>());
    ojson animation = nullptr;
    if (mode == "realtime") {
        for (const char* name : {"capture.m05-preview.json", "audio_recording.lip.json", "candidate.lip.json"}) {
            if (fs::exists(staging.path() / name)) listed.emplace_back(name);
        }
        if (animate) {
            const ojson& rows = capture.value("frames", ojson::array());
            const bool any_points = std::any_of(rows.begin(), rows.end(), [](const ojson& row) {
                return row.contains("points") && row["points"].is_array() && !row["points"].empty();
            });
            if (!any_points) refuse("没有可用面部特征点，请取消动画选项后保存音频与唇形记录。");
            const double anchor = record["audio"]["first_decoded_pts_s"].get<double>();
            const bool from_start = capture.contains("clock_mapping") && capture["clock_mapping"].is_object() &&
                                    capture["clock_mapping"].value("candidate_time_base", "") == "recording_start_estimate";
            const double shift = from_start ? 0.0 : record["source_first_video_pts_s"].get<double>();
            {
                std::ofstream lines(staging.path() / "animation-frames.jsonl", std::ios::binary);
                for (ojson row : rows) {
                    row["time_s"] = row.value("time_s", 0.0) + shift - anchor;
                    lines << row.dump() << "\n";
                }
            }
            ojson meta;
            meta["coordinates"]["resolutions"] = ojson::array({rows.front().value("input_resolution", ojson::array())});
            meta["audio"] = record["audio"];
            meta["timing"]["anchor_s"] = anchor;
            meta["timing"]["last_video_pts_s"] = rows.back().value("time_s", 0.0) + shift;
            const Deadline deadline{Clock::now(), RECORDING_ANIMATION_DEADLINE_SECONDS, "动画导出超时，录制仍保留。"};
            AnimationOptions settings = animation_options(deadline);
            settings.offset = offset;
            settings.audio = staging.path() / M05_AUDIO_WAV;
            animation = export_animation(staging.path() / "animation-frames.jsonl", staging.path() / "face_animation.mp4",
                                         meta, settings);
            listed.emplace_back("face_animation.mp4");
        }
    }
    record["save_options"] = save;
    record["animation"] = animation;
    std::int64_t total = 0;
    ojson files = ojson::array();
    for (const std::string& name : listed) {
        files.push_back(file_entry(staging.path() / name));
        total += files.back()["bytes"].get<std::int64_t>();
    }
    if (total > PUBLISH_BUDGET) refuse("所选录制文件超过 512 MB 保存预算。");
    record["files"] = std::move(files);
    const fs::path staged_record = staging.path() / ("published-" + std::string(RECORDING_EXPORT_NAME));
    {
        std::ofstream out(staged_record, std::ios::binary);
        out << record.dump(2);
    }
    for (const std::string& name : listed) {
        published.copy(staging.path() / name, destination / name, "保存后的文件校验失败。");
    }
    published.copy(staged_record, destination / RECORDING_EXPORT_NAME, "保存后的文件校验失败。");
    published.keep();
    return record;
}

}  // namespace

ojson inspect_recording(const fs::path& source, const fs::path& scratch) {
    const m05_media::LibraryLog library_log;
    std::error_code error;
    const auto size = fs::file_size(source, error);
    if (error || size > static_cast<std::uintmax_t>(M05_AUDIO_MAX_BYTES)) refuse("录制超过检查预算。");
    const Deadline deadline{Clock::now(), INSPECT_DEADLINE_SECONDS, "音频检查超时，录制仍保留。"};
    ojson first_video = nullptr;
    if (m05_media::FormatPtr file = m05_media::open_container(source)) {
        const int index = m05_media::first_stream(file.get(), AVMEDIA_TYPE_VIDEO);
        if (index >= 0) {
            if (m05_media::CodecPtr decoder = m05_media::open_decoder(file->streams[index], 1)) {
                m05_media::FrameReader reader(file.get(), index, decoder.get());
                try {
                    const AVFrame* frame = reader.next();
                    const AVRational tb = file->streams[index]->time_base;
                    if (frame && frame->pts != AV_NOPTS_VALUE && tb.den != 0) {
                        first_video = rational_to_double(Rational(boost::multiprecision::cpp_int(frame->pts)) * m05_media::rational(tb));
                    }
                } catch (const M05Failure&) {
                }
            }
        }
    }
    const AudioExport exported = extract_audio(source, scratch, [&] {
        deadline.check();
        return false;
    }, M05_AUDIO_MAX_BYTES, CLOCK_DECODED_SAMPLES);
    if (!exported.summary.value("present", false)) refuse("媒体没有音轨，无法显示音频波形。");
    m05_media::PcmWav wav;
    if (!m05_media::open_pcm_wav(scratch / M05_AUDIO_WAV, wav) || wav.bits != 16) refuse("媒体没有音轨，无法显示音频波形。");
    const std::int64_t step = std::max<std::int64_t>(1, (wav.frames + WAVEFORM_BLOCKS - 1) / WAVEFORM_BLOCKS);
    ojson times = ojson::array(), values = ojson::array();
    std::vector<std::int16_t> block(static_cast<std::size_t>(step) * wav.channels);
    for (std::int64_t start = 0; start < wav.frames; start += step) {
        deadline.check();
        const std::int64_t n = std::min(step, wav.frames - start);
        if (!wav.in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(n * wav.channels * 2))) {
            refuse("媒体没有音轨，无法显示音频波形。");
        }
        std::int64_t low = 0, high = 0;
        for (std::int64_t k = 1; k < n; ++k) {
            if (block[k * wav.channels] < block[low * wav.channels]) low = k;
            if (block[k * wav.channels] > block[high * wav.channels]) high = k;
        }
        for (const std::int64_t k : {std::min(low, high), std::max(low, high)}) {
            times.push_back(static_cast<double>(start + k) / wav.rate);
            values.push_back(block[k * wav.channels] / 32768.0);
        }
    }
    ojson result;
    result["audio"] = exported.summary;
    result["first_video_pts_s"] = first_video;
    result["waveform"] = {{"times", std::move(times)},
                          {"values", std::move(values)},
                          {"duration", static_cast<double>(wav.frames) / wav.rate},
                          {"sampleRate", exported.summary["sample_rate"]},
                          {"channels", exported.summary["channels"]}};
    return result;
}

int run_request(const fs::path& request_path) {
    const fs::path folder = request_path.parent_path();
    ojson response;
    try {
        const ojson request = read_json(request_path);
        const std::string action = request.value("action", std::string());
        ojson value;
        if (action == "inspect") {
            PrivateFolder scratch("zav-m05-inspect-");
            value = inspect_recording(request.at("source").get<std::string>(), scratch.path());
        } else if (action == "playback") {
            value = playback_bundle(request.at("source").get<std::string>(), folder);
        } else if (action == "render_result") {
            value = render_result(request, folder);
        } else {
            const auto destination = request.find("destination");
            value = save_recording(request.at("source").get<std::string>(),
                                   destination != request.end() && destination->is_string()
                                       ? fs::path(destination->get<std::string>())
                                       : folder,
                                   folder / CAPTURE_RECORD_NAME);
        }
        response = {{"ok", true}, {"value", std::move(value)}};
    } catch (const std::bad_alloc&) {
        response = {{"ok", false}, {"error", "MemoryError"}};
    } catch (const std::exception& e) {
        response = {{"ok", false}, {"error", e.what()}};
    }
    m05_child::atomic_write_json(folder / RESPONSE, response);
    return 0;
}

ojson run_media_request(const fs::path& request, double timeout_seconds, const std::function<bool()>& stop) {
    const fs::path folder = request.parent_path();
    const io::Limits limits({.output_bytes = 65'536,
                             .process_bytes = MEDIA_CHILD_MEMORY_BYTES,
                             .timeout_seconds = timeout_seconds});
    try {
        native::BoundedOptions options;
        options.stop = stop;
        // The child answers through files only: it must not outlive its caller.
        options.end_with_caller = true;
        native::run_bounded(native::linux_command(ENTRY, request.string()), "", folder, limits, options);
    } catch (const io::Cancelled&) {
        throw M05Failure("cancelled");
    } catch (const io::LimitError& e) {
        if (e.code() == "native_timeout") throw M05Failure("m05_media_timeout");
        throw M05Failure("m05_media_failed");
    } catch (const std::exception&) {
        // A child that ended abnormally may still have answered.
    }
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(folder / RESPONSE, error))) throw M05Failure("m05_media_failed");
    try {
        return read_json(folder / RESPONSE);
    } catch (const std::exception&) {
        throw M05Failure("m05_media_failed");
    }
}

int m05_media_child_main(const std::vector<std::string>& argv) {
    if (argv.size() != 2) return 2;
    return run_request(argv[1]);
}

}  // namespace zav_worker::m05_media_child

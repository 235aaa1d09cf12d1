#include "zav_worker/m05_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <fstream>
#include <new>
#include <thread>

#include "phonetic_core/lip/stabilizer.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/m05_alignment.h"
#include "zav_worker/m05_animation.h"
#include "zav_worker/m05_audio.h"
#include "zav_worker/m05_face.h"
#include "zav_worker/m05_face_mesh.h"
#include "zav_worker/m05_results.h"
#include "zav_worker/m05_runtime.h"
#include "zav_worker/m05_video.h"

namespace zav_worker::m05_child {
namespace {

namespace fs = std::filesystem;
namespace lip = phonetic_core::lip;
using ojson = nlohmann::ordered_json;

constexpr JsonStyle kFileStyle{.sort_keys = false};

std::string cut(std::string text, std::size_t chars) {
    // Cut on a character boundary of UTF-8.
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == chars) return text.substr(0, i);
    }
    return text;
}

ojson failure(const std::string& text, const char* type) {
    return {{"success", false}, {"error", cut(text.empty() ? type : text, MAX_ERROR_CHARS)}, {"type", type}};
}

}  // namespace

void atomic_write_json(const fs::path& target, const ojson& value) {
    const std::string text = write_json(value, kFileStyle);
    fs::path next = target;
    next.replace_extension(".next");
    const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw M05Failure("short_result_write");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            throw M05Failure("short_result_write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw M05Failure("short_result_write");
    for (int attempt = 1;; ++attempt) {
        if (::rename(next.c_str(), target.c_str()) == 0) return;
        if (attempt >= MOVE_ATTEMPTS || (errno != EBUSY && errno != ETXTBSY)) throw M05Failure("short_result_write");
        std::this_thread::sleep_for(std::chrono::milliseconds(MOVE_PAUSE_MS));
    }
}

ojson run(const ojson& request, const fs::path& folder) {
    const fs::path results = folder / RESULTS;
    if (!fs::create_directory(results)) throw M05Failure("results_exist");
    const std::string input_name = request.at("input").get<std::string>();
    if (input_name.empty() || fs::path(input_name).filename() != input_name) throw M05Failure("invalid_request");
    const fs::path input = folder / input_name;
    const ojson config = request.value("config", ojson::object());
    const lip::LipConfig lip_config(config.value("filter_enabled", true), config.value("cutoff_hz", 15.0));
    const std::string animation = config.value("animation", std::string("none"));
    if (animation != "none" && animation != "mp4" && animation != "gif") throw M05Failure("invalid_request");

    zav_worker::VideoLimits limits;
    limits.input_bytes = M05_CHILD_INPUT_BYTES;
    limits.output_bytes = M05_CHILD_OUTPUT_BYTES;
    // The tracker runs only as its runtime lock pins it.
    ojson model_hashes = verify_tracker_runtime(tracker_resource_folder());
    // The face-mesh tracker when it is installed beside the program, checked
    // against its own lock; the stand-in otherwise.
    std::unique_ptr<FaceTracker> chosen;
    const auto face_mesh = find_face_mesh();
    if (face_mesh) {
        model_hashes.update(verify_face_mesh(*face_mesh));
        chosen = std::make_unique<FaceMeshTracker>(*face_mesh);
    } else {
        chosen = std::make_unique<SyntheticFaceTracker>();
    }
    FaceTracker& tracker = *chosen;
    ojson meta;
    {
        const int fd = ::open((results / FRAMES).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) throw M05Failure("short_result_write");
        ::close(fd);
        std::ofstream out(results / FRAMES, std::ios::binary | std::ios::trunc);
        JsonLinesSink sink(out, M05_CHILD_OUTPUT_BYTES);
        auto progress = [&](const VideoProgress& p) {
            atomic_write_json(folder / STATUS, {{"phase", "analyzing"},
                                                {"frames", p.frames},
                                                {"detected", p.detected},
                                                {"media_time_s", p.media_time_s}});
        };
        meta = analyze_video(input, sink, lip_config, tracker, limits, {}, progress);
        out.flush();
        if (!out) throw M05Failure("short_result_write");
    }
    {
        const int fd = ::open((results / FRAMES).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    // The browser is not needed past the frames.
    const auto mesh_edges = tracker.connections();
    chosen.reset();
    meta["model_hashes"] = model_hashes;
    if (face_mesh) {
        meta["runtime"].erase(std::string(SYNTHETIC_TRACKER_PACKAGE));
        meta["runtime"][std::string(FACE_MESH_PACKAGE)] = std::string(FACE_MESH_VERSION);
    }
    meta["input_name"] = request.contains("original_name") ? request["original_name"] : ojson(input_name);
    if (request.contains("input_asset")) meta["input_asset"] = request["input_asset"];

    std::vector<std::string> files{std::string(FRAMES)};
    const AudioExport audio = extract_audio(input, results);
    meta["audio"] = audio.summary;
    files.insert(files.end(), audio.files.begin(), audio.files.end());
    meta["offset_suggestion"] = suggest_offset(results, meta);
    const auto tables = export_tables(results / FRAMES, results, meta);
    files.insert(files.end(), tables.begin(), tables.end());

    // The animation, when asked for: the frame rows drawn as the full mesh
    // fitted to the face, with the exported sound.
    if (animation != "none") {
        AnimationOptions options;
        options.quality = config.value("quality", std::string("standard"));
        options.format = animation;
        options.offset = config.value("offset", 0.0);
        if (std::find(audio.files.begin(), audio.files.end(), std::string(M05_AUDIO_WAV)) != audio.files.end()) {
            options.audio = results / M05_AUDIO_WAV;
        }
        options.fit_face = true;
        options.neighbors = face_mesh ? lip::mesh_neighbors(mesh_edges)
                                      : read_mesh_neighbors(tracker_resource_folder() / M05_METRIC_SPEC);
        options.full_mesh = true;
        const std::string name = animation == "gif" ? "lip-animation.gif" : "lip-animation.mp4";
        meta["animation"] = export_animation(results / FRAMES, results / name, meta, options);
        files.push_back(name);
    }

    ojson listed = ojson::array();
    std::int64_t total = 0;
    for (const std::string& name : files) {
        const auto bytes = static_cast<std::int64_t>(fs::file_size(results / name));
        total += bytes;
        listed.push_back({{"name", name}, {"bytes", bytes}, {"sha256", sha256_file(results / name)}});
    }
    meta["files"] = listed;
    atomic_write_json(results / MANIFEST, meta);
    files.emplace_back(MANIFEST);
    total += static_cast<std::int64_t>(fs::file_size(results / MANIFEST));
    if (total > MAX_RESULT_BYTES) throw M05Failure("m05_output_budget");
    return {{"success", true}, {"files", files}, {"frames", meta["timing"]["decoded_frames"]}};
}

int m05_child_main(const std::vector<std::string>& argv) {
    if (argv.size() != 2) return 2;
    // The request file, or the attempt folder that holds it.
    fs::path request_path = fs::absolute(argv[1]);
    if (fs::is_directory(request_path)) request_path /= REQUEST;
    const fs::path folder = request_path.parent_path();
    ojson answer;
    try {
        std::ifstream in(request_path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) throw M05Failure("request_unreadable");
        answer = run(read_ordered_json(text), folder);
    } catch (const std::bad_alloc&) {
        answer = failure("", "MemoryError");
    } catch (const M05Failure& e) {
        answer = failure(e.what(), "M05Failure");
    } catch (const std::invalid_argument& e) {
        answer = failure(e.what(), "ValueError");
    } catch (const std::exception& e) {
        answer = failure(e.what(), "RuntimeError");
    }
    try {
        atomic_write_json(folder / RESPONSE, answer);
    } catch (const std::exception&) {
        return 2;
    }
    return 0;
}

}  // namespace zav_worker::m05_child

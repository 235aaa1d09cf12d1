#pragma once
// The real face tracker of lip analysis: the face-mesh package
// @mediapipe/face_mesh (a WebAssembly runtime with its trained models) run
// in a headless browser engine that this process starts and bounds.
//
// The package is an npm dependency of ours, installed by the build
// (scripts/install-face-mesh.sh, `npm ci` on tools/face_mesh/package-lock.json)
// into `face-mesh/` beside the executable, or into the folder that
// ZAV_FACE_MESH names:
//
//   face-mesh/tracker.html, tracker.js                  our page
//   face-mesh/node_modules/@mediapipe/face_mesh/...      the package
//   face-mesh/face-mesh-lock.json                        {"package", "version", "files": {name: sha256}}
//
// The tracker serves the page, the package's files and a frame exchange on
// one loopback port under a random path, starts Chromium (ZAV_CHROMIUM, else
// /usr/bin/chromium) headless with software rendering in a process group of
// its own, and hands it the frames the frame stream decoded, one at a time,
// as raw RGBA messages on one WebSocket; the page answers the first face's 478 landmarks (tracking
// mode, one face, refined landmarks, detection and tracking confidence 0.5,
// coordinates normalised to the image; inference on the package's CPU path)
// or "no face". The browser ends with
// the tracker, with the process that started it, after
// FACE_MESH_MAX_SECONDS, or when its group holds more than
// FACE_MESH_MEMORY_BYTES resident.
//
//   auto tracker = make_face_tracker();   // the real one when installed, else the stand-in
//   auto face = tracker->track(rgb, width, height);
//
// Failures are M05Failure: "face_tracker_unavailable" (the browser did not
// start or its page did not load), "face_tracker_failed" (the page failed,
// answered out of form or too late), "face_tracker_memory",
// "legacy_runtime_version_mismatch" / "legacy_model_hash_mismatch" (the
// installed package is not the pinned one).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zav_worker/m05_face.h"

namespace zav_worker {

inline constexpr std::string_view FACE_MESH_PACKAGE = "@mediapipe/face_mesh";
// Pinned with its integrity in tools/face_mesh/package-lock.json.
inline constexpr std::string_view FACE_MESH_VERSION = "0.4.1633559619";
inline constexpr std::string_view FACE_MESH_TRACKER = "zav-face-mesh/1";
inline constexpr std::string_view FACE_MESH_LOCK = "face-mesh-lock.json";
inline constexpr const char* FACE_MESH_VARIABLE = "ZAV_FACE_MESH";
inline constexpr const char* CHROMIUM_VARIABLE = "ZAV_CHROMIUM";
// The browser started when ZAV_CHROMIUM names none: the engine itself where
// the distribution installs it behind a launcher script, else the launcher.
// Debian's /usr/bin/chromium is a shell script that runs a dozen programs
// (uname, grep over /proc/cpuinfo, findmnt, expr, ls, tr) before the engine,
// about half a second of the bounded child's one processor on every start.
inline constexpr const char* CHROMIUM_ENGINE = "/usr/lib/chromium/chromium";
inline constexpr const char* CHROMIUM_LAUNCHER = "/usr/bin/chromium";
// Below this much room in /dev/shm the browser keeps its shared memory in its
// temporary folder instead (a container's small /dev/shm crashes its renderer).
inline constexpr std::uint64_t FACE_MESH_SHM_MIN_BYTES = 536'870'912;
inline constexpr double FACE_MESH_START_SECONDS = 120.0;
inline constexpr double FACE_MESH_FRAME_SECONDS = 60.0;
inline constexpr unsigned FACE_MESH_MAX_SECONDS = 4 * 3600;
inline constexpr std::int64_t FACE_MESH_MEMORY_BYTES = 1'610'612'736;
inline constexpr std::size_t FACE_MESH_MAX_REQUEST_BYTES = 1'048'576;

// The package files the page loads, all pinned by the install lock.
inline constexpr std::string_view FACE_MESH_FILES[] = {
    "face_mesh.js",
    "face_mesh.binarypb",
    "face_mesh_solution_packed_assets.data",
    "face_mesh_solution_packed_assets_loader.js",
    "face_mesh_solution_simd_wasm_bin.js",
    "face_mesh_solution_simd_wasm_bin.wasm",
    "face_mesh_solution_wasm_bin.js",
    "face_mesh_solution_wasm_bin.wasm",
};

struct FaceMeshInstall {
    std::filesystem::path folder;   // holds tracker.html and face-mesh-lock.json
    std::filesystem::path package;  // folder/node_modules/@mediapipe/face_mesh
    std::filesystem::path browser;
};

// The folder ZAV_FACE_MESH names, else `face-mesh` beside this executable.
std::filesystem::path face_mesh_folder();
// The install in face_mesh_folder() when our page, its lock and the
// package's package.json are there and the browser is an executable file;
// else nothing (the stand-in then tracks).
std::optional<FaceMeshInstall> find_face_mesh();
// The package's version and its files' digests checked against the lock and
// the pinned version; answers {"<package>/<file>": sha256} for the results'
// `model_hashes`.
nlohmann::ordered_json verify_face_mesh(const FaceMeshInstall& install);

class FaceMeshTracker : public FaceTracker {
public:
    explicit FaceMeshTracker(const FaceMeshInstall& install);
    ~FaceMeshTracker() override;
    FaceMeshTracker(const FaceMeshTracker&) = delete;
    FaceMeshTracker& operator=(const FaceMeshTracker&) = delete;

    std::optional<phonetic_core::lip::Landmarks> track(std::span<const std::uint8_t> rgb, int width,
                                                       int height) override;
    std::vector<std::pair<int, int>> connections() const override;
    // "zav-face-mesh/1 (@mediapipe/face_mesh 0.4.1633559619)"
    std::string backend() const override;
    // The browser's process group, while it runs.
    pid_t browser_group() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The frame exchange's WebSocket (RFC 6455), apart from its socket.

// The head of the 101 reply that opens the exchange for a GET whose
// `headers` (names in lower case, values trimmed) ask for a version-13
// WebSocket from our own page at http://127.0.0.1:<port>; nothing for any
// other request, which the tracker refuses.
std::optional<std::string> face_mesh_exchange_opening(const std::map<std::string, std::string>& headers, int port);

// The longest header of a frame the tracker sends.
inline constexpr std::size_t FACE_MESH_FRAME_HEADER_BYTES = 10;
// Writes the header of an unmasked, final frame of `bytes` bytes and
// `opcode` into the last bytes of `room` (FACE_MESH_FRAME_HEADER_BYTES
// long), so that the payload can follow it without a copy; answers where the
// header starts.
std::size_t face_mesh_frame_header(char* room, unsigned opcode, std::size_t bytes);

// Takes the page's frames, one at a time, from the front of the bytes the
// exchange received so far. The page's frames are masked, as a browser's
// are; its messages are binary, may come in fragments, and are at most
// FACE_MESH_MAX_REQUEST_BYTES long; pings may come between the fragments.
// Anything else (an unmasked or reserved frame, a close, a text message, a
// stray continuation, a longer message or control frame) throws
// M05Failure("face_tracker_failed") as soon as its header shows it.
class FaceMeshMessageReader {
public:
    struct Step {
        enum class Kind { more, message, ping };
        Kind kind = Kind::more;
        std::size_t needed = 0;  // more: the bytes the exchange must hold before the next take
        std::string payload;     // message: the whole message; ping: what the pong answers
    };
    Step take(std::string& incoming);

private:
    std::string message_;
    bool started_ = false;
};

// The real tracker when find_face_mesh() finds it, else the stand-in.
std::unique_ptr<FaceTracker> make_face_tracker();
// The `backend` a lip analysis would name now (the catalogue's), without
// starting a tracker.
std::string face_tracker_backend();

}  // namespace zav_worker

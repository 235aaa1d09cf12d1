/*
 * Tracks face landmarks by running a web page in a headless browser and exchanging frames with it
 * over loopback. The installed package is checked against its lock first; then the constructor
 * listens, starts the browser, takes the page's "hello" POST and upgrades its "frames" GET to a
 * WebSocket, in that order. After that, track sends one RGBA frame per call and waits for one
 * binary reply, serving the page's file requests meanwhile. All of this works on one State without
 * locks, so calls on a tracker must not overlap. A failed exchange ends the browser, and that
 * tracker cannot be used again.
 */
#include "zav_worker/m05_face_mesh.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include <openssl/evp.h>

#include "zav_contracts/json_text.h"
#include "zav_worker/entries.h"
#include "zav_worker/io/base64.h"
#include "zav_worker/native/process_group.h"
#include "zav_worker/m05_video.h"

namespace zav_worker {
namespace {

namespace fs = std::filesystem;
namespace lip = phonetic_core::lip;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Reason codes carried by M05Failure. Until the page's hello, a dead browser or a timeout counts
// as unavailable; once frames are flowing, the same events count as failed.
constexpr const char* UNAVAILABLE = "face_tracker_unavailable";
constexpr const char* FAILED = "face_tracker_failed";
constexpr const char* MEMORY = "face_tracker_memory";
constexpr const char* VERSION_MISMATCH = "legacy_runtime_version_mismatch";
constexpr const char* HASH_MISMATCH = "legacy_model_hash_mismatch";
// A reply holds three doubles per landmark, 24 bytes each; track reads the first two and skips the
// third.
constexpr std::size_t ANSWER_BYTES = lip::LANDMARK_COUNT * 3 * sizeof(double);
// Covers the head and body of one request together, so a client that trickles bytes does not get a
// fresh allowance with each read.
constexpr double REQUEST_SECONDS = 10.0;
constexpr double FRAME_INTERVAL_MS = 1000.0 / 30.0;
// Checked before each read, so a head may pass it by up to one block before the request is
// refused.
constexpr std::size_t MAX_HEADER_BYTES = 16'384;
constexpr double END_WAIT_SECONDS = 3.0;
// The browser's resident memory is summed over its process group (a walk of
// /proc) at most this often, not on every frame.
constexpr double MEMORY_CHECK_SECONDS = 0.25;
// The frame exchange's WebSocket (RFC 6455): the key's suffix, the opcodes
// and the longest payload of a control frame.
constexpr std::string_view WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr unsigned WS_CONTINUATION = 0x0;
constexpr unsigned WS_BINARY = 0x2;
constexpr unsigned WS_CONTROL = 0x8;  // this and above: close, ping, pong and reserved ones
constexpr unsigned WS_PING = 0x9;
constexpr unsigned WS_PONG = 0xA;
constexpr std::uint64_t WS_CONTROL_BYTES = 125;
// Width and height as 32-bit integers, then the time as a double: 4 + 4 + 8 bytes.
constexpr std::size_t FRAME_HEADER_BYTES = 16;

// Turns a span into a point on the steady clock, so several waits can share one deadline and
// changes to the system time do not move it.
Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Negative once the deadline has passed; callers test for <= 0.
double seconds_until(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// A file over the limit is refused, not cut short, and reports the same reason as one that cannot
// be opened.
std::string read_file(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw M05Failure(UNAVAILABLE);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() > limit) throw M05Failure(UNAVAILABLE);
    return bytes;
}

// Sixteen random bytes written as 32 hex digits, high half first: 0xAF becomes "af". The token is
// the first path segment of each URL the page uses.
std::string random_token() {
    std::array<unsigned char, 16> bytes{};
    std::ifstream in("/dev/urandom", std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    if (!in) throw M05Failure(UNAVAILABLE);
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token.push_back(hex[b >> 4]);
        token.push_back(hex[b & 15]);
    }
    return token;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const double left = seconds_until(deadline);
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        // Rounded up because a remainder under one millisecond would otherwise become a zero
        // timeout and the loop would spin until the deadline.
        const int n = ::poll(&p, 1, static_cast<int>(std::ceil(std::min(left, 1.0) * 1000)));
        // Errors and hang-ups also count as ready; the send or recv that follows then reports
        // them.
        if (n > 0) return true;
        // A signal only interrupts the wait, and the next round recomputes the time left. Other
        // poll errors look like a timeout to the caller.
        if (n < 0 && errno != EINTR) return false;
    }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        if (!wait_fd(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could kill the
        // whole worker.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Takes over the descriptor and closes it whatever happens, so callers must not touch it
// afterwards. A failed send is not reported. Any status but 200 is worded "Not Found".
void respond(int fd, int status, std::string_view type, std::string_view body) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                       "\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    const auto deadline = after(FACE_MESH_FRAME_SECONDS);
    // A small body joins the head in one send; a large one, such as a package file, is sent on its
    // own to spare a copy.
    if (body.size() <= 65'536) {
        head.append(body);
        send_all(fd, head, deadline);
    } else if (send_all(fd, head, deadline)) {
        send_all(fd, body, deadline);
    }
    ::close(fd);
}

// A parsed request together with its open connection. The struct does not close fd: whoever holds
// the request must answer through respond or keep the socket, as open_exchange does.
struct Request {
    int fd = -1;
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case, values trimmed
    std::string body;
};

// One request of the page, or nothing when it came malformed or too slowly.
std::optional<Request> read_request(int fd) {
    // One deadline for head and body. On failure the descriptor stays open and the caller closes
    // it.
    const auto deadline = after(REQUEST_SECONDS);
    std::string data;
    std::size_t end = std::string::npos;
    char block[65'536];
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > MAX_HEADER_BYTES || !wait_fd(fd, POLLIN, deadline)) return std::nullopt;
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        data.append(block, static_cast<std::size_t>(n));
    }
    Request request{fd, {}, {}, {}, {}};
    const std::string head = data.substr(0, end);
    const auto first = head.find("\r\n");
    const std::string line = head.substr(0, first);
    const auto a = line.find(' ');
    // If the first space is missing, a + 1 wraps to 0 and this search finds nothing either, so the
    // test below catches both cases. "GET /x HTTP/1.1" gives a = 3 and b = 6, hence the path "/x".
    const auto b = line.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) return std::nullopt;
    request.method = line.substr(0, a);
    request.path = line.substr(a + 1, b - a - 1);
    std::size_t length = 0;
    // Points at the line break before the next field, which is why two characters are skipped each
    // round. It becomes npos after the last field, or at once when there are no fields.
    std::size_t at = first;
    while (at != std::string::npos && at < head.size()) {
        const auto next = head.find("\r\n", at + 2);
        const std::string field = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        at = next;
        const auto colon = field.find(':');
        if (colon == std::string::npos) continue;
        std::string name = field.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // For "Host: abc " the colon is at 4, from is 6 and to is 8, giving "abc". A field with
        // nothing after the colon gets an empty value.
        const auto from = field.find_first_not_of(" \t", colon + 1);
        const auto to = field.find_last_not_of(" \t");
        const std::string value = from == std::string::npos ? std::string() : field.substr(from, to - from + 1);
        if (name == "content-length") {
            char* stop = nullptr;
            const unsigned long long parsed = std::strtoull(value.c_str(), &stop, 10);
            // Refused before any of the body is awaited, so the announced length cannot make the
            // buffer grow beyond the limit.
            if (parsed > FACE_MESH_MAX_REQUEST_BYTES) return std::nullopt;
            length = static_cast<std::size_t>(parsed);
        }
        // When a name is repeated, the last value replaces the earlier ones.
        request.headers[name] = value;
    }
    // The reads for the head may already have taken in part of the body; the loop fetches only
    // what is still missing.
    request.body = data.substr(end + 4);
    while (request.body.size() < length) {
        if (!wait_fd(fd, POLLIN, deadline)) return std::nullopt;
        const ssize_t n = ::recv(fd, block, std::min(sizeof block, length - request.body.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        request.body.append(block, static_cast<std::size_t>(n));
    }
    // More bytes than announced also make the request malformed; one connection carries one
    // request, since respond closes it.
    if (request.body.size() != length) return std::nullopt;
    return request;
}

// The browser needs the proper type to compile WebAssembly while it streams in; names with other
// endings are served as plain bytes.
std::string content_type(std::string_view name) {
    if (name.ends_with(".html")) return "text/html; charset=utf-8";
    if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
    if (name.ends_with(".wasm")) return "application/wasm";
    return "application/octet-stream";
}

// Checks the form of a pinned digest. Upper case is refused because the digests are compared as
// text.
bool lower_hex64(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Sec-WebSocket-Accept for a request's key: base64 of SHA-1 of key + GUID.
std::string websocket_accept(const std::string& key) {
    const std::string text = key + std::string(WEBSOCKET_GUID);
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
        throw M05Failure(UNAVAILABLE);
    }
    // SHA-1 yields 20 bytes, so only the first size bytes of the larger buffer are encoded.
    return io::base64_encode(std::span<const std::uint8_t>(digest.data(), size));
}

// Turns off Nagle's algorithm so that a small write goes out at once and does not wait for an
// acknowledgement. It is only a matter of speed, so a failure is ignored.
void no_delay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// Checks an upgrade request and returns the 101 answer, or nothing when a condition fails. Header
// names must already be in lower case, as read_request stores them. A missing header reads as
// empty and so fails its check.
std::optional<std::string> face_mesh_exchange_opening(const std::map<std::string, std::string>& headers, int port) {
    auto header = [&](const char* name) {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    };
    const std::string key = header("sec-websocket-key");
    // A WebSocket key is 16 bytes in base64, hence 24 characters. The origin must be the page's
    // own address with this port, so pages from elsewhere are turned down.
    if (lower(header("upgrade")) != "websocket" || header("sec-websocket-version") != "13" || key.size() != 24 ||
        header("origin") != "http://127.0.0.1:" + std::to_string(port)) {
        return std::nullopt;
    }
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           websocket_accept(key) + "\r\n\r\n";
}

// Writes an unmasked WebSocket header at the end of the reserved room, so that it touches the
// payload behind it, and returns where it starts. The caller sends from that offset, which spares
// moving a large frame. For 300 bytes the header takes four bytes, with 126, 1 and 44 after the
// first (1 * 256 + 44).
std::size_t face_mesh_frame_header(char* room, unsigned opcode, std::size_t bytes) {
    std::size_t start = 0;
    auto* out = reinterpret_cast<std::uint8_t*>(room);
    if (bytes < 126) {
        start = FACE_MESH_FRAME_HEADER_BYTES - 2;
        out[start + 1] = static_cast<std::uint8_t>(bytes);
    } else if (bytes <= 0xFFFF) {
        start = FACE_MESH_FRAME_HEADER_BYTES - 4;
        out[start + 1] = 126;
        out[start + 2] = static_cast<std::uint8_t>(bytes >> 8);
        out[start + 3] = static_cast<std::uint8_t>(bytes);
    } else {
        // The longest form fills the whole room: two bytes, then the length as eight bytes with
        // the highest first.
        start = 0;
        out[1] = 127;
        for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(bytes) >> (56 - 8 * i));
    }
    // The top bit marks a final fragment; outgoing messages are never split.
    out[start] = static_cast<std::uint8_t>(0x80 | opcode);
    return start;
}

// Takes frames off the front of the buffer until a message is complete or a ping needs an answer.
// With "more", the second value is the total size the buffer must reach; the incomplete frame
// stays untouched and its header is parsed again next time. Fragments gathered so far live in the
// reader, so the same reader must be kept until the message is whole.
FaceMeshMessageReader::Step FaceMeshMessageReader::take(std::string& incoming) {
    for (;;) {
        if (incoming.size() < 2) return {Step::Kind::more, 2, {}};
        const auto b0 = static_cast<std::uint8_t>(incoming[0]);
        const auto b1 = static_cast<std::uint8_t>(incoming[1]);
        const bool fin = (b0 & 0x80) != 0;
        const unsigned opcode = b0 & 0x0F;
        // The reserved bits are only for extensions, and none was agreed in the opening. Frames
        // from a browser must be masked, so one without the mask bit is a protocol error.
        if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) throw M05Failure(FAILED);
        std::size_t at = 2;
        std::uint64_t length = b1 & 0x7F;
        if (length >= 126) {
            // The length values 126 and 127 announce a 16-bit or 64-bit length in the bytes that
            // follow, highest byte first.
            const std::size_t extra = length == 126 ? 2 : 8;
            if (incoming.size() < at + extra) return {Step::Kind::more, at + extra, {}};
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<std::uint8_t>(incoming[at + i]);
            at += extra;
        }
        // A control frame may stand between a message's fragments and does
        // not count towards its size.
        const bool control = opcode >= WS_CONTROL;
        // The length is compared on its own first, so the sum after it cannot wrap around even for
        // a huge 64-bit value. The limit holds for all fragments of a message together.
        if (control ? !fin || length > WS_CONTROL_BYTES
                    : length > FACE_MESH_MAX_REQUEST_BYTES || message_.size() + length > FACE_MESH_MAX_REQUEST_BYTES) {
            throw M05Failure(FAILED);
        }
        // Header, four mask bytes and payload. A frame starting 0x82 0x85 is a final, masked
        // binary one of 5 bytes, so 2 + 4 + 5 = 11 bytes are needed.
        const std::size_t whole = at + 4 + static_cast<std::size_t>(length);
        if (incoming.size() < whole) return {Step::Kind::more, whole, {}};
        const std::array<char, 4> mask{incoming[at], incoming[at + 1], incoming[at + 2], incoming[at + 3]};
        std::string payload = incoming.substr(at + 4, length);
        // Bytes of later frames stay in the buffer for the next round or the next call.
        incoming.erase(0, whole);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
        if (opcode == WS_PING) return {Step::Kind::ping, 0, std::move(payload)};
        if (opcode == WS_PONG) continue;
        // A new binary frame is accepted only when no message is open; in the middle of one, only
        // continuations may follow.
        if (opcode == WS_BINARY && !started_) {
            started_ = true;
        } else if (!(opcode == WS_CONTINUATION && started_)) {
            // A close, a text message or a stray continuation.
            throw M05Failure(FAILED);
        }
        message_.append(payload);
        if (fin) {
            started_ = false;
            // The exchange leaves message_ empty for the next message. An empty payload is a valid
            // result here, and track gives it a meaning.
            return {Step::Kind::message, 0, std::exchange(message_, {})};
        }
    }
}

// An environment variable that is set but empty counts as unset, and the folder beside the
// executable is used.
fs::path face_mesh_folder() {
    const char* named = std::getenv(FACE_MESH_VARIABLE);
    if (named != nullptr && *named != '\0') return fs::path(named);
    return fs::path(own_executable()).parent_path() / "face-mesh";
}

// Tells whether the tracker is installed, by presence alone; the contents are left to
// verify_face_mesh. Nothing is returned when a needed file or an executable browser is missing,
// and make_face_tracker then takes the synthetic tracker.
std::optional<FaceMeshInstall> find_face_mesh() {
    FaceMeshInstall install;
    install.folder = face_mesh_folder();
    install.package = install.folder / "node_modules" / "@mediapipe" / "face_mesh";
    const char* browser = std::getenv(CHROMIUM_VARIABLE);
    if (browser != nullptr && *browser != '\0') {
        install.browser = fs::path(browser);
    } else {
        install.browser = ::access(CHROMIUM_ENGINE, X_OK) == 0 ? fs::path(CHROMIUM_ENGINE) : fs::path(CHROMIUM_LAUNCHER);
    }
    std::error_code error;
    for (const fs::path& needed : {install.folder / "tracker.html", install.folder / "tracker.js",
                                   install.folder / FACE_MESH_LOCK, install.package / "package.json"}) {
        if (!fs::is_regular_file(needed, error)) return std::nullopt;
    }
    // The path must be absolute because the browser is started with the profile folder as its
    // working directory.
    if (!install.browser.is_absolute() || ::access(install.browser.c_str(), X_OK) != 0) return std::nullopt;
    return install;
}

// Checks name and version in both the package and the lock, then each listed file against its
// pinned digest. Returns the digests keyed by package and file name, and throws at the first
// difference.
ojson verify_face_mesh(const FaceMeshInstall& install) {
    ojson package;
    ojson lock;
    try {
        package = ojson::parse(read_file(install.package / "package.json", 65'536));
        lock = ojson::parse(read_file(install.folder / FACE_MESH_LOCK, 65'536));
    } catch (const std::exception&) {
        throw M05Failure(VERSION_MISMATCH);
    }
    if (!package.is_object() || package.value("name", "") != FACE_MESH_PACKAGE ||
        package.value("version", "") != FACE_MESH_VERSION || !lock.is_object() ||
        lock.value("package", "") != FACE_MESH_PACKAGE || lock.value("version", "") != FACE_MESH_VERSION) {
        throw M05Failure(VERSION_MISMATCH);
    }
    const auto files = lock.find("files");
    if (files == lock.end() || !files->is_object()) throw M05Failure(HASH_MISMATCH);
    ojson hashes = ojson::object();
    for (std::string_view name : FACE_MESH_FILES) {
        const auto pinned = files->find(std::string(name));
        if (pinned == files->end() || !pinned->is_string() || !lower_hex64(pinned->get<std::string>())) {
            throw M05Failure(HASH_MISMATCH);
        }
        const fs::path path = install.package / name;
        std::error_code error;
        // symlink_status does not follow links, so a link is refused even if its target has the
        // right contents.
        if (!fs::is_regular_file(fs::symlink_status(path, error)) || error) throw M05Failure(HASH_MISMATCH);
        const std::string digest = sha256_file(path);
        if (digest != pinned->get<std::string>()) throw M05Failure(HASH_MISMATCH);
        hashes[std::string(FACE_MESH_PACKAGE) + "/" + std::string(name)] = digest;
    }
    return hashes;
}

// Holds everything one tracker owns: listener, exchange socket, browser process and profile
// folder. It has no destructor to release them, so each path out of the tracker must call end().
struct FaceMeshTracker::State {
    FaceMeshInstall install;
    int listener = -1;
    int port = 0;
    int socket = -1;  // the page's frame exchange, a WebSocket
    std::string token;
    fs::path profile;
    std::optional<native::GuardedChild> browser;
    std::vector<std::pair<int, int>> edges;
    std::int64_t frames = 0;
    std::string version;
    std::string outgoing;  // the frame message, reused from frame to frame
    std::string incoming;  // bytes of the exchange read but not yet taken
    Clock::time_point memory_checked{};

    // Serves the page's requests until it makes `want` (the POST "hello", or
    // the GET "frames" that opens the exchange); answers that request.
    Request serve_until(std::string_view method, std::string_view want, double seconds, const char* late) {
        const auto deadline = after(seconds);
        for (;;) {
            // Runs on every round, and the 200 ms poll below keeps rounds coming, so a dead
            // browser or excess memory is noticed even when the page is silent.
            watch(deadline, want == "hello" ? UNAVAILABLE : FAILED, late);
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            auto request = accept_request();
            if (!request) continue;
            // The request is handed back with its connection still open; the caller must answer
            // it.
            if (request->method == method && name_of(*request) == want) return std::move(*request);
            // accept_request returns only "hello" or "frames", so this is the right kind of
            // request at the wrong moment, such as "frames" before "hello".
            respond(request->fd, 404, "text/plain", "");
            throw M05Failure(FAILED);
        }
    }

    // The browser still runs within its bounds and the wait is not over.
    void watch(Clock::time_point deadline, const char* ended, const char* late) {
        if (browser && browser->guard_ended()) throw M05Failure(ended);
        // memory_checked holds the time of the next check, not the last one. It starts at the
        // clock's epoch, so the first call checks at once.
        if (Clock::now() >= memory_checked) {
            check_memory();
            memory_checked = after(MEMORY_CHECK_SECONDS);
        }
        if (seconds_until(deadline) <= 0) throw M05Failure(late);
    }

    std::string name_of(const Request& request) const {
        // Drops the slash, the token and the second slash, hence size + 2. The path must already
        // have passed the prefix test in accept_request; a shorter one could make substr throw.
        return request.path.substr(token.size() + 2);
    }

    // Accepts one request of the page and serves it when it asks for a file;
    // answers a request that the caller must answer (a POST or the exchange's
    // opening), else nothing. The page's "failed" ends the tracker.
    std::optional<Request> accept_request() {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return std::nullopt;
        no_delay(fd);
        auto request = read_request(fd);
        if (!request) {
            ::close(fd);
            return std::nullopt;
        }
        // A request without the token gets a 404 and the tracker carries on, whereas an unexpected
        // request that has the token ends it below.
        if (!request->path.starts_with("/" + token + "/")) {
            respond(fd, 404, "text/plain", "");
            return std::nullopt;
        }
        const std::string name = name_of(*request);
        if (request->method == "GET" && name != "frames") {
            serve_file(fd, name);
            return std::nullopt;
        }
        if (request->method == "POST" && name == "failed") {
            respond(fd, 200, "text/plain", "");
            throw M05Failure(FAILED);
        }
        if ((request->method == "POST" && name == "hello") || (request->method == "GET" && name == "frames")) {
            return request;
        }
        respond(fd, 404, "text/plain", "");
        throw M05Failure(FAILED);
    }

    // Answers a file request and closes its connection through respond. A package name must equal
    // an entry of FACE_MESH_FILES, so request text never forms a path of its own.
    void serve_file(int fd, const std::string& name) {
        fs::path path;
        if (name == "tracker.html" || name == "tracker.js") {
            path = install.folder / name;
        } else if (name.starts_with("pkg/") &&
                   std::find(std::begin(FACE_MESH_FILES), std::end(FACE_MESH_FILES), name.substr(4)) !=
                       std::end(FACE_MESH_FILES)) {
            path = install.package / name.substr(4);
        } else {
            respond(fd, 404, "text/plain", "");
            return;
        }
        respond(fd, 200, content_type(name), read_file(path, 64 * 1024 * 1024));
    }

    void check_memory() {
        if (!browser || browser->group() <= 0) return;
        // The browser spreads its work over several processes, so the limit applies to the sum
        // over its group.
        if (native::resident_bytes(native::group_members(browser->group())) > FACE_MESH_MEMORY_BYTES) {
            throw M05Failure(MEMORY);
        }
    }

    // Opens the frame exchange: a WebSocket from our own page only.
    void open_exchange(Request request) {
        const auto head = face_mesh_exchange_opening(request.headers, port);
        if (!head) {
            respond(request.fd, 404, "text/plain", "");
            throw M05Failure(FAILED);
        }
        // State owns the socket from here on. It is stored before the send so that end() closes it
        // if the send fails.
        socket = request.fd;
        if (!send_all(socket, *head, after(REQUEST_SECONDS))) throw M05Failure(FAILED);
    }

    // Sends the message that the caller wrote into `outgoing` after
    // FACE_MESH_FRAME_HEADER_BYTES bytes of room.
    void send_message(unsigned opcode) {
        // Only the part from start is sent; the unused bytes of the room in front of the header
        // stay behind.
        const std::size_t start =
            face_mesh_frame_header(outgoing.data(), opcode, outgoing.size() - FACE_MESH_FRAME_HEADER_BYTES);
        if (!send_all(socket, std::string_view(outgoing).substr(start), after(FACE_MESH_FRAME_SECONDS))) {
            throw M05Failure(FAILED);
        }
    }

    // At least `count` bytes in `incoming`, read from the exchange while
    // serving the page's other requests.
    void fill(std::size_t count, Clock::time_point deadline) {
        char block[65'536];
        while (incoming.size() < count) {
            watch(deadline, FAILED, FAILED);
            // The listener is polled too, because the page may fetch a package file before it
            // answers a frame. Waiting on the exchange alone would then leave both sides waiting
            // until the deadline.
            pollfd p[2] = {{socket, POLLIN, 0}, {listener, POLLIN, 0}};
            if (::poll(p, 2, 200) <= 0) continue;
            if (p[1].revents & POLLIN) {
                // File requests have already been served inside the call; a request that comes
                // back is a second "hello" or "frames", which has no place now.
                if (auto request = accept_request()) {
                    respond(request->fd, 404, "text/plain", "");
                    throw M05Failure(FAILED);
                }
            }
            // A hang-up or error must reach recv as well, so that a lost page fails at once and
            // not at the deadline.
            if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::recv(socket, block, sizeof block, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) throw M05Failure(FAILED);
            incoming.append(block, static_cast<std::size_t>(n));
        }
    }

    // The page's next whole binary message, answering pings; anything else
    // from the page fails (see FaceMeshMessageReader).
    std::string read_message(double seconds) {
        const auto deadline = after(seconds);
        // A new reader per message is enough, since bytes beyond the message remain in incoming.
        // It lives outside the loop so that fragments survive pings and refills.
        FaceMeshMessageReader reader;
        for (;;) {
            auto step = reader.take(incoming);
            switch (step.kind) {
            case FaceMeshMessageReader::Step::Kind::more:
                fill(step.needed, deadline);
                break;
            case FaceMeshMessageReader::Step::Kind::ping:
                // The pong echoes the ping's payload. Reusing outgoing is possible because track's
                // frame has been sent in full before the reply is read.
                outgoing.assign(FACE_MESH_FRAME_HEADER_BYTES, '\0');
                outgoing.append(step.payload);
                send_message(WS_PONG);
                break;
            case FaceMeshMessageReader::Step::Kind::message:
                return std::move(step.payload);
            }
        }
    }

    // Stops the browser and releases what State owns, and may run again: after a failure in track,
    // the destructor calls it a second time. The socket and listener are reset to -1 for that
    // reason, and this also makes later track calls fail.
    void end() {
        if (socket >= 0) {
            // An empty message ends the page's work.
            const char empty[2] = {static_cast<char>(0x80 | WS_BINARY), 0};
            send_all(socket, std::string_view(empty, 2), after(END_WAIT_SECONDS));
            ::close(socket);
            socket = -1;
        }
        if (browser && !browser->guard_ended()) {
            ::kill(-browser->group(), SIGTERM);
            // The group gets a few seconds to stop by itself before SIGKILL; the second wait lets
            // the kill take effect. The negative id in kill addresses the whole process group.
            if (!browser->wait_guard(END_WAIT_SECONDS)) {
                ::kill(-browser->group(), SIGKILL);
                browser->wait_guard(END_WAIT_SECONDS);
            }
        }
        // Anything of the browser that outlived its main process.
        if (browser && browser->group() > 0 && !native::group_members(browser->group()).empty()) {
            ::kill(-browser->group(), SIGKILL);
        }
        if (listener >= 0) ::close(listener);
        listener = -1;
        std::error_code ignored;
        // Comes last, as running browser processes could still write into the profile. Errors are
        // ignored because nothing more can be done at this point.
        if (!profile.empty()) fs::remove_all(profile, ignored);
    }
};

// Returns only with the exchange open, so track can be called at once. The listener must be ready
// before the browser starts, because its port is part of the page's URL.
FaceMeshTracker::FaceMeshTracker(const FaceMeshInstall& install) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.install = install;
    try {
        s.version = std::string(FACE_MESH_VERSION);
        s.token = random_token();
        s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s.listener < 0) throw M05Failure(UNAVAILABLE);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system pick a free port, which getsockname reads back; several trackers
        // can thus run side by side.
        address.sin_port = 0;
        socklen_t size = sizeof address;
        if (::bind(s.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(s.listener, 16) != 0 ||
            ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            throw M05Failure(UNAVAILABLE);
        }
        s.port = ntohs(address.sin_port);
        const int port = s.port;

        std::string pattern = (fs::temp_directory_path() / "zav-face-mesh-XXXXXX").string();
        // mkdtemp replaces the X characters in place. The name is stored only after it succeeds,
        // so end() never removes a folder that was not created here.
        if (::mkdtemp(pattern.data()) == nullptr) throw M05Failure(UNAVAILABLE);
        s.profile = pattern;

        native::SpawnSpec spec;
        spec.argv = {install.browser.string(),
                     "--headless=new",
                     // The page is ours and is handed raw pixels only.
                     "--no-sandbox",
                     "--disable-gpu",
                     "--enable-unsafe-swiftshader",
                     "--disable-background-networking",
                     "--disable-component-update",
                     "--disable-sync",
                     "--disable-extensions",
                     "--disable-default-apps",
                     "--no-first-run",
                     "--no-default-browser-check",
                     "--mute-audio",
                     "--disable-background-timer-throttling",
                     "--disable-renderer-backgrounding",
                     "--disable-backgrounding-occluded-windows",
                     "--user-data-dir=" + (s.profile / "profile").string(),
                     "http://127.0.0.1:" + std::to_string(port) + "/" + s.token + "/tracker.html"};
        struct statvfs shm {};
        // With too little shared memory, or when its size cannot be read, the browser is told to
        // do without /dev/shm. The flag goes in before the last argument, which must remain the
        // URL.
        if (::statvfs("/dev/shm", &shm) != 0 ||
            static_cast<std::uint64_t>(shm.f_bavail) * shm.f_frsize < FACE_MESH_SHM_MIN_BYTES) {
            spec.argv.insert(spec.argv.end() - 1, "--disable-dev-shm-usage");
        }
        // HOME and TMPDIR lie in the profile folder, so files the browser puts there vanish with
        // it.
        spec.environment = {"HOME=" + s.profile.string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                            "TMPDIR=" + s.profile.string()};
        spec.cwd = s.profile.string();
        // A session of its own gives the browser its own process group, which the memory sum and
        // the signals in end() rely on.
        spec.new_session = true;
        spec.guard = true;
        spec.runtime_max_seconds = FACE_MESH_MAX_SECONDS;
        spec.end_with_caller = true;
        spec.rlimits = {{RLIMIT_CORE, 0}};
        s.browser.emplace(native::spawn_guarded(spec));
        s.browser->close_input();
        s.browser->close_output();

        const auto started = after(FACE_MESH_START_SECONDS);
        Request greeting = s.serve_until("POST", "hello", FACE_MESH_START_SECONDS, UNAVAILABLE);
        respond(greeting.fd, 200, "text/plain", "");
        const ojson hello = ojson::parse(greeting.body);
        // Compared as JSON values, so a version that is missing or not a string is simply unequal
        // and reports a mismatch, not a parsing error.
        if (!hello.is_object() || hello.value("version", ojson(nullptr)) != ojson(std::string(FACE_MESH_VERSION))) {
            throw M05Failure(VERSION_MISMATCH);
        }
        // Merges both lists and drops duplicates: [7, 3] and [3, 7] both become (3, 7). The set
        // also puts the connections in a fixed order.
        std::set<std::pair<int, int>> edges;
        for (const char* key : {"tesselation", "contours"}) {
            for (const auto& edge : hello.at(key)) {
                const int a = edge.at(0).get<int>();
                const int b = edge.at(1).get<int>();
                // Both ends must be valid landmark indices, so that a user of connections() can
                // index the points from track with them.
                if (a < 0 || b < 0 || a >= static_cast<int>(lip::LANDMARK_COUNT) ||
                    b >= static_cast<int>(lip::LANDMARK_COUNT)) {
                    throw M05Failure(FAILED);
                }
                edges.insert({std::min(a, b), std::max(a, b)});
            }
        }
        s.edges.assign(edges.begin(), edges.end());
        // The opening shares the start deadline with the hello but gets at least one second: if
        // the hello came 0.4 s before the end, it still waits 1 s.
        s.open_exchange(s.serve_until("GET", "frames", std::max(seconds_until(started), 1.0), UNAVAILABLE));
    } catch (const nlohmann::json::exception&) {
        // The destructor does not run when a constructor throws, so both handlers must stop the
        // browser and remove the profile themselves.
        s.end();
        throw M05Failure(FAILED);
    } catch (...) {
        s.end();
        throw;
    }
}

FaceMeshTracker::~FaceMeshTracker() {
    // An exception leaving a destructor would terminate the program.
    try {
        state_->end();
    } catch (...) {
    }
}

// Sends one frame and returns its points in the page's order. Nothing is returned for a bad size,
// for too few bytes, or when the page's reply is empty; each of these leaves the tracker usable.
// Surplus bytes in rgb are ignored.
std::optional<lip::Landmarks> FaceMeshTracker::track(std::span<const std::uint8_t> rgb, int width, int height) {
    State& s = *state_;
    if (width <= 0 || height <= 0 || rgb.size() < static_cast<std::size_t>(width) * height * 3) return std::nullopt;
    if (s.socket < 0) throw M05Failure(FAILED);
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    // Room for the message header, then the frame.
    s.outgoing.resize(FACE_MESH_FRAME_HEADER_BYTES + FRAME_HEADER_BYTES + pixels * 4);
    char* frame = s.outgoing.data() + FACE_MESH_FRAME_HEADER_BYTES;
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    // The graph's clock: a steady frame interval (the page only needs it to rise).
    const double time_ms = static_cast<double>(s.frames++) * FRAME_INTERVAL_MS;
    // The fields are copied in the machine's own byte order. The fourth frame has the time 3 *
    // 33.33 = 100 ms.
    std::memcpy(frame, &w, 4);
    std::memcpy(frame + 4, &h, 4);
    std::memcpy(frame + 8, &time_ms, 8);
    auto* out = reinterpret_cast<std::uint8_t*>(frame + FRAME_HEADER_BYTES);
    // Widens three bytes per pixel to four with full opacity: a 2 x 1 image grows from 6 to 8
    // bytes.
    for (std::size_t i = 0; i < pixels; ++i) {
        out[4 * i] = rgb[3 * i];
        out[4 * i + 1] = rgb[3 * i + 1];
        out[4 * i + 2] = rgb[3 * i + 2];
        out[4 * i + 3] = 255;
    }
    try {
        s.send_message(WS_BINARY);
        const std::string reply = s.read_message(FACE_MESH_FRAME_SECONDS);
        if (reply.empty()) return std::nullopt;
        if (reply.size() != ANSWER_BYTES) throw M05Failure(FAILED);
        lip::Landmarks points(lip::LANDMARK_COUNT);
        for (std::size_t i = 0; i < lip::LANDMARK_COUNT; ++i) {
            double x = 0.0;
            double y = 0.0;
            // Copied with memcpy because the reply is a plain character buffer. Landmark 2, for
            // example, has x at byte 48 and y at byte 56.
            std::memcpy(&x, reply.data() + 24 * i, 8);
            std::memcpy(&y, reply.data() + 24 * i + 8, 8);
            if (!std::isfinite(x) || !std::isfinite(y)) throw M05Failure(FAILED);
            points[i] = {static_cast<float>(x), static_cast<float>(y)};
        }
        return points;
    } catch (...) {
        // After a failure a late reply could be taken for the answer to the next frame, so the
        // exchange is closed for good.
        s.end();
        throw;
    }
}

std::vector<std::pair<int, int>> FaceMeshTracker::connections() const { return state_->edges; }

namespace {
std::string face_mesh_backend(std::string_view version) {
    return std::string(FACE_MESH_TRACKER) + " (" + std::string(FACE_MESH_PACKAGE) + " " + std::string(version) + ")";
}
}  // namespace

std::string FaceMeshTracker::backend() const { return face_mesh_backend(state_->version); }

// Names the backend from presence alone, without starting a browser or checking digests, so
// make_face_tracker may still throw for the same install.
std::string face_tracker_backend() {
    return find_face_mesh() ? face_mesh_backend(FACE_MESH_VERSION) : std::string(SYNTHETIC_TRACKER_BACKEND);
}

// Gives -1 once the browser has ended, so that a stale group id is not handed out.
pid_t FaceMeshTracker::browser_group() const {
    return state_->browser && !state_->browser->guard_ended() ? state_->browser->group() : -1;
}

// The synthetic tracker stands in only when the install is not found. An install that is present
// but fails its check or does not start throws, so the caller never gets synthetic points in its
// place unnoticed.
std::unique_ptr<FaceTracker> make_face_tracker() {
    if (const auto install = find_face_mesh()) {
        verify_face_mesh(*install);
        return std::make_unique<FaceMeshTracker>(*install);
    }
    return std::make_unique<SyntheticFaceTracker>();
}

}  // namespace zav_worker

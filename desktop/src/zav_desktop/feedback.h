#pragma once
// The desktop's client of the remote feedback service.
//
// One client serves one side: the user's conversation in the workbench
// (identity.bin) or the staff member's inbox in the feedback-manager window
// (manager-identity.bin). Its credentials live in that file, protected for
// the signed-in user (credential_protector.h), and are rewritten through a
// temporary sibling after every change; a file that cannot be read is never
// overwritten.
//
//   FeedbackClient client(user_data_root() / "feedback", {});
//   client.request("openDevice", {{"email", "me@example.com"}});
//   client.request("send", {{"text", "hello"}, {"images", json::array()}, {"requestId", "r-0001"}});
//
// Every exchange is one HTTPS request through libcurl (opened on first
// use): no redirects, 20 s without progress fails, request bodies of at most
// 14,000,000 bytes, replies of at most 18,000,000. Staff clients also follow
// the service's event stream on a thread of their own (subscribe), resuming
// after the last event they saved; close() ends a blocked read at once.
//
// Failures reach the caller as FeedbackClientError, whose text is shown to
// the user (the service's codes are turned into their texts).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "zav_desktop/credential_protector.h"
#include "zav_desktop/native_i18n.h"

namespace zav_desktop {

// The maker's feedback service (a setting of the build).
extern const std::string_view FEEDBACK_BASE_URL;
inline constexpr std::string_view FEEDBACK_PATH = "/api/v1/feedback";
inline constexpr std::string_view FEEDBACK_USER_AGENT = "Corvane-Feedback/1";
inline constexpr std::string_view USER_CREDENTIAL_FILE = "identity.bin";
inline constexpr std::string_view STAFF_CREDENTIAL_FILE = "manager-identity.bin";
inline constexpr std::size_t MAX_FEEDBACK_BODY_BYTES = 14'000'000;
inline constexpr std::size_t MAX_FEEDBACK_REPLY_BYTES = 18'000'000;
inline constexpr std::size_t MAX_FEEDBACK_ERROR_BYTES = 4'096;
inline constexpr std::size_t MAX_EVENT_LINE_BYTES = 8'192;
// A credential file larger than this is not read.
inline constexpr std::size_t MAX_CREDENTIAL_FILE_BYTES = 1'048'576;
inline constexpr long FEEDBACK_TIMEOUT_SECONDS = 20;
inline constexpr long EVENT_TIMEOUT_SECONDS = 25;
inline constexpr int EVENT_RETRY_MILLISECONDS = 3'000;
inline constexpr int EVENT_IDLE_MILLISECONDS = 2'000;
inline constexpr std::size_t STAFF_TOKEN_MIN = 32;
inline constexpr std::size_t STAFF_TOKEN_MAX = 128;
inline constexpr std::size_t DEVICE_TOKEN_BYTES = 32;
inline constexpr std::string_view FEEDBACK_SERVICE_UNAVAILABLE = "反馈服务暂时不可用，请稍后再试。";

class FeedbackClientError : public NativeError {
public:
    using NativeError::NativeError;
};

// The error of a catalogue key (its Chinese text, with the key for the page).
FeedbackClientError feedback_error(std::string_view key);
// The text for a service code; the generic text for an unknown one.
std::string feedback_code_text(std::string_view code);
// The failure for a service code: a catalogue row's error (with its key for
// the page) where the catalogue holds the code's text, else its text.
FeedbackClientError feedback_code_error(std::string_view code);

// The base URL kept without trailing slashes when `text` is valid: "https"
// (or, with `test`, "http" on 127.0.0.1 or localhost), a host, no user,
// query or fragment, and the path /api/v1/feedback; nothing otherwise.
std::optional<std::string> valid_feedback_base(std::string_view text, bool test);

struct FeedbackClientOptions {
    bool admin = false;
    std::string base_url = std::string(FEEDBACK_BASE_URL);
    // Test mode: plain HTTP on loopback is admitted, and `ca_file` (a
    // private authority) replaces the system's for HTTPS.
    bool test = false;
    std::optional<std::filesystem::path> ca_file;
    nlohmann::json client_info = {{"source", "desktop"}};
};

// The program's version in the form the feedback service takes for a
// client record (MAJOR.MINOR.PATCH with at most one "-" or "+" suffix): kept,
// else without its build metadata, else an unstamped build's "0.0.0+source".
std::string feedback_client_version(std::string_view version);

// A test environment points a client at a service of its own on this machine:
// FEEDBACK_TEST_URL_VARIABLE names a base URL on 127.0.0.1 or localhost
// (plain HTTP admitted), FEEDBACK_TEST_CA_VARIABLE a private authority for
// HTTPS. Only a program run from a source checkout (`bundle` a development
// layout, bundle_manifest.h) honours them: a packaged program ignores both
// and keeps `options`. With the URL unset `options` are kept; a URL
// elsewhere or invalid, or an authority without a URL, is refused
// (FeedbackClientError).
inline constexpr const char* FEEDBACK_TEST_URL_VARIABLE = "ZAV_FEEDBACK_TEST_URL";
inline constexpr const char* FEEDBACK_TEST_CA_VARIABLE = "ZAV_FEEDBACK_TEST_CA";
void apply_feedback_test_environment(FeedbackClientOptions& options, const std::filesystem::path& bundle);

class FeedbackClient {
public:
    using EventCallback = std::function<void(const nlohmann::json&)>;

    // Creates `folder`, validates the base URL and reads an existing
    // credential file (whose baseUrl then applies). FeedbackClientError.
    FeedbackClient(std::filesystem::path folder, FeedbackClientOptions options);
    ~FeedbackClient();
    FeedbackClient(const FeedbackClient&) = delete;
    FeedbackClient& operator=(const FeedbackClient&) = delete;

    const std::filesystem::path& credential_file() const { return file_; }
    bool admin() const { return options_.admin; }

    void save();
    nlohmann::json status() const;
    // One exchange: GET without a body, POST with one.
    nlohmann::json call(const std::string& path, const std::optional<nlohmann::json>& body = std::nullopt,
                        bool authenticate = true);
    // One operation of the client's side, one at a time.
    nlohmann::json request(std::string_view operation, const nlohmann::json& args);
    // Staff clients: starts the event thread (once).
    void subscribe(EventCallback callback);
    // Stops the event thread, cutting an open stream; callable from any thread.
    void close();

private:
    nlohmann::json request_locked(std::string_view operation, const nlohmann::json& args);
    nlohmann::json open_device(const nlohmann::json& args);
    nlohmann::json connect(const nlohmann::json& args);
    void set_state(nlohmann::json state);
    void merge_state(const nlohmann::json& reply);
    std::pair<std::string, std::string> credentials() const;
    void run_events();
    // The outcome of one stream: false when it failed (reported offline).
    bool read_stream(const std::string& base, const std::string& token);
    bool wait_for(int milliseconds);

    std::filesystem::path folder_;
    std::filesystem::path file_;
    FeedbackClientOptions options_;
    std::unique_ptr<CredentialProtector> protector_;
    mutable std::recursive_mutex lock_;
    nlohmann::json state_;
    std::string base_url_;
    // What the event thread reads: the base URL and token, apart from lock_.
    mutable std::mutex snapshot_lock_;
    std::string snapshot_base_;
    std::string snapshot_token_;
    // The event thread and the socket of its open stream.
    EventCallback callback_;
    std::thread events_;
    std::atomic<bool> closing_{false};
    std::mutex wait_lock_;
    std::condition_variable wake_;
    std::mutex socket_lock_;
    std::optional<std::uint64_t> stream_socket_;  // a curl_socket_t (a SOCKET on Windows)
};

}  // namespace zav_desktop

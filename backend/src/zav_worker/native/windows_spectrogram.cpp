// The long-lived spectrogram display on Windows; nothing here is built elsewhere.
#ifdef _WIN32

#include "zav_worker/native/windows_spectrogram.h"

#include <bcrypt.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <stdexcept>
#include <utility>

#include "zav_worker/entries.h"
#include "zav_contracts/json_text.h"
#include "zav_worker/spectrogram_preview.h"

namespace zav_worker::native {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* RESOURCE_FAILED = "preview_resource_failed";
constexpr const char* INVALID_INPUT = "invalid_spectrogram_input";
// EXTENDED_STARTUPINFO_PRESENT makes CreateProcessW read the attribute list behind the startup
// structure, and CREATE_UNICODE_ENVIRONMENT makes it read the environment block as wide
// characters. Both have to match what start_child builds.
constexpr DWORD SESSION_CREATION_FLAGS = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
// One WriteFile call moves at most this much.
constexpr std::size_t WRITE_CHUNK_BYTES = 1 << 20;
// A length line's value stops growing here (far above any allowed reply).
constexpr std::size_t LINE_NUMBER_CAP = std::size_t{1} << 40;
constexpr std::size_t SHA256_BYTES = 32;

double now_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// The exchange with the child broke (it died, bad framing, a malformed reply).
struct ExchangeBroken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Skips both "no handle" values, since CreateFileW reports failure with INVALID_HANDLE_VALUE and
// not with null. Nulling the variable makes a second call on it do nothing.
void close_handle(HANDLE& handle) noexcept {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = nullptr;
}

// A handle closed when it goes out of scope unless released.
class ScopedHandle {
public:
    ScopedHandle() = default;
    ~ScopedHandle() { close_handle(handle_); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    HANDLE* out() { return &handle_; }
    HANDLE get() const { return handle_; }
    // Leaves null behind, so the destructor no longer closes a handle that now belongs to the
    // caller.
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset() noexcept { close_handle(handle_); }

private:
    HANDLE handle_ = nullptr;
};

// An empty view writes nothing at all, which is how a header announcing size 0 goes out without
// audio.
void write_all(HANDLE handle, std::string_view data) {
    while (!data.empty()) {
        const auto chunk = static_cast<DWORD>(std::min(data.size(), WRITE_CHUNK_BYTES));
        DWORD written = 0;
        if (WriteFile(handle, data.data(), chunk, &written, nullptr) == 0 || written == 0) {
            throw ExchangeBroken("child input closed");
        }
        // WriteFile may take less than the chunk, so the view moves on by what was really written.
        data.remove_prefix(written);
    }
}

// A pipe read returns as soon as some bytes are there, so the loop goes on until `size` is filled.
// A failed read or one of zero bytes means the child closed its end.
void read_exact(HANDLE handle, char* out, std::size_t size) {
    while (size > 0) {
        const auto chunk = static_cast<DWORD>(std::min(size, WRITE_CHUNK_BYTES));
        DWORD count = 0;
        if (ReadFile(handle, out, chunk, &count, nullptr) == 0 || count == 0) {
            throw ExchangeBroken("child output ended");
        }
        out += count;
        size -= count;
    }
}

// One line of decimal digits and its line feed, at most
// SESSION_LINE_LIMIT_BYTES bytes in all, read byte by byte so that nothing
// after it is taken.
std::size_t read_number_line(HANDLE handle) {
    std::size_t value = 0;
    std::size_t digits = 0;
    for (;;) {
        char c = 0;
        read_exact(handle, &c, 1);
        if (c == '\n') break;
        // The 31st digit still passes and the 32nd throws, which leaves room for the line feed
        // within 32 bytes. A carriage return or a sign is refused like any other character.
        if (c < '0' || c > '9' || ++digits >= SESSION_LINE_LIMIT_BYTES) throw ExchangeBroken("bad number line");
        // Once at the cap the value stays there, so a 31-digit line cannot wrap round to a small
        // number that would pass as a length.
        value = std::min(value * 10 + static_cast<std::size_t>(c - '0'), LINE_NUMBER_CAP);
    }
    if (digits == 0) throw ExchangeBroken("empty number line");
    return value;
}

// What an exchange hands over: the reply, or the code it failed with.
struct Outcome {
    Json reply;
    // Empty means that `reply` holds the answer.
    std::string error;
};

// Writes the header and the audio, then reads one framed reply.
Outcome exchange(HANDLE input, HANDLE output, const std::string& header, std::string_view audio) {
    // Runs on the worker thread, where an exception that got out would end the whole process, so
    // each standard exception becomes an Outcome.
    try {
        write_all(input, header);
        write_all(input, audio);
        const std::size_t length = read_number_line(output);
        // Checked before the string is allocated, so the child's number cannot ask for more than
        // PREVIEW_REPLY_MAX_BYTES.
        if (length < 1 || length > PREVIEW_REPLY_MAX_BYTES) throw ExchangeBroken("bad reply length");
        std::string text(length, '\0');
        read_exact(output, text.data(), length);
        Json reply = read_ordered_json(text, false);
        if (reply.is_discarded() || !reply.is_object()) throw ExchangeBroken("reply is not a JSON object");
        // An "error" member that is not a string, or is an empty one, turns into RESOURCE_FAILED.
        // The code is thus never empty, which render_locked would take for success.
        if (const auto error = reply.find("error"); error != reply.end()) {
            return {Json(), error->is_string() && !error->get<std::string>().empty() ? error->get<std::string>()
                                                                                      : std::string(RESOURCE_FAILED)};
        }
        return {std::move(reply), {}};
    } catch (const std::exception&) {
        return {Json(), RESOURCE_FAILED};
    }
}

// The name part of an environment item ("=C:" items keep their leading '=').
std::wstring_view variable_name(std::wstring_view item) {
    // The search begins at index 1, so "=C:=C:\work" gives "=C:" and "PATH=x" gives "PATH". An
    // item with no further '=' is a name as a whole.
    const auto equals = item.find(L'=', 1);
    return item.substr(0, equals == std::wstring_view::npos ? item.size() : equals);
}

// Returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN (1, 2, 3), or 0 on failure, so callers
// compare with these constants and not with zero. The ordinal comparison does not depend on the
// user's locale.
int compare_without_case(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

}  // namespace

std::vector<std::wstring> windows_spectrogram_start() {
    std::wstring self(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
        if (length == 0) throw win32_error(GetLastError(), "GetModuleFileNameW");
        // A buffer that is too small gives a cut-off path and a length equal to the buffer size.
        // Only a smaller length is a whole path, otherwise the buffer doubles (260, 520, 1040) and
        // the call is repeated.
        if (length < self.size()) {
            self.resize(length);
            break;
        }
        self.resize(self.size() * 2);
    }
    return {self, widen(WORKER_SWITCH), widen(SPECTROGRAM_PREVIEW_MODULE), widen(INTERACTIVE_ARGUMENT)};
}

std::vector<std::wstring> session_environment() {
    std::vector<std::wstring> items;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a row of NUL-terminated items closed by an empty one, so each step skips
        // the item and its NUL.
        for (const wchar_t* at = block; *at != L'\0'; at += wcslen(at) + 1) {
            const std::wstring_view item(at);
            const auto name = variable_name(item);
            // The host's own settings of these variables are dropped here and "=1" is appended
            // below, so each name occurs once whatever its case in the host.
            const auto same = [&](std::wstring_view v) { return compare_without_case(name, v) == CSTR_EQUAL; };
            const bool fixed =
                std::any_of(std::begin(SESSION_THREAD_VARIABLES), std::end(SESSION_THREAD_VARIABLES), same);
            if (!fixed) items.emplace_back(item);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const std::wstring_view name : SESSION_THREAD_VARIABLES) items.push_back(std::wstring(name) + L"=1");
    // Windows expects an environment block sorted by name without regard to case. Only names are
    // compared, so values do not affect the order.
    std::stable_sort(items.begin(), items.end(), [](const std::wstring& a, const std::wstring& b) {
        return compare_without_case(variable_name(a), variable_name(b)) == CSTR_LESS_THAN;
    });
    return items;
}

// Each step runs only while `status` is still 0, and every path comes down to the clean-up before
// the throw. Empty input skips the loop and gives the digest of zero bytes.
std::string windows_sha256_hex(std::string_view bytes) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[SHA256_BYTES] = {};
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (status == 0) status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
    for (std::string_view rest = bytes; status == 0 && !rest.empty();) {
        const auto chunk = static_cast<ULONG>(std::min(rest.size(), WRITE_CHUNK_BYTES));
        // The parameter type is not const, but the function only reads the data.
        status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), chunk, 0);
        rest.remove_prefix(chunk);
    }
    if (status == 0) status = BCryptFinishHash(hash, digest, sizeof digest, 0);
    // The hash object goes before the provider it was created from.
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    if (status != 0) throw std::system_error(static_cast<int>(status), std::system_category(), "SHA-256");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : digest) {
        // High half first, so the byte 0xA7 becomes "a7".
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0F]);
    }
    return out;
}

WindowsSpectrogramSession::WindowsSpectrogramSession(double idle_seconds, WindowsSessionStart start)
    : idle_seconds_(idle_seconds), start_(std::move(start)) {}

WindowsSpectrogramSession::~WindowsSpectrogramSession() {
    {
        // The lock has to be released before the join, because idle_loop needs it to wake up and
        // see `stopping_`. Setting the flag under the lock keeps it from falling between that
        // loop's test and its wait.
        std::lock_guard guard(lock_);
        close_locked();
        stopping_ = true;
    }
    idle_changed_.notify_all();
    if (idle_thread_.joinable()) idle_thread_.join();
}

std::optional<std::uint32_t> WindowsSpectrogramSession::child_pid() const {
    // render holds this lock for the whole exchange, so the call may wait as long as a render
    // does.
    std::lock_guard guard(lock_);
    if (!child_) return std::nullopt;
    return child_->info.dwProcessId;
}

void WindowsSpectrogramSession::close() {
    std::lock_guard guard(lock_);
    close_locked();
}

Json WindowsSpectrogramSession::render(std::span<const std::uint8_t> payload, std::int64_t channel, double start,
                                       double end, std::int64_t width, double timeout_seconds,
                                       std::string_view payload_sha256) {
    // These two checks come before the lock and outside the try block, so a refused call leaves a
    // running child and its audio alone.
    if (payload.empty() || payload.size() > PREVIEW_MAX_BYTES) {
        throw PreviewError("preview_too_large", http_status::PAYLOAD_TOO_LARGE);
    }
    // A window without a JSON text could not reach the child.
    if (!std::isfinite(start) || !std::isfinite(end)) throw PreviewError(INVALID_INPUT, http_status::UNPROCESSABLE);
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    std::lock_guard guard(lock_);
    try {
        // A digest given by the caller is used as it stands. It alone tells one recording from
        // another, both for the cached answer and for resending, so it must belong to this
        // payload.
        Key key{payload_sha256.empty() ? windows_sha256_hex(bytes) : std::string(payload_sha256), channel, start, end,
                width};
        return render_locked(bytes, key, timeout_seconds);
    } catch (const PreviewError&) {
        // Closing does more than end the child: it also joins the worker, which may still be
        // reading the caller's payload and must be finished before this call returns.
        close_locked();
        throw;
    } catch (const std::exception&) {
        close_locked();
        throw PreviewError(RESOURCE_FAILED, http_status::UNAVAILABLE);
    }
}

Json WindowsSpectrogramSession::render_locked(std::string_view payload, const Key& key, double timeout_seconds) {
    // A wait of zero only asks: WAIT_TIMEOUT means the process still runs, and any other result
    // counts as dead. Closing also drops the cached answer, so a cached view is served only while
    // its child lives.
    if (child_ && WaitForSingleObject(child_->info.hProcess, 0) != WAIT_TIMEOUT) close_locked();
    if (!child_) start_child();
    if (cached_ && cached_->first == key) {
        // A cached answer puts off the idle end just as a real exchange does.
        touched_ = now_seconds();
        return read_ordered_json(cached_->second);
    }
    cached_.reset();
    // Scrolling from 1.0-2.0 to 2.0-3.0 in one recording changes the key but not the digest, so
    // the cache misses while the header says size 0 and no audio follows.
    const bool send = key.digest != digest_;
    const std::string header = preview_header(send ? payload.size() : 0, key.channel, key.start, key.end, key.width);
    // Once the audio is on its way the child's copy is unknown until it answers.
    digest_.clear();
    std::promise<Outcome> handed;
    std::future<Outcome> outcome = handed.get_future();
    const std::string_view audio = send ? payload : std::string_view();
    // The header is copied into the thread, but `audio` is a view of the caller's payload. The
    // thread must therefore be joined before render returns, here on success and in close_locked
    // on failure.
    worker_ = std::thread([input = child_->input, output = child_->output, header, audio,
                           slot = std::move(handed)]() mutable { slot.set_value(exchange(input, output, header, audio)); });
    // A negative time-out counts as zero. After the throw the thread is still blocked on the pipes
    // until render's handler ends the child.
    if (outcome.wait_for(std::chrono::duration<double>(std::max(timeout_seconds, 0.0))) != std::future_status::ready) {
        throw PreviewError("preview_timeout", http_status::UNAVAILABLE);
    }
    // Assigning to a std::thread that is still joinable ends the process, so it is joined before a
    // later call can start another.
    worker_.join();
    Outcome got = outcome.get();
    if (!got.error.empty()) throw PreviewError(got.error, http_status::UNPROCESSABLE);
    // Set only after a good reply, the first proof that the child holds this audio.
    digest_ = key.digest;
    std::string text = write_json(got.reply, COMPACT_JSON);
    // A longer text is still returned but not kept, so the same view asks the child again.
    if (text.size() <= PREVIEW_REPLY_MAX_BYTES) cached_.emplace(key, std::move(text));
    touched_ = now_seconds();
    return std::move(got.reply);
}

void WindowsSpectrogramSession::start_child() {
    const std::vector<std::wstring> argv = start_();
    if (argv.empty()) throw std::invalid_argument("empty argument vector");
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    ScopedHandle input_read, input_write, output_read, output_write, discard;
    checked(CreatePipe(input_read.out(), input_write.out(), &inheritable, SESSION_PIPE_BUFFER_BYTES), "CreatePipe");
    checked(CreatePipe(output_read.out(), output_write.out(), &inheritable, SESSION_PIPE_BUFFER_BYTES), "CreatePipe");
    // Our two ends must not be inherited: a copy of the write end in a child would keep its input
    // open after we close ours.
    checked(SetHandleInformation(input_write.get(), HANDLE_FLAG_INHERIT, 0), "SetHandleInformation");
    checked(SetHandleInformation(output_read.get(), HANDLE_FLAG_INHERIT, 0), "SetHandleInformation");
    *discard.out() = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, 0, nullptr);
    if (discard.get() == INVALID_HANDLE_VALUE) throw win32_error(GetLastError(), "CreateFileW NUL");

    // Only the three standard handles pass to the child.
    HANDLE passed[] = {input_read.get(), output_write.get(), discard.get()};
    SIZE_T list_bytes = 0;
    // This first call fails by design and only reports the size needed, so its result is not
    // checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_bytes);
    std::vector<unsigned char> list_memory(list_bytes);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    checked(InitializeProcThreadAttributeList(attributes, 1, 0, &list_bytes), "InitializeProcThreadAttributeList");
    // Declared after `list_memory`, so the list is deleted before its memory is freed, also when a
    // later step throws.
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { DeleteProcThreadAttributeList(list); }
    } list_guard{attributes};
    checked(UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed, sizeof passed, nullptr,
                                      nullptr),
            "UpdateProcThreadAttribute");

    STARTUPINFOEXW startup{};
    // The size of the extended structure, not of the plain one inside it, as
    // EXTENDED_STARTUPINFO_PRESENT requires.
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input_read.get();
    startup.StartupInfo.hStdOutput = output_write.get();
    startup.StartupInfo.hStdError = discard.get();
    startup.lpAttributeList = attributes;
    // Two items become "A=1", NUL, "B=2", NUL and one more NUL that closes the block.
    std::wstring environment;
    for (const std::wstring& item : session_environment()) {
        environment += item;
        environment.push_back(L'\0');
    }
    environment.push_back(L'\0');
    std::wstring line = command_line(argv);  // CreateProcessW may write into it
    const std::wstring application = application_path(argv.front(), win32::full_path(argv.front()));
    PROCESS_INFORMATION info{};
    checked(CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, SESSION_CREATION_FLAGS,
                           environment.data(), nullptr, &startup.StartupInfo, &info),
            "CreateProcessW");
    close_handle(info.hThread);
    // Filled in straight after the start, so that if a later step throws, close_locked finds the
    // process and both pipe ends and can end them.
    child_.emplace();
    child_->info = info;
    child_->input = input_write.release();
    child_->output = output_read.release();
    // The child's ends live in the child only, so that its death ends our reads and writes.
    input_read.reset();
    output_write.reset();
    discard.reset();

    // A read on an anonymous pipe has no time-out of its own, so a thread does it and this one
    // waits on the future.
    std::promise<std::size_t> handed;
    std::future<std::size_t> pid_line = handed.get_future();
    worker_ = std::thread([output = child_->output, slot = std::move(handed)]() mutable {
        try {
            slot.set_value(read_number_line(output));
        } catch (...) {
            slot.set_exception(std::current_exception());
        }
    });
    if (pid_line.wait_for(std::chrono::duration<double>(SESSION_PID_SECONDS)) != std::future_status::ready) {
        throw std::runtime_error("no process id line from the spectrogram child");
    }
    worker_.join();
    // The job adopts a process by its id, so the one that answers has to be the one started. A
    // program that merely launches another, which then prints its own id, fails here.
    if (pid_line.get() != child_->info.dwProcessId) throw std::runtime_error(std::string("Preview PID mismatch"));
    child_->job.emplace(SESSION_JOB_MEMORY_BYTES);
    child_->job->adopt(child_->info.dwProcessId);
    touched_ = now_seconds();
    // Started with the first child and kept until the destructor. With later children it is
    // already waiting, and the notification makes it time the new one.
    if (!idle_thread_.joinable()) idle_thread_ = std::thread([this] { idle_loop(); });
    idle_changed_.notify_all();
}

// Holds the lock except while waiting, so it cannot close the child in the middle of a render.
void WindowsSpectrogramSession::idle_loop() {
    std::unique_lock guard(lock_);
    while (!stopping_) {
        if (!child_) {
            // No time limit is needed without a child: start_child and the destructor both notify.
            idle_changed_.wait(guard);
            continue;
        }
        // With 60 idle seconds and a last answer 45 seconds ago it waits 15. A call in between
        // moves `touched_`, and the next turn works out a new remainder instead of closing.
        const double remaining = idle_seconds_ - (now_seconds() - touched_);
        if (remaining <= 0) {
            close_locked();
            continue;
        }
        idle_changed_.wait_for(guard, std::chrono::duration<double>(remaining));
    }
}

// Needs `lock_` held and does no harm without a child. The order matters: ending the process
// breaks the pipes, which frees a blocked worker, and the handles are closed only once that worker
// is joined and no longer uses them.
void WindowsSpectrogramSession::close_locked() {
    if (child_) {
        // A child that failed before or during its process-id check has no job yet and is ended by
        // TerminateProcess below.
        if (child_->job) child_->job->end();
        child_->job.reset();
        if (child_->info.hProcess != nullptr) {
            if (WaitForSingleObject(child_->info.hProcess, 0) == WAIT_TIMEOUT) {
                TerminateProcess(child_->info.hProcess, OWNER_EXIT_CODE);
            }
            WaitForSingleObject(child_->info.hProcess, SESSION_CLOSE_WAIT_MILLISECONDS);
        }
    }
    // An exchange or a process-id read under way ends with the child's pipes.
    if (worker_.joinable()) worker_.join();
    if (child_) {
        close_handle(child_->input);
        close_handle(child_->output);
        close_handle(child_->info.hProcess);
        child_.reset();
    }
    // The next child holds no audio, so an empty digest makes the next render send it.
    digest_.clear();
    cached_.reset();
    idle_changed_.notify_all();
}

}  // namespace zav_worker::native

#endif  // _WIN32

#pragma once
// The launch's ready event: created by the launcher before it starts the
// program, set once by the program's window when its page is really ready,
// polled by the launcher, which then closes its preparation card.
//
//   ReadyEvent event(ReadyEvent::new_name());       // launcher
//   env["ZAV_STARTUP_READY_EVENT"] = event.name();
//   ... while (!event.is_set()) wait ...
//   signal_ready();                                 // the program's window
//
// On Windows it is a named manual-reset event. On Linux it is a FIFO of mode
// 0600 with the event's name in the user's runtime folder: the program
// writes one byte, the launcher's non-blocking reader sees it (and keeps
// seeing it once seen).
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zav_desktop {

inline constexpr std::string_view READY_EVENT_ENVIRONMENT = "ZAV_STARTUP_READY_EVENT";
inline constexpr std::string_view READY_EVENT_PREFIX = "Local\\ZAVStartupReady-";
inline constexpr std::string_view READY_EVENT_EXISTS = "Startup event already exists";

// Whether `name` is the prefix followed by exactly 32 lower-case hex digits.
bool ready_event_name(std::string_view name);

// The folder that holds the Linux FIFOs: $XDG_RUNTIME_DIR when absolute,
// else the system's temporary folder.
std::filesystem::path ready_event_folder();

class ReadyEvent {
public:
    // A fresh name with 32 random lower-case hex digits.
    static std::string new_name();

    // Creates the event, not set. std::runtime_error READY_EVENT_EXISTS when
    // the name exists already (nothing is left open then).
    explicit ReadyEvent(std::string name);
    ~ReadyEvent();
    ReadyEvent(const ReadyEvent&) = delete;
    ReadyEvent& operator=(const ReadyEvent&) = delete;

    const std::string& name() const { return name_; }
    // Polls without waiting.
    bool is_set();
    // Closes once (and removes the FIFO).
    void close();

private:
    std::string name_;
#ifdef _WIN32
    void* handle_ = nullptr;  // the event's HANDLE
#else
    std::filesystem::path path_;
    int fd_ = -1;
    bool set_ = false;
#endif
};

// Sets the event named in ZAV_STARTUP_READY_EVENT; false when the name is
// absent or malformed or no such event exists.
bool signal_ready();

}  // namespace zav_desktop

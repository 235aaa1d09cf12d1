#pragma once
// The fixed worker entry modules: the only programs a child of this
// executable may run. A child is this same executable started as
//     <own executable> --zav-worker <module> <arguments...>
// and `dispatch` runs the named module's entry inside that process. No
// argument vector, path or module name comes from a request: callers name a
// module of MODULES from host code.
//
//   native::ChildProcess child(command(CORE_CHILD_MODULE), {});
//   ...
//   stop_child(child);
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "zav_worker/native/child_process.h"

namespace zav_worker {

// The switch that selects a worker entry on the executable's command line.
inline constexpr std::string_view WORKER_SWITCH = "--zav-worker";

inline constexpr std::array<std::string_view, 27> MODULES{
    "zav_worker.cli",
    "zav_worker.m05_child",
    "zav_worker.m05_media_export",
    "zav_worker.m06_child",
    "zav_worker.m07_child",
    "zav_worker.m08_child",
    "zav_worker.m14_child",
    "zav_worker.core_child",
    "zav_worker.egg_child",
    "zav_worker.vocal_child",
    "zav_worker.vocal_mp4",
    "zav_worker.science_child",
    "zav_worker.segment_child",
    "zav_worker.spec2wav_child",
    "zav_worker.io.export_worker",
    "zav_worker.spec2wav_preview",
    "zav_worker.legacy_conversion",
    "zav_worker.parameter_preview",
    "zav_worker.spectrogram_preview",
    "zav_worker.acoustic_stream_child",
    "zav_worker.parameter_bundle_child",
    "zav_worker.font_preflight",
    "zav_worker.lpc_child",
    "zav_worker.egg_interactive_child",
    "zav_worker.recording_child",
    "zav_worker.recording_preview",
    // The desktop recording's denoise and gain run (its entry is the
    // desktop's own, reached through the executable's worker switch).
    "zav_desktop.recording_process",
};

inline constexpr std::string_view UNSUPPORTED_WORKER_ENTRY = "Unsupported worker entry";
inline constexpr std::string_view UNBUILT_WORKER_ENTRY = "Worker entry not available in this build";

// Waits of stop_child: after the request to terminate, and after the kill.
inline constexpr double STOP_TERMINATE_WAIT_SECONDS = 5.0;
inline constexpr double STOP_KILL_WAIT_SECONDS = 5.0;

// A name of MODULES.
bool is_worker_module(std::string_view module);

// The path of the running executable (/proc/self/exe resolved).
std::string own_executable();

// The command line that runs `module` as a child: own_executable(),
// WORKER_SWITCH, the module, then `arguments`. std::invalid_argument
// UNSUPPORTED_WORKER_ENTRY for a module outside MODULES.
std::vector<std::string> command(std::string_view module, const std::vector<std::string>& arguments = {});

// Runs `module`'s entry in this process as the main program, its argument
// list being the module name followed by `arguments`; answers the entry's
// exit status. std::invalid_argument UNSUPPORTED_WORKER_ENTRY for a module
// outside MODULES, std::runtime_error UNBUILT_WORKER_ENTRY for a listed
// module whose entry this build does not hold yet.
int dispatch(std::string_view module, const std::vector<std::string>& arguments);

// Entries of the runtime table whose code lives outside this library (the
// paper child, in a module of the executable's own): the executable hands
// each one in before any child runs; dispatch then runs it like the others.
inline constexpr std::array<std::string_view, 1> HOSTED_MODULES{"zav_documents.web_child"};
using HostedEntry = int (*)(const std::vector<std::string>& argv);
// std::invalid_argument UNSUPPORTED_WORKER_ENTRY for a name outside HOSTED_MODULES.
void host_entry(std::string_view module, HostedEntry entry);

// Stops a child: when it is still running, asks it to terminate and waits up
// to STOP_TERMINATE_WAIT_SECONDS, then kills it and waits up to
// STOP_KILL_WAIT_SECONDS; in every case closes its input and output pipes.
void stop_child(native::ChildProcess& child);

}  // namespace zav_worker

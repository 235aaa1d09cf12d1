#pragma once
// The pitch manipulation child (worker module "zav_worker.m08_child", child
// entry "m08"): one job's handler run inside a bounded child, its results
// written as the M08 framed stream (m08_stream.h) to the output channel.
//
// Command line: the request file, then the output channel (a path the child
// opens for writing: "/dev/fd/<n>" under the Linux runner).
//
// Request file (JSON): `config` (the job's M08Config), `sha256` of the
// source, `audio_path` (the scratch copy of the source), `native_path` (the
// reserved native WAV slot: empty, beside the request file) and
// `input_name` (its stem names the outputs).
//
// Each output is written into the native slot as the WAV Praat stored,
// sent as a file frame from there, and the slot truncated again; after the
// outputs come "m08-preview.wav" (preview only: the decoded source as
// 64-bit float samples), "m08.zav.json" and the "complete" frame. Any
// failure ends the stream with an "error" frame. The praat program runs in
// private folders inside praat_folder_of(native_path), each removed after
// its run; the worker removes that folder when the child has ended.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "phonetic_core/manipulation/m08_synthesis.h"
#include "phonetic_core/models/audio.h"

namespace zav_worker::m08_child {

inline constexpr std::string_view MODULE = "zav_worker.m08_child";
inline constexpr std::string_view ENTRY = "m08";
inline constexpr std::int64_t REQUEST_BYTES = 16'000'000;
inline constexpr std::int64_t WAV_HEADER_ALLOWANCE = 4'096;
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_UNREPORTED = 2;

// The request file's text.
std::string request_file(const nlohmann::json& config, const std::string& sha256,
                         const std::filesystem::path& audio_path, const std::filesystem::path& native_path,
                         const std::string& input_name);

// The folder (beside the native slot) in which the child runs the praat
// program; the worker removes it after the child.
std::filesystem::path praat_folder_of(const std::filesystem::path& native_path);

// A WAV of 64-bit IEEE float samples (frames x channels, interleaved).
std::vector<std::uint8_t> float_wav(const phonetic_core::models::ChannelMatrix& samples, std::int64_t rate_hz);

// Runs the request at `request`, writing the whole stream through `out`;
// `praat` is the engine (the bounded praat program when null).
void run(const std::filesystem::path& request, const std::function<void(std::string_view)>& out,
         phonetic_core::manipulation::PraatRunner* praat = nullptr);

// The module entry: argv = {module, request path, output path}.
int m08_child_main(const std::vector<std::string>& argv);

}  // namespace zav_worker::m08_child

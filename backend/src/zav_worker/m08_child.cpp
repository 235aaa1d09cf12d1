/*
 * Runs one job in a process of its own and reports through frames written to an already existing
 * output. m08_child_main opens that output, run sets the environment and turns a failure into an
 * error frame, and run_checked does the work: it reads the request, lets m08_jobs::execute hand
 * over each sound through a callback, and ends with the metadata and a completion frame. Every
 * handed-over sound passes through the one native slot, which is filled, measured, read back, sent
 * and emptied before the next sound may use it.
 */
#include "zav_worker/m08_child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include "phonetic_core/manipulation/m08_rules.h"
#include "zav_worker/m08_jobs.h"
#include "zav_worker/m08_stream.h"
#include "zav_worker/native/descriptors.h"
#include "zav_worker/native/posix.h"
#include "zav_worker/praat_runner.h"
#include "zav_worker/resource_profiles.h"

namespace zav_worker::m08_child {

namespace fs = std::filesystem;
namespace pm = phonetic_core::manipulation;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

[[noreturn]] void fail(const char* code) { throw pm::ManipulationError(code); }

// Appends the lowest `bytes` bytes of the value, low byte first, and drops higher bits: put(out,
// 258, 2) appends 2, 1.
void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> read_file(const fs::path& path, std::int64_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("unreadable file");
    std::vector<std::uint8_t> bytes;
    char buffer[65'536];
    // The last, short read sets the fail state but still delivers bytes; without the gcount test
    // the end of the file would be lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        bytes.insert(bytes.end(), buffer, buffer + in.gcount());
        // Checked after each chunk, so a file that is too long is given up at most one buffer past
        // the limit. A file of exactly `limit` bytes passes.
        if (static_cast<std::int64_t>(bytes.size()) > limit) throw std::runtime_error("file above its bound");
    }
    return bytes;
}

// The path and every parent are no symbolic links.
void check_no_links(const fs::path& path) {
    // Tests each prefix in turn: "/a/b" is checked as "/", "/a" and "/a/b". symlink_status looks
    // at the link itself instead of its target, and a part that does not exist passes.
    fs::path walk;
    for (const auto& part : path) {
        walk /= part;
        if (fs::is_symlink(fs::symlink_status(walk))) throw std::runtime_error("linked native slot");
    }
}

// "a.b.wav" gives "a.b"; a name without a dot, or with its only dot in front such as ".wav", stays
// whole.
std::string stem_of(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Writes `bytes` into the slot from its start, with nothing after them.
void fill_slot(const fs::path& slot, std::span<const std::uint8_t> bytes) {
    // Without O_CREAT a missing slot is an error and is not made anew. O_TRUNC removes a longer
    // earlier content, and O_NOFOLLOW refuses a slot that has become a link.
    const int fd = ::open(slot.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw std::runtime_error("native slot not writable");
    try {
        native::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

void truncate_slot(const fs::path& slot) {
    if (::truncate(slot.c_str(), 0) != 0) throw std::runtime_error("native slot not truncated");
}

void run_checked(const fs::path& request_path, m08_stream::FrameWriter& frames, pm::PraatRunner* given) {
    const auto request_bytes = read_file(request_path, REQUEST_BYTES);
    const json request = json::parse(request_bytes.begin(), request_bytes.end());
    const json config = request.at("config");
    const std::string sha256 = request.at("sha256").get<std::string>();
    const fs::path audio_path = request.at("audio_path").get<std::string>();
    const fs::path native_path = request.at("native_path").get<std::string>();
    const std::string input_name = request.at("input_name").get<std::string>();

    // Praat's run folders live in one folder named after the native slot,
    // which the worker removes once this child has ended, however it ended.
    const fs::path praat_folder = praat_folder_of(request.at("native_path").get<std::string>());
    std::optional<BoundedPraat> own;
    if (given == nullptr) {
        // mkdir also fails when the folder exists, so a leftover folder for the same slot stops
        // the job. A runner passed in by the caller needs no folder and gets no version probe.
        if (::mkdir(praat_folder.c_str(), 0700) != 0) throw std::runtime_error("praat folder not created");
        // The child makes one praat run at a time and holds one output sound
        // at a time, whatever the profile.
        own.emplace(PraatOptions{.scratch = praat_folder, .parallel_runs = 1});
    }
    pm::PraatRunner& praat = given != nullptr ? *given : *own;
    // The run record names the program's version, which takes a start of
    // the program of its own: it starts beside the first run instead of
    // after it. A failure here is left for the record's own call to raise.
    std::jthread version_probe;
    // The thread refers to the runner in `own`. Because version_probe is declared after it, it is
    // destroyed first, and the jthread's destructor joins; so the runner outlives the thread even
    // when a later step throws. The catch inside is needed too, as an exception leaving a thread's
    // function ends the process.
    if (own) {
        version_probe = std::jthread([&program = *own] {
            try {
                program.version();
            } catch (const std::exception&) {
            }
        });
    }

    const m08_jobs::M08Source source = m08_jobs::read_authorized(praat, audio_path, sha256);
    check_no_links(native_path);
    std::error_code error;
    const auto size = fs::file_size(native_path, error);
    // The slot has to be empty and lie in the request's own folder. Both parents are made
    // canonical, so two spellings of one folder still match.
    if (error || size != 0 || fs::weakly_canonical(native_path.parent_path()) != fs::weakly_canonical(request_path.parent_path())) {
        fail("m08_native_scratch");
    }

    ordered_json results = ordered_json::array();
    std::size_t files = 0;
    const m08_jobs::Emit writer = [&](const std::string& name, pm::Output&& out, const ordered_json& record) {
        // Repeated for each output, because the path may have changed since the check made before
        // execute.
        check_no_links(native_path);
        // Two bytes per sample and channel, worked out before anything is written: 44,100 samples
        // in stereo give 176,400 plus the allowance. Doubles keep a huge count from overflowing an
        // integer product.
        const double estimate = static_cast<double>(out.sound.samples) * static_cast<double>(out.sound.channels) * 2 +
                                WAV_HEADER_ALLOWANCE;
        if (estimate > m08_stream::MAX_FILE_BYTES) fail("m08_output_budget");
        fill_slot(native_path, out.sound.file);
        // The estimate rests on the sound's stated counts; the real size decides here, and an
        // empty file is refused under the same code.
        const auto stored = fs::file_size(native_path);
        if (stored < 1 || static_cast<std::int64_t>(stored) > m08_stream::MAX_FILE_BYTES) fail("m08_output_budget");
        const auto bytes = read_file(native_path, m08_stream::MAX_FILE_BYTES);
        frames.file(name, bytes);
        ++files;
        ordered_json item;
        item["name"] = name;
        item["start"] = record.at("source_start_s");
        item["end"] = record.at("source_end_s");
        item["times"] = out.track.times;
        item["original_f0"] = out.track.f0;
        item["config"] = record.at("config");
        results.push_back(std::move(item));
        truncate_slot(native_path);
        return name;
    };
    // The probe must be over before execute takes up the runner. With a runner from the caller no
    // thread was started, and join on such an object would throw.
    if (version_probe.joinable()) version_probe.join();
    ordered_json record = m08_jobs::execute(praat, source, config, stem_of(input_name), {}, writer);
    if (config.value("action", "") == "preview") {
        // Eight bytes per sample here, as float_wav writes doubles: 48,000 mono frames give
        // 384,000 plus the allowance. Checked first, so a preview that is too large is never
        // built.
        const double bytes = static_cast<double>(source.samples.frames) * static_cast<double>(source.samples.channels) * 8 +
                             WAV_HEADER_ALLOWANCE;
        if (bytes > m08_stream::MAX_FILE_BYTES) fail("m08_output_budget");
        frames.file(std::string(m08_stream::PREVIEW_NAME), float_wav(source.samples, source.rate_hz));
        ++files;
    }
    record["audio_sha256"] = sha256;
    // Added only now, since the callback fills results while execute runs.
    record["results"] = std::move(results);
    // The strict handler throws on text that is not valid UTF-8, so the job fails instead of
    // sending altered names.
    const std::string metadata = record.dump(-1, ' ', false, json::error_handler_t::strict);
    frames.file(std::string(m08_stream::METADATA_NAME),
                std::span(reinterpret_cast<const std::uint8_t*>(metadata.data()), metadata.size()));
    ++files;
    // Has to be last: a throw after some files were sent leaves them followed by an error frame,
    // so file frames alone do not mean success. The count includes the preview and the metadata;
    // three sounds with a preview give 5.
    frames.complete(sha256, files);
}

}  // namespace

// Appends to the whole name, extension included: "/s/out.wav" gives "/s/out.wav.praat". Whoever
// removes the folder must derive it the same way.
fs::path praat_folder_of(const fs::path& native_path) { return fs::path(native_path.string() + ".praat"); }

// Writes the keys that run_checked reads with at(), so a key renamed on one side makes the child
// fail.
std::string request_file(const json& config, const std::string& sha256, const fs::path& audio_path,
                         const fs::path& native_path, const std::string& input_name) {
    ordered_json request;
    request["config"] = config;
    request["sha256"] = sha256;
    request["audio_path"] = audio_path.string();
    request["native_path"] = native_path.string();
    request["input_name"] = input_name;
    return request.dump();
}

// Builds a WAV of 64-bit float samples behind a 58-byte header: 12 bytes RIFF, 26 format, 12 fact
// and 8 for the data heading. Samples go out in their stored order, so the matrix must already
// hold them interleaved by frame.
std::vector<std::uint8_t> float_wav(const phonetic_core::models::ChannelMatrix& samples, std::int64_t rate_hz) {
    const std::uint64_t data = samples.data.size() * 8;
    const std::uint64_t channels = samples.channels;
    std::vector<std::uint8_t> out;
    out.reserve(58 + data);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: 100 mono samples make 800 data bytes, a size
    // of 850 and a file of 858.
    put(out, 50 + data, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(out, 18, 4);
    put(out, 3, 2);  // IEEE float
    put(out, channels, 2);
    put(out, static_cast<std::uint64_t>(rate_hz), 4);
    put(out, static_cast<std::uint64_t>(rate_hz) * channels * 8, 4);
    put(out, channels * 8, 2);
    put(out, 64, 2);
    // Length of the format extension, which is empty; these two bytes make the format chunk 18
    // long instead of 16.
    put(out, 0, 2);
    out.insert(out.end(), {'f', 'a', 'c', 't'});
    put(out, 4, 4);
    put(out, samples.frames, 4);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put(out, data, 4);
    for (double v : samples.data) {
        std::uint64_t bits = 0;
        // Copies the bit pattern, where a cast to an integer would convert the number; put then
        // fixes the byte order whatever the host's own is.
        std::memcpy(&bits, &v, 8);
        put(out, bits, 8);
    }
    return out;
}

void run(const fs::path& request, const std::function<void(std::string_view)>& out, pm::PraatRunner* praat) {
    // The environment is changed before run_checked starts its probe thread, because setenv is not
    // safe while another thread reads the environment.
    for (std::string_view name : native::THREAD_VARIABLES) ::setenv(std::string(name).c_str(), "1", 1);
    // The praat program runs inside this child's own admitted run: under a
    // profile with a shared execution lane this child already holds the
    // lane, and a praat run queueing for it again would wait for ever. Its
    // memory stays inside this child's bounds (the child's cgroup), and
    // each run keeps its own limits (PraatOptions).
    try {
        if (selected_profile().shared_admission) ::setenv(RESOURCE_PROFILE_VARIABLE, DESKTOP_LOCAL.data(), 1);
    } catch (const std::exception&) {  // an invalid profile fails the praat run itself
    }
    m08_stream::FrameWriter frames(out);
    try {
        run_checked(request, frames, praat);
    } catch (...) {
        // If the error frame cannot be written either, that exception leaves run and
        // m08_child_main reports it on stderr.
        frames.error(m08_jobs::failure_code(std::current_exception()));
    }
}

int m08_child_main(const std::vector<std::string>& argv) {
    if (argv.size() != 3) {
        std::fprintf(stderr, "usage: %s REQUEST OUTPUT\n", std::string(MODULE).c_str());
        return EXIT_UNREPORTED;
    }
    const int fd = ::open(argv[2].c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "m08_child_output_failed reason=open\n");
        return EXIT_UNREPORTED;
    }
    try {
        run(argv[1], [fd](std::string_view bytes) { native::write_all(fd, bytes); });
    } catch (const std::exception&) {
        ::close(fd);
        std::fprintf(stderr, "m08_child_output_failed reason=write\n");
        return EXIT_UNREPORTED;
    }
    ::close(fd);
    // Also reached after an error frame: this status says that the outcome was reported, not that
    // the job succeeded.
    return EXIT_OK;
}

}  // namespace zav_worker::m08_child

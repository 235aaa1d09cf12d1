#pragma once
// Which native files the vocal-tract engine loads: the synthesizer, its
// analysis copy and the geometry library of the running platform and
// processor inside the resource folder.
//
// Typical use:
//   NativeLibraries libs = resolve_libraries(resource_dir);
//   // libs.synthesis, libs.analysis, libs.geometry
#include <filesystem>
#include <optional>
#include <string>

namespace phonetic_core::vocal_tract {

// The SHA-256 of the synthesizer source both synthesizer images must be
// built from (checked through the macOS build receipt): the digest of our
// own synthesizer's source file, taken when the build is configured.
extern const char* const VTL_SOURCE_SHA256;

struct NativeLibraries {
    std::filesystem::path synthesis;
    std::filesystem::path analysis;
    std::filesystem::path geometry;
};

// "win32", "darwin", "linux" or "emscripten" for the running build.
std::string running_platform();
// The processor name the running system reports (may be empty).
std::string running_processor();
// Lower case; "amd64" → "x86_64", "aarch64" → "arm64".
std::string normalized_processor(std::string name);

// Throws std::runtime_error "native_platform_unavailable" for a platform
// or processor outside the table and "native_resource_unavailable" for a
// missing library, one that is not a regular file or is a symbolic link,
// and an analysis library that is the same file (same inode) as the
// synthesis library: a hard link would share the synthesis state.
NativeLibraries resolve_libraries(const std::filesystem::path& resource_dir,
                                  std::optional<std::string> platform = std::nullopt,
                                  std::optional<std::string> processor = std::nullopt);

inline constexpr const char* NATIVE_PAIR_SCHEMA = "zav-vtl-native-pair/1";
inline constexpr const char* NATIVE_PAIR_RECEIPT = "native-pair.json";

// The macOS build receipt beside the synthesis library must name schema,
// platform "darwin", this processor (`architecture`, lower case), the pinned
// source digest and the present SHA-256 of both synthesizer files; any fault
// is std::runtime_error "Analysis library does not match its native build
// receipt". The engine asks for it on macOS only (elsewhere the two files
// must be byte-identical); `architecture` defaults to the running one.
void validate_pair(const std::filesystem::path& synthesis, const std::filesystem::path& analysis,
                   std::optional<std::string> architecture = std::nullopt);

// Lower-case hexadecimal SHA-256 of a file's content (std::runtime_error
// when it cannot be read).
std::string file_sha256(const std::filesystem::path& path);

}  // namespace phonetic_core::vocal_tract

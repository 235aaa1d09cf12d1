#pragma once
// The compact one-file layout's host restoration: the desktop host's native
// files travel compressed as `host-payload.tar.xz` with the record list
// `host-files.json`, and the first start restores them into the bundle
// folder once, before anything loads them, then writes a completion marker
// that later starts return on:
//
//   expand_host(bundle);   // .zav-host-ready.json afterwards
//
// Version 2 archives leave out host files whose bytes equal a file of the
// runtime archive (`sharedFiles`): those are restored from the expanded
// runtime, hard-linked where the file system allows and copied otherwise,
// and the marker records how many of each (`restoration`).
//
// Restored files never replace anything already in the bundle folder: every
// target must be free. In the start-up-cache layout nothing calls this.
#include <filesystem>
#include <string_view>

namespace zav_desktop {

inline constexpr std::string_view HOST_ARCHIVE_DESCRIPTOR = "host-archive.json";
inline constexpr std::string_view HOST_ARCHIVE_FILE = "host-payload.tar.xz";
inline constexpr std::string_view HOST_MANIFEST_FILE = "host-files.json";
inline constexpr std::string_view HOST_READY_MARKER = ".zav-host-ready.json";
inline constexpr std::string_view HOST_ARCHIVE_SCHEMA_1 = "zav-host-archive/1";
inline constexpr std::string_view HOST_ARCHIVE_SCHEMA_2 = "zav-host-archive/2";
inline constexpr std::string_view HOST_FILES_SCHEMA_1 = "zav-host-files/1";
inline constexpr std::string_view HOST_FILES_SCHEMA_2 = "zav-host-files/2";
inline constexpr std::string_view HOST_READY_SCHEMA_1 = "zav-host-ready/1";
inline constexpr std::string_view HOST_READY_SCHEMA_2 = "zav-host-ready/2";
inline constexpr std::size_t MAX_HOST_RECORDS = 10'000;

// Restores the host files of the bundle folder once (RuntimeArchiveError
// with the archive rules' texts).
void expand_host(const std::filesystem::path& bundle);

}  // namespace zav_desktop

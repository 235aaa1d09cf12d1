#pragma once
// Short private entry points for native programs that cannot cope with long
// or non-ASCII paths (Windows): a private folder "zav-rt-<32 hex>" in a short
// temporary base, readable by its owner and SYSTEM only, holding a directory
// junction `r` to the already verified folder. Nothing is copied. Every alias
// is removed by its owner's close or, at the latest, at process exit. On
// other hosts no alias is ever made and every path is used as it is.
//
//   DirectoryEntry folder(work_dir);      // folder.path(): what the child uses
//   ...start the child in folder.path()...
//   folder.close();                       // removes the alias it made
//
//   setenv("ZAV_EGG_PYTHON", runtime_entry(interpreter));
#include <filesystem>
#include <vector>

namespace zav_worker {

class DirectoryEntry {
public:
    // Refuses a folder that does not exist (a not-found filesystem error) or
    // runs through a link or reparse point ("Reparse paths are not
    // allowed"), when it needs an alias.
    explicit DirectoryEntry(const std::filesystem::path& folder);
    ~DirectoryEntry() { close(); }
    DirectoryEntry(const DirectoryEntry&) = delete;
    DirectoryEntry& operator=(const DirectoryEntry&) = delete;

    // What a child should use as its folder: the alias, or the folder itself.
    const std::filesystem::path& path() const { return path_; }
    // Whether this entry made an alias that it still holds.
    bool owned() const { return owned_; }
    // Removes the alias this entry made; on an OS error it stays registered
    // for the exit clean-up. Never throws.
    void close() noexcept;

private:
    std::filesystem::path path_;
    std::filesystem::path private_parent_;
    bool owned_ = false;
};

// A frozen executable (a program with its runtime in an `_internal` folder
// beside it) started from a short private place: a hard link (or verified
// copy) of the executable beside a junction to its `_internal` folder, or a
// private mirror of that folder when this process may not traverse
// junctions. Off Windows, and for a short ASCII path, `path` is the
// executable itself. No part of the program starts one yet.
class FrozenApplicationEntry {
public:
    // Refuses an executable that runs through a link or reparse point; a
    // failure removes whatever was made first.
    explicit FrozenApplicationEntry(const std::filesystem::path& executable);
    ~FrozenApplicationEntry() { close(); }
    FrozenApplicationEntry(const FrozenApplicationEntry&) = delete;
    FrozenApplicationEntry& operator=(const FrozenApplicationEntry&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The `_internal` junction, or the mirrored `_internal` tree (one is empty).
    const std::filesystem::path& link() const { return link_; }
    const std::filesystem::path& mirror() const { return mirror_; }
    // Removes what this entry made; on an OS error it stays registered for
    // the exit clean-up. Never throws.
    void close() noexcept;

private:
    std::filesystem::path path_;
    std::filesystem::path private_parent_;
    std::filesystem::path link_;
    std::filesystem::path mirror_;
    std::vector<std::filesystem::path> mirrored_files_;
    std::vector<std::filesystem::path> mirrored_folders_;
    bool owned_ = false;
};

// The executable unchanged, or its name inside an `r` alias of its folder
// (when its path is not ASCII or its folder's path is 130 characters or
// longer, on Windows). One alias per executable and process, validated again
// on every later call.
std::filesystem::path runtime_entry(const std::filesystem::path& executable);
// The absolute path after validation: a path that is no alias of this
// process must be free of links and reparse points; an alias must still lead
// to its source ("Native runtime alias target changed").
std::filesystem::path checked_runtime(const std::filesystem::path& executable);
// Removes this process's entries and aliases; runs at exit as well. Aliases
// that cannot be removed stay registered.
void close_runtime_entries() noexcept;

// How many aliases and entries this process holds (for its own checks).
std::size_t registered_runtime_aliases();
std::size_t open_runtime_entries();

}  // namespace zav_worker

/*
 * Hands an update from the running program to a copy of itself that can replace it. The running
 * program calls prepare_handoff, which checks the package, stages the helper copy and writes
 * request.json and a first status. It then calls mark_closed as it goes, which checks the files
 * again and leaves closed.json. The helper process enters through helper_main and run_handoff,
 * repeats the checks, waits for the old process to end, and unpacks or installs the release and
 * starts it. The two processes share their state through the files of one folder under "apply", so
 * names, schemas and the order of writes must agree on both sides.
 */
#include "zav_desktop/update_handoff.h"

#include <algorithm>
#include <fstream>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_desktop/bundle_manifest.h"
#include "zav_desktop/cache_location.h"
#include "zav_desktop/compact_runtime.h"
#include "zav_desktop/platform_paths.h"
#include "zav_desktop/owned_files.h"
#include "zav_desktop/update_apply.h"
#include "zav_desktop/update_zip.h"

#ifdef _WIN32
#include "zav_desktop/update_handoff_windows.h"
#endif
#include "zav_desktop/update_versions.h"

namespace fs = std::filesystem;

namespace zav_desktop {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// The code given here is what run_handoff later writes to status.json, so it tells failures apart
// independently of the message text.
[[noreturn]] void refuse(const char* code, std::string_view message) { throw UpdateError(code, std::string(message)); }

struct FileFacts {
    std::uint64_t size = 0;
    std::string sha256;
};

// Size is counted from the bytes actually read, so size and digest describe the same pass over the
// file. An empty file gives size 0 and the digest of no bytes.
FileFacts facts_of(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) refuse("APPLY_READ", "更新包无法读取，原程序保留。");
    zav_worker::Sha256 digest;
    FileFacts out;
    std::string buffer(262'144, '\0');
    // The last read usually comes up short and sets the fail bit, yet gcount still reports its
    // bytes, so they are hashed before the loop ends. A file of 600,000 bytes is taken as 262,144,
    // 262,144 and 75,712.
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto n = static_cast<std::size_t>(file.gcount());
        digest.update(buffer.data(), n);
        out.size += n;
    }
    // Reaching the end also stops the loop with a failed stream; only the bad bit separates a real
    // read error from that.
    if (file.bad()) refuse("APPLY_READ", "更新包无法读取，原程序保留。");
    out.sha256 = digest.hex();
    return out;
}

// An existing target is an error, because copy_options::none never overwrites. The expected size
// and digest are read from the source, not from the copy, so a damaged copy cannot vouch for
// itself.
void copy_checked(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::none);
    fs::last_write_time(to, fs::last_write_time(from));
    const FileFacts source = facts_of(from);
    verify_bytes(to, source.size, source.sha256);
}

// Every regular file at the top of `from`, each within it.
void copy_top_files(const fs::path& from, const fs::path& to) {
    for (const auto& entry : fs::directory_iterator(from)) {
        // symlink_status does not follow links, so links are skipped here just like sub-folders,
        // whereas copy_tree resolves them.
        if (fs::is_regular_file(fs::symlink_status(entry.path()))) {
            copy_checked(plain_path(entry.path(), from), to / entry.path().filename());
        }
    }
}

// The whole tree below `from`: a link is copied as what it points to, which
// must itself lie plainly within `runtime`; anything else is refused.
void copy_tree(const fs::path& from, const fs::path& to, const fs::path& runtime) {
    for (const auto& entry : fs::directory_iterator(from)) {
        fs::path item = entry.path();
        // The target name is fixed before a link is resolved, so the copy keeps the link's own
        // name: a link "a" to "b" is copied as "a".
        const fs::path target = to / item.filename();
        if (fs::is_symlink(fs::symlink_status(item))) {
            std::error_code error;
            // canonical needs an existing target, so a dangling link sets the error and is refused
            // instead of being dropped silently.
            item = fs::canonical(item, error);
            if (error) refuse("APPLY_LAYOUT", "当前冻结程序缺少运行文件。");
        }
        // The bound is the whole runtime folder rather than `from`, which lets a link point into a
        // neighbouring sub-folder.
        item = plain_path(item, runtime);
        const fs::file_status status = fs::symlink_status(item);
        if (fs::is_directory(status)) {
            fs::create_directory(target);
            // For a linked folder `item` is by now the real folder, so the walk goes on there
            // while the copy grows under the link's name.
            copy_tree(item, target, runtime);
        } else if (fs::is_regular_file(status)) {
            copy_checked(item, target);
        } else {
            refuse("APPLY_LAYOUT", "当前冻结程序缺少运行文件。");
        }
    }
}

// Each call passes a complete new document: fields of an earlier state, such as "version", are
// lost unless the caller repeats them.
void write_status(const fs::path& folder, const ojson& status) {
    atomic_json(folder / "status.json", status, zav_worker::INDENTED_JSON);
}

// A missing or unreadable file, or a state that is not a string, gives an empty text. That never
// equals "awaiting-close", so run_handoff leaves such a folder alone.
std::string status_state(const fs::path& folder) {
    try {
        return read_update_json(folder / "status.json").value("state", std::string());
    } catch (const std::exception&) {
        return {};
    }
}

// Each listed file of the helper folder: a plain relative path whose size
// and digest still match.
void check_helper_files(const fs::path& helper_folder, const json& listing, const fs::path& root) {
    // The null default makes a missing schema fail the comparison instead of throwing.
    if (listing.value("schema", json()) != HELPER_FILES_SCHEMA || !listing.contains("files") || !listing["files"].is_array()) {
        refuse("APPLY_METADATA", "helper 文件登记无效。");
    }
    for (const json& item : listing["files"]) {
        if (!item.is_object() || !item.contains("path") || !item["path"].is_string()) refuse("APPLY_METADATA", "helper 文件登记无效。");
        const std::string relative = item["path"].get<std::string>();
        // The split below knows only the forward slash, so a backslash, which Windows also takes
        // as a separator, and a colon, which can name a drive, must be refused first.
        bool valid = !relative.empty() && relative.find('\\') == std::string::npos && relative.find(':') == std::string::npos;
        std::size_t at = 0;
        // The bound is `<=` so that a trailing slash still yields an empty last part. For
        // "_internal/" the first part ends at 9, `at` becomes 10, which equals the size, and the
        // empty part makes the path invalid. "_internal/a.dll" gives two good parts and stops at
        // 16.
        while (valid && at <= relative.size()) {
            const std::size_t next = std::min(relative.find('/', at), relative.size());
            const std::string part = relative.substr(at, next - at);
            valid = !part.empty() && part != "." && part != "..";
            at = next + 1;
        }
        if (!valid) refuse("APPLY_PATH", "helper 文件路径无效。");
        // A missing size or digest reaches verify_bytes as null, not as a made-up value.
        verify_bytes(plain_path(helper_folder / path_from_utf8(relative), root), item.value("size", json()), item.value("sha256", json()));
    }
}

// Strictly newer: an equal version gives false, which rules out installing the same release again.
// A version that cannot be parsed also counts as not newer, so the callers refuse it with their
// own message.
bool newer(const std::string& version, const std::string& current) {
    try {
        return compare_versions(normalize_version(std::string_view(version)), normalize_version(std::string_view(current))) > 0;
    } catch (const UpdateError&) {
        return false;
    }
}

// The portable package's descriptor member, read from the archive itself.
void check_portable_descriptor(const fs::path& package, const std::string& version) {
    ZipArchive archive(package);
    archive_members(archive);
    // The member name must match exactly, including case and the leading folder.
    const auto entry = std::find_if(archive.entries().begin(), archive.entries().end(),
                                    [](const ZipEntry& e) { return e.name == "Corvane/application.json"; });
    if (entry == archive.entries().end()) refuse("APPLY_LAYOUT", "更新包应用版本与发布清单不一致。");
    std::string text;
    try {
        // The text grows piece by piece as the member is unpacked, with UPDATE_METADATA_LIMIT as
        // the cap; an overrun is turned into an UpdateError so that its code survives.
        archive.extract(*entry, [&text](std::string_view piece) { text.append(piece); }, UPDATE_METADATA_LIMIT);
    } catch (const ZipOverrunError&) {
        refuse("APPLY_METADATA", "更新说明文件超过限制。");
    }
    const json descriptor = zav_worker::read_json(text, false);
    // The object test must come first, since value() throws on any other JSON type. The version is
    // compared as plain text, so "1.2" and "1.2.0" do not match here.
    if (!descriptor.is_object() || descriptor.value("schema", json()) != RELEASE_DESCRIPTOR_SCHEMA ||
        descriptor.value("version", json()) != version || descriptor.value("entry", json()) != APP_EXE) {
        refuse("APPLY_LAYOUT", "更新包应用版本与发布清单不一致。");
    }
}

// A program without a runtime folder beside it must be a one-file build.
// Either it is the running program and its own unpacked contents carry a
// package descriptor with a runtime archive, or a release descriptor beside
// it declares the one-file layout and its folder is a valid release of the
// descriptor's own version, with this program as the release's executable.
void check_one_file_build(const fs::path& exe, const fs::path& running_contents) {
    // Empty contents skip the first proof. A failure inside it is swallowed on purpose, because
    // the release descriptor beside the program may still settle the question.
    if (!running_contents.empty()) {
        try {
            const json descriptor = read_update_json(plain_path(running_contents / BUNDLE_MANIFEST_FILE, running_contents));
            const json archive = descriptor.is_object() ? descriptor.value("runtimeArchive", json()) : json();
            if (archive.is_object() && archive.value("schema", json()) == RUNTIME_ARCHIVE_SCHEMA) return;
        } catch (const std::exception&) {
        }
    }
    const fs::path folder = exe.parent_path();
    try {
        const json descriptor = read_update_json(plain_path(folder / "application.json", folder));
        const json version = descriptor.is_object() ? descriptor.value("version", json()) : json();
        // equivalent compares the files themselves, not the spelling of their paths. Any
        // exception, such as a missing descriptor or an invalid release, ends in the refusal
        // below.
        if (descriptor.value("layout", json()) == "onefile/1" && version.is_string() &&
            fs::equivalent(release_layout(folder, version.get<std::string>()), exe)) {
            return;
        }
    } catch (const std::exception&) {
    }
    refuse("APPLY_LAYOUT", "当前冻结程序缺少运行文件。");
}

// Normalising removes "." and ".." textually, so "C:/a/../b" becomes "C:/b". run_handoff compares
// paths built on this root for equality and needs that one form.
fs::path absolute_root(const fs::path& root) {
    const fs::path absolute = fs::absolute(root).lexically_normal();
    return plain_path(absolute, absolute);
}

}  // namespace

// Each switch is one list element, and the folder is added without quotes, so a path with spaces
// still counts as a single argument at this point.
std::vector<std::string> installer_arguments(const fs::path& program_folder) {
    return {"/CURRENTUSER", "/VERYSILENT", "/SUPPRESSMSGBOXES", "/SP-", "/NORESTART", "/DIR=" + utf8_path(program_folder)};
}

// Copies the program into a new folder under "helpers", records size and digest of each file
// there, checks that record, and lets the probe start the copy if one is given. Returns the path
// of the copied executable; failures are thrown.
fs::path stage_helper(const fs::path& update_root, const fs::path& program_exe, const HelperProbe& probe,
                      const fs::path& running_contents) {
    const fs::path root = absolute_root(update_root);
    // Links are resolved first so that "_internal" is looked for beside the real program and not
    // beside a link to it.
    const fs::path exe = fs::canonical(program_exe);
    fs::create_directories(plain_path(root / "helpers", root));
    const fs::path runtime = exe.parent_path() / "_internal";
    // A link named "_internal" does not count as a folder, so such a program has to pass the
    // one-file check.
    const bool folder_build = fs::is_directory(fs::symlink_status(runtime));
    // This runs before the helper's own folder is made, so a refused program leaves no half-filled
    // copy.
    if (!folder_build) check_one_file_build(exe, running_contents);
    const fs::path folder = plain_path(root / "helpers" / random_hex(16), root);
    fs::create_directory(folder);
    // The copy is named APP_EXE whatever the running file is called; the probe and the returned
    // path rely on that name.
    copy_checked(exe, folder / APP_EXE);
    // A folder build carries its runtime's top-level files and the
    // sub-folders the helper role needs to start; a one-file build carries
    // nothing else.
    if (folder_build) {
        fs::create_directory(folder / "_internal");
        copy_top_files(runtime, folder / "_internal");
        for (const HelperRuntimeFolder& part : HELPER_RUNTIME_FOLDERS) {
            const fs::path source = runtime / part.name;
            // A sub-folder that this build does not have is skipped, not treated as an error.
            if (!fs::is_directory(fs::symlink_status(source))) continue;
            const fs::path target = folder / "_internal" / part.name;
            fs::create_directories(target);
            if (part.whole_tree) {
                copy_tree(plain_path(source, runtime), target, runtime);
            } else {
                copy_top_files(plain_path(source, runtime), target);
            }
            // The file listing records regular files only, so this folder has to be made here; a
            // later check would not notice its absence.
            if (!part.empty_folder.empty()) fs::create_directories(target / part.empty_folder);
        }
    }
    ojson files = ojson::array();
    std::vector<fs::path> listed;
    // The walk happens before the listing is written, so the listing does not contain itself. Its
    // own digest goes into the request instead.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!fs::is_regular_file(fs::symlink_status(entry.path()))) continue;
        listed.push_back(entry.path());
    }
    // Directory iteration has no defined order; sorting gives the same listing for the same files.
    std::sort(listed.begin(), listed.end());
    for (const fs::path& file : listed) {
        const FileFacts facts = facts_of(file);
        // The generic form uses forward slashes, which check_helper_files demands:
        // "_internal\a.dll" is stored as "_internal/a.dll".
        const std::u8string relative = file.lexically_relative(folder).generic_u8string();
        files.push_back({{"path", std::string(relative.begin(), relative.end())}, {"size", facts.size}, {"sha256", facts.sha256}});
    }
    atomic_json(folder / HELPER_FILES, {{"schema", HELPER_FILES_SCHEMA}, {"files", files}}, zav_worker::INDENTED_JSON);
    // The listing is read back from disk, so what is checked is what the helper will later find.
    check_helper_files(folder, read_update_json(folder / HELPER_FILES), root);
    if (probe) {
        const std::optional<int> status = probe(folder / APP_EXE);
        if (!status) refuse("APPLY_BOOTSTRAP", "更新辅助程序未能完成启动检查，当前程序保持打开。");
        // Status 2 is what helper_main returns when it is called without a proper request. Here it
        // proves that the copy starts and reaches that code, so 0 counts as a failure too.
        if (*status != 2) refuse("APPLY_BOOTSTRAP", "更新辅助程序启动检查失败，当前程序保持打开。");
    }
    return folder / APP_EXE;
}

// Runs while the old program is still open. The package, kind and version are checked before
// stage_helper copies anything, so a mismatch costs no staging.
HandoffRequest prepare_handoff(const HandoffOptions& options) {
    const fs::path root = absolute_root(options.update_root);
    const fs::path exe = fs::canonical(options.program_exe);
    const fs::path package = plain_path(fs::absolute(options.package), root / "downloads");
    verify_bytes(package, options.size, options.sha256);
    const bool known_kind = options.kind == "portable" || options.kind == "installer";
    // The version must be newer and the kind must match how this program was installed: a portable
    // package is refused for an installed program, and the other way round.
    if (!known_kind || !newer(options.version, options.current_version) || distribution_kind(exe) != options.kind) {
        refuse("APPLY_METADATA", "更新版本或安装方式不匹配。");
    }
    if (options.kind == "portable") {
        check_portable_descriptor(package, options.version);
    } else if (!executable_magic(package)) {
        refuse("APPLY_LAYOUT", "安装程序格式无效。");
    }
    const fs::path helper = stage_helper(root, exe, options.probe, options.program_contents);
    const FileFacts helper_facts = facts_of(helper);
    // The request pins the listing by digest and the listing pins each staged file, so these few
    // fields cover the whole helper folder.
    const FileFacts listing = facts_of(helper.parent_path() / HELPER_FILES);

    fs::create_directories(plain_path(root / "apply", root));
    // The random name must remain 32 lower-case hex characters, because run_handoff refuses a
    // request in a folder named otherwise.
    const fs::path folder = plain_path(root / "apply" / random_hex(16), root);
    fs::create_directory(folder);
    HandoffRequest out;
    out.path = folder / "request.json";
    out.request = {{"schema", HANDOFF_SCHEMA},
                   {"token", random_hex(16)},
                   {"kind", options.kind},
                   {"size", options.size},
                   {"sha256", options.sha256},
                   {"version", options.version},
                   {"currentVersion", options.current_version},
                   {"package", utf8_path(package)},
                   {"originExe", utf8_path(exe)},
                   {"helperExe", utf8_path(helper)},
                   {"helperSha256", helper_facts.sha256},
                   {"helperSize", helper_facts.size},
                   {"helperFilesSha256", listing.sha256},
                   {"userData", utf8_path(options.user_data)},
                   {"parentPid", options.parent_pid}};
    atomic_json(out.path, out.request, zav_worker::INDENTED_JSON);
    // Written after the request: "awaiting-close" is the only state run_handoff starts from, so
    // seeing it means that request.json is already there.
    write_status(folder, {{"state", "awaiting-close"}, {"version", options.version}});
    return out;
}

// Call this after prepare_handoff and before the old process ends. closed.json is written last, so
// a failed check throws and leaves no mark, and run_handoff then refuses with APPLY_CLOSE.
void mark_closed(const HandoffRequest& handoff) {
    const ojson& request = handoff.request;
    verify_bytes(path_from_utf8(request.value("package", std::string())), request.value("size", json()),
                 request.value("sha256", json()));
    const fs::path helper = path_from_utf8(request.value("helperExe", std::string()));
    const fs::path listing = helper.parent_path() / HELPER_FILES;
    // The listing itself is compared first, since the file checks below rely on what it says.
    if (facts_of(listing).sha256 != request.value("helperFilesSha256", std::string())) {
        refuse("APPLY_HASH", "helper 文件登记已变化。");
    }
    check_helper_files(helper.parent_path(), read_update_json(listing), helper.parent_path());
    atomic_json(handoff.folder() / "closed.json", {{"schema", HANDOFF_CLOSED_SCHEMA}, {"token", handoff.token()}},
                zav_worker::INDENTED_JSON);
}

// Returns 0 once the new program was started and 1 otherwise. From step 2 on, failures are
// recorded in status.json for the program to read.
int run_handoff(const fs::path& request_path, const std::string& token, std::int64_t parent_pid,
                const HelperProcess& process) {
    // 1. The request's place; nothing is recorded for a request elsewhere.
    fs::path root;
    fs::path folder;
    try {
        root = absolute_root(process.update_root);
        const fs::path request = plain_path(fs::absolute(request_path), root / "apply");
        folder = request.parent_path();
        // Only the shape root/apply/<32 hex characters>/request.json passes; a request nested
        // deeper fails the parent comparison.
        if (request.filename() != "request.json" || folder.parent_path() != root / "apply" ||
            !lower_hex(folder.filename().string(), 32)) {
            refuse("APPLY_PATH", "换版请求位置无效。");
        }
    } catch (const std::exception&) {
        return 1;
    }
    // A hand-over runs once: a request whose helper already ran (or that the
    // shell cancelled) is left as it is, whoever presents its token again.
    if (status_state(folder) != "awaiting-close") return 1;

    try {
        // 2. The request itself.
        const json request = read_update_json(folder / "request.json");
        // The parentPid key is tested before it is indexed, because operator[] on a const JSON
        // object requires the key to exist.
        if (request.value("schema", json()) != HANDOFF_SCHEMA || request.value("token", json()) != token ||
            request.value("userData", json()) != utf8_path(process.user_data) || !request.contains("parentPid") ||
            !request["parentPid"].is_number_integer()) {
            refuse("APPLY_METADATA", "换版请求身份无效。");
        }
        const std::string version = request.value("version", std::string());
        // 3. The helper is the staged copy.
        const fs::path helper = plain_path(path_from_utf8(request.value("helperExe", std::string())), root / "helpers");
        std::error_code error;
        // On an error equivalent returns false, so a helper path that cannot be examined is
        // refused like a wrong one.
        if (!fs::equivalent(helper, process.own_exe, error) || error) refuse("APPLY_PROCESS", "换版 helper 身份无效。");
        verify_bytes(helper, request.value("helperSize", json()), request.value("helperSha256", json()));
        // 4. Its files as staged.
        const fs::path listing = plain_path(helper.parent_path() / HELPER_FILES, root);
        if (facts_of(listing).sha256 != request.value("helperFilesSha256", std::string())) {
            refuse("APPLY_HASH", "helper 文件登记已变化。");
        }
        check_helper_files(helper.parent_path(), read_update_json(listing), root);
        // 5. The shell marked its close with this token.
        json closed;
        try {
            closed = read_update_json(folder / "closed.json");
        } catch (const std::exception&) {
        }
        // If reading failed, `closed` is still null, and the object test turns that into the same
        // refusal as a wrong token.
        if (!closed.is_object() || closed.value("schema", json()) != HANDOFF_CLOSED_SCHEMA || closed.value("token", json()) != token) {
            refuse("APPLY_CLOSE", "原程序未确认关闭。");
        }
        // 6. Wait for the shell to end.
        write_status(folder, {{"state", "waiting"}, {"version", version}});
        // The process id derived from the inherited handle must equal the one in the request;
        // otherwise the helper would wait for an unrelated process.
        if (parent_pid != request["parentPid"].get<std::int64_t>()) refuse("APPLY_PROCESS", "原程序进程身份不匹配。");
        // Nothing is unpacked or installed before this wait succeeds, since the old program may
        // still hold its files open. A missing wait function is refused as well.
        if (!process.wait_parent || !process.wait_parent(parent_pid, PARENT_WAIT_MS)) {
            refuse("APPLY_PROCESS", "原程序尚未退出，未运行更新。");
        }
        // 7. The package and the installation once more.
        const fs::path package = plain_path(path_from_utf8(request.value("package", std::string())), root / "downloads");
        // Verified again because time has passed during the wait and the package is about to be
        // used.
        verify_bytes(package, request.value("size", json()), request.value("sha256", json()));
        const fs::path origin = path_from_utf8(request.value("originExe", std::string()));
        const std::string kind = request.value("kind", std::string());
        std::string installed;
        try {
            // A failure leaves `installed` empty, so a known kind is refused with APPLY_METADATA
            // instead of the general error. If the request's kind is empty too, the last branch
            // below refuses it.
            installed = distribution_kind(origin);
        } catch (const std::exception&) {
        }
        if (installed != kind || !newer(version, request.value("currentVersion", std::string()))) {
            refuse("APPLY_METADATA", "换版类型或版本无效。");
        }
        // 8. A portable package goes into a new folder beside the old one; an
        // installer installs over the program's folder, which must then hold
        // the new release.
        fs::path exe;
        if (kind == "portable") {
            // One step up is the program's folder, two steps up the folder that holds it. From
            // D:/apps/old/x.exe, version 1.4.0 and a request folder starting 0a1b2c3d, the
            // destination is D:/apps/Corvane-1.4.0-0a1b2c3d.
            const fs::path parent = origin.parent_path().parent_path();
            const fs::path destination =
                plain_path(parent / ("Corvane-" + version + "-" + folder.filename().string().substr(0, 8)), parent);
            exe = extract_portable(package, destination, version);
        } else if (kind == "installer") {
            if (!executable_magic(package)) refuse("APPLY_LAYOUT", "安装程序格式无效。");
            if (!process.run_installer) throw std::runtime_error("this platform runs no installer");
            const std::optional<int> status =
                process.run_installer(package, installer_arguments(origin.parent_path()), package.parent_path(), INSTALLER_SECONDS);
            // No status means the time ran out, and the installer may still be running, which is
            // why the message asks the user to look at its process.
            if (!status) refuse("INSTALL_TIMEOUT", "安装等待超时，请检查安装进程；下载包与用户数据保留。");
            if (*status != 0) refuse("INSTALL_FAILED", "安装未成功完成，下载包与用户数据保留。");
            // A zero status alone is not enough: the program to start comes from the release found
            // in the folder, checked against the requested version.
            exe = release_layout(origin.parent_path(), version);
        } else {
            refuse("APPLY_METADATA", "更新类型无效。");
        }
        // 9. Start it.
        write_status(folder, {{"state", "launching"}, {"version", version}});
        // "launching" is already on disk, so an exception here replaces it with "failed";
        // "started" is written only once a process id is known.
        const std::int64_t pid = process.start(exe);
        write_status(folder, {{"state", "started"}, {"version", version}, {"pid", pid}, {"message", std::string(HANDOFF_STARTED)}});
        return 0;
    } catch (const UpdateError& failure) {
        write_status(folder, {{"state", "failed"}, {"code", failure.code()}, {"message", failure.what()}});
    } catch (const std::exception&) {
        // Errors of other types get a fixed code and text, so "this platform runs no installer"
        // shows up only as APPLY_FAILED.
        write_status(folder, {{"state", "failed"}, {"code", "APPLY_FAILED"}, {"message", "换版失败，原程序和更新包保留。"}});
    }
    return 1;
}

// Status 2 means the call was not a hand-over and nothing was touched; 1 and 0 come from a real
// attempt. Keep 2 for that, since stage_helper's probe depends on it.
int helper_main(const std::vector<std::string>& arguments) {
#ifdef _WIN32
    // Only the packaged program hands over, and only when it is given the
    // request, the token and the inherited handle's decimal value.
    if (arguments.size() != 3 || arguments[2].empty() || arguments[2].size() > 20 ||
        arguments[2].find_first_not_of("0123456789") != std::string::npos) {
        return 2;
    }
    const fs::path own = external_executable(true);
    if (is_development_layout(own.parent_path())) return 2;
    std::uintptr_t value = 0;
    for (const char c : arguments[2]) {
        // Unsigned arithmetic wraps silently, so dividing back reveals an overflow. With 64 bits,
        // 18446744073709551616 wraps to 0 at its last digit, and 0 / 10 differs from the previous
        // value. The limit of 20 digits above fits the largest 64-bit number.
        const std::uintptr_t next = value * 10 + static_cast<std::uintptr_t>(c - '0');
        if (next / 10 != value) return 2;
        value = next;
    }
    // The handle is ours to close whatever happens; one that names no
    // process has id 0, which no request names.
    const auto parent = reinterpret_cast<HANDLE>(value);
    // The destructor runs on each return below, and only after run_handoff has finished, so the
    // handle stays valid for the wait on the parent.
    struct Closer {
        HANDLE handle;
        ~Closer() {
            if (handle != nullptr) ::CloseHandle(handle);
        }
    } closer{parent};
    const auto parent_pid = static_cast<std::int64_t>(::GetProcessId(parent));
    fs::path update_root;
    fs::path user_data;
    try {
        update_root = update_directory();
        user_data = user_data_root();
    } catch (const std::exception&) {
        // Without these folders there is no request folder to trust, so the failure shows only in
        // the exit status.
        return 1;
    }
    return run_handoff(path_from_utf8(arguments[0]), arguments[1], parent_pid, helper_process(parent, update_root, user_data, own));
#else
    // Only the packaged Windows program hands over; this build answers
    // every call as the start probe does.
    (void)arguments;
    return 2;
#endif
}

}  // namespace zav_desktop

#include "zav_documents/web_child.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QGuiApplication>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_documents/paper_library.h"

namespace zav_documents {

namespace fs = std::filesystem;
using namespace paper_text;

namespace {

[[noreturn]] void refuse(std::string_view message) { throw PaperError(message); }

std::string random_key() {
    std::string uuid = zav_worker::random_uuid();
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    return uuid;
}

std::string text_arg(const Json& args, const char* name) {
    if (!args.is_object() || !args.contains(name) || !args[name].is_string())
        throw std::out_of_range(std::string("missing ") + name);
    return args[name].get<std::string>();
}

const Json& member(const Json& args, const char* name) {
    if (!args.is_object() || !args.contains(name)) throw std::out_of_range(std::string("missing ") + name);
    return args[name];
}

// A staged file: a plain name, or a plain name inside one folder of its own
// (which keeps the upload's own file name); no climbing.
fs::path staged(const fs::path& folder, const Json& name) {
    if (!name.is_string()) throw std::out_of_range("name");
    const std::string text = name.get<std::string>();
    const auto slash = text.find('/');
    const auto plain = [](const std::string& element) {
        return !element.empty() && element != "." && element != ".." && element.find('/') == std::string::npos &&
               element.find('\\') == std::string::npos && element.find('\0') == std::string::npos;
    };
    if (slash == std::string::npos ? !plain(text) : !plain(text.substr(0, slash)) || !plain(text.substr(slash + 1)))
        throw std::out_of_range("name");
    return folder / "imports" / text;
}

void hard_link(const fs::path& source, const fs::path& target) { fs::create_hard_link(source, target); }

bool within(const fs::path& inner, const fs::path& outer) {
    const auto relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

Json web_execute(const fs::path& folder, const std::string& operation, const Json& args) {
    fs::create_directories(folder / "libraries");
    PaperService service(folder / "cache");
    struct Closer {
        PaperService& service;
        ~Closer() { service.close_documents(); }
    } closer{service};
    const CancelFlag never = [] { return false; };
    const ProgressCallback report = [&](const DownloadProgress& p) {
        atomic_json(folder / "progress.json", Json{{"received", p.received}, {"total", p.total}});
    };
    const fs::path libraries = folder / "libraries";

    if (operation == "status") {
        if (service.preferences().value("libraryRoot", std::string()).empty()) {
            fs::create_directories(libraries / std::string(WEB_LIBRARY));
            service.set_library_root(libraries / std::string(WEB_LIBRARY));
        }
        return service.status();
    }
    if (operation == "refresh") return service.refresh(never);
    if (operation == "download") return service.download(member(args, "since"), never, report);
    if (operation == "downloadSelected") return service.download("0001-01-01", never, report, member(args, "ids"));
    if (operation == "autoReceive") return service.set_auto_receive(member(args, "enabled"));
    if (operation == "interval") return service.set_interval(member(args, "hours"));
    if (operation == "createRecommendationFolder") return service.recommendation_folder(member(args, "name"));
    if (operation == "deleteRecommendationFolder") return service.delete_recommendation_folder(member(args, "folder"));
    if (operation == "collectRecommendation")
        return service.collect_recommendation(member(args, "id"), member(args, "folder"));
    if (operation == "removeDownload") return service.remove_download(text_arg(args, "id"));
    if (operation == "library") return service.library_status();
    if (operation == "chooseLibrary") {
        const std::string name = text_arg(args, "library");
        if (name.empty() || name.starts_with(".") || name.find('/') != std::string::npos) refuse(LIBRARY_FOLDER_NAME);
        const fs::path chosen = libraries / name;
        fs::create_directories(chosen);
        service.set_library_root(chosen);
        std::vector<std::string> failures;
        for (const Json& item : member(args, "files")) {
            PersonalPaperLibrary library(chosen);
            const fs::path relative = fs::path(text_arg(item, "relative")).parent_path();
            const fs::path target = library.safe(relative.generic_string());
            fs::create_directories(target);
            const Json done = library.import_files({staged(folder, member(item, "name"))}, relative.generic_string(),
                                                   hard_link);
            for (const Json& failure : done["failures"]) failures.push_back(failure.get<std::string>());
        }
        if (!failures.empty()) {
            std::string lines;
            for (const std::string& failure : failures) lines += (lines.empty() ? "" : "\n") + failure;
            throw PaperError(lines);
        }
        return service.library_status();
    }
    if (operation == "importLocal") {
        std::vector<fs::path> sources;
        for (const Json& name : member(args, "names")) sources.push_back(staged(folder, name));
        return service.library().import_files(sources, member(args, "folder"), hard_link);
    }
    if (operation == "createFolder") {
        // Hidden folders are left out of listings and publications: a web
        // project never makes one.
        const Json& name = member(args, "name");
        if (name.is_string() && name.get<std::string>().starts_with(".")) refuse(LIBRARY_FOLDER_NAME);
        return service.library().create_folder(name);
    }
    if (operation == "deleteFolder") return service.library().delete_folder(member(args, "folder"));
    if (operation == "moveLocal") return service.library().move(text_arg(args, "id"), member(args, "folder"));
    if (operation == "removeLocal") {
        PersonalPaperLibrary& library = service.library();
        const fs::path pdf = library.find(text_arg(args, "id"));
        const std::string key = random_key();
        fs::create_directories(folder / "trash");
        const fs::path kept = folder / "trash" / (key + ".pdf");
        const Json listing = library.remove(text_arg(args, "id"), [&](const fs::path& path) {
            fs::rename(path, kept);
            return true;
        });
        atomic_json(folder / "trash" / (key + ".json"),
                    Json{{"relative", pdf.lexically_relative(fs::canonical(folder)).generic_string()},
                         {"title", pdf.stem().string()}});
        return listing;
    }
    if (operation == "trash") {
        Json records = Json::array();
        if (!fs::is_directory(fs::symlink_status(folder / "trash"))) return records;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder / "trash")) {
            if (entry.path().extension() == ".json") files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            const Json record = zav_worker::read_ordered_json(text.str());
            records.push_back(Json{{"id", file.stem().string()}, {"title", record.at("title")}});
        }
        return records;
    }
    if (operation == "restoreLocal") {
        const std::string key = text_arg(args, "id");
        if (key.size() != 32 || !std::all_of(key.begin(), key.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            }))
            throw std::out_of_range("trash key");
        std::ifstream in(folder / "trash" / (key + ".json"));
        if (!in) throw std::out_of_range("trash record");
        std::stringstream text;
        text << in.rdbuf();
        const Json record = zav_worker::read_ordered_json(text.str());
        const fs::path target = (fs::canonical(folder) / text_arg(record, "relative")).lexically_normal();
        std::error_code error;
        const fs::path resolved = fs::weakly_canonical(target, error);
        if (error || !within(resolved, fs::canonical(libraries)) || fs::exists(fs::symlink_status(target)))
            refuse(RESTORE_BLOCKED);
        fs::create_directories(target.parent_path());
        if (::link((folder / "trash" / (key + ".pdf")).c_str(), target.c_str()) != 0) refuse(RESTORE_BLOCKED);
        fs::remove(folder / "trash" / (key + ".pdf"));
        fs::remove(folder / "trash" / (key + ".json"));
        return service.library_status();
    }
    if (operation == "render")
        return service.render(text_arg(args, "id"), member(args, "language"), member(args, "page"),
                              member(args, "width"));
    if (operation == "annotations") return service.annotations(text_arg(args, "id"), member(args, "language"));
    if (operation == "saveAnnotation")
        return service.save_annotation(text_arg(args, "id"), member(args, "language"), member(args, "revision"),
                                       member(args, "item"), member(args, "remove"));
    if (operation == "export")
        return service.export_pdf(text_arg(args, "id"), member(args, "language"), member(args, "annotated"),
                                  folder / "export.pdf");
    refuse(WEB_OPERATION_INVALID);
}

namespace {

#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
// (Kernel headers before 6.2 lack it; the kernel reports it from ABI 3 on.)
constexpr std::uint64_t LANDLOCK_ACCESS_FS_TRUNCATE = 1ULL << 14;
#endif

// Takes away every kind of write outside `folder` for the rest of the
// process (Landlock); reading stays as it was.
void confine_writes(const fs::path& folder) {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) throw std::runtime_error("the kernel offers no file-system confinement (Landlock)");
    landlock_ruleset_attr ruleset{};
    ruleset.handled_access_fs = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                                LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                                LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
    if (abi >= 2) ruleset.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) ruleset.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
    const int rules = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
    if (rules < 0) throw std::runtime_error("confinement ruleset refused");
    const int scratch = ::open(folder.c_str(), O_PATH | O_CLOEXEC | O_DIRECTORY);
    landlock_path_beneath_attr beneath{};
    beneath.allowed_access = ruleset.handled_access_fs;
    beneath.parent_fd = scratch;
    const bool ruled = scratch >= 0 && ::syscall(SYS_landlock_add_rule, rules, LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) == 0;
    if (scratch >= 0) ::close(scratch);
    const bool restricted = ruled && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                            ::syscall(SYS_landlock_restrict_self, rules, 0) == 0;
    ::close(rules);
    if (!restricted) throw std::runtime_error("confinement to the scratch folder failed");
}

}  // namespace

int web_child_main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qt_argc = 1;
    QGuiApplication application(qt_argc, argv);
    const fs::path request_file = fs::canonical(argv[1]);
    const fs::path folder = request_file.parent_path();
    // Nothing the child parses may write outside its scratch folder; a child
    // that cannot be confined does no work (and writes no response).
    confine_writes(folder);
    Json reply;
    try {
        std::ifstream in(request_file);
        std::stringstream text;
        text << in.rdbuf();
        const Json request = zav_worker::read_ordered_json(text.str());
        const Json args = request.contains("args") ? request["args"] : Json::object();
        reply = Json{{"ok", true}, {"value", web_execute(folder, request.at("operation").get<std::string>(), args)}};
    } catch (const PaperError& error) {
        reply = Json{{"ok", false}, {"error", error.what()}};
    } catch (const std::invalid_argument&) {
        reply = Json{{"ok", false}, {"error", WEB_OPERATION_INCOMPLETE}};
    } catch (const std::out_of_range&) {
        reply = Json{{"ok", false}, {"error", WEB_OPERATION_INCOMPLETE}};
    } catch (const nlohmann::json::exception&) {
        reply = Json{{"ok", false}, {"error", WEB_OPERATION_INCOMPLETE}};
    } catch (const fs::filesystem_error&) {
        reply = Json{{"ok", false}, {"error", WEB_OPERATION_INCOMPLETE}};
    }
    atomic_json(folder / "response.json", reply);
    return 0;
}

}  // namespace zav_documents

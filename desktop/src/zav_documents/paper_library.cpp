#include "zav_documents/paper_library.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include "zav_contracts/sha256.h"

namespace zav_documents {

namespace fs = std::filesystem;
using namespace paper_text;

namespace {

[[noreturn]] void refuse(std::string_view message) { throw PaperError(message); }

[[noreturn]] void io_failure(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

bool exists_here(const fs::path& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool pdf_name(const fs::path& path) { return lower(path.extension().string()) == ".pdf"; }

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::string local_date(std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::size_t characters(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Whether `inner` is `outer` or lies below it (both absolute and normal).
bool within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

std::string random_hex32() {
    std::string uuid = zav_worker::random_uuid();
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    return uuid;
}

// Renames without replacing anything at `target`; false when it exists.
bool rename_no_replace(const fs::path& source, const fs::path& target) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    io_failure("rename", source, errno);
}

// One line on standard error for a source that failed for a reason other
// than a paper refusal, with the failure's own text.
void log_import_failure(const fs::path& source, const std::exception& error) {
    std::fprintf(stderr, "paper_import_failed name=%s error=%s\n", source.filename().c_str(), error.what());
}

void copy_content(const fs::path& source, const fs::path& target) {
    fs::copy_file(source, target, fs::copy_options::none);
}

}  // namespace

PaperFolderCollision::PaperFolderCollision(std::string name)
    : PaperError(std::string(PARENT_HAS_NAME_BEFORE) + name + std::string(PARENT_HAS_NAME_AFTER)),
      name_(std::move(name)) {}

bool linked(const fs::path& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

bool move_to_trash(const fs::path& path) { return QFile::moveToTrash(QString::fromStdString(path.string())); }

PdfFacts pdf_facts(const fs::path& path) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    try {
        pdf.processFile(path.c_str());
    } catch (const QPDFExc& error) {
        if (error.getErrorCode() == qpdf_e_password) return PdfFacts{true, 0};
        throw std::runtime_error(error.getMessageDetail());
    } catch (const std::exception& error) {
        throw std::runtime_error(error.what());
    }
    PdfFacts facts;
    facts.encrypted = pdf.isEncrypted();
    try {
        // The declared count first, so that a page bomb is never walked.
        QPDFObjectHandle count = pdf.getRoot().getKey("/Pages").getKey("/Count");
        if (count.isInteger() && count.getIntValue() > MAX_IMPORT_PAGES) {
            facts.pages = static_cast<int>(std::min<long long>(count.getIntValue(), 1'000'000'000));
            return facts;
        }
        facts.pages = static_cast<int>(QPDFPageDocumentHelper(pdf).getAllPages().size());
    } catch (const std::exception& error) {
        throw std::runtime_error(error.what());
    }
    return facts;
}

PersonalPaperLibrary::PersonalPaperLibrary(const fs::path& folder) {
    const fs::path absolute = fs::absolute(folder).lexically_normal();
    for (fs::path step = absolute;; step = step.parent_path()) {
        if (linked(step)) refuse(LIBRARY_LINKED);
        if (step == step.parent_path()) break;
    }
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(absolute, error))) refuse(LIBRARY_MISSING);
    root_ = fs::canonical(absolute);
}

fs::path PersonalPaperLibrary::safe(const Json& relative) const {
    if (!relative.is_string()) refuse(PLACE_INVALID);
    const std::string& text = relative.get_ref<const std::string&>();
    const fs::path path(text);
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory() ||
        text.find(':') != std::string::npos || text.find('\0') != std::string::npos)
        refuse(PLACE_OUTSIDE);
    for (const auto& element : path) {
        if (element == "..") refuse(PLACE_OUTSIDE);
    }
    const fs::path joined = (text.empty() || text == ".") ? root_ : (root_ / path).lexically_normal();
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(joined, error);
    if (error || !within(resolved, root_)) refuse(PLACE_ESCAPES);
    for (fs::path step = joined; within(step, root_); step = step.parent_path()) {
        if (linked(step)) refuse(PLACE_LINKED);
        if (step == root_ || step == step.parent_path()) break;
    }
    return joined;
}

std::string PersonalPaperLibrary::identity(const std::string& relative) {
    return "local_" + zav_worker::sha256_hex(relative).substr(0, 32);
}

std::string PersonalPaperLibrary::relative_of(const fs::path& path) const {
    const fs::path relative = path.lexically_normal().lexically_relative(root_);
    const std::string text = relative.generic_string();
    return text == "." ? std::string() : text;
}

Json PersonalPaperLibrary::entries() {
    Json folders = Json::array();
    Json documents = Json::array();
    std::map<std::string, std::string> index;
    std::function<void(const fs::path&)> walk = [&](const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        std::vector<fs::path> subfolders;
        for (const std::string& name : names) {
            const fs::path path = folder / name;
            struct stat status{};
            if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) continue;
            if (S_ISDIR(status.st_mode)) {
                if (!name.starts_with(".")) subfolders.push_back(path);
                continue;
            }
            if (!S_ISREG(status.st_mode) || !pdf_name(path)) continue;
            const std::string relative = relative_of(path);
            const std::string id = identity(relative);
            Json document = Json::object();
            document["id"] = id;
            document["title"] = path.stem().string();
            document["titleZh"] = path.stem().string();
            document["folder"] = relative_of(folder);
            document["relative"] = relative;
            document["size"] = static_cast<std::uint64_t>(status.st_size);
            document["publishedAt"] = local_date(status.st_mtim.tv_sec);
            document["contentVersion"] = std::to_string(status.st_size) + ":" +
                                         std::to_string(nanoseconds(status.st_mtim)) + ":" +
                                         std::to_string(nanoseconds(status.st_ctim)) + ":" +
                                         std::to_string(status.st_ino) + ":" + std::to_string(status.st_dev);
            documents.push_back(std::move(document));
            index[id] = relative;
        }
        for (const fs::path& subfolder : subfolders) {
            folders.push_back(relative_of(subfolder));
            walk(subfolder);
        }
    };
    walk(root_);
    index_ = std::move(index);
    indexed_ = true;
    return Json{{"root", root_.string()}, {"folders", std::move(folders)}, {"documents", std::move(documents)}};
}

fs::path PersonalPaperLibrary::find(const std::string& id) {
    if (id.size() != 38 || !id.starts_with("local_") ||
        !std::all_of(id.begin() + 6, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        refuse(LOCAL_ID_INVALID);
    if (!indexed_) entries();
    const auto found = index_.find(id);
    if (found == index_.end()) refuse(LOCAL_MISSING);
    const fs::path path = safe(found->second);
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) refuse(LOCAL_MISSING);
    return path;
}

Json PersonalPaperLibrary::create_folder(const Json& name) {
    if (!name.is_string()) refuse(LIBRARY_FOLDER_NAME);
    const std::string text = name.get<std::string>();
    const bool blank = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
    const bool bad_character = std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 32 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
    });
    const std::string base = lower(text.substr(0, text.find('.')));
    static const std::array<std::string_view, 4> devices{"con", "prn", "aux", "nul"};
    const bool device = std::find(devices.begin(), devices.end(), base) != devices.end() ||
                        (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' &&
                         base[3] <= '9');
    if (blank || characters(text) > MAX_LIBRARY_FOLDER_NAME || bad_character || text.ends_with(' ') ||
        text.ends_with('.') || device)
        refuse(LIBRARY_FOLDER_NAME);
    const fs::path path = root_ / text;
    if (exists_here(path)) refuse(FOLDER_EXISTS);
    if (!fs::create_directory(path)) refuse(FOLDER_EXISTS);
    return entries();
}

Json PersonalPaperLibrary::remove(const std::string& id, const TrashFunction& trash) {
    const fs::path path = find(id);
    const bool moved = trash ? trash(path) : move_to_trash(path);
    if (!moved) refuse(TRASH_FAILED);
    index_.clear();
    indexed_ = false;
    return entries();
}

fs::path PersonalPaperLibrary::folder(const Json& relative) const {
    const fs::path path = safe(relative);
    struct stat status{};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) refuse(TARGET_FOLDER_MISSING);
    return path;
}

Json PersonalPaperLibrary::delete_folder(const Json& relative) {
    const fs::path path = folder(relative);
    if (path == root_) refuse(ROOT_NOT_DELETABLE);
    for (auto it = fs::recursive_directory_iterator(path); it != fs::recursive_directory_iterator(); ++it) {
        if (linked(it->path())) refuse(FOLDER_HAS_LINKS);
    }
    std::vector<std::string> children;
    for (const auto& entry : fs::directory_iterator(path)) children.push_back(entry.path().filename().string());
    std::sort(children.begin(), children.end());
    const std::string folder_relative = relative_of(path);
    const std::string parent_relative = relative_of(path.parent_path());
    const auto in_parent = [&](const std::string& name) {
        return parent_relative.empty() ? name : parent_relative + "/" + name;
    };
    for (const std::string& name : children) {
        if (exists_here(safe(in_parent(name)))) throw PaperFolderCollision(name);
    }

    const Json listing = entries();
    Json relocated = Json::object();
    for (const Json& document : listing["documents"]) {
        const std::string old_relative = document["relative"];
        if (!old_relative.starts_with(folder_relative + "/")) continue;
        relocated[document["id"].get<std::string>()] =
            identity(in_parent(old_relative.substr(folder_relative.size() + 1)));
    }

    std::vector<std::pair<fs::path, fs::path>> moved;
    try {
        for (const std::string& name : children) {
            const fs::path target = safe(in_parent(name));
            if (!rename_no_replace(path / name, target)) refuse(PARENT_NAME_APPEARED);
            moved.emplace_back(path / name, target);
        }
        fs::remove(path);
    } catch (const std::exception&) {
        bool all_back = true;
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            try {
                if (!rename_no_replace(it->second, it->first)) all_back = false;
            } catch (const std::exception&) {
                all_back = false;
            }
        }
        index_.clear();
        indexed_ = false;
        refuse(all_back ? DISSOLVE_RESTORED : DISSOLVE_PARTIAL);
    }
    Json answer = entries();
    answer["relocated"] = std::move(relocated);
    return answer;
}

Json PersonalPaperLibrary::import_files(const std::vector<fs::path>& sources, const Json& target,
                                        const CopyFunction& copy) {
    const fs::path destination_folder = folder(target);
    Json imported = Json::array();
    Json failures = Json::array();
    for (const fs::path& source : sources) {
        const fs::path temporary = destination_folder / (".zav-import-" + random_hex32() + ".tmp");
        try {
            std::error_code error;
            const auto size = fs::file_size(source, error);
            if (!pdf_name(source) || !fs::is_regular_file(source, error) || error || size < 1 ||
                size > MAX_IMPORT_BYTES)
                refuse(IMPORT_NOT_PDF_FILE);
            const fs::path destination = destination_folder / source.filename();
            if (exists_here(destination)) refuse(IMPORT_EXISTS);
            (copy ? copy : CopyFunction(copy_content))(source, temporary);
            struct stat status{};
            if (::stat(source.c_str(), &status) == 0) {
                const struct timespec times[2] = {status.st_atim, status.st_mtim};
                ::utimensat(AT_FDCWD, temporary.c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
            char head[5] = {};
            std::ifstream in(temporary, std::ios::binary);
            in.read(head, sizeof head);
            if (in.gcount() != 5 || std::string_view(head, 5) != "%PDF-") refuse(IMPORT_NOT_PDF);
            in.close();
            PdfFacts facts;
            try {
                facts = pdf_facts(temporary);
            } catch (const std::exception& error) {
                // The reader's text names the temporary file's full path.
                log_import_failure(source, error);
                refuse(PDF_UNREADABLE);
            }
            if (facts.encrypted || facts.pages < 1 || facts.pages > MAX_IMPORT_PAGES) refuse(IMPORT_UNSUPPORTED);
            if (::link(temporary.c_str(), destination.c_str()) != 0) {
                if (errno == EEXIST) refuse(IMPORT_EXISTS);
                io_failure("link", destination, errno);
            }
            ::unlink(temporary.c_str());
            imported.push_back(identity(relative_of(destination)));
        } catch (const PaperError& error) {
            failures.push_back(source.filename().string() + "：" + error.what());
        } catch (const std::exception& error) {
            // A file-system failure names paths of this machine: the log
            // keeps them, the user sees our own text.
            log_import_failure(source, error);
            failures.push_back(source.filename().string() + "：" + std::string(OPERATION_INCOMPLETE));
        }
        ::unlink(temporary.c_str());
    }
    Json answer = entries();
    answer["imported"] = std::move(imported);
    answer["failures"] = std::move(failures);
    return answer;
}

Json PersonalPaperLibrary::move(const std::string& id, const Json& target) {
    const fs::path path = find(id);
    const fs::path destination = folder(target) / path.filename();
    if (destination.lexically_normal() == path.lexically_normal()) {
        Json answer = entries();
        answer["selected"] = id;
        return answer;
    }
    if (exists_here(destination)) refuse(MOVE_EXISTS);
    if (::link(path.c_str(), destination.c_str()) != 0) {
        if (errno == EEXIST) refuse(MOVE_EXISTS);
        io_failure("link", destination, errno);
    }
    if (::unlink(path.c_str()) != 0) {
        const int error = errno;
        ::unlink(destination.c_str());
        io_failure("unlink", path, error);
    }
    Json answer = entries();
    answer["selected"] = identity(relative_of(destination));
    return answer;
}

}  // namespace zav_documents

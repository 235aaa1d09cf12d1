/*
 * Keeps the user's application icon choice and their own pictures in one JSON preference file, and
 * puts the chosen icon on the windows. A change runs through request(): the file is loaded and
 * checked in full by stored(), the loaded state is edited in memory, the icon is built from it,
 * and only then is the file written and the icon shown. No parsed state is kept between calls, so
 * the file is the single source of truth. Refusals are thrown as IconError, while a failed open or
 * read of the file surfaces as a system or runtime error.
 */
#include "zav_desktop/qt/icon_preferences.h"

#include <QApplication>
#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zav_desktop {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using State = IconPreferences::State;

namespace {

constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::string_view ACTIONS[] = {"status", "select", "import", "replace", "remove", "resize"};
constexpr std::string_view REQUEST_KEYS[] = {"id", "name", "size", "action", "dataUrl"};

IconError refused(std::string_view text) { return IconError(std::string(text)); }

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

// Width and height from the PNG header, without decoding; nothing when the
// bytes do not start with a PNG signature and an IHDR chunk.
std::optional<std::pair<quint32, quint32>> png_header_size(const QByteArray& bytes) {
    // A PNG starts with 8 signature bytes, then a 4-byte chunk length, the chunk type at offset
    // 12, and big-endian width and height at 16 and 20. Hence at least 24 bytes are needed; width
    // bytes 00 00 02 00 read as 512.
    if (bytes.size() < 24 || std::memcmp(bytes.constData(), PNG_SIGNATURE, 8) != 0) return std::nullopt;
    if (std::memcmp(bytes.constData() + 12, "IHDR", 4) != 0) return std::nullopt;
    return std::pair{qFromBigEndian<quint32>(bytes.constData() + 16), qFromBigEndian<quint32>(bytes.constData() + 20)};
}

// A fresh ARGB32 copy: no text chunks or resolution of the source survive,
// so encoding the same pixels always gives the same bytes.
QImage canonical(const QImage& decoded) {
    const QImage argb = decoded.convertToFormat(QImage::Format_ARGB32);
    QImage fresh(argb.width(), argb.height(), QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        // Both images have the same width and 32-bit format, so their rows are equally long and
        // can be copied whole.
        std::memcpy(fresh.scanLine(y), argb.constScanLine(y), static_cast<std::size_t>(argb.bytesPerLine()));
    }
    return fresh;
}

// Counts a character outside the basic plane as one, where QString::size() would count two.
// clean_name() cuts by the same measure, so a name it shortened passes the length check in
// stored().
qsizetype code_points(const QString& text) { return static_cast<qsizetype>(text.toUcs4().size()); }

bool is_whole(const Json& value) { return value.is_number_integer() || value.is_number_unsigned(); }

// The preference file's bytes, or nothing when it does not exist. A link
// is never followed.
std::optional<QByteArray> read_file(const fs::path& file) {
#ifdef Q_OS_UNIX
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a link. The checks
    // below use the open descriptor, so they describe the very file being read even if the path is
    // swapped meanwhile.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) throw refused(ICON_SETTINGS_READ_FAILED);
        throw std::system_error(errno, std::generic_category(), "open " + file.string());
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw refused(ICON_SETTINGS_READ_FAILED);
    }
    if (info.st_size > MAX_PREFERENCE_BYTES) {
        ::close(fd);
        throw refused(ICON_SETTINGS_TOO_LARGE);
    }
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // close() may overwrite errno, so it is saved first.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "read " + file.string());
        }
        if (got == 0) break;
        bytes.append(buffer, got);
        // The size from fstat is only a snapshot; a file that grows while being read is still
        // stopped here.
        if (bytes.size() > MAX_PREFERENCE_BYTES) {
            ::close(fd);
            throw refused(ICON_SETTINGS_TOO_LARGE);
        }
    }
    ::close(fd);
    return bytes;
#else
    const QFileInfo info(qpath(file));
    if (!info.exists() && !info.isSymLink()) return std::nullopt;
    if (info.isSymLink() || info.isJunction() || !info.isFile()) throw refused(ICON_SETTINGS_READ_FAILED);
    if (info.size() > MAX_PREFERENCE_BYTES) throw refused(ICON_SETTINGS_TOO_LARGE);
    QFile in(qpath(file));
    if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error("open " + file.string());
    // Asking for one byte more than the limit reveals a file that has grown since the size check.
    QByteArray bytes = in.read(MAX_PREFERENCE_BYTES + 1);
    if (bytes.size() > MAX_PREFERENCE_BYTES) throw refused(ICON_SETTINGS_TOO_LARGE);
    return bytes;
#endif
}

// Reduces a path to its last component, with either kind of slash: "C:\icons\cat.png" gives
// "cat.png". A name that is blank, or ends in a slash as "icons/" does, leaves nothing and gets
// the default name.
std::string clean_name(const QString& raw) {
    QString name = raw;
    name.replace('\\', '/');
    name = name.mid(name.lastIndexOf('/') + 1).trimmed();
    const QList<uint> points = name.toUcs4();
    if (points.size() > MAX_ICON_NAME_CHARS) {
        name = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), MAX_ICON_NAME_CHARS);
    }
    if (name.isEmpty()) return std::string(DEFAULT_ICON_NAME);
    return name.toStdString();
}

}  // namespace

// The id is derived from the re-encoded picture, so the same pixels give the same id and
// duplicates can be found by id alone. stored() recomputes it for saved pictures, so changing the
// pixel format or PNG encoding in decode_icon() would make it refuse files already on disk.
std::string custom_identity(const QByteArray& png) {
    return "custom-" + QCryptographicHash::hash(png, QCryptographicHash::Sha256).toHex().toStdString();
}

// Turns a data URL into a picture and its normalised PNG bytes. The checks run from cheap to
// costly: text length before base64, byte count before the header, and header dimensions before
// any pixels are decoded, so a small file that declares a huge image is refused without allocating
// it.
DecodedIcon decode_icon(const Json& data_url) {
    if (!data_url.is_string()) throw refused(ICON_INVALID_IMAGE);
    const QString text = QString::fromStdString(data_url.get<std::string>());
    if (!text.startsWith(QString::fromUtf8(PNG_DATA_URL_PREFIX.data(), PNG_DATA_URL_PREFIX.size())) ||
        text.size() > MAX_DATA_URL_CHARS) {
        throw refused(ICON_INVALID_IMAGE);
    }
    // Characters outside Latin-1 become '?', which the strict decoder refuses.
    const auto decoded = QByteArray::fromBase64Encoding(text.mid(text.indexOf(',') + 1).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw refused(ICON_INVALID_ENCODING);
    const QByteArray& bytes = *decoded;
    if (bytes.size() > MAX_PNG_BYTES) throw refused(ICON_IMAGE_TOO_LARGE);
    const auto size = png_header_size(bytes);
    if (!size || size->first != CUSTOM_ICON_SIDE || size->second != CUSTOM_ICON_SIDE) {
        throw refused(ICON_RESIZE_REQUIRED);
    }
    QImage image;
    if (!image.loadFromData(bytes, "PNG") || image.width() != CUSTOM_ICON_SIDE || image.height() != CUSTOM_ICON_SIDE) {
        throw refused(ICON_READ_FAILED);
    }
    image = canonical(image);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // The returned bytes come from this re-encoding and not from the input; they are what gets
    // hashed and stored.
    if (!image.save(&buffer, "PNG") || png.isEmpty()) throw refused(ICON_SAVE_FAILED);
    return {png, image};
}

IconPreferences::IconPreferences(fs::path folder, QIcon default_icon, QWidget* window,
                                 std::optional<fs::path> frontend)
    : file_(std::move(folder) / ICON_PREFERENCE_FILE),
      default_icon_(std::move(default_icon)),
      window_(window),
      frontend_(std::move(frontend)) {
    // icon_for() dereferences frontend_ whenever an id is in the catalogue, which holds because
    // the catalogue is filled only when frontend_ is set.
    if (frontend_) catalog_ = builtin_catalog(*frontend_);
    builtin_ids_.insert("default");
    for (const auto& [id, entry] : catalog_) builtin_ids_.insert(id);
}

bool IconPreferences::builtin(const std::string& id) const { return builtin_ids_.count(id) != 0; }

// Loads the file and checks all that later code relies on, so callers can index the fields without
// testing them again. A missing file is a normal first start and yields the default state without
// creating anything. One bad entry refuses the whole file; nothing is dropped silently.
State IconPreferences::stored() const {
    const auto bytes = read_file(file_);
    if (!bytes) return State{{"version", 1}, {"selected", "default"}, {"custom", State::array()}};
    try {
        State state = State::parse(bytes->constData(), bytes->constData() + bytes->size());
        // A missing version becomes null and fails is_whole(), as does 1.0, which is a float.
        if (!state.is_object() || !is_whole(state.value("version", Json())) || state["version"] != 1) {
            throw refused(ICON_SETTINGS_READ_FAILED);
        }
        const State& selected = state.at("selected");
        if (!selected.is_string()) throw refused(ICON_SETTINGS_READ_FAILED);
        // Retired ids are mapped to "default" before the selection is checked below, so a file
        // that still names one loads. The change reaches the disk only with the next write.
        for (const std::string_view retired : RETIRED_ICONS) {
            if (selected.get<std::string>() == retired) state["selected"] = "default";
        }
        const State& custom = state.at("custom");
        if (!custom.is_array() || custom.size() > MAX_ICONS) throw refused(ICON_SETTINGS_READ_FAILED);
        std::set<std::string> seen;
        for (const State& entry : custom) {
            if (!entry.is_object() || !entry.at("id").is_string() || !entry.at("name").is_string()) {
                throw refused(ICON_SETTINGS_READ_FAILED);
            }
            const DecodedIcon picture = decode_icon(Json(entry.at("dataUrl")));
            const std::string id = entry.at("id").get<std::string>();
            // The id must match the picture, must not shadow a built-in one and must occur once,
            // since lookups by id take the first match.
            if (id != custom_identity(picture.png) || builtin(id) || !seen.insert(id).second) {
                throw refused(ICON_SETTINGS_READ_FAILED);
            }
            if (code_points(QString::fromStdString(entry.at("name").get<std::string>())) > MAX_ICON_NAME_CHARS) {
                throw refused(ICON_SETTINGS_READ_FAILED);
            }
        }
        const std::string choice = state["selected"].get<std::string>();
        // The selection can only be judged after the loop, when the custom ids are known.
        if (!builtin(choice) && seen.count(choice) == 0) throw refused(ICON_SETTINGS_READ_FAILED);
        if (state.contains("macosSizes")) {
            const State& sizes = state["macosSizes"];
            if (!sizes.is_object() || sizes.size() > MAX_DOCK_SIZE_ENTRIES) throw refused(ICON_SETTINGS_READ_FAILED);
            for (const auto& [key, value] : sizes.items()) {
                if (code_points(QString::fromStdString(key)) > MAX_ICON_NAME_CHARS || !is_whole(value) ||
                    value.get<long long>() < DOCK_MIN_PERCENT || value.get<long long>() > DOCK_MAX_PERCENT) {
                    throw refused(ICON_SETTINGS_READ_FAILED);
                }
            }
        }
        return state;
    } catch (const Json::exception&) {
        throw refused(ICON_SETTINGS_READ_FAILED);
    } catch (const IconError&) {
        // A stored picture that no longer decodes is a bad file, whatever
        // the decoder said about it.
        throw refused(ICON_SETTINGS_READ_FAILED);
    }
}

State IconPreferences::read() const { return expose(stored()); }

// Prepares the state for the caller. On macOS it adds "dockSize", worked out from the selected
// icon: its own entry in "macosSizes" if there is one, otherwise a default that differs between
// built-in and custom icons. The field is derived, so any earlier copy is removed first and
// write() strips it too.
State IconPreferences::expose(const State& state) const {
    State answer = state;
    answer.erase("dockSize");
#ifdef Q_OS_MACOS
    const std::string selected = answer.value("selected", "default");
    const int fallback = builtin(selected) ? MACOS_BUILTIN_PERCENT : DOCK_MAX_PERCENT;
    int value = fallback;
    if (answer.contains("macosSizes") && answer["macosSizes"].contains(selected)) {
        value = answer["macosSizes"][selected].get<int>();
    }
    answer["dockSize"] = {{"value", value}, {"default", fallback}, {"min", DOCK_MIN_PERCENT}, {"max", DOCK_MAX_PERCENT}};
#endif
    return answer;
}

void IconPreferences::write(const State& state) const {
    State saved = state;
    saved.erase("dockSize");
    const std::string text = saved.dump() + "\n";
    std::error_code error;
    // The error is not examined here: if the folder could not be made, opening the file below
    // fails and is reported as a failed save.
    fs::create_directories(file_.parent_path(), error);
    // An atomic replacement of a link would write through it to its target.
    const QFileInfo info(qpath(file_));
    if (info.isSymLink() || (info.exists() && !info.isFile())) throw refused(ICON_SETTINGS_SAVE_FAILED);
    // QSaveFile writes to a temporary file and replaces the real one in commit(), so a failed or
    // short write leaves the previous preferences intact.
    QSaveFile out(qpath(file_));
    if (!out.open(QIODevice::WriteOnly) ||
        out.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !out.commit()) {
        throw refused(ICON_SETTINGS_SAVE_FAILED);
    }
}

// Builds the icon without changing anything. The catalogue is asked first, then "default", then
// the custom pictures; an id found in none of them is refused.
QIcon IconPreferences::icon_for(const State& state) const {
    const std::string selected = state.value("selected", "default");
    if (catalog_.count(selected) != 0) {
        const QImage picture = builtin_image(*frontend_, selected);
#ifdef Q_OS_MACOS
        return icon_from(macos_icon_images(picture, expose(state)["dockSize"]["value"].get<int>(), true));
#else
        return icon_from(icon_images(picture));
#endif
    }
    if (selected == "default") return default_icon_;
    for (const State& entry : state.at("custom")) {
        if (entry.at("id") != selected) continue;
        const DecodedIcon picture = decode_icon(Json(entry.at("dataUrl")));
#ifdef Q_OS_MACOS
        return icon_from(macos_icon_images(picture.image, expose(state)["dockSize"]["value"].get<int>(), false));
#else
        return QIcon(QPixmap::fromImage(picture.image));
#endif
    }
    throw refused(ICON_NOT_FOUND);
}

// Callers that have already built the icon pass it in, which saves decoding the picture again;
// otherwise it is built from the state. Besides the application default, existing top-level
// windows are set explicitly.
void IconPreferences::apply(const State& state, std::optional<QIcon> icon) const {
    const QIcon shown = icon ? *icon : icon_for(state);
    if (qApp != nullptr) {
        QApplication::setWindowIcon(shown);
        for (QWidget* top : QApplication::topLevelWidgets()) top->setWindowIcon(shown);
    }
    if (window_) window_->setWindowIcon(shown);
}

State IconPreferences::request(const Json& request) const {
    if (!request.is_object()) throw refused(ICON_UNSUPPORTED_REQUEST);
    // An unknown key refuses the whole request before the file is even read.
    for (const auto& [key, value] : request.items()) {
        if (std::find(std::begin(REQUEST_KEYS), std::end(REQUEST_KEYS), key) == std::end(REQUEST_KEYS)) {
            throw refused(ICON_UNSUPPORTED_REQUEST);
        }
    }
    const Json action_value = request.value("action", Json());
    // A value that is not a string becomes an empty action, which is not in the list and so is
    // refused.
    const std::string action = action_value.is_string() ? action_value.get<std::string>() : std::string();
    if (std::find(std::begin(ACTIONS), std::end(ACTIONS), action) == std::end(ACTIONS)) {
        throw refused(ICON_UNSUPPORTED_ACTION);
    }
    State state = stored();
    // A status request ends here, with no icon built and nothing written.
    if (action == "status") return expose(state);
    const Json id_value = request.value("id", Json());
    const std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();
    State& custom = state["custom"];
    // Gives the position of a custom icon, or -1. The position holds only until the list is
    // changed.
    auto custom_at = [&custom](const std::string& wanted) {
        for (std::size_t i = 0; i < custom.size(); ++i) {
            if (custom[i]["id"] == wanted) return static_cast<std::ptrdiff_t>(i);
        }
        return std::ptrdiff_t{-1};
    };

    if (action == "resize") {
#ifndef Q_OS_MACOS
        throw refused(ICON_RESIZE_MACOS_ONLY);
#else
        const Json size = request.value("size", Json());
        if (!is_whole(size) || size.get<long long>() < DOCK_MIN_PERCENT || size.get<long long>() > DOCK_MAX_PERCENT) {
            throw refused(DOCK_SIZE_RANGE);
        }
        // The size applies to the selected icon, so a request made for another one, for instance
        // after the selection moved on, is refused instead of resizing the wrong icon.
        if (id != state["selected"].get<std::string>()) throw refused(ICON_SELECTION_CHANGED);
        state["macosSizes"][id] = size.get<int>();
#endif
    } else if (action == "import" || action == "replace") {
        std::ptrdiff_t replaced = -1;
        if (action == "replace") {
            replaced = id_value.is_string() ? custom_at(id) : -1;
            if (replaced < 0) throw refused(ICON_REPLACED_MISSING);
        }
        const DecodedIcon picture = decode_icon(request.value("dataUrl", Json()));
        const std::string identity = custom_identity(picture.png);
        // The name comes from the request, else from the icon being replaced, else from the
        // default.
        QString raw = QString::fromUtf8(DEFAULT_ICON_NAME.data(), DEFAULT_ICON_NAME.size());
        if (request.contains("name")) {
            if (!request["name"].is_string()) throw refused(ICON_INVALID_NAME);
            raw = QString::fromStdString(request["name"].get<std::string>());
        } else if (replaced >= 0) {
            raw = QString::fromStdString(custom[replaced]["name"].get<std::string>());
        }
        const State entry = {{"id", identity},
                             {"name", clean_name(raw)},
                             {"dataUrl", std::string(PNG_DATA_URL_PREFIX) + picture.png.toBase64().toStdString()}};
        const std::ptrdiff_t existing = custom_at(identity);
        std::string old_identity;
        // With icons A and B, replacing A by a new picture C overwrites A in place. Replacing A by
        // B's own picture removes A and keeps B's entry, name included, because an id may occur
        // only once. Replacing A by its own picture just refreshes the entry, for example with a
        // new name.
        if (replaced >= 0) {
            old_identity = custom[replaced]["id"].get<std::string>();
            if (old_identity == identity) {
                custom[replaced] = entry;
            } else if (existing >= 0) {
                custom.erase(custom.begin() + replaced);
            } else {
                custom[replaced] = entry;
            }
        } else if (existing < 0) {
            // Importing a picture that is already in the list adds nothing and just selects it, so
            // it works even when the list is full.
            if (custom.size() >= MAX_ICONS) throw refused(ICON_LIMIT_REACHED);
            custom.push_back(entry);
        }
        state["selected"] = identity;
        if (!old_identity.empty() && old_identity != identity && state.contains("macosSizes")) {
            State& sizes = state["macosSizes"];
            if (sizes.contains(old_identity)) {
                // The size set for the old picture passes to its replacement, unless that one
                // already has its own. The old key is then dropped.
                if (!sizes.contains(identity)) sizes[identity] = sizes[old_identity];
                sizes.erase(old_identity);
            }
        }
    } else {
        const std::ptrdiff_t index = id_value.is_string() ? custom_at(id) : -1;
        if (!id_value.is_string() || (!builtin(id) && index < 0)) throw refused(ICON_NOT_FOUND);
        if (action == "select") {
            state["selected"] = id;
        } else {
            // The id passed the check above, so a negative index here means a built-in icon.
            if (index < 0) throw refused(ICON_BUILTIN_NOT_REMOVABLE);
            custom.erase(custom.begin() + index);
            if (state.contains("macosSizes")) state["macosSizes"].erase(id);
            // Removing the selected icon must also move the selection, or stored() would refuse
            // the file on the next load.
            if (state["selected"] == id) state["selected"] = "default";
        }
    }
    // The icon is built before the file is written, so a picture that cannot be shown throws while
    // the file and the windows are still unchanged. A failed write likewise leaves the windows as
    // they were.
    const QIcon icon = icon_for(state);
    write(state);
    apply(state, icon);
    return expose(state);
}

}  // namespace zav_desktop

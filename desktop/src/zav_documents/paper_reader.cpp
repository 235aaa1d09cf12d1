// The reading side of the paper store: annotations with revisions, the
// annotated export through qpdf and page rendering through Qt PDF.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QLockFile>
#include <QPdfDocument>
#include <QPdfSelection>
#include <QString>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cmath>
#include <set>

#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"
#include "zav_documents/paper_library.h"
#include "zav_documents/papers.h"

namespace zav_documents {

namespace fs = std::filesystem;
using namespace paper_text;

namespace {

[[noreturn]] void refuse(std::string_view message) { throw PaperError(message); }

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a text limit treats
// Chinese and Latin letters alike: "读过" is six bytes but counts as 2.
std::size_t characters(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Goes by the JSON type and not the value, so 3 passes while 3.0 and "3" do not. Callers test this
// before get<long long>().
bool whole(const Json& value) { return value.is_number_integer(); }

// Both ends count as valid, 0 and 1 included. The type test comes first because get<double>()
// throws on a string or null.
bool fraction(const Json& value) {
    return value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() >= 0.0 &&
           value.get<double>() <= 1.0;
}

std::string random_hex32() {
    std::string uuid = zav_worker::random_uuid();
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    return uuid;
}

// Returns nullopt when the file cannot be opened, is not a regular file or exceeds the limit.
// O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from hanging
// on a named pipe. Size and type come from the open descriptor, so they describe the same file
// that is read.
std::optional<std::string> read_whole(const fs::path& path, std::uintmax_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat status{};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || static_cast<std::uintmax_t>(status.st_size) > limit) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
        // A signal can interrupt the read before any byte arrives; that is a retry and not the end
        // of the file.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // If the file shrank after fstat, the unread tail would otherwise stay in the text as zero
    // bytes.
    text.resize(used);
    return text;
}

// A temporary file removed on every way out unless released.
class Temporary {
public:
    // O_EXCL makes creation fail when the name is already taken, so the destructor can never
    // unlink a file that this object did not create. A throw here skips the destructor, as the
    // object was never completed.
    explicit Temporary(fs::path path) : path_(std::move(path)) {
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) throw fs::filesystem_error("open", path_, std::error_code(errno, std::generic_category()));
        ::close(fd);
    }
    // After export_pdf has renamed the file to its destination, this name no longer exists and the
    // unlink fails without effect. On an exception it removes the half-written file.
    ~Temporary() { ::unlink(path_.c_str()); }
    // A copy would unlink the same path a second time, possibly while the other owner still needs
    // it.
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Highlight colours as RGB fractions.
std::array<double, 3> rgb(const std::string& color) {
    // Any name other than green or pink gets the last value; validate_annotation has already
    // limited the names to three. Each byte becomes a fraction: green's 0x8D is 141, and 141 / 255
    // is about 0.553.
    const unsigned value = color == "green" ? 0x8DE4A7u : color == "pink" ? 0xFFA6CEu : 0xFFE066u;
    return {((value >> 16) & 0xFF) / 255.0, ((value >> 8) & 0xFF) / 255.0, (value & 0xFF) / 255.0};
}

QPDFObjectHandle numbers(std::initializer_list<double> values) {
    QPDFObjectHandle array = QPDFObjectHandle::newArray();
    for (const double value : values) array.appendItem(QPDFObjectHandle::newReal(value, 4));
    return array;
}

// The same characters at which Python's str.splitlines breaks. A CR LF pair counts as two here;
// render joins the pair itself.
bool line_break(char16_t c) {
    return c == u'\n' || c == u'\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// Crop box and clockwise rotation (0, 90, 180, 270) of every page, read with qpdf.
std::vector<std::array<double, 5>> page_geometry(const std::string& path) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    // Throws on a file qpdf cannot parse; render catches that and reports the PDF as unreadable.
    pdf.processFile(path.c_str());
    std::vector<std::array<double, 5>> geometry;
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(pdf).getAllPages()) {
        const QPDFObjectHandle::Rectangle box = page.getCropBox().getArrayAsRectangle();
        // getAttribute also finds a /Rotate inherited from a parent page node, which a plain key
        // lookup on the page would miss.
        QPDFObjectHandle rotate = page.getAttribute("/Rotate", false);
        long long degrees = rotate.isInteger() ? rotate.getIntValue() : 0;
        // The remainder of a negative number is negative in C++, hence the second step: -90 stays
        // -90, plus 360 is 270. 450 becomes 90.
        degrees = ((degrees % 360) + 360) % 360;
        // A PDF rectangle may name any two opposite corners, so they are sorted into left, bottom,
        // right, top. An angle off the quarter turns is rounded down, 100 to 90, so that
        // displayed_box meets just its four cases.
        geometry.push_back({std::min(box.llx, box.urx), std::min(box.lly, box.ury), std::max(box.llx, box.urx),
                            std::max(box.lly, box.ury), static_cast<double>(degrees - degrees % 90)});
    }
    return geometry;
}

// Qt PDF reports a selection in the page's unrotated user space, with y
// measured down from the displayed page height and the crop box ignored.
// This maps such a box to the page as displayed (crop box applied,
// rotation applied, origin top-left), in points.
QRectF displayed_box(const QRectF& reported, const QSizeF& displayed, const std::array<double, 5>& page) {
    // First undoes the downward y to get back to PDF coordinates, then measures from the crop
    // box's top-left corner, and last turns the result clockwise.
    const double x0 = reported.left(), x1 = reported.right();
    const double y1 = displayed.height() - reported.top(), y0 = y1 - reported.height();
    const double left = page[0], bottom = page[1], right = page[2], top = page[3];
    const double width = right - left, height = top - bottom;
    // Unrotated, top-left origin.
    const double u0 = x0 - left, u1 = x1 - left, v0 = top - y1, v1 = top - y0;
    // With a 600 by 800 crop box turned by 90, a box at u 100..200 and v 50..70 lands at x
    // 730..750 and y 100..200: the old distance from the bottom becomes x, and width and height
    // change places.
    switch (static_cast<int>(page[4])) {
        case 90: return QRectF(QPointF(height - v1, u0), QPointF(height - v0, u1));
        case 180: return QRectF(QPointF(width - u1, height - v1), QPointF(width - u0, height - v0));
        case 270: return QRectF(QPointF(v0, width - u1), QPointF(v1, width - u0));
        default: return QRectF(QPointF(u0, v0), QPointF(u1, v1));
    }
}

}  // namespace

PaperService::~PaperService() { close_documents(); }

// ---- annotations ------------------------------------------------------------------

fs::path PaperService::annotation_file(const Json& asset) const {
    // The name depends on the asset's sha256 and not on its id or language, so assets with the
    // same sha256 share one annotation file, and a new sha256 starts without annotations.
    return store_ / ("annotations-" + asset["sha256"].get<std::string>() + ".json");
}

// Run both on items to be saved and on items read back, so a stricter rule here also makes
// existing annotation files that break it unreadable.
void PaperService::validate_annotation(const Json& item) {
    static const std::set<std::string> members{"id", "kind", "page", "text", "color", "quote", "rects"};
    // Seven members, each with a known name, means that none is missing. The lookups below rely on
    // this, since operator[] on a const Json must not be given an absent key.
    if (!item.is_object() || item.size() != members.size()) refuse(ANNOTATION_FORMAT);
    for (const auto& [name, value] : item.items()) {
        if (!members.contains(name)) refuse(ANNOTATION_FORMAT);
    }
    if (!paper_id(item["id"])) refuse(ANNOTATION_ID);
    const Json& page = item["page"];
    // The order matters: whole() guards the conversion, and the lower bound of 1 lets export_pdf
    // subtract 1 from the page without wrapping round.
    const bool page_ok = whole(page) && page.get<long long>() >= 1 && page.get<long long>() <= MAX_ANNOTATION_PAGE;
    const bool kind_ok = item["kind"] == "highlight" || item["kind"] == "note";
    const bool color_ok = item["color"] == "yellow" || item["color"] == "green" || item["color"] == "pink";
    if (!page_ok || !kind_ok || !color_ok) refuse(ANNOTATION_PARAMETERS);
    for (const char* name : {"text", "quote"}) {
        if (!item[name].is_string() || characters(item[name].get<std::string>()) > MAX_ANNOTATION_TEXT)
            refuse(ANNOTATION_TEXT);
    }
    const Json& rects = item["rects"];
    if (!rects.is_array() || rects.empty() || rects.size() > MAX_ANNOTATION_RECTS) refuse(ANNOTATION_RECTS);
    for (const Json& rect : rects) {
        if (!rect.is_array() || rect.size() != 4 ||
            !std::all_of(rect.begin(), rect.end(), [](const Json& v) { return fraction(v); }))
            refuse(ANNOTATION_COORDINATES);
        const double x = rect[0].get<double>(), y = rect[1].get<double>();
        const double w = rect[2].get<double>(), h = rect[3].get<double>();
        // Each number can be a valid fraction while the rectangle still leaves the page: x 0.8
        // with w 0.5 reaches 1.3. Hence the separate limit on the sums; zero width or height is
        // refused too.
        if (w <= 0 || h <= 0 || x + w > MAX_RECT_EXTENT || y + h > MAX_RECT_EXTENT) refuse(ANNOTATION_COORDINATES);
    }
}

Json PaperService::read_annotations(const fs::path& file) {
    struct stat status{};
    // A missing file means no annotations yet, at revision 0. lstat does not follow links, so a
    // dangling link counts as present and is then refused by read_whole instead of passing for an
    // empty record.
    if (::lstat(file.c_str(), &status) != 0 && errno == ENOENT)
        return Json{{"revision", 0}, {"items", Json::array()}};
    try {
        const auto text = read_whole(file, 64 * 1024 * 1024);
        if (!text) refuse(ANNOTATIONS_UNREADABLE);
        const Json record = zav_worker::read_ordered_json(*text);
        if (!record.is_object() || !record.contains("schema") || record["schema"] != ANNOTATION_SCHEMA ||
            !record.contains("revision") || !whole(record["revision"]) || record["revision"].get<long long>() < 0 ||
            !record.contains("items") || !record["items"].is_array())
            refuse(ANNOTATIONS_UNREADABLE);
        // One invalid item rejects the whole record. Dropping it quietly would let the next save
        // write the file back without it.
        for (const Json& item : record["items"]) validate_annotation(item);
        return Json{{"revision", record["revision"]}, {"items", record["items"]}};
    } catch (const std::exception&) {
        refuse(ANNOTATIONS_UNREADABLE);
    }
}

Json PaperService::annotations(const std::string& id, const Json& language) {
    return read_annotations(annotation_file(asset(id, language)));
}

Json PaperService::save_annotation(const std::string& id, const Json& language, const Json& revision,
                                   const Json& item, const Json& remove) {
    const fs::path file = annotation_file(asset(id, language));
    // Held from the read to the write. Otherwise two processes could both read revision 5 and both
    // write revision 6, losing one change. The destructor releases the lock on every way out,
    // exceptions included.
    QLockFile lock(QString::fromStdString(file.string() + ".lock"));
    if (!lock.tryLock(static_cast<int>(ANNOTATION_LOCK_WAIT.count()))) refuse(ANNOTATION_BUSY);
    const Json current = read_annotations(file);
    // The caller must name the revision it last saw. If the file has moved on from 5 to 6, a save
    // based on 5 is refused and the caller has to read again.
    if (!whole(revision) || revision.get<long long>() != current["revision"].get<long long>()) refuse(ANNOTATION_STALE);
    // A removal needs a complete, valid item as well, although just its id is used then.
    validate_annotation(item);
    if (!remove.is_boolean()) refuse(ANNOTATION_OPERATION);
    Json items = Json::array();
    // Leaving out the old item with this id serves both removal and replacement, so ids do not
    // repeat through saves. An edited item moves to the end of the list. Removing an unknown id
    // changes no item but still raises the revision.
    for (const Json& kept : current["items"]) {
        if (kept["id"] != item["id"]) items.push_back(kept);
    }
    if (!remove.get<bool>()) items.push_back(item);
    // Checked after the old copy is gone, so a full list still accepts edits and removals.
    if (items.size() > MAX_ANNOTATIONS) refuse(ANNOTATION_FULL);
    const long long next = revision.get<long long>() + 1;
    atomic_json(file, Json{{"schema", ANNOTATION_SCHEMA}, {"revision", next}, {"items", items}});
    return Json{{"revision", next}, {"items", std::move(items)}};
}

// ---- export -----------------------------------------------------------------------

Json PaperService::export_pdf(const std::string& id, const Json& language, const Json& annotated,
                              const fs::path& destination) {
    const Json found = asset(id, language);
    const fs::path source = asset_file(found);
    std::string extension = destination.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!annotated.is_boolean() || extension != ".pdf" || destination.filename().empty()) refuse(EXPORT_TARGET);
    std::error_code error;
    // Resolves links and dots but tolerates a destination that does not exist yet, so a
    // differently spelled path to the stored original is still recognised.
    const fs::path resolved = fs::weakly_canonical(fs::absolute(destination), error);
    if (!error && resolved == fs::canonical(source)) refuse(EXPORT_OVER_ORIGINAL);

    // Placed beside the destination because rename cannot cross file systems. The random part
    // keeps two exports to the same name from sharing a temporary file.
    Temporary temporary(destination.parent_path() /
                        ("." + destination.filename().string() + "." + random_hex32() + ".tmp"));
    if (!annotated.get<bool>()) {
        // Temporary has already created an empty file under this name, so a copy without
        // overwrite_existing would fail.
        fs::copy_file(source, temporary.path(), fs::copy_options::overwrite_existing);
    } else {
        const Json record = read_annotations(annotation_file(found));
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processFile(source.c_str());
        std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
        // Numbers of the pages already flattened, so a page with several annotations is turned
        // once. Flattening must come before the crop box is read, since it rewrites the page's
        // boxes.
        std::set<std::size_t> upright;
        for (const Json& item : record["items"]) {
            const auto number = item["page"].get<std::size_t>();
            // Refusing here leaves the destination untouched, as the writing so far concerns just
            // the document in memory.
            if (number > pages.size()) refuse(EXPORT_PAGE);
            QPDFPageObjectHelper& page = pages[number - 1];
            if (!upright.contains(number)) {
                // The rectangles were measured on the page as displayed.
                page.flattenRotation();
                upright.insert(number);
            }
            const QPDFObjectHandle::Rectangle crop = page.getCropBox().getArrayAsRectangle();
            const double left = std::min(crop.llx, crop.urx);
            const double top = std::max(crop.lly, crop.ury);
            const double width = std::fabs(crop.urx - crop.llx);
            const double height = std::fabs(crop.ury - crop.lly);
            QPDFObjectHandle quads = QPDFObjectHandle::newArray();
            // Start values beyond any page coordinate, so the first rectangle replaces them all.
            // Validation guarantees at least one rectangle.
            double low_x = 1e300, low_y = 1e300, high_x = -1e300, high_y = -1e300;
            for (const Json& rect : item["rects"]) {
                const double x = rect[0].get<double>(), y = rect[1].get<double>();
                const double w = rect[2].get<double>(), h = rect[3].get<double>();
                // Turns fractions measured down from the top-left into PDF points measured up from
                // the bottom. On a 600 by 800 crop box at the origin, [0.1, 0.2, 0.5, 0.05] gives
                // x 60..360 and y 600..640.
                const double x0 = left + x * width, y0 = top - (y + h) * height;
                const double x1 = left + (x + w) * width, y1 = top - y * height;
                // Corner order is top-left, top-right, bottom-left, bottom-right, the order PDF
                // viewers commonly expect; going round the rectangle instead can draw a twisted
                // highlight.
                for (const double v : {x0, y1, x1, y1, x0, y0, x1, y0}) quads.appendItem(QPDFObjectHandle::newReal(v, 4));
                low_x = std::min(low_x, x0);
                low_y = std::min(low_y, y0);
                high_x = std::max(high_x, x1);
                high_y = std::max(high_y, y1);
            }
            QPDFObjectHandle annotation = QPDFObjectHandle::newDictionary();
            annotation.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
            annotation.replaceKey("/F", QPDFObjectHandle::newInteger(4));
            annotation.replaceKey("/T", QPDFObjectHandle::newUnicodeString(std::string(ANNOTATION_AUTHOR)));
            annotation.replaceKey("/P", page.getObjectHandle());
            const std::string text = item["text"];
            const std::string quote = item["quote"];
            if (item["kind"] == "highlight") {
                annotation.replaceKey("/Subtype", QPDFObjectHandle::newName("/Highlight"));
                annotation.replaceKey("/Rect", numbers({low_x, low_y, high_x, high_y}));
                annotation.replaceKey("/QuadPoints", quads);
                const auto color = rgb(item["color"]);
                annotation.replaceKey("/C", numbers({color[0], color[1], color[2]}));
                annotation.replaceKey("/Contents", QPDFObjectHandle::newUnicodeString(text.empty() ? quote : text));
            } else {
                annotation.replaceKey("/Subtype", QPDFObjectHandle::newName("/Text"));
                // An 18-point square at the top-left of the rectangles' common bounds: bounds of
                // 60..360 by 600..640 give 60, 622, 78, 640.
                annotation.replaceKey("/Rect", numbers({low_x, high_y - 18, low_x + 18, high_y}));
                annotation.replaceKey("/Contents", QPDFObjectHandle::newUnicodeString(text + "\n\n" + quote));
            }
            QPDFObjectHandle page_object = page.getObjectHandle();
            // Annotations already in the PDF are kept: an existing array is extended, and a new
            // one is made just when the page has none.
            QPDFObjectHandle annots = page_object.getKey("/Annots");
            if (!annots.isArray()) {
                annots = QPDFObjectHandle::newArray();
                page_object.replaceKey("/Annots", annots);
            }
            annots.appendItem(pdf.makeIndirectObject(annotation));
        }
        QPDFWriter writer(pdf, temporary.path().c_str());
        writer.write();
    }
    // Replaces an existing destination in one step, so readers see the old file or the finished
    // one. If it fails, the old file stays and the temporary one is removed.
    if (::rename(temporary.path().c_str(), destination.c_str()) != 0)
        throw fs::filesystem_error("rename", destination, std::error_code(errno, std::generic_category()));
    return Json{{"cancelled", false}, {"name", destination.filename().string()}};
}

// ---- rendering -------------------------------------------------------------------------

void PaperService::close_documents() {
    // The rendered pages go as well, so the next render loads the file and draws the page afresh.
    for (OpenDocument& open : documents_) open.document->close();
    documents_.clear();
    renders_.clear();
}

std::size_t PaperService::open_documents() const { return documents_.size(); }

Json PaperService::render(const std::string& id, const Json& language, const Json& page_value,
                          const Json& width_value) {
    const bool language_ok = language.is_string() && (language == "original" || language == "translation" ||
                                                       language == "analysis");
    if (!language_ok || !whole(page_value) || !whole(width_value) || width_value.get<long long>() < MIN_RENDER_WIDTH ||
        width_value.get<long long>() > MAX_RENDER_WIDTH)
        refuse(RENDER_PARAMETERS);
    const Json found = asset(id, language);
    const std::string path = asset_file(found).string();
    const std::string digest = found["sha256"];
    const long long page = page_value.get<long long>();
    const long long width = width_value.get<long long>();

    // documents_ and renders_ are both kept in order of use, oldest first. The digest is part of
    // the key, so new content under the same path is not served from an old entry.
    auto open = std::find_if(documents_.begin(), documents_.end(),
                             [&](const OpenDocument& d) { return d.path == path && d.digest == digest; });
    OpenDocument current;
    if (open != documents_.end()) {
        // Taken out here and appended again below, which marks the document as the most recently
        // used.
        current = std::move(*open);
        documents_.erase(open);
    } else {
        auto document = std::make_shared<QPdfDocument>();
        const auto loaded = document->load(QString::fromStdString(path));
        if (loaded != QPdfDocument::Error::None || document->pageCount() < 1 ||
            document->pageCount() > MAX_DOCUMENT_PAGES) {
            document->close();
            refuse(PDF_UNREADABLE);
        }
        std::vector<std::array<double, 5>> geometry;
        try {
            geometry = page_geometry(path);
        } catch (const std::exception&) {
            document->close();
            refuse(PDF_UNREADABLE);
        }
        // Page sizes come from Qt and boxes from qpdf, joined by page index. Differing page counts
        // would pair a page with the wrong box or read past the end of the geometry.
        if (static_cast<int>(geometry.size()) != document->pageCount()) {
            document->close();
            refuse(PDF_UNREADABLE);
        }
        current = OpenDocument{path, digest, std::move(document), std::move(geometry)};
        // Makes room before the append, closing the least recently used document first. A file
        // that failed to load has thrown by now and evicts nothing.
        while (documents_.size() >= MAX_OPEN_DOCUMENTS) {
            documents_.front().document->close();
            documents_.erase(documents_.begin());
        }
    }
    documents_.push_back(std::move(current));
    QPdfDocument& document = *documents_.back().document;
    const std::vector<std::array<double, 5>> geometry = documents_.back().geometry;

    // The width compared is the one requested, not the possibly smaller one drawn. Looking here
    // before the page range check is sound because results are stored just for pages that passed
    // it.
    auto cached = std::find_if(renders_.begin(), renders_.end(), [&](const RenderResult& r) {
        return r.path == path && r.digest == digest && r.page == page && r.width == width;
    });
    if (cached != renders_.end()) {
        RenderResult hit = std::move(*cached);
        renders_.erase(cached);
        renders_.push_back(std::move(hit));
        return renders_.back().result;
    }

    const int count = document.pageCount();
    // Compared as long long, before the narrowing to int below could turn a huge number into a
    // valid index.
    if (page < 1 || page > count) refuse(PAGE_OUT_OF_RANGE);
    const int index = static_cast<int>(page - 1);
    const QSizeF points = document.pagePointSize(index);
    // Written as a negated comparison so that NaN is refused too. The division below needs a width
    // above zero.
    if (!(points.width() > 0) || !(points.height() > 0)) refuse(PAGE_SIZE_UNSUPPORTED);
    const double ratio = points.height() / points.width();
    if (ratio < MIN_PAGE_RATIO || ratio > MAX_PAGE_RATIO) refuse(PAGE_SIZE_UNSUPPORTED);

    // The largest width that meets three limits: the request, a height of width * ratio within the
    // side limit, and an area of width * width * ratio within the pixel limit. With a ratio of 2,
    // a limit of 8,000,000 pixels would allow 2000 by 4000.
    const double bound = std::min({static_cast<double>(width), MAX_RENDER_SIDE / ratio,
                                   std::sqrt(static_cast<double>(MAX_RENDER_PIXELS) / ratio)});
    const long long render_width = std::max(1LL, static_cast<long long>(bound));
    // Rounding the height up could pass a limit that the width just met, so both limits are
    // applied again. A very flat page still gets one row.
    const long long render_height =
        std::max(1LL, std::min({static_cast<long long>(MAX_RENDER_SIDE), MAX_RENDER_PIXELS / render_width,
                                static_cast<long long>(std::nearbyint(render_width * ratio))}));
    const QImage image = document.render(index, QSize(static_cast<int>(render_width), static_cast<int>(render_height)));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG") || png.isEmpty()) refuse(RENDER_FAILED);

    const QString text = document.getAllText(index).text();
    Json lines = Json::array();
    // Kept in UTF-16 because Qt PDF's selection offsets count those units; offsets into UTF-8
    // would drift after the first non-ASCII character.
    const std::u16string all = text.toStdU16String();
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = start;
        while (end < all.size() && !line_break(all[end])) ++end;
        // Steps over the break, with CR LF as one: in "ab\r\ncd" end goes from 2 to 4, and the
        // next line starts at 4.
        if (end < all.size()) end += (all[end] == u'\r' && end + 1 < all.size() && all[end + 1] == u'\n') ? 2 : 1;
        const std::u16string line = all.substr(start, end - start);
        // Trailing CR and LF are left out of both the text and the selection, while start still
        // moves past them below.
        std::size_t length = line.size();
        while (length > 0 && (line[length - 1] == u'\r' || line[length - 1] == u'\n')) --length;
        const QString content = QString::fromStdU16String(line.substr(0, length));
        if (!QString::fromStdU16String(line).trimmed().isEmpty()) {
            const QRectF box = displayed_box(
                document.getSelectionAtIndex(index, static_cast<int>(start), static_cast<int>(length)).boundingRectangle(),
                points, geometry[static_cast<std::size_t>(index)]);
            // Text without a visible area gives no line, so callers do not get boxes of zero size.
            if (box.width() > 0 && box.height() > 0) {
                // Fractions of the displayed page from its top-left corner, the same form as
                // annotation rectangles, so they hold at any image width.
                lines.push_back(Json{{"text", content.toStdString()},
                                     {"x", box.x() / points.width()},
                                     {"y", box.y() / points.height()},
                                     {"w", box.width() / points.width()},
                                     {"h", box.height() / points.height()}});
            }
        }
        start = end;
    }

    Json ratios = Json::array();
    for (int i = 0; i < count; ++i) {
        const QSizeF size = document.pagePointSize(i);
        // A page without width yields 0.0 instead of being skipped, which keeps ratios[i] in step
        // with page i + 1.
        ratios.push_back(size.width() > 0 ? size.height() / size.width() : 0.0);
    }
    const std::string encoded = "data:image/png;base64," + png.toBase64().toStdString();
    Json result{{"pages", count},
                {"page", page},
                {"imageWidth", image.width()},
                {"imageHeight", image.height()},
                {"image", encoded},
                {"text", text.toStdString()},
                {"lines", std::move(lines)},
                {"ratio", ratio},
                {"ratios", std::move(ratios)}};
    // The cache takes its own copy of the result, so the eviction below cannot affect what is
    // returned. Its size counts the encoded image, not the text or lines.
    renders_.push_back(RenderResult{path, digest, page, width, result, encoded.size()});
    const auto total = [&] {
        std::size_t sum = 0;
        for (const RenderResult& r : renders_) sum += r.characters;
        return sum;
    };
    // Drops the least recently used results until count and total size fit. The size rule stops at
    // one entry, so a single oversized page stays cached.
    while (renders_.size() > MAX_RENDER_RESULTS || (renders_.size() > 1 && total() > MAX_RENDER_CHARACTERS))
        renders_.erase(renders_.begin());
    return result;
}

}  // namespace zav_documents

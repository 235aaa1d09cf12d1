/*
 * Reads exported SVG and PNG files back into memory so their content can be checked, and writes
 * scaled previews and retained copies. Input goes through one bounded read, after which the SVG
 * side makes a single streaming pass that gathers paths, circles, clip paths, panels and texts
 * into one document, while the PNG side takes the header facts first and decodes only if the sides
 * are within limits. Nothing is kept between calls. A failure in these functions surfaces as
 * ExportError, so a caller gets a complete result or an exception.
 */
#include "zav_desktop/qt/verification_atlas_files.h"

#include <QCryptographicHash>
#include <QFile>
#include <QImageReader>
#include <QXmlStreamReader>

#include <fstream>
#include <optional>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace zav_desktop::atlas {

namespace {

constexpr char SVG_NAMESPACE[] = "http://www.w3.org/2000/svg";

// The noreturn mark lets callers use this as a guard and go on as if the checked condition holds.
[[noreturn]] void refuse(const std::string& text) { throw ExportError(text); }

std::string utf8(QStringView text) { return text.toString().toStdString(); }

// The size is tested before the buffer is allocated, so an oversized file costs no memory. A file
// that shrinks between the size query and the read fails the read and is refused; an empty file
// gives an empty string.
std::string read_bounded(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) refuse("No exported file " + file.string());
    const std::uintmax_t size = fs::file_size(file, error);
    if (error || size > MAX_EXPORT_BYTES) refuse("Exported file larger than the check reads: " + file.string());
    std::ifstream in(file, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) refuse("Cannot read " + file.string());
    return bytes;
}

// A presentation property: the attribute, else the style declaration.
std::string property(const QXmlStreamAttributes& attributes, const QString& name) {
    // An attribute that is present but empty still wins over the style text.
    if (attributes.hasAttribute(name)) return utf8(attributes.value(name));
    const QString style = attributes.value(QStringLiteral("style")).toString();
    for (const QString& declaration : style.split(u';', Qt::SkipEmptyParts)) {
        const qsizetype colon = declaration.indexOf(u':');
        // For "fill: none; stroke:#333" and the name "stroke", the second piece splits at its
        // colon into "stroke" and "#333". A piece with no colon, or starting with one, is skipped.
        if (colon > 0 && declaration.left(colon).trimmed() == name) return declaration.mid(colon + 1).trimmed().toStdString();
    }
    return "";
}

// An absent value and one that svg_length rejects both give the fallback, so one odd length does
// not abort the whole document.
double number_or(const std::string& text, double fallback) {
    if (text.empty()) return fallback;
    try {
        return svg_length(text);
    } catch (const ExportError&) {
        return fallback;
    }
}

// One entry per element still open. Children consult the last entry to learn about their direct
// parent.
struct Open {
    QString name;       // local name in the SVG namespace, else empty
    bool clipped = false;
    bool first_group = false;
    bool text = false;
};

}  // namespace

SvgDocument read_svg(const fs::path& file) {
    SvgDocument svg;
    svg.file_text = read_bounded(file);
    // The reader works on the bytes of svg.file_text without copying them, so that string must not
    // change while parsing goes on.
    QXmlStreamReader reader(QByteArray::fromRawData(svg.file_text.data(), static_cast<qsizetype>(svg.file_text.size())));
    std::vector<Open> stack;
    bool seen_group = false;
    std::optional<std::size_t> clip;  // the clip path being read
    std::size_t clip_depth = 0;
    // The open text element: its depth, whether a child element has begun
    // (its direct text stops there), and its texts so far.
    std::optional<std::size_t> text_depth;
    bool text_child = false;
    QString full;
    QString direct;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement()) {
            if (stack.size() >= MAX_SVG_DEPTH) refuse("Exported SVG nests deeper than " + std::to_string(MAX_SVG_DEPTH));
            // Matching goes by namespace, not prefix. A foreign element gets an empty name and
            // matches no branch below, but is still pushed so that depths stay right.
            const bool ours = reader.namespaceUri() == QLatin1String(SVG_NAMESPACE);
            const QString name = ours ? reader.name().toString() : QString();
            const QXmlStreamAttributes attributes = reader.attributes();
            // This points into the stack and is valid only until the push_back at the end of this
            // branch.
            const Open* parent = stack.empty() ? nullptr : &stack.back();
            // Set before the text branch below, so a text element does not count as its own child.
            if (text_depth) text_child = true;
            Open open{name};
            if (name == QLatin1String("g")) {
                open.clipped = attributes.hasAttribute(QStringLiteral("clip-path"));
                open.first_group = !seen_group;
                seen_group = true;
            } else if (name == QLatin1String("path")) {
                SvgPath path;
                path.d = utf8(attributes.value(QStringLiteral("d")));
                path.fill = property(attributes, QStringLiteral("fill"));
                path.stroke = property(attributes, QStringLiteral("stroke"));
                path.dash = dash_text(property(attributes, QStringLiteral("stroke-dasharray")));
                path.in_clipped_group = parent && parent->clipped;
                path.stats = path_stats(path.d);
                // Only direct children of the document's first group qualify; a path in a group
                // nested inside it does not. The copy must come before the move on the next line.
                if (parent && parent->first_group) svg.group_paths.push_back(path);
                svg.paths.push_back(std::move(path));
            } else if (name == QLatin1String("circle")) {
                svg.circles.push_back({number_or(utf8(attributes.value(QStringLiteral("r"))), 0),
                                       property(attributes, QStringLiteral("stroke")),
                                       number_or(property(attributes, QStringLiteral("stroke-width")), 1)});
            } else if (name == QLatin1String("clipPath")) {
                svg.clips.push_back({utf8(attributes.value(QStringLiteral("id"))), {}});
                clip = svg.clips.size() - 1;
                // The element is not pushed yet, so this is its number of ancestors. After its own
                // end tag is popped the stack has that size again, which marks the close.
                clip_depth = stack.size();
            } else if (name == QLatin1String("rect") && clip) {
                std::map<std::string, std::string> values;
                for (const QXmlStreamAttribute& a : attributes) values[utf8(a.qualifiedName())] = utf8(a.value());
                svg.clips[*clip].rects.push_back(std::move(values));
            } else if (name == QLatin1String("svg")) {
                // An empty stack means the root, whose size is the document's. Depth 1 means a
                // direct child of the root, taken as a panel; deeper svg elements are not
                // recorded.
                if (stack.empty()) {
                    svg.width = utf8(attributes.value(QStringLiteral("width")));
                    svg.height = utf8(attributes.value(QStringLiteral("height")));
                } else if (stack.size() == 1) {
                    svg.panels.push_back({utf8(attributes.value(QStringLiteral("width"))),
                                          utf8(attributes.value(QStringLiteral("height"))),
                                          utf8(attributes.value(QStringLiteral("viewBox")))});
                }
            } else if (name == QLatin1String("text") && !text_depth) {
                // A text element inside another does not start a new record; its characters join
                // the outer one.
                open.text = true;
                text_depth = stack.size();
                text_child = false;
                full.clear();
                direct.clear();
            }
            stack.push_back(open);
        } else if (reader.isCharacters() && text_depth) {
            full += reader.text();
            // For <text>A<tspan>B</tspan>C</text>, full becomes "ABC" and direct stays "A", since
            // the flag is not cleared when the child closes.
            if (!text_child) direct += reader.text();
        } else if (reader.isEndElement() && !stack.empty()) {
            // Popping comes first because the depths compared below were taken before their
            // elements were pushed.
            stack.pop_back();
            if (clip && stack.size() == clip_depth) clip.reset();
            if (text_depth && stack.size() == *text_depth) {
                svg.texts.full.push_back(full.toStdString());
                svg.texts.direct.push_back(direct.toStdString());
                text_depth.reset();
            }
        }
    }
    // The loop also ends on a parse error, so malformed or truncated XML is caught here and the
    // partly filled document is dropped.
    if (reader.hasError()) refuse("Exported SVG is not XML: " + reader.errorString().toStdString());
    return svg;
}

SvgTexts svg_texts(const fs::path& file) { return read_svg(file).texts; }

PngInfo png_file_info(const fs::path& file) { return read_png_info(read_bounded(file)); }

QImage load_png(const fs::path& file) {
    const std::string bytes = read_bounded(file);
    const PngInfo info = read_png_info(bytes);
    // Checked on the header's numbers before decoding, so a huge picture is refused before its
    // pixels are allocated.
    if (info.width > MAX_PNG_SIDE || info.height > MAX_PNG_SIDE)
        refuse("PNG " + std::to_string(info.width) + " x " + std::to_string(info.height) + " is larger than the check decodes");
    QImage image;
    if (!image.loadFromData(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())), "PNG") ||
        image.isNull()) {
        refuse("PNG does not decode: " + file.string());
    }
    return image;
}

void save_scaled(const QImage& image, const std::array<std::uint32_t, 2>& size, const fs::path& target) {
    if (image.isNull()) refuse("No picture to scale for " + target.string());
    // The picture is stretched to exactly the given size, so the caller must work out matching
    // sides to keep its proportions. A zero side gives a null image, refused below.
    const QImage scaled = image.scaled(static_cast<int>(size[0]), static_cast<int>(size[1]), Qt::IgnoreAspectRatio,
                                       Qt::SmoothTransformation);
    // The picture is written beside the target and then renamed, so a failed save never leaves a
    // half-written target. The format is named explicitly because the ".partial" suffix does not
    // tell Qt which one to use.
    const fs::path temporary = fs::path(target).concat(".partial");
    if (scaled.isNull() || !scaled.save(QString::fromStdString(temporary.string()), "PNG")) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        refuse("Cannot write " + target.string());
    }
    std::error_code error;
    fs::rename(temporary, target, error);
    if (error) refuse("Cannot write " + target.string() + ": " + error.message());
}

// The copy takes its name from the stem and its extension from the source: "3-map.svg" with stem
// "layout" becomes "layout.svg". An existing file of that name is overwritten.
ordered_json retain_export(const fs::path& source, const fs::path& folder, const std::string& stem) {
    const std::string bytes = read_bounded(source);
    const fs::path target = folder / (stem + source.extension().string());
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Flushing before the test brings out write errors that buffering would otherwise hold
        // back until the stream closes.
        out.flush();
        if (!out) refuse("Cannot write " + target.string());
    }
    // The digest and byte count describe the bytes read from the source, which are the same ones
    // written out; the copy is not read back.
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const std::byte*>(bytes.data()), static_cast<qsizetype>(bytes.size())),
        QCryptographicHash::Sha256);
    return {{"path", target.string()}, {"bytes", bytes.size()}, {"sha256", digest.toHex().toStdString()}};
}

}  // namespace zav_desktop::atlas

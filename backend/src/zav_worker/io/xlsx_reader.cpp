#include "zav_worker/io/xlsx_reader.h"
#include "zav_worker/io/utf8.h"

#include <charconv>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "zav_contracts/json_text.h"
#include "zav_worker/io/xlsx_package.h"

namespace zav_worker::io {

namespace {

constexpr std::size_t MAX_ROW_DIGITS = 7;
constexpr std::size_t MAX_COLUMN_LETTERS = 3;
constexpr std::string_view ROOT_RELS = "_rels/.rels";
constexpr std::string_view OFFICE_DOCUMENT_TYPE = "/officeDocument";
constexpr std::string_view WORKSHEET_TYPE = "/worksheet";
constexpr std::string_view SHARED_STRINGS_TYPE = "/sharedStrings";

[[noreturn]] void invalid() { throw FormatError(std::string(INVALID_LEGACY_TABLE)); }

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

// An attribute by local name (namespace ignored), or nothing.
std::optional<std::string_view> attribute(xlsx::Attributes attributes, std::string_view name) {
    for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
        if (xlsx::local_name(attributes[i]) == name) return std::string_view(attributes[i + 1]);
    }
    return std::nullopt;
}

// ---- Streaming XML with the structural bounds

// What one parse of a member does with its elements; the structural checks
// run for every member whatever the visitor.
class Visitor {
public:
    virtual ~Visitor() = default;
    virtual void start(std::string_view, xlsx::Attributes) {}
    virtual void end(std::string_view) {}
    virtual void characters(std::string_view) {}
};

class BoundedParse : public xlsx::XmlEvents {
public:
    BoundedParse(const Limits& limits, Visitor& visitor)
        : cells_(limits.cells()),
          max_elements_(limits.cells() * XML_ELEMENTS_PER_CELL + XML_ELEMENT_ALLOWANCE),
          visitor_(visitor) {}

    // Parses a member of the package as it is read.
    void run(xlsx::Package& package, const std::string& name) { package.parse(name, *this); }

    void end(std::string_view name) override {
        --depth_;
        visitor_.end(name);
    }
    void characters(std::string_view text) override { visitor_.characters(text); }

    void start(std::string_view name, xlsx::Attributes attributes) override {
        if (++depth_ > MAX_XML_DEPTH || ++elements_ > max_elements_) {
            throw LimitError(std::string(LEGACY_XML_STRUCTURE_BUDGET));
        }
        if (name == "c") check_cell_reference(attributes);
        if (name == "row") check_row_index(attributes);
        visitor_.start(name, attributes);
    }

    void check_cell_reference(xlsx::Attributes attributes) const {
        const auto r = attribute(attributes, "r");
        if (!r) throw FormatError(std::string(INVALID_CELL_COORDINATE));
        std::size_t letters = 0;
        while (letters < r->size() && (*r)[letters] >= 'A' && (*r)[letters] <= 'Z') ++letters;
        const std::string_view digits = r->substr(letters);
        const bool digits_ok = !digits.empty() && digits.size() <= MAX_ROW_DIGITS && digits[0] != '0' &&
                               digits.find_first_not_of("0123456789") == std::string_view::npos;
        if (letters < 1 || letters > MAX_COLUMN_LETTERS || !digits_ok) {
            throw FormatError(std::string(INVALID_CELL_COORDINATE));
        }
        std::int64_t row = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), row);
        if (column_number(r->substr(0, letters)) > MAX_WORKSHEET_COLUMNS || row > cells_) {
            throw LimitError(std::string(LEGACY_WORKSHEET_EXTENT_BUDGET));
        }
    }

    void check_row_index(xlsx::Attributes attributes) const {
        const auto r = attribute(attributes, "r");
        std::int64_t row = 0;
        const bool ok = r && !r->empty() && r->size() <= MAX_ROW_DIGITS &&
                        r->find_first_not_of("0123456789") == std::string_view::npos &&
                        (std::from_chars(r->data(), r->data() + r->size(), row), row >= 1 && row <= cells_);
        if (!ok) throw LimitError(std::string(LEGACY_WORKSHEET_EXTENT_BUDGET));
    }

    std::int64_t cells_;
    std::int64_t max_elements_;
    Visitor& visitor_;
    std::size_t depth_ = 0;
    std::int64_t elements_ = 0;
};

// ---- Parts of the package

// The relationships of a part: id -> (type, target).
struct Relationship {
    std::string type;
    std::string target;
};
class RelationshipsVisitor : public Visitor {
public:
    void start(std::string_view name, xlsx::Attributes attributes) override {
        if (name != "Relationship") return;
        const auto id = attribute(attributes, "Id");
        const auto type = attribute(attributes, "Type");
        const auto target = attribute(attributes, "Target");
        if (!id || !type || !target) invalid();
        relationships[std::string(*id)] = {std::string(*type), std::string(*target)};
    }
    std::map<std::string, Relationship> relationships;
};

class WorkbookVisitor : public Visitor {
public:
    void start(std::string_view name, xlsx::Attributes attributes) override {
        if (name != "sheet") return;
        // The relationship id is the attribute "id" of the relationships namespace.
        const auto id = attribute(attributes, "id");
        if (!id) invalid();
        sheet_ids.emplace_back(*id);
        const auto sheet_name = attribute(attributes, "name");
        sheet_names.emplace_back(sheet_name ? std::string(*sheet_name) : std::string());
    }
    std::vector<std::string> sheet_ids;
    std::vector<std::string> sheet_names;
};

// Collects the text of <t> elements (runs included, phonetic hints left out)
// inside each element named `item`.
class StringsVisitor : public Visitor {
public:
    void start(std::string_view name, xlsx::Attributes) override {
        if (name == "si") {
            current.clear();
            in_item = true;
        } else if (name == "rPh") {
            ++phonetic;
        } else if (name == "t" && in_item && phonetic == 0) {
            in_text = true;
        }
    }
    void end(std::string_view name) override {
        if (name == "si") {
            strings.push_back(unescape_xstring(current));
            in_item = false;
        } else if (name == "rPh") {
            --phonetic;
        } else if (name == "t") {
            in_text = false;
        }
    }
    void characters(std::string_view text) override {
        if (in_text) current.append(text);
    }
    std::vector<std::string> strings;

private:
    std::string current;
    bool in_item = false;
    bool in_text = false;
    int phonetic = 0;
};

std::optional<double> parse_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

class SheetVisitor : public Visitor {
public:
    SheetVisitor(const std::vector<std::string>& shared, std::int64_t cells, const XlsxRowHandler& on_row)
        : shared_(shared), cells_(cells), on_row_(on_row) {}

    void start(std::string_view name, xlsx::Attributes attributes) override {
        if (name == "sheetData") {
            in_data_ = true;
        } else if (!in_data_) {
            return;
        } else if (name == "row") {
            std::int64_t index = 0;
            const auto r = attribute(attributes, "r");  // checked by the structural pass
            std::from_chars(r->data(), r->data() + r->size(), index);
            open_row(index);
        } else if (name == "c") {
            start_cell(attributes);
        } else if (in_cell_) {
            if (name == "f") {
                formula_ = true;
            } else if (name == "v") {
                in_value_ = true;
            } else if (name == "rPh") {
                ++phonetic_;
            } else if (name == "t" && phonetic_ == 0) {
                in_value_ = true;
            }
        }
    }

    void end(std::string_view name) override {
        if (name == "sheetData") {
            in_data_ = false;
        } else if (!in_data_) {
            return;
        } else if (name == "c") {
            finish_cell();
        } else if (name == "v" || name == "t") {
            in_value_ = false;
        } else if (name == "rPh") {
            --phonetic_;
        } else if (name == "row") {
            flush_row();
        }
    }

    void characters(std::string_view text) override {
        if (in_value_) value_.append(text);
    }

    void finish() { flush_row(); }

private:
    void open_row(std::int64_t index) {
        flush_row();
        if (index <= last_row_) throw FormatError(std::string(INVALID_CELL_COORDINATE));
        // Rows missing in between are empty rows.
        while (last_row_ + 1 < index) {
            ++last_row_;
            std::vector<XlsxCell> empty;
            on_row_(empty);
        }
        last_row_ = index;
        row_open_ = true;
        row_.clear();
    }

    void start_cell(xlsx::Attributes attributes) {
        const std::string_view r = *attribute(attributes, "r");  // checked by the structural pass
        std::size_t letters = 0;
        while (letters < r.size() && r[letters] >= 'A' && r[letters] <= 'Z') ++letters;
        std::int64_t row = 0;
        std::from_chars(r.data() + letters, r.data() + r.size(), row);
        if (!row_open_) open_row(row);
        const std::int64_t column = column_number(r.substr(0, letters));
        if (row != last_row_ || column <= static_cast<std::int64_t>(row_.size())) {
            throw FormatError(std::string(INVALID_CELL_COORDINATE));
        }
        count_cells(column - static_cast<std::int64_t>(row_.size()));
        row_.resize(static_cast<std::size_t>(column));
        const auto t = attribute(attributes, "t");
        type_ = t ? std::string(*t) : std::string("n");
        in_cell_ = true;
        formula_ = false;
        value_.clear();
        phonetic_ = 0;
    }

    void finish_cell() {
        XlsxCell& cell = row_.back();
        in_cell_ = false;
        in_value_ = false;
        if (formula_) {
            cell.type = XlsxCell::Type::formula;
            return;
        }
        if (type_ == "n") {
            if (value_.empty()) return;
            const auto number = parse_number(value_);
            if (!number) invalid();
            cell.type = XlsxCell::Type::number;
            cell.number = *number;
        } else if (type_ == "s") {
            const auto index = parse_number(value_);
            if (!index || *index < 0 || *index != static_cast<double>(static_cast<std::size_t>(*index)) ||
                static_cast<std::size_t>(*index) >= shared_.size()) {
                invalid();
            }
            cell.type = XlsxCell::Type::text;
            cell.text = shared_[static_cast<std::size_t>(*index)];
        } else if (type_ == "inlineStr" || type_ == "str" || type_ == "d") {
            cell.type = XlsxCell::Type::text;
            cell.text = unescape_xstring(value_);
        } else if (type_ == "b") {
            if (value_ != "0" && value_ != "1") invalid();
            cell.type = XlsxCell::Type::truth;
            cell.number = value_ == "1" ? 1.0 : 0.0;
        } else if (type_ == "e") {
            cell.type = XlsxCell::Type::error;
        } else {
            invalid();
        }
    }

    void count_cells(std::int64_t n) {
        read_cells_ += n;
        if (read_cells_ > cells_) throw LimitError(std::string(LEGACY_CELL_BUDGET));
    }

    void flush_row() {
        if (!row_open_) return;
        row_open_ = false;
        on_row_(row_);
        row_.clear();
    }

    const std::vector<std::string>& shared_;
    std::int64_t cells_;
    const XlsxRowHandler& on_row_;
    bool in_data_ = false;
    bool row_open_ = false;
    bool in_cell_ = false;
    bool in_value_ = false;
    bool formula_ = false;
    int phonetic_ = 0;
    std::int64_t last_row_ = 0;
    std::int64_t read_cells_ = 0;
    std::string type_;
    std::string value_;
    std::vector<XlsxCell> row_;
};

// The package path of a relationship's target, relative to the folder of the
// part that holds the relationship.
std::string resolve(std::string_view base_folder, std::string_view target) {
    std::vector<std::string> parts;
    std::string_view path = target;
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    } else {
        std::string_view folder = base_folder;
        while (!folder.empty()) {
            const auto slash = folder.find('/');
            parts.emplace_back(folder.substr(0, slash));
            folder = slash == std::string_view::npos ? std::string_view() : folder.substr(slash + 1);
        }
    }
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (part == "..") {
            if (parts.empty()) invalid();
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : "/") + part;
    return out;
}

std::string folder_of(std::string_view part) {
    const auto slash = part.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

// The relationships part of a part ("xl/workbook.xml" -> "xl/_rels/workbook.xml.rels").
std::string rels_of(std::string_view part) {
    const std::string folder = folder_of(part);
    const auto slash = part.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? part : part.substr(slash + 1);
    return (folder.empty() ? "" : folder + "/") + "_rels/" + std::string(file) + ".rels";
}

std::map<std::string, Relationship> relationships(xlsx::Package& package, const std::string& name,
                                                  const Limits& limits) {
    RelationshipsVisitor visitor;
    BoundedParse(limits, visitor).run(package, name);
    return std::move(visitor.relationships);
}

std::optional<std::string> target_of_type(const std::map<std::string, Relationship>& rels, std::string_view type,
                                          std::string_view folder) {
    for (const auto& [id, rel] : rels) {
        if (ends_with(rel.type, type)) return resolve(folder, rel.target);
    }
    return std::nullopt;
}

}  // namespace

namespace xlsx {

void scan_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) throw FormatError(std::string(UNSUPPORTED_XML_ENCODING));
    if (text.find("<!DOCTYPE") != std::string_view::npos || text.find("<!ENTITY") != std::string_view::npos) {
        throw FormatError(std::string(XML_ENTITIES_UNSUPPORTED));
    }
    static const std::regex external_target(R"(TargetMode\s*=\s*["']External)");
    if (text.find("externalLink") != std::string_view::npos ||
        (text.find("TargetMode") != std::string_view::npos &&
         std::regex_search(text.begin(), text.end(), external_target))) {
        throw FormatError(std::string(EXTERNAL_LINKS_UNSUPPORTED));
    }
}

std::string_view local_name(std::string_view name) {
    const auto cut = name.find_last_of("\x01:");
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

}  // namespace xlsx

std::int64_t column_number(std::string_view letters) {
    if (letters.empty() || letters.size() > MAX_COLUMN_LETTERS) return 0;
    std::int64_t n = 0;
    for (char c : letters) {
        if (c < 'A' || c > 'Z') return 0;
        n = n * 26 + (c - 'A' + 1);
    }
    return n;
}

std::string unescape_xstring(std::string_view text) {
    if (text.find("_x") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const auto escape_at = [&](std::size_t at) -> std::optional<std::uint32_t> {
        if (at + 7 > text.size() || text.compare(at, 2, "_x") != 0 || text[at + 6] != '_') return std::nullopt;
        std::uint32_t value = 0;
        const auto [end, error] = std::from_chars(text.data() + at + 2, text.data() + at + 6, value, 16);
        if (error != std::errc() || end != text.data() + at + 6) return std::nullopt;
        return value;
    };
    while (i < text.size()) {
        const auto code = escape_at(i);
        if (!code) {
            out.push_back(text[i++]);
            continue;
        }
        i += 7;
        if (*code == '_' && escape_at(i)) {
            // "_x005F" before an escape: the escape is literal text.
            out.append(text.substr(i, 7));
            i += 7;
            continue;
        }
        std::uint32_t c = *code;
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // a lone surrogate has no UTF-8 form
        append_utf8(out, c);
    }
    return out;
}

struct XlsxWorkbook::State {
    State(const std::filesystem::path& path, const Limits& bounds) : limits(bounds), package(path, bounds) {}
    Limits limits;
    xlsx::Package package;
    std::vector<std::string> names;
    std::vector<std::string> paths;
    std::set<std::string> parsed;
    StringsVisitor strings;
};

XlsxWorkbook::XlsxWorkbook(const std::filesystem::path& path, const Limits& limits)
    : state_(std::make_unique<State>(path, limits)) {
    State& s = *state_;
    const auto root = relationships(s.package, std::string(ROOT_RELS), s.limits);
    const auto workbook_path = target_of_type(root, OFFICE_DOCUMENT_TYPE, "");
    if (!workbook_path) invalid();
    WorkbookVisitor workbook;
    BoundedParse(s.limits, workbook).run(s.package, *workbook_path);
    const std::string folder = folder_of(*workbook_path);
    const auto rels = relationships(s.package, rels_of(*workbook_path), s.limits);
    for (std::size_t i = 0; i < workbook.sheet_ids.size(); ++i) {
        const auto sheet_rel = rels.find(workbook.sheet_ids[i]);
        if (sheet_rel == rels.end() || !ends_with(sheet_rel->second.type, WORKSHEET_TYPE)) invalid();
        s.names.push_back(workbook.sheet_names[i]);
        s.paths.push_back(resolve(folder, sheet_rel->second.target));
    }
    s.parsed = {std::string(ROOT_RELS), *workbook_path, rels_of(*workbook_path)};
    if (const auto shared_path = target_of_type(rels, SHARED_STRINGS_TYPE, folder)) {
        BoundedParse(s.limits, s.strings).run(s.package, *shared_path);
        s.parsed.insert(*shared_path);
    }
}

XlsxWorkbook::~XlsxWorkbook() = default;

const std::vector<std::string>& XlsxWorkbook::sheet_names() const { return state_->names; }

void XlsxWorkbook::read_sheet(std::size_t index, const XlsxRowHandler& on_row) {
    State& s = *state_;
    if (index >= s.paths.size()) throw std::out_of_range("worksheet index");
    SheetVisitor sheet(s.strings.strings, s.limits.cells(), on_row);
    BoundedParse(s.limits, sheet).run(s.package, s.paths[index]);
    sheet.finish();
    s.parsed.insert(s.paths[index]);
}

void XlsxWorkbook::check_rest() {
    State& s = *state_;
    Visitor nothing;
    for (const std::string& name : s.package.names()) {
        if (!s.parsed.contains(name)) BoundedParse(s.limits, nothing).run(s.package, name);
    }
}

void read_xlsx_rows(std::span<const std::uint8_t> bytes, const Limits& limits, const XlsxRowHandler& on_row) {
    xlsx::Package package(bytes, limits);

    const auto root = relationships(package, std::string(ROOT_RELS), limits);
    const auto workbook_path = target_of_type(root, OFFICE_DOCUMENT_TYPE, "");
    if (!workbook_path) invalid();
    WorkbookVisitor workbook;
    BoundedParse(limits, workbook).run(package, *workbook_path);
    if (workbook.sheet_ids.size() != 1) throw FormatError(std::string(EXPECTED_ONE_WORKSHEET));

    const std::string folder = folder_of(*workbook_path);
    const auto rels = relationships(package, rels_of(*workbook_path), limits);
    const auto sheet_rel = rels.find(workbook.sheet_ids.front());
    if (sheet_rel == rels.end() || !ends_with(sheet_rel->second.type, WORKSHEET_TYPE)) invalid();
    const std::string sheet_path = resolve(folder, sheet_rel->second.target);

    StringsVisitor strings;
    std::set<std::string> parsed{std::string(ROOT_RELS), *workbook_path, rels_of(*workbook_path), sheet_path};
    if (const auto shared_path = target_of_type(rels, SHARED_STRINGS_TYPE, folder)) {
        BoundedParse(limits, strings).run(package, *shared_path);
        parsed.insert(*shared_path);
    }

    SheetVisitor sheet(strings.strings, limits.cells(), on_row);
    BoundedParse(limits, sheet).run(package, sheet_path);
    sheet.finish();

    // The structural bounds hold for every XML member, used or not.
    Visitor nothing;
    for (const std::string& name : package.names()) {
        if (!parsed.contains(name)) BoundedParse(limits, nothing).run(package, name);
    }
}

}  // namespace zav_worker::io

#include "zav_worker/parameter_bundle_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <new>
#include <system_error>

#include <zip.h>

#include "zav_worker/acoustic_stream_child.h"
#include "zav_worker/io/file_descriptor.h"
#include "zav_worker/io/legacy_parameters.h"
#include "zav_worker/io/limits.h"
#include "zav_worker/io/parameter_bundle.h"
#include "zav_worker/io/parameter_exports.h"
#include "zav_worker/io/scratch.h"
#include "zav_worker/io/state_file.h"
#include "zav_worker/io/xlsx_reader.h"
#include "zav_contracts/json_text.h"
#include "zav_contracts/sha256.h"

namespace zav_worker {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view FAILURE_PREFIXES[] = {"parameter_", "invalid_parameter", "not_parameter"};

std::string text_member(const nlohmann::json& request, const char* key) {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string() || it->get<std::string>().empty()) {
        throw io::FormatError(std::string(io::INVALID_PARAMETER_TABLE));
    }
    return it->get<std::string>();
}

bool ends_with_folded(std::string_view name, std::string_view suffix) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower.ends_with(suffix);
}

// The whole file, read through one descriptor that refuses a link as the last
// component; at most PARAMETER_LEGACY_MAX_BYTES.
std::string legacy_bytes(const fs::path& path) {
    io::no_links(path);
    const io::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "parameter file open");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw io::FormatError(std::string(io::INVALID_PARAMETER_TABLE));
    if (st.st_size > PARAMETER_LEGACY_MAX_BYTES) throw io::LimitError(std::string(io::PARAMETER_INPUT_BUDGET));
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "parameter file read");
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != bytes.size()) throw io::FormatError(std::string(io::INVALID_PARAMETER_TABLE));
    // A file that grew while it was read is read only as far as its first size.
    return bytes;
}

// A table of an older version: the legacy reader on the file's bytes.
Json legacy_table(const fs::path& source, const std::string& name, const std::string& sha) {
    const std::string bytes = legacy_bytes(source);
    const io::ExportTable table = io::read_legacy_parameters(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), name);
    const nlohmann::json body = io::table_to_json(table);
    Json out = Json::object();
    out["schema_version"] = std::string(io::WINDOW_SCHEMA);
    out["sha256"] = sha;
    out["columns"] = body.at("columns");
    out["kinds"] = body.at("kinds");
    out["rows"] = body.at("rows");
    return out;
}

bool not_bundle(const std::exception& e) { return std::string_view(e.what()) == io::NOT_PARAMETER_BUNDLE; }

// The cache file of an XLSX copy, built once: converted beside the cache
// under "<digest>.<random>.building", then moved into place.
void build_cache(const fs::path& source, const fs::path& cache) {
    io::no_links(cache);
    std::error_code error;
    if (fs::exists(cache, error)) return;
    std::string token = random_uuid();
    std::erase(token, '-');
    fs::path building = cache;
    building.replace_extension("." + token + std::string(PARAMETER_BUILDING_SUFFIX));
    try {
        convert_xlsx(source, building);
        fs::rename(building, cache);
        io::sync_directory(cache.parent_path());
    } catch (...) {
        fs::remove(building, error);
        throw;
    }
}

[[noreturn]] void budget() { throw io::LimitError(std::string(io::PARAMETER_INPUT_BUDGET)); }
[[noreturn]] void refused() { throw io::FormatError(std::string(io::INVALID_PARAMETER_TABLE)); }
[[noreturn]] void no_bundle() { throw io::FormatError(std::string(io::NOT_PARAMETER_BUNDLE)); }

struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

// The archive's own bounds, before any XML is interpreted.
void check_archive(const fs::path& xlsx) {
    int error = 0;
    std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(xlsx.c_str(), ZIP_RDONLY, &error));
    if (!archive) refused();
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) refused();
    if (static_cast<std::uint64_t>(count) > XLSX_BUNDLE_MAX_MEMBERS) budget();
    std::set<std::string> names;
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0 ||
            (stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
            refused();
        }
        const std::string name(stat.name);
        if (!names.insert(name).second) budget();
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) refused();
        total += stat.size;
        if (total > XLSX_BUNDLE_MAX_UNCOMPRESSED) budget();
        if (name == "xl/sharedStrings.xml" && stat.size > XLSX_BUNDLE_MAX_SHARED_STRINGS) budget();
    }
}

bool text_cell(const io::XlsxCell& cell) { return cell.type == io::XlsxCell::Type::text; }

// One data table of the manifest and what has been read of it.
struct TableSheets {
    std::string name;
    std::vector<std::string> columns;
    std::vector<bool> text;
    std::int64_t rows = 0;
    std::int64_t read = 0;
};

// Rows of one table gathered into column arrays, written in batches.
class BatchBuilder {
public:
    BatchBuilder(io::BundleWriter& writer, const TableSheets& table) : writer_(writer), table_(table) { reset(); }

    void add(const std::vector<io::XlsxCell>& row) {
        for (std::size_t c = 0; c < table_.columns.size(); ++c) {
            const io::XlsxCell& cell = row[c];
            if (cell.type == io::XlsxCell::Type::formula || cell.type == io::XlsxCell::Type::error) refused();
            if (table_.text[c]) {
                if (cell.type == io::XlsxCell::Type::empty) {
                    text_[c].emplace_back();
                } else if (text_cell(cell)) {
                    text_[c].push_back(cell.text);
                } else {
                    refused();
                }
            } else {
                numbers_[c].push_back(number(cell));
            }
        }
        if (++pending_ >= XLSX_BUNDLE_BATCH_ROWS) flush();
    }

    // Writes what is gathered; `always` writes an empty batch too (a table
    // without rows still gets its typed columns).
    void flush(bool always = false) {
        if (pending_ == 0 && !always) return;
        phonetic_core::models::DataFrame frame;
        for (std::size_t c = 0; c < table_.columns.size(); ++c) {
            if (table_.text[c]) {
                frame.set(table_.columns[c], std::move(text_[c]));
            } else {
                frame.set(table_.columns[c], std::move(numbers_[c]));
            }
        }
        writer_.append(table_.name, frame);
        reset();
    }

private:
    static double number(const io::XlsxCell& cell) {
        switch (cell.type) {
            case io::XlsxCell::Type::empty:
                return std::numeric_limits<double>::quiet_NaN();
            case io::XlsxCell::Type::number:
                return cell.number;
            case io::XlsxCell::Type::text:
                if (cell.text == io::XLSX_POSITIVE_INFINITY || cell.text == io::POSITIVE_INFINITY_TEXT) {
                    return std::numeric_limits<double>::infinity();
                }
                if (cell.text == io::XLSX_NEGATIVE_INFINITY || cell.text == io::NEGATIVE_INFINITY_TEXT) {
                    return -std::numeric_limits<double>::infinity();
                }
                refused();
            default:
                refused();
        }
    }

    void reset() {
        pending_ = 0;
        numbers_.assign(table_.columns.size(), {});
        text_.assign(table_.columns.size(), {});
    }

    io::BundleWriter& writer_;
    const TableSheets& table_;
    std::int64_t pending_ = 0;
    std::vector<std::vector<double>> numbers_;
    std::vector<std::vector<std::string>> text_;
};

// The sheet names a table of `rows` rows must have: "<table>", "<table>_2", ...
std::vector<std::string> sheets_of(const std::string& table, std::int64_t rows) {
    const std::int64_t count = std::max<std::int64_t>(1, (rows + io::XLSX_ROWS_PER_SHEET - 1) / io::XLSX_ROWS_PER_SHEET);
    std::vector<std::string> names{table};
    for (std::int64_t i = 2; i <= count; ++i) names.push_back(table + "_" + std::to_string(i));
    return names;
}

// The manifest from the sheet "zav_metadata".
nlohmann::ordered_json read_manifest(io::XlsxWorkbook& book, std::size_t sheet) {
    std::size_t rows = 0;
    std::optional<std::string> revision;
    std::string pieces;
    book.read_sheet(sheet, [&](std::vector<io::XlsxCell>& row) {
        if (++rows > XLSX_BUNDLE_MAX_METADATA_ROWS) refused();
        if (row.size() < 2 || !text_cell(row[0])) refused();
        for (std::size_t c = 2; c < row.size(); ++c) {
            if (row[c].type != io::XlsxCell::Type::empty) refused();
        }
        if (row[0].text == XLSX_FORMAT_REVISION_KEY) {
            if (!text_cell(row[1])) refused();
            revision = row[1].text;
        } else if (row[0].text == io::MANIFEST_KEY) {
            if (!text_cell(row[1])) refused();
            pieces += row[1].text;
        } else {
            refused();
        }
    });
    if (!revision || *revision != io::VERSION) no_bundle();
    nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(pieces, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) refused();
    return manifest;
}

// The data tables the manifest names, in its order, checked.
std::vector<TableSheets> manifest_tables(const nlohmann::ordered_json& manifest) {
    const auto tables = manifest.find("tables");
    if (tables == manifest.end() || !tables->is_object() || !tables->contains(std::string(io::PARAMS_TABLE))) refused();
    std::vector<TableSheets> out;
    std::int64_t cells = 0;
    for (const auto& [name, record] : tables->items()) {
        if (name != io::PARAMS_TABLE && name != io::EGG_CYCLES_TABLE) refused();
        if (!record.is_object()) refused();
        const auto columns = record.find("columns");
        const auto kinds = record.find("kinds");
        const auto rows = record.find("rows");
        if (columns == record.end() || !columns->is_array() || columns->empty() ||
            columns->size() > io::MAX_TABLE_COLUMNS || kinds == record.end() || !kinds->is_array() ||
            kinds->size() != columns->size() || rows == record.end() || !rows->is_number_integer() ||
            rows->get<std::int64_t>() < 0) {
            refused();
        }
        TableSheets table{name, {}, {}, rows->get<std::int64_t>(), 0};
        for (std::size_t c = 0; c < columns->size(); ++c) {
            if (!(*columns)[c].is_string() || !(*kinds)[c].is_string()) refused();
            const std::string kind = (*kinds)[c].get<std::string>();
            if (kind != io::TEXT_KIND && kind != io::NUMBER_KIND) refused();
            table.columns.push_back((*columns)[c].get<std::string>());
            table.text.push_back(kind == io::TEXT_KIND);
        }
        if (table.rows > io::MAX_CELLS) budget();
        cells += table.rows * static_cast<std::int64_t>(table.columns.size());
        if (cells > io::MAX_CELLS) budget();
        out.push_back(std::move(table));
    }
    return out;
}

void convert_workbook(const fs::path& xlsx, const fs::path& target) {
    // Each worksheet holds at most a header and a million rows of at most
    // 256 columns; the members count against the archive's whole budget.
    const io::Limits limits(io::LimitOverrides{
        .cells = (io::XLSX_ROWS_PER_SHEET + 1) * static_cast<std::int64_t>(io::MAX_TABLE_COLUMNS),
        .xml_bytes = static_cast<std::int64_t>(XLSX_BUNDLE_MAX_UNCOMPRESSED)});
    io::XlsxWorkbook book(xlsx, limits);
    const std::vector<std::string>& names = book.sheet_names();
    const auto metadata = std::find(names.begin(), names.end(), io::METADATA_TABLE);
    if (metadata == names.end()) no_bundle();
    const nlohmann::ordered_json manifest = read_manifest(book, static_cast<std::size_t>(metadata - names.begin()));
    std::vector<TableSheets> tables = manifest_tables(manifest);

    // Exactly the sheets the tables need, and the metadata.
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!index.emplace(names[i], i).second) refused();
    }
    std::size_t expected = 1;
    for (const TableSheets& table : tables) {
        for (const std::string& sheet : sheets_of(table.name, table.rows)) {
            if (!index.contains(sheet)) refused();
            ++expected;
        }
    }
    if (expected != names.size()) refused();

    io::BundleWriter writer(target);
    for (TableSheets& table : tables) {
        BatchBuilder batch(writer, table);
        for (const std::string& sheet : sheets_of(table.name, table.rows)) {
            bool header = true;
            book.read_sheet(index.at(sheet), [&](std::vector<io::XlsxCell>& row) {
                if (header) {
                    header = false;
                    if (row.size() != table.columns.size()) refused();
                    for (std::size_t c = 0; c < row.size(); ++c) {
                        if (!text_cell(row[c]) || row[c].text != table.columns[c]) refused();
                    }
                    return;
                }
                // A row ends at its last stored cell: empty cells after it are not written.
                if (row.size() > table.columns.size()) refused();
                row.resize(table.columns.size());
                if (++table.read > table.rows) refused();
                batch.add(row);
            });
            if (header) refused();
        }
        batch.flush(table.rows == 0);
        if (table.read != table.rows) refused();
    }
    book.check_rest();
    writer.finish(manifest);
}

}  // namespace

void convert_xlsx(const fs::path& xlsx, const fs::path& target) {
    check_archive(xlsx);
    try {
        convert_workbook(xlsx, target);
    } catch (const io::LimitError& e) {
        std::error_code error;
        fs::remove(target, error);
        const std::string_view code = e.what();
        if (code == io::PARAMETER_INPUT_BUDGET || code == io::LEGACY_XML_BUDGET) budget();
        refused();
    } catch (const io::FormatError& e) {
        std::error_code error;
        fs::remove(target, error);
        const std::string_view code = e.what();
        if (code == io::NOT_PARAMETER_BUNDLE || code == io::PARAMETER_INPUT_BUDGET) throw;
        if (code == io::DUPLICATE_ZIP_MEMBER) budget();
        refused();
    } catch (...) {
        std::error_code error;
        fs::remove(target, error);
        throw;
    }
}

std::string parameter_failure_code(std::string_view text) {
    for (std::string_view prefix : FAILURE_PREFIXES) {
        if (text.starts_with(prefix)) return std::string(text);
    }
    return std::string(io::INVALID_PARAMETER_TABLE);
}

Json run_parameter_request(const nlohmann::json& request) {
    if (!request.is_object()) throw io::FormatError(std::string(io::INVALID_PARAMETER_TABLE));
    const fs::path source = text_member(request, "source");
    const fs::path cache = text_member(request, "cache");
    const std::string name = text_member(request, "name");
    const std::string sha = text_member(request, "sha256");
    nlohmann::json view = nlohmann::json::object();
    if (const auto it = request.find("view"); it != request.end() && !it->is_null()) {
        if (!it->is_object()) throw io::FormatError(std::string(io::INVALID_PARAMETER_RANGE));
        view = *it;
    }
    io::no_links(source);
    try {
        if (ends_with_folded(name, PARAMETER_XLSX_SUFFIX)) {
            build_cache(source, cache);
            return io::window(cache, sha, view);
        }
        return io::window(source, sha, view);
    } catch (const io::FormatError& e) {
        if (!not_bundle(e)) throw;
    } catch (const io::LimitError& e) {
        if (!not_bundle(e)) throw;
    }
    return legacy_table(source, name, sha);
}

int parameter_bundle_child_main(const std::vector<std::string>& argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argv.size() != 2 || argv[1].empty()) return PARAMETER_BUNDLE_EXIT_USAGE;
    const fs::path folder = argv[1];
    Json answer = Json::object();
    try {
        const auto text = io::read_state_file(folder / PARAMETER_REQUEST_FILE, PARAMETER_REQUEST_MAX_BYTES);
        if (!text) throw io::FormatError(std::string(io::INVALID_PARAMETER_TABLE));
        const nlohmann::json request = nlohmann::json::parse(*text);
        answer["result"] = run_parameter_request(request);
    } catch (const std::bad_alloc&) {
        answer = Json{{"error", std::string(io::INVALID_PARAMETER_TABLE)}};
    } catch (const std::exception& e) {
        std::fprintf(stderr, "parameter_window_failed error=%s\n", e.what());
        answer = Json{{"error", parameter_failure_code(e.what())}};
    }
    try {
        atomic_json(folder / PARAMETER_RESPONSE_FILE, answer);
    } catch (const std::exception& e) {
        // An answer that cannot be written (or encoded) leaves no response:
        // the host reports the read as failed.
        std::fprintf(stderr, "parameter_window_unanswered error=%s\n", e.what());
        return PARAMETER_BUNDLE_EXIT_FAILED;
    }
    return PARAMETER_BUNDLE_EXIT_OK;
}

}  // namespace zav_worker

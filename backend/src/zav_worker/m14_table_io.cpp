/*
 * Wraps libzip, expat, FreeXL and ICU behind a few calls that turn raw bytes into archive members,
 * XML events, sheet cells or UTF-16 text. The four parts share no state; a string inflated by
 * ZipArchive::read can go straight to parse_xml, which drives a caller's XmlHandler. Library
 * errors leave as PhonologyError, mostly m14_decode_failed, with separate codes where a size bound
 * or the sheet index is exceeded. read_xls goes through a temporary file and ends with a second
 * pass over the original bytes that fills in formula results.
 */
#include "zav_worker/m14_table_io.h"

#include <expat.h>
#include <freexl.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <zip.h>

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "phonetic_core/transcription/phonology/errors.h"
#include "zav_worker/m14_biff8.h"
#include "zav_worker/m14_table.h"

namespace zav_worker::m14_table_io {
namespace {

using phonetic_core::transcription::phonology::PhonologyError;

[[noreturn]] void decode_failed() { throw PhonologyError("m14_decode_failed"); }

// zip_discard closes the archive without writing anything back, which fits a read-only view of the
// caller's memory.
struct ArchiveCloser {
    void operator()(zip_t* a) const { zip_discard(a); }
};
struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

// ---- ZIP packages through libzip -------------------------------------------------

struct ZipArchive::State {
    std::unique_ptr<zip_t, ArchiveCloser> archive;
    std::size_t count = 0;
};

ZipArchive::ZipArchive(std::span<const std::uint8_t> bytes) : state_(std::make_unique<State>()) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It does not copy it either, so the caller's bytes
    // must outlive this ZipArchive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) decode_failed();
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (archive == nullptr) {
        // A successful open takes over the source; after a failed one it still belongs to us and
        // would leak without this call.
        zip_source_free(source);
        decode_failed();
    }
    state_->archive.reset(archive);
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) decode_failed();
    state_->count = static_cast<std::size_t>(count);
}

ZipArchive::~ZipArchive() = default;

std::size_t ZipArchive::count() const { return state_->count; }

// Reports what the archive directory declares, without inflating anything, so the size is a claim
// and not a measurement. An entry lacking a name or size is refused because both are returned.
ZipEntry ZipArchive::entry(std::size_t index) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(state_->archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
        (stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0)
        decode_failed();
    const bool encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE;
    return {stat.name, stat.size, encrypted};
}

// Inflates one entry into at most `limit` bytes, all allocated up front. With limit 100 and a
// 40-byte entry, the first read may give 40, the next gives 0, and the result is cut to 40. A
// longer entry is truncated at `limit` without an error, so a result of exactly `limit` bytes does
// not show whether the entry ended there.
std::string ZipArchive::read(std::size_t index, std::uint64_t limit) {
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(state_->archive.get(), index, 0));
    if (!file) decode_failed();
    std::string out(static_cast<std::size_t>(limit), '\0');
    std::size_t filled = 0;
    while (filled < out.size()) {
        const zip_int64_t n = zip_fread(file.get(), out.data() + filled, out.size() - filled);
        if (n < 0) {
            zip_error_t* e = zip_file_get_error(file.get());
            // libzip reports ZIP_ER_INCONS when the inflated data disagrees with the declared
            // size, hence the budget code here instead of the general decode failure.
            if (e != nullptr && zip_error_code_zip(e) == ZIP_ER_INCONS) throw PhonologyError("m14_expanded_budget");
            decode_failed();
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    out.resize(filled);
    return out;
}

// ---- XML through expat ---------------------------------------------------------

namespace {

// Bridges expat's C callbacks to an XmlHandler for one document. The object itself is the user
// data, so the static callbacks can find the handler and the stored failure.
class ExpatPass {
public:
    explicit ExpatPass(XmlHandler& handler) : handler_(handler) {}

    void run(const std::string& xml) {
        // A parser without namespace processing hands over names as written, prefix included, such
        // as "w:t". The null encoding leaves the choice to the document's own declaration or byte
        // order mark.
        std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(
            XML_ParserCreate(nullptr), &XML_ParserFree);
        if (!parser) throw std::bad_alloc();
        XML_SetUserData(parser.get(), this);
        parser_ = parser.get();
        XML_SetElementHandler(parser.get(), &ExpatPass::start, &ExpatPass::end);
        XML_SetCharacterDataHandler(parser.get(), &ExpatPass::text);
        XML_SetStartDoctypeDeclHandler(parser.get(), &ExpatPass::doctype);
        XML_SetEntityDeclHandler(parser.get(), &ExpatPass::entity);
        XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
        // The final 1 marks this as the whole document, so XML that breaks off early is an error.
        // Stopping the parser from a callback also ends here, which is why the stored exception is
        // tried before the general code.
        if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK) {
            if (failure_) std::rethrow_exception(failure_);
            decode_failed();
        }
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    // Exceptions must not unwind through expat's C frames, so the first one is kept here and
    // rethrown by run(). Expat may still deliver a few callbacks after being stopped; the check on
    // failure_ drops them.
    template <class F>
    void guard(F&& f) {
        if (failure_) return;
        try {
            f();
        } catch (...) {
            failure_ = std::current_exception();
            XML_StopParser(parser_, XML_FALSE);
        }
    }
    static void start(void* data, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<ExpatPass*>(data);
        self->guard([&] { self->handler_.start(name, attrs); });
    }
    static void end(void* data, const XML_Char* name) {
        auto* self = static_cast<ExpatPass*>(data);
        self->guard([&] { self->handler_.end(name); });
    }
    // Expat may split one run of text over several calls, so a handler has to append the pieces
    // rather than treat each as complete.
    static void text(void* data, const XML_Char* s, int n) {
        auto* self = static_cast<ExpatPass*>(data);
        self->guard([&] { self->handler_.text(std::string_view(s, static_cast<std::size_t>(n))); });
    }
    // Fires at the start of a document type declaration, before any entity in it could be
    // expanded. Built-in references such as &amp; need no declaration and still work.
    static void doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* self = static_cast<ExpatPass*>(data);
        self->guard([] { decode_failed(); });
    }
    static void entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*) {
        auto* self = static_cast<ExpatPass*>(data);
        self->guard([] { decode_failed(); });
    }

    XmlHandler& handler_;
    XML_Parser parser_ = nullptr;
    std::exception_ptr failure_;
};

struct XlsCloser {
    void operator()(const void* handle) const { freexl_close(handle); }
};

}  // namespace

void parse_xml(const std::string& xml, XmlHandler& handler) { ExpatPass(handler).run(xml); }

// ---- .xls through FreeXL, formula results by our own pass -----------------------

XlsSheet read_xls(std::span<const std::uint8_t> bytes, std::int64_t index) {
    // The legacy reader opens files only: a private temporary copy.
    std::string path = (std::filesystem::temp_directory_path() / "zav-m14-XXXXXX").string();
    // mkstemp replaces the X characters inside `path` itself, so from here on it holds the real
    // file name.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) decode_failed();
    // Declared before `handle`, so it is destroyed after it: the workbook is closed first, then
    // the file is deleted, on every later exit including a throw.
    struct Remove {
        std::string path;
        ~Remove() { std::remove(path.c_str()); }
    } remove{path};
    std::size_t written = 0;
    while (written < bytes.size()) {
        // write may accept only part of the data, so the loop continues from the count already
        // written.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            ::close(fd);
            decode_failed();
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const void* raw = nullptr;
    if (freexl_open(path.c_str(), &raw) != FREEXL_OK) {
        // FreeXL can leave a handle to be released even when opening fails.
        if (raw) freexl_close(raw);
        decode_failed();
    }
    std::unique_ptr<const void, XlsCloser> handle(raw);
    XlsSheet sheet;
    unsigned int sheets = 0;
    if (freexl_get_info(raw, FREEXL_BIFF_SHEET_COUNT, &sheets) != FREEXL_OK) decode_failed();
    for (unsigned int i = 0; i < sheets; ++i) {
        const char* sheet_name = nullptr;
        if (freexl_get_worksheet_name(raw, static_cast<unsigned short>(i), &sheet_name) != FREEXL_OK) decode_failed();
        // An unnamed sheet keeps an empty entry, so positions in `names` stay equal to sheet
        // indexes.
        sheet.names.emplace_back(sheet_name ? sheet_name : "");
    }
    if (index >= static_cast<std::int64_t>(sheets)) throw PhonologyError("m14_table_index");
    if (freexl_select_active_worksheet(raw, static_cast<unsigned short>(index)) != FREEXL_OK) decode_failed();
    unsigned int rows = 0;
    unsigned short columns = 0;
    if (freexl_worksheet_dimensions(raw, &rows, &columns) != FREEXL_OK) decode_failed();
    // Both bounds are checked before the cells are allocated, which caps the grid at 10,001 x 64 =
    // 640,064 cells.
    if (rows > M14_MAX_SOURCE_ROWS) throw PhonologyError("m14_row_budget");
    if (columns > M14_MAX_COLUMNS) throw PhonologyError("m14_column_budget");
    sheet.rows = rows;
    sheet.columns = columns;
    sheet.cells.resize(static_cast<std::size_t>(rows) * columns);
    for (unsigned int r = 0; r < rows; ++r) {
        for (unsigned short c = 0; c < columns; ++c) {
            FreeXL_CellValue value;
            if (freexl_get_cell_value(raw, r, c, &value) != FREEXL_OK) decode_failed();
            // Cells are stored row by row: with 3 columns, row 2 and column 1 (both from 0) land
            // at 2 * 3 + 1 = 7.
            XlsCell& cell = sheet.cells[static_cast<std::size_t>(r) * columns + c];
            switch (value.type) {
                case FREEXL_CELL_INT:
                    cell.kind = XlsCell::Kind::integer;
                    cell.integer = value.value.int_value;
                    break;
                case FREEXL_CELL_DOUBLE:
                    cell.kind = XlsCell::Kind::real;
                    cell.real = value.value.double_value;
                    break;
                case FREEXL_CELL_TEXT:
                case FREEXL_CELL_SST_TEXT:
                // FreeXL delivers dates and times as formatted strings, so they are handled like
                // text.
                case FREEXL_CELL_DATE:
                case FREEXL_CELL_DATETIME:
                case FREEXL_CELL_TIME:
                    cell.kind = XlsCell::Kind::text;
                    cell.text = value.value.text_value ? value.value.text_value : "";
                    break;
                // Other types, empty cells among them, leave the cell as resize created it.
                default: break;
            }
        }
    }
    // FreeXL leaves formula cells empty; their cached results by our own pass.
    place_formula_results(bytes, index, sheet);
    return sheet;
}

// ---- text through ICU ----------------------------------------------------------

std::u16string to_utf16(std::span<const std::uint8_t> bytes, std::string_view charset) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string name(charset);
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name.c_str(), &status), &ucnv_close);
    if (U_FAILURE(status)) decode_failed();
    // By default ICU replaces malformed bytes with a substitute character; the stop callback turns
    // them into an error, which makes decoding strict.
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) decode_failed();
    const auto length = static_cast<std::int32_t>(bytes.size());
    // One unit per input byte plus one for ICU's terminator. The three UTF-8 bytes of "表" get 4
    // units, one is used, and the resize below trims the string to 1. Output that does not fit is
    // an ICU failure and is refused, not cut short.
    std::u16string utf16(static_cast<std::size_t>(length) + 1, u'\0');
    const std::int32_t n =
        ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(utf16.data()), static_cast<std::int32_t>(utf16.size()),
                      reinterpret_cast<const char*>(bytes.data()), length, &status);
    if (U_FAILURE(status)) decode_failed();
    utf16.resize(static_cast<std::size_t>(n));
    return utf16;
}

}  // namespace zav_worker::m14_table_io

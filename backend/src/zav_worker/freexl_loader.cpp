// FreeXL, opened on first use (lazy_library.h).
//
// Only the phonology table reader opens legacy .xls workbooks; a linked
// FreeXL would be mapped and relocated at every start of every process of
// the program. This file defines every function of FreeXL's header as a
// forwarder to the library's own (tools/lazy_forwarders/lazy_forwarders.py
// freexl --all); when the library cannot be found, the call fails with
// LibraryUnavailable naming it.
#include <freexl.h>

#include "zav_worker/lazy_library.h"

namespace zav_worker {

constexpr const char* FREEXL_SONAME = "libfreexl.so.1";

void* freexl_function(const char* name) { return zav_worker::lazy_function(FREEXL_SONAME, name); }

}  // namespace zav_worker

#define ZAV_FREEXL(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::freexl_function, result, name, parameters, arguments)

ZAV_FREEXL(const char *, freexl_version, (void), ())
ZAV_FREEXL(int, freexl_open, (const char *path, const void **xls_handle), (path, xls_handle))
ZAV_FREEXL(int, freexl_open_info, (const char *path, const void **xls_handle), (path, xls_handle))
ZAV_FREEXL(int, freexl_close, (const void *xls_handle), (xls_handle))
ZAV_FREEXL(int, freexl_get_info, (const void *xls_handle, unsigned short what, unsigned int *info), (xls_handle, what, info))
ZAV_FREEXL(int, freexl_get_worksheet_name, (const void *xls_handle, unsigned short sheet_index, const char **string), (xls_handle, sheet_index, string))
ZAV_FREEXL(int, freexl_select_active_worksheet, (const void *xls_handle, unsigned short sheet_index), (xls_handle, sheet_index))
ZAV_FREEXL(int, freexl_get_active_worksheet, (const void *xls_handle, unsigned short *sheet_index), (xls_handle, sheet_index))
ZAV_FREEXL(int, freexl_worksheet_dimensions, (const void *xls_handle, unsigned int *rows, unsigned short *columns), (xls_handle, rows, columns))
ZAV_FREEXL(int, freexl_get_SST_string, (const void *xls_handle, unsigned short string_index, const char **string), (xls_handle, string_index, string))
ZAV_FREEXL(int, freexl_get_FAT_entry, (const void *xls_handle, unsigned int sector_index, unsigned int *next_sector_index), (xls_handle, sector_index, next_sector_index))
ZAV_FREEXL(int, freexl_get_cell_value, (const void *xls_handle, unsigned int row, unsigned short column, FreeXL_CellValue * value), (xls_handle, row, column, value))

#undef ZAV_FREEXL

// libarchive, opened on first use (zav_worker/lazy_library.h).
//
// Only the first start of a package reads its runtime archive (TAR in XZ,
// compact_runtime.cpp); linked as usual, libarchive and the compression,
// XML, ACL and cipher libraries it brings along would be mapped and
// relocated in every process this program starts, every bounded computation
// child included. This file
// forwards each libarchive function the program calls; a new caller of one
// not listed fails to link with that name undefined. When the library cannot
// be found, the call fails with LibraryUnavailable.
#include <archive.h>
#include <archive_entry.h>

#include "zav_worker/lazy_library.h"

namespace zav_desktop {

void* archive_function(const char* name) { return zav_worker::lazy_function("libarchive.so.13", name); }

}  // namespace zav_desktop

#define ZAV_ARCHIVE(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_desktop::archive_function, result, name, parameters, arguments)

// clang-format off
ZAV_ARCHIVE(struct archive *, archive_read_new, (void), ())
ZAV_ARCHIVE(int, archive_read_free, (struct archive *a), (a))
ZAV_ARCHIVE(int, archive_read_support_filter_xz, (struct archive *a), (a))
ZAV_ARCHIVE(int, archive_read_support_format_tar, (struct archive *a), (a))
ZAV_ARCHIVE(int, archive_read_set_callback_data, (struct archive *a, void *data), (a, data))
ZAV_ARCHIVE(int, archive_read_set_read_callback, (struct archive *a, archive_read_callback *callback), (a, callback))
ZAV_ARCHIVE(int, archive_read_set_close_callback, (struct archive *a, archive_close_callback *callback), (a, callback))
ZAV_ARCHIVE(int, archive_read_open1, (struct archive *a), (a))
ZAV_ARCHIVE(int, archive_read_next_header, (struct archive *a, struct archive_entry **entry), (a, entry))
ZAV_ARCHIVE(la_ssize_t, archive_read_data, (struct archive *a, void *buffer, size_t size), (a, buffer, size))
ZAV_ARCHIVE(const char *, archive_error_string, (struct archive *a), (a))
ZAV_ARCHIVE(__LA_MODE_T, archive_entry_filetype, (struct archive_entry *entry), (entry))
ZAV_ARCHIVE(__LA_MODE_T, archive_entry_perm, (struct archive_entry *entry), (entry))
ZAV_ARCHIVE(const char *, archive_entry_pathname, (struct archive_entry *entry), (entry))
ZAV_ARCHIVE(const char *, archive_entry_hardlink, (struct archive_entry *entry), (entry))
ZAV_ARCHIVE(const char *, archive_entry_symlink, (struct archive_entry *entry), (entry))
ZAV_ARCHIVE(la_int64_t, archive_entry_size, (struct archive_entry *entry), (entry))
ZAV_ARCHIVE(int, archive_entry_size_is_set, (struct archive_entry *entry), (entry))
// clang-format on

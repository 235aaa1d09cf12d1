#include "zav_worker/lazy_library.h"

namespace zav_worker {

void* lazy_function(const char* soname, const char* name) { return phonetic_core::lazy_function(soname, name); }

}  // namespace zav_worker

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#ifdef __SANITIZE_ADDRESS__
// fontconfig (opened here for the font lookup, and by pango for figures)
// keeps its configuration and font patterns for the life of the process; it
// would free them only on FcFini, which must not run while pango holds any
// (fonts.cpp). The leak checker is told so here, where every lazily opened
// library comes in. The image module compiles this file again with hidden
// symbols, and a program that links the module's objects takes that copy:
// the checker finds the function only when it is visible, so it is made so.
// FreeXL keeps the read buffer it allocated when the file it was asked to
// open cannot be opened (its error path returns without freeing it).
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libfreexl.so\n";
}
#endif

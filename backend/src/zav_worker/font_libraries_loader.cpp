// fontconfig and FreeType, opened on first use (lazy_library.h).
//
// Only the figure-font check (fonts.cpp) uses them; linked as usual they and
// the libraries they bring (PNG, Brotli, bzip2) would be mapped into every
// process this program starts, about 11 ms of processor time each. This file
// defines the functions the font check calls as forwarders to the
// libraries' own; a function the font check starts to use must be added
// here (the link fails until it is). When a library cannot be found, the call
// fails with LibraryUnavailable.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "zav_worker/lazy_library.h"

namespace zav_worker {

constexpr const char* FONTCONFIG_SONAME = "libfontconfig.so.1";
constexpr const char* FREETYPE_SONAME = "libfreetype.so.6";

void* fontconfig_function(const char* name) { return lazy_function(FONTCONFIG_SONAME, name); }
void* freetype_function(const char* name) { return lazy_function(FREETYPE_SONAME, name); }

}  // namespace zav_worker

#define ZAV_FONTCONFIG(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::fontconfig_function, result, name, parameters, arguments)
#define ZAV_FREETYPE(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::freetype_function, result, name, parameters, arguments)

ZAV_FONTCONFIG(FcBool, FcConfigAppFontAddFile, (FcConfig* config, const FcChar8* file), (config, file))
ZAV_FONTCONFIG(FcBool, FcConfigSubstitute, (FcConfig* config, FcPattern* p, FcMatchKind kind), (config, p, kind))
ZAV_FONTCONFIG(void, FcDefaultSubstitute, (FcPattern* pattern), (pattern))
ZAV_FONTCONFIG(FcPattern*, FcFontMatch, (FcConfig* config, FcPattern* p, FcResult* result), (config, p, result))
ZAV_FONTCONFIG(FcBool, FcPatternAddString, (FcPattern* p, const char* object, const FcChar8* s), (p, object, s))
ZAV_FONTCONFIG(FcPattern*, FcPatternCreate, (void), ())
ZAV_FONTCONFIG(void, FcPatternDestroy, (FcPattern* p), (p))
ZAV_FONTCONFIG(FcResult, FcPatternGetInteger, (const FcPattern* p, const char* object, int n, int* i),
               (p, object, n, i))
ZAV_FONTCONFIG(FcResult, FcPatternGetString, (const FcPattern* p, const char* object, int n, FcChar8** s),
               (p, object, n, s))

ZAV_FREETYPE(FT_Error, FT_Init_FreeType, (FT_Library* alibrary), (alibrary))
ZAV_FREETYPE(FT_Error, FT_Done_FreeType, (FT_Library library), (library))
ZAV_FREETYPE(FT_Error, FT_New_Face,
             (FT_Library library, const char* filepathname, FT_Long face_index, FT_Face* aface),
             (library, filepathname, face_index, aface))
ZAV_FREETYPE(FT_Error, FT_Done_Face, (FT_Face face), (face))

#undef ZAV_FONTCONFIG
#undef ZAV_FREETYPE

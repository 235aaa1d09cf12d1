#pragma once
// The native images of the vocal-tract engine when they are linked into the
// program itself instead of loaded from files: the browser build has no
// dynamic loader, so the synthesizer is compiled in twice (the synthesis and
// the analysis image, each with its own state) beside the geometry library,
// and the engine binds their entry points by name through `linked_symbol`.
// A build defines ZAV_VT_LINKED_IMAGES and provides `linked_symbol`.
namespace phonetic_core::vocal_tract {

enum class LinkedImage { synthesis = 1, analysis = 2, geometry = 3 };

// The entry point `name` (a name of vt_native_abi.h) of one linked image,
// or null when the image has none by that name.
void* linked_symbol(LinkedImage image, const char* name);

}  // namespace phonetic_core::vocal_tract

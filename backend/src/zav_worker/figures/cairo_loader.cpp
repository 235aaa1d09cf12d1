// cairo, pango, pangocairo and GObject, opened on first use (lazy_library.h).
//
// Only the figure module draws with them; linked as usual they and what they
// bring (pixman, HarfBuzz, FriBiDi, GLib, PNG, fontconfig) would be mapped into
// every process this program starts. This file defines the functions the
// figure module calls as forwarders to the libraries' own; a function the
// module starts to use must be added here (the link fails until it is). When
// a library cannot be found, the call fails with LibraryUnavailable.
#include <cairo.h>
#include <glib-object.h>
#include <pango/pango.h>
#include <pango/pangocairo.h>

#include "zav_worker/lazy_library.h"

namespace zav_worker::figures {

// The name with its number is the one the dynamic loader uses at run time; the number marks the
// binary interface, which has to agree with the headers this was compiled against.
constexpr const char* CAIRO_SONAME = "libcairo.so.2";
constexpr const char* PANGO_SONAME = "libpango-1.0.so.0";
// The pango_cairo_* functions live in a library of their own, apart from the layout and font
// functions of libpango.
constexpr const char* PANGOCAIRO_SONAME = "libpangocairo-1.0.so.0";
// Needed for g_object_unref alone, with which PangoText releases its PangoLayout, a GObject.
constexpr const char* GOBJECT_SONAME = "libgobject-2.0.so.0";

// Each of these four resolvers ties one library name to the lookup, so a forwarder has to supply
// only the function's name. The result is an untyped pointer: nothing at this point checks it
// against a signature.
void* cairo_function(const char* name) { return lazy_function(CAIRO_SONAME, name); }
void* pango_function(const char* name) { return lazy_function(PANGO_SONAME, name); }
void* pangocairo_function(const char* name) { return lazy_function(PANGOCAIRO_SONAME, name); }
void* gobject_function(const char* name) { return lazy_function(GOBJECT_SONAME, name); }

}  // namespace zav_worker::figures

// Takes the result type, the function name, the typed parameter list and the bare argument list.
// The two lists are parenthesised so that their commas do not split the macro's arguments:
// ZAV_CAIRO(void, cairo_save, (cairo_t* cr), (cr)) has four arguments, not more. The resolver is
// named in full because the macros are expanded outside the namespace, where the libraries' own C
// names have to be defined.
#define ZAV_CAIRO(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::figures::cairo_function, result, name, parameters, arguments)
// For functions that libpango itself exports, those on font descriptions and layouts that do not
// take a cairo context.
#define ZAV_PANGO(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::figures::pango_function, result, name, parameters, arguments)
// For the bridge between the two libraries, the functions that take a cairo_t. The compiler cannot
// tell which library holds a function, so an entry under the wrong macro still builds, and the
// mistake can show only when the function is looked up.
#define ZAV_PANGOCAIRO(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::figures::pangocairo_function, result, name, parameters, arguments)
// Kept as a macro of its own, though it has one entry, so that every forwarder names its library
// in the same way.
#define ZAV_GOBJECT(result, name, parameters, arguments) \
    ZAV_LAZY_FORWARD(zav_worker::figures::gobject_function, result, name, parameters, arguments)

// The forwarders start here. Each must repeat the prototype in the library's header, with its
// arguments in the same order, since the call goes through a pointer found by name. Types,
// enumerators and constants such as PANGO_SCALE come from the headers and need no entry. Functions
// used only by address need one as well: cairo_surface_destroy and g_object_unref serve as
// deleters in cairo_canvas.cpp, and there the pointer is to the forwarder. A function without
// parameters, like pango_font_description_new, is written with (void) and ().
ZAV_CAIRO(cairo_surface_t*, cairo_image_surface_create, (cairo_format_t format, int width, int height),
          (format, width, height))
ZAV_CAIRO(cairo_surface_t*, cairo_image_surface_create_for_data,
          (unsigned char* data, cairo_format_t format, int width, int height, int stride),
          (data, format, width, height, stride))
ZAV_CAIRO(cairo_surface_t*, cairo_image_surface_create_from_png_stream,
          (cairo_read_func_t read_func, void* closure), (read_func, closure))
ZAV_CAIRO(unsigned char*, cairo_image_surface_get_data, (cairo_surface_t* surface), (surface))
ZAV_CAIRO(cairo_format_t, cairo_image_surface_get_format, (cairo_surface_t* surface), (surface))
ZAV_CAIRO(int, cairo_image_surface_get_width, (cairo_surface_t* surface), (surface))
ZAV_CAIRO(int, cairo_image_surface_get_height, (cairo_surface_t* surface), (surface))
ZAV_CAIRO(int, cairo_image_surface_get_stride, (cairo_surface_t* surface), (surface))
ZAV_CAIRO(int, cairo_format_stride_for_width, (cairo_format_t format, int width), (format, width))
ZAV_CAIRO(cairo_status_t, cairo_surface_status, (cairo_surface_t* surface), (surface))
ZAV_CAIRO(void, cairo_surface_flush, (cairo_surface_t* surface), (surface))
ZAV_CAIRO(void, cairo_surface_mark_dirty, (cairo_surface_t* surface), (surface))
ZAV_CAIRO(void, cairo_surface_destroy, (cairo_surface_t* surface), (surface))
ZAV_CAIRO(cairo_t*, cairo_create, (cairo_surface_t* target), (target))
ZAV_CAIRO(void, cairo_destroy, (cairo_t* cr), (cr))
ZAV_CAIRO(cairo_status_t, cairo_status, (cairo_t* cr), (cr))
ZAV_CAIRO(void, cairo_save, (cairo_t* cr), (cr))
ZAV_CAIRO(void, cairo_restore, (cairo_t* cr), (cr))
ZAV_CAIRO(void, cairo_set_source_rgba, (cairo_t* cr, double red, double green, double blue, double alpha),
          (cr, red, green, blue, alpha))
ZAV_CAIRO(void, cairo_set_source_surface, (cairo_t* cr, cairo_surface_t* surface, double x, double y),
          (cr, surface, x, y))
ZAV_CAIRO(cairo_pattern_t*, cairo_get_source, (cairo_t* cr), (cr))
ZAV_CAIRO(void, cairo_pattern_set_filter, (cairo_pattern_t* pattern, cairo_filter_t filter), (pattern, filter))
ZAV_CAIRO(void, cairo_paint, (cairo_t* cr), (cr))
ZAV_CAIRO(void, cairo_new_path, (cairo_t* cr), (cr))
ZAV_CAIRO(void, cairo_move_to, (cairo_t* cr, double x, double y), (cr, x, y))
ZAV_CAIRO(void, cairo_line_to, (cairo_t* cr, double x, double y), (cr, x, y))
ZAV_CAIRO(void, cairo_rectangle, (cairo_t* cr, double x, double y, double width, double height),
          (cr, x, y, width, height))
ZAV_CAIRO(void, cairo_arc, (cairo_t* cr, double xc, double yc, double radius, double angle1, double angle2),
          (cr, xc, yc, radius, angle1, angle2))
ZAV_CAIRO(void, cairo_fill, (cairo_t* cr), (cr))
ZAV_CAIRO(void, cairo_fill_preserve, (cairo_t* cr), (cr))
ZAV_CAIRO(void, cairo_stroke, (cairo_t* cr), (cr))
ZAV_CAIRO(void, cairo_clip, (cairo_t* cr), (cr))
ZAV_CAIRO(void, cairo_set_line_width, (cairo_t* cr, double width), (cr, width))
ZAV_CAIRO(void, cairo_set_line_cap, (cairo_t* cr, cairo_line_cap_t line_cap), (cr, line_cap))
ZAV_CAIRO(void, cairo_set_line_join, (cairo_t* cr, cairo_line_join_t line_join), (cr, line_join))
ZAV_CAIRO(void, cairo_set_dash, (cairo_t* cr, const double* dashes, int num_dashes, double offset),
          (cr, dashes, num_dashes, offset))
ZAV_CAIRO(void, cairo_translate, (cairo_t* cr, double tx, double ty), (cr, tx, ty))
ZAV_CAIRO(void, cairo_scale, (cairo_t* cr, double sx, double sy), (cr, sx, sy))
ZAV_CAIRO(void, cairo_rotate, (cairo_t* cr, double angle), (cr, angle))

ZAV_PANGO(PangoFontDescription*, pango_font_description_new, (void), ())
ZAV_PANGO(void, pango_font_description_free, (PangoFontDescription* desc), (desc))
ZAV_PANGO(void, pango_font_description_set_family, (PangoFontDescription* desc, const char* family), (desc, family))
ZAV_PANGO(void, pango_font_description_set_absolute_size, (PangoFontDescription* desc, double size), (desc, size))
ZAV_PANGO(void, pango_layout_set_font_description, (PangoLayout* layout, const PangoFontDescription* desc),
          (layout, desc))
ZAV_PANGO(void, pango_layout_set_text, (PangoLayout* layout, const char* text, int length), (layout, text, length))
ZAV_PANGO(void, pango_layout_get_pixel_extents, (PangoLayout* layout, PangoRectangle* ink_rect,
                                                 PangoRectangle* logical_rect),
          (layout, ink_rect, logical_rect))
ZAV_PANGO(int, pango_layout_get_unknown_glyphs_count, (PangoLayout* layout), (layout))

ZAV_PANGOCAIRO(PangoLayout*, pango_cairo_create_layout, (cairo_t* cr), (cr))
ZAV_PANGOCAIRO(void, pango_cairo_update_layout, (cairo_t* cr, PangoLayout* layout), (cr, layout))
ZAV_PANGOCAIRO(void, pango_cairo_show_layout, (cairo_t* cr, PangoLayout* layout), (cr, layout))

ZAV_GOBJECT(void, g_object_unref, (gpointer object), (object))

#undef ZAV_CAIRO
#undef ZAV_PANGO
#undef ZAV_PANGOCAIRO
#undef ZAV_GOBJECT

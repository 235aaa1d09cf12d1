// The tract-geometry library, linked into the browser module.
#define ZAV_VT_IMAGE zav_vt_geometry
#define ZAV_VT_GEOMETRY
#include "browser_vt_image.inc"

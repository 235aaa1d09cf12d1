// The analysis image of our articulatory synthesizer, linked into the browser module.
#define ZAV_VT_IMAGE zav_vt_analysis
#define ZAV_VT_SYNTHESIZER
#include "browser_vt_image.inc"

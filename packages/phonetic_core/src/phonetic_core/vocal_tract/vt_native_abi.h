/* The C interface between the vocal-tract adapter and its native
 * libraries: the articulatory synthesizer (loaded twice, as the synthesis
 * and the analysis image) and the tract-geometry library. Both our own
 * libraries and any outside library put in their place export exactly
 * these entry points; the adapter binds them by name with dlsym.
 *
 * Conventions: an int result is a status, 0 meaning success, unless the
 * entry point is documented to return a count or a value. Every state of
 * a library lives in its image (one image, one synthesizer); two images of
 * the same file loaded apart never share state. Paths are UTF-8 bytes.
 * Lengths are cm, areas cm², pressures dPa, frequencies Hz.
 */
#ifndef ZAV_VT_NATIVE_ABI_H
#define ZAV_VT_NATIVE_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VT_NATIVE_EXPORT __declspec(dllexport)
#else
#define VT_NATIVE_EXPORT __attribute__((visibility("default")))
#endif

/* ---- Synthesizer -------------------------------------------------------- */

/* Size of the text buffer vtlGetVersion fills, and of one parameter name
 * in the buffers of vtlGetTractParamInfo / vtlGetGlottisParamInfo (the
 * names are written one after another, separated by white space). */
#define VT_VERSION_BUFFER 256
#define VT_PARAM_NAME_BUFFER 128
/* Extras of a tube: incisor position (cm from the glottis), velum opening
 * (cm²), aspiration strength (dB). */
#define VT_TUBE_EXTRAS 3

typedef int (*vtlInitialize_fn)(const char* speaker_file);
typedef int (*vtlClose_fn)(void);
typedef void (*vtlGetVersion_fn)(char* version);
typedef int (*vtlGetConstants_fn)(int* sample_rate, int* tube_sections, int* tract_params, int* glottis_params);
typedef int (*vtlGetTractParamInfo_fn)(char* names, double* minimum, double* maximum, double* neutral);
typedef int (*vtlGetGlottisParamInfo_fn)(char* names, double* minimum, double* maximum, double* neutral);
typedef int (*vtlGetTractParams_fn)(const char* shape_name, double* tract_params);
typedef int (*vtlTractToTube_fn)(double* tract_params, double* tube_lengths, double* tube_areas, int* articulators,
                                 double* incisor_position, double* tongue_tip_side_elevation, double* velum_opening);
typedef int (*vtlGetTransferFunction_fn)(double* tract_params, int spectrum_samples, double* magnitude, double* phase);
typedef int (*vtlResetTractSynthesis_fn)(void);
typedef int (*vtlSynthesisAddTract_fn)(int samples, double* audio, double* tract_params, double* glottis_params);
typedef int (*vtlSynthesisAddTube_fn)(int samples, double* audio, double* tube_lengths, double* tube_areas,
                                      int* articulators, double incisor_position, double velum_opening,
                                      double aspiration_strength, double* glottis_params);
/* Optional: period-to-period jitter and shimmer (percent) from a seed;
 * restart 1 starts the generator again from the seed. */
typedef int (*vtlSetSourcePerturbation_fn)(int enabled, double jitter, double shimmer, uint32_t seed, int restart);

VT_NATIVE_EXPORT int vtlInitialize(const char* speaker_file);
VT_NATIVE_EXPORT int vtlClose(void);
VT_NATIVE_EXPORT void vtlGetVersion(char* version);
VT_NATIVE_EXPORT int vtlGetConstants(int* sample_rate, int* tube_sections, int* tract_params, int* glottis_params);
VT_NATIVE_EXPORT int vtlGetTractParamInfo(char* names, double* minimum, double* maximum, double* neutral);
VT_NATIVE_EXPORT int vtlGetGlottisParamInfo(char* names, double* minimum, double* maximum, double* neutral);
VT_NATIVE_EXPORT int vtlGetTractParams(const char* shape_name, double* tract_params);
VT_NATIVE_EXPORT int vtlTractToTube(double* tract_params, double* tube_lengths, double* tube_areas, int* articulators,
                                    double* incisor_position, double* tongue_tip_side_elevation,
                                    double* velum_opening);
VT_NATIVE_EXPORT int vtlGetTransferFunction(double* tract_params, int spectrum_samples, double* magnitude,
                                            double* phase);
VT_NATIVE_EXPORT int vtlResetTractSynthesis(void);
VT_NATIVE_EXPORT int vtlSynthesisAddTract(int samples, double* audio, double* tract_params, double* glottis_params);
VT_NATIVE_EXPORT int vtlSynthesisAddTube(int samples, double* audio, double* tube_lengths, double* tube_areas,
                                         int* articulators, double incisor_position, double velum_opening,
                                         double aspiration_strength, double* glottis_params);
VT_NATIVE_EXPORT int vtlSetSourcePerturbation(int enabled, double jitter, double shimmer, uint32_t seed, int restart);

/* ---- Tract geometry ------------------------------------------------------ */

/* Body parts, in the order of their index. */
#define VT_GEOMETRY_PARTS 9
/* Points of one cross-section profile (p3_profile), across 7 cm. */
#define VT_PROFILE_POINTS 96
/* Sections of the nasal branch (p1_nasal). */
#define VT_NASAL_SECTIONS 19
/* Bins of the transfer function (p2_transfer, from 0 to the sample rate). */
#define VT_TRANSFER_BINS 4096

typedef int (*p0_open_fn)(const char* speaker_file);
typedef void (*p0_close_fn)(void);
typedef int (*p0_update_fn)(double* tract_params, double* limited);
typedef int (*p0_profile_fn)(int section, double* upper, double* lower);
/* counts: vertices, triangles, ribs, points. */
typedef int (*p0_mesh_fn)(int part, double* vertices, int32_t* triangles, int32_t* counts);
/* centerline: section_count rows of x, y, normal x, normal y, position
 * along the centre line (cm); returns the number of sections written. */
typedef int (*p0_sections_fn)(double* centerline, double* section_areas, double* tube_areas);
/* points: x, y pairs, or null to ask for the count; returns the count. */
typedef int (*p1_contour_fn)(int part, double* points);
/* port: position along the tract (cm), area (cm²); returns 19. */
typedef int (*p1_nasal_fn)(double* lengths, double* areas, double* port);
typedef int (*p2_update_fn)(double* tract_params, double lip_width, double* limited);
typedef int (*p2_tube_fn)(double* lengths, double* areas, int* articulators, double* extras);
typedef int (*p2_transfer_fn)(int bins, double* magnitude, double* phase);
typedef int (*p3_manual_root_fn)(int manual);
/* returns the number of profile points written (96). */
typedef int (*p3_profile_fn)(int section, double* upper, double* lower);
typedef void (*p3_lateral_fit_fn)(int mode);
typedef int (*p4_larynx_fn)(double height_cm);
typedef double (*p4_uvula_contact_fn)(void);
typedef double (*p4_blade_rib_fn)(void);
typedef double (*p8_surface_rib_fn)(void);
typedef double (*p6_side_rib_fn)(int k);
typedef int (*p6_floor_rib_fn)(void);
typedef int (*p6_geometry_revision_fn)(void);
/* Lip offsets (cm): upper lip forward, upper lip up, lower lip forward,
 * lower lip up. */
typedef int (*p10_lip_shape_fn)(double upper_x, double upper_y, double lower_x, double lower_y);
typedef int (*p8_tongue_shape_fn)(double forward, double up);
typedef int (*p4_section_count_fn)(void);
typedef int (*p5_sections_fn)(int count);
typedef int (*p5_section_capacity_fn)(void);
/* Optional: 1 when the 33-section build is present. */
typedef int (*p9_web_sections_fn)(void);

VT_NATIVE_EXPORT int p0_open(const char* speaker_file);
VT_NATIVE_EXPORT void p0_close(void);
VT_NATIVE_EXPORT int p0_update(double* tract_params, double* limited);
VT_NATIVE_EXPORT int p0_profile(int section, double* upper, double* lower);
VT_NATIVE_EXPORT int p0_mesh(int part, double* vertices, int32_t* triangles, int32_t* counts);
VT_NATIVE_EXPORT int p0_sections(double* centerline, double* section_areas, double* tube_areas);
VT_NATIVE_EXPORT int p1_contour(int part, double* points);
VT_NATIVE_EXPORT int p1_nasal(double* lengths, double* areas, double* port);
VT_NATIVE_EXPORT int p2_update(double* tract_params, double lip_width, double* limited);
VT_NATIVE_EXPORT int p2_tube(double* lengths, double* areas, int* articulators, double* extras);
VT_NATIVE_EXPORT int p2_transfer(int bins, double* magnitude, double* phase);
VT_NATIVE_EXPORT int p3_manual_root(int manual);
VT_NATIVE_EXPORT int p3_profile(int section, double* upper, double* lower);
VT_NATIVE_EXPORT void p3_lateral_fit(int mode);
VT_NATIVE_EXPORT int p4_larynx(double height_cm);
VT_NATIVE_EXPORT double p4_uvula_contact(void);
VT_NATIVE_EXPORT double p4_blade_rib(void);
VT_NATIVE_EXPORT double p8_surface_rib(void);
VT_NATIVE_EXPORT double p6_side_rib(int k);
VT_NATIVE_EXPORT int p6_floor_rib(void);
VT_NATIVE_EXPORT int p6_geometry_revision(void);
VT_NATIVE_EXPORT int p10_lip_shape(double upper_x, double upper_y, double lower_x, double lower_y);
VT_NATIVE_EXPORT int p8_tongue_shape(double forward, double up);
VT_NATIVE_EXPORT int p4_section_count(void);
VT_NATIVE_EXPORT int p5_sections(int count);
VT_NATIVE_EXPORT int p5_section_capacity(void);
VT_NATIVE_EXPORT int p9_web_sections(void);

#ifdef __cplusplus
}
#endif

#endif /* ZAV_VT_NATIVE_ABI_H */

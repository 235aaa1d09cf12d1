// OpenCV's image codecs, opened on first use (lazy_library.h).
//
// Only the spectrogram-to-audio child and the feedback service decode and
// encode pictures; linked as usual, libopencv_imgcodecs and what it brings
// along (GDAL and its formats, about a hundred shared objects) would be
// mapped and relocated in every process this program starts. OpenCV's core,
// whose matrices these functions exchange, stays linked. The two functions
// the program calls are C++, so they are looked up by their mangled names;
// their declarations come from OpenCV's header, which makes the compiler
// check each signature. When the library cannot be found, the call fails
// with LibraryUnavailable.
#include <opencv2/imgcodecs.hpp>

#include "zav_worker/lazy_library.h"

namespace zav_worker {

void* opencv_codecs_function(const char* name) { return lazy_function("libopencv_imgcodecs.so.406", name); }

}  // namespace zav_worker

namespace cv {

Mat imdecode(InputArray buf, int flags) {
    static const auto function = reinterpret_cast<Mat (*)(InputArray, int)>(
        zav_worker::opencv_codecs_function("_ZN2cv8imdecodeERKNS_11_InputArrayEi"));
    return function(buf, flags);
}

bool imencode(const String& ext, InputArray img, std::vector<uchar>& buf, const std::vector<int>& params) {
    static const auto function =
        reinterpret_cast<bool (*)(const String&, InputArray, std::vector<uchar>&, const std::vector<int>&)>(
            zav_worker::opencv_codecs_function("_ZN2cv8imencodeERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_InputArrayERSt6vectorIhSaIhEERKSB_IiSaIiEE"));
    return function(ext, img, buf, params);
}

}  // namespace cv

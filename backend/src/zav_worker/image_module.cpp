#include "zav_worker/image_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <string>

// Defined by the module's objects; linked into a program only where it
// carries them itself.
extern "C" const zav_worker::ImageFunctions* zav_images_functions() __attribute__((weak));

namespace zav_worker {

namespace {

namespace fs = std::filesystem;

const ImageFunctions* load_module() {
    if (zav_images_functions != nullptr) return zav_images_functions();
    std::error_code unresolved;
    const fs::path executable = fs::read_symlink("/proc/self/exe", unresolved);
    if (unresolved) throw ImageModuleUnavailable(std::string("The image module cannot be found: ") + unresolved.message());
    fs::path module = executable.parent_path() / IMAGE_MODULE_NAME;
    std::error_code missing;
    if (!fs::exists(module, missing)) module = executable.parent_path() / "_internal" / IMAGE_MODULE_NAME;
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        throw ImageModuleUnavailable("The image module " + std::string(IMAGE_MODULE_NAME) +
                                     " cannot be loaded: " + std::string(why != nullptr ? why : "unknown"));
    }
    using Entry = const ImageFunctions* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, IMAGE_ENTRY_SYMBOL));
    if (entry == nullptr) {
        throw ImageModuleUnavailable("The image module " + module.string() + " has no entry " + IMAGE_ENTRY_SYMBOL);
    }
    return entry();
}

}  // namespace

const ImageFunctions& image_functions() {
    static std::mutex lock;
    static const ImageFunctions* table = nullptr;
    std::lock_guard guard(lock);
    if (table == nullptr) {
        const ImageFunctions* loaded = load_module();
        if (loaded == nullptr || loaded->layout != IMAGE_MODULE_LAYOUT) {
            throw ImageModuleUnavailable("The image module " + std::string(IMAGE_MODULE_NAME) +
                                         " belongs to another build of the program");
        }
        table = loaded;
    }
    return *table;
}

}  // namespace zav_worker

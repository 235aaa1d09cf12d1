// The entry of zav_papers.so: the paper child of a web request, loaded by
// the executable's runtime entry `papers` (zav_desktop/shell_loader.h).
#include "zav_documents/web_child.h"

extern "C" __attribute__((visibility("default"))) int zav_papers_child_run(int argc, char** argv) {
    return zav_documents::web_child_main(argc, argv);
}

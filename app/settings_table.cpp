// Writes the analysis settings and request limits as JSON (two-space
// indent) for the front end's build, to the named file or to standard
// output:
//
//   zav_settings_table [settings_table.json]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "zav_api/settings_table.h"
#include "zav_worker/json_text.h"

int main(int argc, char** argv) {
    const std::string text =
        zav_worker::write_json(zav_api::settings_table_document(), zav_worker::INDENTED_JSON) + "\n";
    if (argc < 2) {
        std::fputs(text.c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    // beside the target under a temporary name, then renamed over it
    const std::filesystem::path target(argv[1]);
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::fprintf(stderr, "settings_table_write_failed path=%s\n", temporary.string().c_str());
            return 1;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    if (error) {
        std::fprintf(stderr, "settings_table_write_failed path=%s\n", target.string().c_str());
        return 1;
    }
    return 0;
}

// A stand-in for the native REAPER program, for the adapter's tests: it takes
// the same command line, reads the 16 kHz WAV named by -i and writes an EST
// track of one frame per -e seconds to the path after -f. FAKE_REAPER_MODE
// makes it misbehave: "frames" (a NumFrames line one too high), "timeout"
// (sleeps), "huge" (writes far too much), "exit" (fails with status 3).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    std::string input, output;
    double interval = 0.005;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-i") == 0) input = argv[i + 1];
        if (std::strcmp(argv[i], "-f") == 0) output = argv[i + 1];
        if (std::strcmp(argv[i], "-e") == 0) interval = std::atof(argv[i + 1]);
    }
    const char* env = std::getenv("FAKE_REAPER_MODE");
    const std::string mode = env ? env : "";
    if (mode == "exit") return 3;
    if (mode == "timeout") std::this_thread::sleep_for(std::chrono::seconds(30));
    std::ifstream wav(input, std::ios::binary | std::ios::ate);
    if (!wav) return 2;
    const long samples = (static_cast<long>(wav.tellg()) - 44) / 2;
    const long frames = static_cast<long>(samples / 16000.0 / interval) + 1;
    std::FILE* out = std::fopen(output.c_str(), "w");
    if (out == nullptr) return 2;
    if (mode == "huge") {
        std::string block(1 << 16, 'x');
        for (int i = 0; i < 1000; ++i) std::fwrite(block.data(), 1, block.size(), out);
        std::fclose(out);
        return 0;
    }
    std::fprintf(out, "EST_File Track\nDataType ascii\nNumFrames %ld\nNumChannels 1\nEST_Header_End\n",
                 frames + (mode == "frames" ? 1 : 0));
    for (long k = 0; k < frames; ++k) {
        const bool voiced = k % 10 != 0;
        std::fprintf(out, "%.6f %d %.3f\n", k * interval, voiced ? 1 : 0, voiced ? 120.0 : -1.0);
    }
    std::fclose(out);
    return 0;
}

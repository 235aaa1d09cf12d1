// A stand-in for Windows PowerShell running the run folders' clean-up
// script, for the Wine test of the harness's road to it: it checks the
// arguments it was given, then does what the run folder's `mode` file says:
// "delete" removes `scratch` and writes a deleted receipt (with a
// byte-order mark), "retain" writes a retained receipt without a reason,
// "fail" writes an error and exits 3 with no receipt.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace fs = std::filesystem;

int wmain(int argc, wchar_t** argv) {
    if (argc != 8 || std::wstring(argv[1]) != L"-NoProfile" || std::wstring(argv[2]) != L"-ExecutionPolicy" ||
        std::wstring(argv[3]) != L"Bypass" || std::wstring(argv[4]) != L"-File" || std::wstring(argv[6]) != L"-RunDirectory") {
        std::cerr << "unexpected arguments\n";
        return 9;
    }
    if (!fs::path(argv[5]).filename().wstring().ends_with(L"cleanup_test_scratch.ps1")) {
        std::cerr << "unexpected script\n";
        return 8;
    }
    const fs::path run = argv[7];
    std::string mode;
    std::ifstream(run / "mode") >> mode;
    if (mode == "fail") {
        std::cerr << "  scratch\\held.bin is in use \xFF\r\n";
        return 3;
    }
    std::ofstream receipt(run / "cleanup.json", std::ios::binary);
    if (mode == "retain") {
        receipt << "\xEF\xBB\xBF{\"status\":\"retained\"}";
        return 0;
    }
    fs::remove_all(run / "scratch");
    receipt << "\xEF\xBB\xBF{\"status\":\"deleted\"}";
    return 0;
}

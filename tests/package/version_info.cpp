// Reads the DLL's version resource with GetFileVersionInfo, as Explorer does,
// and checks the names and the version against the project's.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Looks up one string in the resource's 040904B0 table (US English, Unicode). A string that can't
// be found comes back empty, so it fails the comparison in main instead of stopping the run.
std::string field(const std::vector<char>& info, const char* name) {
    char* value = nullptr;
    UINT length = 0;
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    // On success value points into info's own buffer, so nothing is freed here and the text is
    // copied out on return.
    if (!VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) ||
        value == nullptr) {
        return "";
    }
    // The reported length includes the terminating null: "1.2.3" gives 6, and 5 characters are
    // kept.
    return std::string(value, length > 0 ? length - 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: version_info DLL VERSION\n");
        return 2;
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
    if (size == 0) {
        std::fprintf(stderr, "version_info: %s has no version resource\n", argv[1]);
        return 1;
    }
    std::vector<char> info(size);
    if (!GetFileVersionInfoA(argv[1], 0, size, info.data())) return 1;

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length)) return 1;
    char numbers[64];
    // Each 32-bit half packs two 16-bit parts, so MS 0x00010002 with LS 0x00030000 prints "1.2.3".
    // The fourth part, the low word of LS, is not compared.
    std::snprintf(numbers, sizeof numbers, "%lu.%lu.%lu",
                  static_cast<unsigned long>(HIWORD(fixed->dwFileVersionMS)),
                  static_cast<unsigned long>(LOWORD(fixed->dwFileVersionMS)),
                  static_cast<unsigned long>(HIWORD(fixed->dwFileVersionLS)));

    const std::string version = argv[2];
    const struct {
        const char* name;
        std::string got, wanted;
    } checks[] = {
        {"numeric file version", numbers, version},
        {"FileVersion", field(info, "FileVersion"), version},
        {"ProductVersion", field(info, "ProductVersion"), version},
        {"ProductName", field(info, "ProductName"), "Quorlan Streaming Server"},
        {"CompanyName", field(info, "CompanyName"), "Quorlan"},
        {"OriginalFilename", field(info, "OriginalFilename"), "Quorlan Streaming Server.dll"},
    };
    int wrong = 0;
    // A mismatch is only counted, so one run reports every wrong field.
    for (const auto& check : checks) {
        std::printf("%s: %s\n", check.name, check.got.c_str());
        if (check.got != check.wanted) {
            std::fprintf(stderr, "version_info: %s is '%s', expected '%s'\n", check.name,
                         check.got.c_str(), check.wanted.c_str());
            ++wrong;
        }
    }
    // The description's wording is free; it only has to be present and not empty.
    if (field(info, "FileDescription").empty()) {
        std::fprintf(stderr, "version_info: no FileDescription\n");
        ++wrong;
    }
    return wrong == 0 ? 0 : 1;
}

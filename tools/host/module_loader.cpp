#include "module_loader.h"

#include <cstdlib>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace qss::host {
namespace {

struct DecoratedNames {
    const char* startServer;
    const char* getBufferCount;
    const char* readStreamingData;
    const char* getDroppedCount;
    const char* getBufferSampleCount;
    const char* getNextRecordSampleCount;
};

#if defined(_WIN32) && defined(_WIN64)
constexpr DecoratedNames kNames{"?StartServer@@YA_JXZ",
                                "?GetBufferCount@@YAHXZ",
                                "?ReadStreamingData@@YAHHPEAN0PEAH1H01H@Z",
                                "?GetDroppedCount@@YAHXZ",
                                "?GetBufferSampleCount@@YAHXZ",
                                "?GetNextRecordSampleCount@@YAHXZ"};
#elif defined(_WIN32)
constexpr DecoratedNames kNames{"?StartServer@@YAHXZ",
                                "?GetBufferCount@@YAHXZ",
                                "?ReadStreamingData@@YAHHPAN0PAH1H01H@Z",
                                "?GetDroppedCount@@YAHXZ",
                                "?GetBufferSampleCount@@YAHXZ",
                                "?GetNextRecordSampleCount@@YAHXZ"};
#else
constexpr DecoratedNames kNames{
    "_Z11StartServerv",     "_Z14GetBufferCountv",       "_Z17ReadStreamingDataiPdS_PiS0_iS_S0_i",
    "_Z15GetDroppedCountv", "_Z20GetBufferSampleCountv", "_Z24GetNextRecordSampleCountv"};
#endif

#if defined(_WIN32)
void* openLibrary(const std::string& path) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        throw std::runtime_error("cannot load " + path + " (error " +
                                 std::to_string(GetLastError()) + ")");
    }
    return reinterpret_cast<void*>(module);
}
void closeLibrary(void* handle) {
    FreeLibrary(reinterpret_cast<HMODULE>(handle));
}
void* findSymbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle), name));
}
#else
void* openLibrary(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    return handle;
}
void closeLibrary(void* handle) {
    dlclose(handle);
}
void* findSymbol(void* handle, const char* name) {
    return dlsym(handle, name);
}
#endif

template <typename Function>
Function as(void* address) {
    return reinterpret_cast<Function>(reinterpret_cast<std::intptr_t>(address));
}

// An empty path would give dlopen the program itself, and then a confusing
// "no such function" instead of the real mistake.
void* openNamedLibrary(const std::string& path) {
    if (path.empty()) throw std::runtime_error("the module path is empty");
    return openLibrary(path);
}

}  // namespace

Module::Module(const std::string& path) : handle_(openNamedLibrary(path)) {
    try {
        StartServer = as<StartServerFunction>(find(kNames.startServer));
        GetBufferCount = as<CountFunction>(find(kNames.getBufferCount));
        ReadStreamingData = as<ReadStreamingDataFunction>(find(kNames.readStreamingData));
        GetDroppedCount = as<CountFunction>(find(kNames.getDroppedCount));
        GetBufferSampleCount = as<CountFunction>(find(kNames.getBufferSampleCount));
        GetNextRecordSampleCount = as<CountFunction>(find(kNames.getNextRecordSampleCount));
    } catch (...) {
        closeLibrary(handle_);
        throw;
    }
}

Module::~Module() {
    closeLibrary(handle_);
}

void* Module::find(const char* decoratedName) const {
    void* address = findSymbol(handle_, decoratedName);
    if (address == nullptr) {
        throw std::runtime_error(std::string("module exports no ") + decoratedName);
    }
    return address;
}

CallbackFunction Module::callback() const {
    return reinterpret_cast<CallbackFunction>(StartServer());
}

std::string builtModulePath() {
    return QSS_MODULE_PATH;
}

std::string modulePathForTests() {
    const char* chosen = std::getenv("QSS_MODULE");
    return chosen != nullptr && *chosen != '\0' ? chosen : builtModulePath();
}

}  // namespace qss::host

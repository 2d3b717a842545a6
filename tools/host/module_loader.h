// Loads the module the way a host does: by path, with each function found by
// the name the platform's toolchain decorates it with.
#pragma once

#include <quorlan/streaming_server.h>

#include <cstdint>
#include <string>

namespace qss::host {

using StartServerFunction = std::intptr_t(QSS_CALL*)();
using CountFunction = int(QSS_CALL*)();
using ReadStreamingDataFunction = int(QSS_CALL*)(int, double*, double*, int*, int*, int, double*,
                                                 int*, int);
using CallbackFunction = StreamDataCallbackFunction;

class Module {
public:
    // Throws std::runtime_error, saying what is missing, when the module or
    // one of its functions cannot be found.
    explicit Module(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    StartServerFunction StartServer = nullptr;
    CountFunction GetBufferCount = nullptr;
    ReadStreamingDataFunction ReadStreamingData = nullptr;
    CountFunction GetDroppedCount = nullptr;
    CountFunction GetBufferSampleCount = nullptr;
    CountFunction GetNextRecordSampleCount = nullptr;

    // The data callback, as a data source would receive it from the host.
    CallbackFunction callback() const;

private:
    void* handle_ = nullptr;
    void* find(const char* decoratedName) const;
};

// The module built beside this program.
std::string builtModulePath();

// The module a test loads: $QSS_MODULE when set (so that a test can be run
// against another build, such as one with a fault put in on purpose), else
// the one built beside it.
std::string modulePathForTests();

}  // namespace qss::host

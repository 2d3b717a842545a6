// Loads the module the way a host does: by path, with each function found by
// the decorated name the header's export table gives for this platform.
#pragma once

#include <quorlan/streaming_server.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qss::host {

using CallbackFunction = StreamDataCallbackFunction;

class Module {
public:
    // Throws std::runtime_error, saying what is missing, when the module or
    // one of the functions every version of it has cannot be found.
    explicit Module(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // One member per export, named after it, from the header's export table.
    // Exports added since the first version are null in a module that
    // predates them: see missing().
#define QSS_MODULE_MEMBER(name, always) QSS_FN_##name name = nullptr;
    QSS_EXPORT_LIST(QSS_MODULE_MEMBER)
#undef QSS_MODULE_MEMBER

    // The exports this module lacks (all of them added since its version).
    const std::vector<std::string>& missing() const {
        return missing_;
    }

    // The address the module gives a decorated name, or null.
    void* address(const char* decoratedName) const;

    // The data callback, as a data source would receive it from the host.
    CallbackFunction callback() const;

private:
    void* handle_ = nullptr;
    std::vector<std::string> missing_;
    void* find(const char* name, const char* decoratedName, bool always);
};

// The module built beside this program.
std::string builtModulePath();

// The module a test loads: $QSS_MODULE when set (so that a test can be run
// against another build, such as one with a fault put in on purpose), else
// the one built beside it.
std::string modulePathForTests();

}  // namespace qss::host

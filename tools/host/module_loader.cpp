/*
 * Loads the module from a path at run time and fills a Module's function pointers from its
 * exports. The constructor opens the library and looks up each entry of QSS_EXPORT_LIST; a missing
 * required one throws, a missing optional one is noted in missing_ and left null. The destructor
 * unloads the library, so the pointers must not outlive the Module.
 */
#include "module_loader.h"

#include <cstdlib>
#include <stdexcept>
#include <type_traits>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace qss::host {
namespace {

// The header's pointer types must be those of its declarations.
#define QSS_CHECK_TYPE(name, always)                                     \
    static_assert(std::is_same<decltype(&::name), QSS_FN_##name>::value, \
                  "QSS_FN_" #name " is not the type of " #name);
// decltype does not evaluate its operand, so the check needs no link to the module itself.
QSS_EXPORT_LIST(QSS_CHECK_TYPE)
#undef QSS_CHECK_TYPE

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
    // RTLD_NOW makes unresolved functions fail here rather than at a first call; RTLD_LOCAL keeps
    // the module's symbols out of later lookups by other libraries.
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

// The step through an integer avoids a direct cast from an object pointer to a function pointer.
// Null stays null.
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
    // The destructor does not run for an object whose constructor throws, so the handle is closed
    // here before the error goes on.
    try {
#define QSS_FIND(name, always) \
    name = as<QSS_FN_##name>(find(#name, QSS_NAME_##name, (always) != 0));
        QSS_EXPORT_LIST(QSS_FIND)
#undef QSS_FIND
    } catch (...) {
        closeLibrary(handle_);
        throw;
    }
}

Module::~Module() {
    closeLibrary(handle_);
}

void* Module::address(const char* decoratedName) const {
    return findSymbol(handle_, decoratedName);
}

// missing_ takes the plain name, while the lookup uses the decorated one.
void* Module::find(const char* name, const char* decoratedName, bool always) {
    void* found = address(decoratedName);
    if (found == nullptr && always) {
        throw std::runtime_error(std::string("module exports no ") + decoratedName + " (" + name +
                                 ")");
    }
    if (found == nullptr) missing_.emplace_back(name);
    return found;
}

// Each call runs the module's StartServer again; the result is not kept.
CallbackFunction Module::callback() const {
    return reinterpret_cast<CallbackFunction>(StartServer());
}

std::string builtModulePath() {
    return QSS_MODULE_PATH;
}

std::string modulePathForTests() {
    const char* chosen = std::getenv("QSS_MODULE");
    // An empty QSS_MODULE counts as unset.
    return chosen != nullptr && *chosen != '\0' ? chosen : builtModulePath();
}

}  // namespace qss::host

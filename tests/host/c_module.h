/* What the C test hosts share: loading the module by path and finding its
 * functions by the decorated names the public header gives (QSS_NAME_...),
 * as a C host does. */
#ifndef QSS_TEST_C_MODULE_H
#define QSS_TEST_C_MODULE_H

#include <quorlan/streaming_server.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
typedef FARPROC address_t;
#define open_module(path) ((void*)LoadLibraryA(path))
#define find_raw(module, name) GetProcAddress((HMODULE)(module), name)
#define close_module(module) FreeLibrary((HMODULE)(module))
#else
#include <dlfcn.h>
typedef void* address_t;
#define open_module(path) dlopen(path, RTLD_NOW)
#define find_raw(module, name) dlsym(module, name)
#define close_module(module) dlclose(module)
#endif

/* Sets *function to the module's function `name`. ISO C converts no object
   pointer to a function pointer, so the address is copied bit for bit, which
   POSIX and Windows both allow. */
static int find(void* function, size_t size, void* module, const char* name) {
    address_t address = find_raw(module, name);
    if (address == NULL || size != sizeof address) return 0;
    memcpy(function, &address, size);
    return 1;
}

/* The data callback, from the address StartServer hands out as an integer. */
static StreamDataCallbackFunction callback_at(intptr_t address) {
    StreamDataCallbackFunction callback;
    memcpy(&callback, &address, sizeof callback);
    return callback;
}

#endif

/* What the C test hosts share: loading the module by path and finding its
 * functions by their decorated names, as a C host does. */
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
#if defined(_WIN64)
#define START_SERVER "?StartServer@@YA_JXZ"
#define READ_STREAMING_DATA "?ReadStreamingData@@YAHHPEAN0PEAH1H01H@Z"
#else
#define START_SERVER "?StartServer@@YAHXZ"
#define READ_STREAMING_DATA "?ReadStreamingData@@YAHHPAN0PAH1H01H@Z"
#endif
#define GET_BUFFER_COUNT "?GetBufferCount@@YAHXZ"
#define GET_BUFFER_SAMPLE_COUNT "?GetBufferSampleCount@@YAHXZ"
#else
#include <dlfcn.h>
typedef void* address_t;
#define open_module(path) dlopen(path, RTLD_NOW)
#define find_raw(module, name) dlsym(module, name)
#define close_module(module) dlclose(module)
#define START_SERVER "_Z11StartServerv"
#define READ_STREAMING_DATA "_Z17ReadStreamingDataiPdS_PiS0_iS_S0_i"
#define GET_BUFFER_COUNT "_Z14GetBufferCountv"
#define GET_BUFFER_SAMPLE_COUNT "_Z20GetBufferSampleCountv"
#endif

typedef intptr_t(QSS_CALL* start_fn)(void);
typedef int(QSS_CALL* count_fn)(void);
typedef int(QSS_CALL* read_fn)(int, double*, double*, int*, int*, int, double*, int*, int);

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

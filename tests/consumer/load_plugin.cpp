// Loads the consumer's module from the path given and prints the path its
// slot holds and the path's length, as the consumer prints its own.
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

typedef const char* (*defs_function)();

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MODULE\n", argv[0]);
        return 2;
    }
#if defined(_WIN32)
    HMODULE module = LoadLibraryA(argv[1]);
    if (module == nullptr) {
        std::fprintf(stderr, "%s: cannot load it (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    // GetProcAddress gives every function as a FARPROC; through void* the
    // conversion to the function's real type draws no warning.
    void* symbol = reinterpret_cast<void*>(GetProcAddress(module, "consumer_plugin_defs"));
#else
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "%s: cannot load it: %s\n", argv[1], dlerror());
        return 1;
    }
    void* symbol = dlsym(module, "consumer_plugin_defs");
#endif
    if (symbol == nullptr) {
        std::fprintf(stderr, "%s: no consumer_plugin_defs in it\n", argv[1]);
        return 1;
    }
    const char* const path = reinterpret_cast<defs_function>(symbol)();
    std::printf("%s\n%zu\n", path, std::strlen(path));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

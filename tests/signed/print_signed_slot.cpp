// Prints the path its signed slot gives, on one line, after asking for it
// from 8 threads at once: every thread must get the same pointer.
#ifdef _WIN32
#include <windows.h>
#endif
#include <slotpatch/slot.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#ifndef SLOT_TEST_CAPACITY
#define SLOT_TEST_CAPACITY 64
#endif

SLOTPATCH_SIGNED_SLOT(slot_test_defs, SLOT_TEST_CAPACITY, "C:\\unpatched\\defs");

int main() {
    std::vector<const char*> paths(8);
    std::vector<std::thread> threads;
    for (const char*& path : paths) {
        threads.emplace_back([&path] { path = slotpatch_signed_path(slot_test_defs); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const char* path : paths) {
        if (path != paths[0]) {
            std::fputs("threads were given different answers\n", stderr);
            return 1;
        }
    }
    std::fwrite(paths[0], 1, std::strlen(paths[0]), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// bytewise_filter IN OUT PATH
//
// The slot filter written the plain way, one getc and one putc per byte
// through a keyword automaton: the baseline the block filter is measured
// against, and an independent implementation whose output the benchmark
// compares with slotpatch's. Benchmark code only; never installed.
#include "slot_patch.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t STATES = KEYWORD_SIZE; // keyword bytes matched so far
using Automaton = std::array<std::array<unsigned char, 256>, STATES>;

// The classic matching automaton: next[s][c] is the length of the longest
// keyword prefix that ends the text "matched s bytes, then c".
Automaton build_automaton() {
    Automaton next {};
    const auto* keyword = reinterpret_cast<const unsigned char*>(patch_keyword);
    next[0][keyword[0]] = 1;
    std::size_t fallback = 0; // the state reached by the current state's input minus its first byte
    for (std::size_t s = 1; s < STATES; ++s) {
        next[s] = next[fallback];
        next[s][keyword[s]] = static_cast<unsigned char>(s + 1);
        fallback = next[fallback][keyword[s]];
    }
    return next;
}

int fail(const char* name) {
    std::perror(name);
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s IN OUT PATH\n", argc > 0 ? argv[0] : "bytewise_filter");
        return 1;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        return fail(argv[1]);
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        return fail(argv[2]);
    }
    const char* path = argv[3];
    const std::size_t path_size = std::strlen(path) + 1; // with its NUL
    const Automaton next = build_automaton();

    std::size_t state = 0;
    int c;
    while ((c = std::getc(in)) != EOF) {
        std::putc(c, out);
        state = next[state][static_cast<unsigned char>(c)];
        if (state < STATES) {
            continue;
        }
        std::fputs("Found keyword\n", stdout);
        state = 0;
        // The key bytes pass unchanged, then the path replaces as many bytes.
        constexpr std::size_t key_bytes = KEY_FIELD_SIZE - KEYWORD_SIZE;
        for (std::size_t i = 0; i < key_bytes + path_size; ++i) {
            if ((c = std::getc(in)) == EOF) {
                std::fprintf(stderr, "%s: patch slot cut short by end of file\n", argv[1]);
                return 1;
            }
            std::putc(i < key_bytes ? c : static_cast<unsigned char>(path[i - key_bytes]), out);
        }
    }
    if (std::ferror(in)) {
        return fail(argv[1]);
    }
    if (std::fclose(out) != 0) {
        return fail(argv[2]);
    }
    return 0;
}

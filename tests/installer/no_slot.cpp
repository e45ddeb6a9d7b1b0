// A program without a patch slot, which an install cannot patch.
#include <cstdio>

int main() {
    return std::puts("C:\\built-in\\defs") >= 0 ? 0 : 1;
}

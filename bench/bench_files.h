// What the whole-program benchmarks share: a temporary directory of their
// own, benchmark inputs written to files, checks of the tools' outputs, and
// medians. POSIX only, like the benchmarks that use them.
#ifndef SLOTPATCH_BENCH_FILES_H
#define SLOTPATCH_BENCH_FILES_H

#include "bench_inputs.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

// A fresh directory under `base`, removed with everything in it at the end.
class TempDir {
public:
    TempDir(const fs::path& base, const std::string& prefix);
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const fs::path& path() const {
        return path_;
    }

private:
    fs::path path_;
};

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Opens `name` with fopen's `mode`; throws with the reason when it cannot.
File open_file(const fs::path& name, const char* mode);

// Writes the input of `shape` and `size` bytes to `name`.
void make_input(Shape shape, std::uint64_t size, const fs::path& name);

// True when both files hold the same bytes.
bool same_content(const fs::path& a, const fs::path& b);

// Throws unless the file `name` holds exactly `slots` "Found keyword" lines;
// `who` names the tool in the message.
void check_notices(const fs::path& name, std::uint64_t slots, const std::string& who);

double median(std::vector<double> values);

} // namespace bench

#endif

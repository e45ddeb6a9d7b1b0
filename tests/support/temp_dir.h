// A directory of the test's own under the system's temporary directory,
// removed with everything in it when the test ends; and whole-file reads
// and writes as raw bytes.
#ifndef SLOTPATCH_TESTS_E2E_TEMP_DIR_H
#define SLOTPATCH_TESTS_E2E_TEMP_DIR_H

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        // Random hex digits and no '.': the tool derives backup names from
        // the last '.' in a name, so the directory must not offer one.
        std::random_device random;
        const fs::path base = fs::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::uint64_t tag = (std::uint64_t {random()} << 32) ^ random();
            char name[32];
            std::snprintf(name, sizeof name, "slotpatch-e2e-%016llx",
                          static_cast<unsigned long long>(tag));
            if (fs::create_directory(base / name)) {
                path_ = base / name;
                // Some tests run the tool as an unprivileged user, who must
                // be able to reach the files whatever the umask was.
                fs::permissions(path_, static_cast<fs::perms>(0755));
                return;
            }
        }
        throw std::runtime_error("no unique directory under " + base.string());
    }
    ~TempDir() {
        std::error_code error;
        if (fs::remove_all(path_, error) == static_cast<std::uintmax_t>(-1)) {
            // Windows keeps read-only files from being removed.
            for (fs::recursive_directory_iterator it(path_, error), end; !error && it != end;
                 it.increment(error)) {
                std::error_code ignored;
                if (!it->is_symlink(ignored)) {
                    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add,
                                    ignored);
                }
            }
            fs::remove_all(path_, error);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const {
        return path_;
    }
    fs::path operator/(const fs::path& name) const {
        return path_ / name;
    }

private:
    fs::path path_;
};

inline void write_bytes(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

inline std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + file.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

#endif

#include "bench_files.h"

#include "timed_child.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace bench {
namespace {

constexpr std::size_t CHUNK = 1024 * 1024;
constexpr std::string_view NOTICE = "Found keyword\n";

} // namespace

TempDir::TempDir(const fs::path& base, const std::string& prefix) {
    // No '.' in the name: slotpatch would take it for the suffix to replace.
    std::string name = (base / (prefix + "-XXXXXX")).string();
    if (mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error(name + ": " + std::strerror(errno));
    }
    path_ = name;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

File open_file(const fs::path& name, const char* mode) {
    File file(std::fopen(name.c_str(), mode), &std::fclose);
    if (!file) {
        throw std::runtime_error(name.string() + ": " + std::strerror(errno));
    }
    return file;
}

void make_input(Shape shape, std::uint64_t size, const fs::path& name) {
    InputGenerator generator(shape, size);
    File out = open_file(name, "wb");
    std::vector<unsigned char> chunk(CHUNK);
    while (const std::size_t n = generator.next(chunk.data(), chunk.size())) {
        if (std::fwrite(chunk.data(), 1, n, out.get()) != n) {
            throw std::runtime_error(name.string() + ": write failed");
        }
        check_interrupted();
    }
    if (std::fclose(out.release()) != 0) {
        throw std::runtime_error(name.string() + ": write failed");
    }
}

bool same_content(const fs::path& a, const fs::path& b) {
    File fa = open_file(a, "rb");
    File fb = open_file(b, "rb");
    std::vector<unsigned char> ca(CHUNK), cb(CHUNK);
    for (;;) {
        const std::size_t na = std::fread(ca.data(), 1, CHUNK, fa.get());
        const std::size_t nb = std::fread(cb.data(), 1, CHUNK, fb.get());
        if (na != nb || std::memcmp(ca.data(), cb.data(), na) != 0) {
            return false;
        }
        if (na == 0) {
            return true;
        }
    }
}

void check_notices(const fs::path& name, std::uint64_t slots, const std::string& who) {
    const std::string expected = std::to_string(slots) + " notices";
    if (fs::file_size(name) != slots * NOTICE.size()) {
        throw std::runtime_error(who + ": wrong notices, expected " + expected);
    }
    File file = open_file(name, "rb");
    std::string line(NOTICE.size(), '\0');
    for (std::uint64_t i = 0; i < slots; ++i) {
        if (std::fread(line.data(), 1, line.size(), file.get()) != line.size() || line != NOTICE) {
            throw std::runtime_error(who + ": wrong notices, expected " + expected);
        }
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

} // namespace bench

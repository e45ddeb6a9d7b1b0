#include "cli_support.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

// The filler repeats every 256 bytes, since 131 is odd and so reaches each byte value once per
// round. One of them would be '-': at offset 98, (98 * 131 + 7) & 0xFF is 45, so a '.' goes there
// instead.
std::string with_slots(std::size_t size, const std::vector<std::size_t>& slots) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        const auto value = static_cast<unsigned char>((i * 131 + 7) & 0xFF);
        bytes[i] = static_cast<char>(value == '-' ? '.' : value);
    }
    for (const std::size_t at : slots) {
        // `at > size` comes first so that the unsigned subtraction cannot wrap. With a size of 20,
        // a slot at 4 just fits its 16 bytes and one at 5 throws. Room for the path field is not
        // checked.
        if (at > size || size - at < SLOT_KEY.size()) {
            throw std::invalid_argument("slot key beyond the end of the file");
        }
        bytes.replace(at, SLOT_KEY.size(), SLOT_KEY);
    }
    return bytes;
}

std::string patched(std::string bytes, const std::vector<std::size_t>& slots,
                    std::string_view path) {
    // The added NUL is part of the field's size, so "abc" overwrites 4 bytes from `at + 16` and
    // the filler after them stays.
    const std::string field = std::string(path) + '\0';
    for (const std::size_t at : slots) {
        // Replaces as many bytes as it inserts, so the length and later offsets hold, provided the
        // field ends within `bytes`.
        bytes.replace(at + SLOT_KEY.size(), field.size(), field);
    }
    return bytes;
}

std::vector<std::size_t> large_slots() {
    std::vector<std::size_t> slots;
    // Gives 48 slots, from 4096 to 47 MiB + 4096. The bound leaves more than 4096 bytes after the
    // start of each slot.
    for (std::size_t at = 4096; at + 4096 < LARGE_SIZE; at += std::size_t {1} << 20) {
        slots.push_back(at);
    }
    return slots;
}

std::string line(std::string_view text) {
    std::string whole(text);
    whole += LINE_END;
    return whole;
}

std::string found_lines(std::size_t slots) {
    std::string text;
    for (std::size_t i = 0; i < slots; ++i) {
        text += line("Found keyword");
    }
    return text;
}

namespace {

// A cross build for Windows cannot give the build host's absolute paths to a
// Windows program, so it names the programs relative to the test program.
std::string built_program(const char* configured) {
    const fs::path name(configured);
    return name.is_absolute() ? name.string() : (this_program_file().parent_path() / name).string();
}

} // namespace

const std::string& slotpatch_exe() {
    static const std::string path = built_program(SLOTPATCH_EXE);
    return path;
}

// The build tree may lie where an unprivileged user cannot go (a 0700 home
// directory, a mktemp -d checkout), so runs as nobody get a copy of the tool
// in a directory of their own that everyone may enter, kept until the test
// program ends.
const std::string& slotpatch_for_anyone() {
    static const TempDir place;
    // Runs once, after `place` exists; as statics are destroyed in reverse order, `copy` goes
    // before the directory does.
    static const std::string copy = [] {
        const fs::path file = place / "slotpatch";
        fs::copy_file(slotpatch_exe(), file);
        fs::permissions(file, static_cast<fs::perms>(0755));
        return file.string();
    }();
    return copy;
}

const std::string& sample_target_exe() {
    static const std::string path = built_program(SAMPLE_TARGET_EXE);
    return path;
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    // If one string is a prefix of the other, the offset is the shorter length: "abc" against
    // "abcd" gives 3.
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, first difference at offset " << at;
}

FileMatch compare_file(const fs::path& file, std::string_view expected) {
    std::error_code error;
    // Does not follow links, so a link to a file with the right bytes is still `other`.
    const fs::file_status status = fs::symlink_status(file, error);
    // Tested before `error`, which a library may also set when the name does not exist.
    if (status.type() == fs::file_type::not_found) {
        return FileMatch::missing;
    }
    if (error || status.type() != fs::file_type::regular) {
        return FileMatch::other;
    }
    const std::uintmax_t size = fs::file_size(file, error);
    if (error || size > expected.size()) {
        return FileMatch::other;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return FileMatch::other;
    }
    std::vector<char> chunk(1 << 20);
    std::size_t at = 0;
    bool equal = true;
    std::size_t got;
    // The last, short read sets the stream's fail state but still has a count above 0; the read
    // after it yields 0 and ends the loop.
    while (equal &&
           (got = static_cast<std::size_t>(
                in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())).gcount())) > 0) {
        // While `equal` holds, `at` is at most `expected.size()`, so the subtraction cannot wrap.
        // The length test guards `memcmp` against reading past `expected` if the file grew after
        // its size was taken.
        equal = got <= expected.size() - at &&
                std::memcmp(chunk.data(), expected.data() + at, got) == 0;
        at += got;
    }
    // A count that differs from `size` means a read stopped early or the file changed meanwhile,
    // so it is not reported as a prefix.
    if (!equal || at != size) {
        return FileMatch::other;
    }
    return at == expected.size() ? FileMatch::same : FileMatch::prefix;
}

std::ostream& operator<<(std::ostream& out, FileMatch match) {
    switch (match) {
    case FileMatch::missing:
        return out << "missing";
    case FileMatch::same:
        return out << "the expected bytes";
    case FileMatch::prefix:
        return out << "a strict prefix of the expected bytes";
    case FileMatch::other:
        break;
    }
    return out << "other bytes";
}

// Names should differ within one test: a property recorded again under the same name replaces the
// earlier value.
void report_figures(const std::string& title,
                    const std::vector<std::pair<std::string, long long>>& figures) {
    std::cout << title << ':';
    const char* separator = " ";
    for (const auto& [name, value] : figures) {
        std::cout << separator << name << ' ' << value;
        ::testing::Test::RecordProperty(name, std::to_string(value));
        separator = ", ";
    }
    std::cout << std::endl;
}

bool is_work_file(std::string_view name) {
    return name.starts_with(".slotpatch-");
}

std::vector<std::string> work_files(const fs::path& directory) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        std::string name = entry.path().filename().string();
        if (is_work_file(name)) {
            names.push_back(std::move(name));
        }
    }
    // Directory iteration has no specified order, so sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Compare snapshots only within one test process, as `std::hash` need not give the same digest in
// another. `root` itself and file times are not recorded.
Snapshot snapshot(const fs::path& root) {
    Snapshot entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Describes a link itself, not its target; the iterator does not descend into linked
        // directories by default either.
        const fs::file_status status = entry.symlink_status();
        std::ostringstream text;
        fs::perms permissions = status.permissions();
#ifdef _WIN32
        // Windows files have no execute bits: the C++ library makes them
        // up from the name (.exe, .bat), so they do not move with a file
        // to another name. The write bits stand for the read-only attribute.
        permissions &= ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);
#endif
        // Permissions print in octal, then `std::dec` restores decimal for the sizes: a 5-byte
        // file with mode 0644 starts "644 file, 5 bytes".
        text << std::oct << static_cast<unsigned>(permissions) << std::dec << ' ';
        switch (status.type()) {
        case fs::file_type::regular: {
            const std::string bytes = read_bytes(entry.path());
            text << "file, " << bytes.size() << " bytes, digest " << std::hex
                 << std::hash<std::string> {}(bytes);
            break;
        }
        case fs::file_type::directory:
            text << "directory";
            break;
        case fs::file_type::symlink:
            text << "link to " << fs::read_symlink(entry.path()).string();
            break;
        default:
            text << "other, type " << static_cast<int>(status.type());
            break;
        }
        entries[entry.path().lexically_relative(root).generic_string()] = text.str();
    }
    return entries;
}

RunResult CliTest::slotpatch(const std::vector<std::string>& args, RunOptions options) const {
    return start_slotpatch(args, std::move(options)).wait();
}

ChildProcess CliTest::start_slotpatch(const std::vector<std::string>& args,
                                      RunOptions options) const {
    // The program comes first in `argv`, before the caller's arguments. Asking for another user
    // selects the copy, which the first such call creates.
    std::vector<std::string> argv {options.as_nobody || options.as_user ? slotpatch_for_anyone()
                                                                        : slotpatch_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (options.working_directory.empty()) {
        options.working_directory = dir.path();
    }
    return start_process(argv, options);
}

void expect_failed_unchanged(const RunResult& run, std::string_view error, const fs::path& where,
                             const Snapshot& before) {
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, line(error));
    EXPECT_EQ(snapshot(where), before);
}

#ifdef _WIN32
namespace {

// Under Wine, the prefix is made Windows 11 (build 22000) before the first
// test, as .ci/wine_server.sh does: the rules for a manifest's
// activeCodePage follow the Windows the run sees, and the tests pin those of
// Windows 11. Each program takes the version as it starts. Wine 8 knows no
// "win11" and then takes the one the registry gives; a Wine that knows it
// takes that.
class WindowsEleven : public ::testing::Environment {
public:
    void SetUp() override {
        if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr) {
            return;
        }
        set(HKEY_CURRENT_USER, L"Software\\Wine", L"Version", L"win11");
        const wchar_t* const current = L"Software\\Microsoft\\Windows NT\\CurrentVersion";
        set(HKEY_LOCAL_MACHINE, current, L"CurrentVersion", L"10.0");
        set(HKEY_LOCAL_MACHINE, current, L"CurrentBuildNumber", L"22000");
    }

private:
    static void set(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& value) {
        HKEY opened = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr),
            ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(opened, name, 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(opened);
    }
};

const ::testing::Environment* const WINDOWS_ELEVEN =
    ::testing::AddGlobalTestEnvironment(new WindowsEleven);

} // namespace
#endif

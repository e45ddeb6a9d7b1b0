/*
 * Makes the target bytes the tests hand to the tool, derives the bytes expected back, and runs the
 * tool itself. The offsets given to with_slots go to patched again, so that both agree on where
 * the slots lie. Snapshots taken before and after a run are compared as plain maps.
 */
#include "cli_support.h"

#include <functional>
#include <sstream>
#include <stdexcept>

std::string with_slots(std::size_t size, const std::vector<std::size_t>& slots) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        const auto value = static_cast<unsigned char>((i * 131 + 7) & 0xFF);
        // Offset 98 gives 98 * 131 + 7 = 12845, whose low byte is 45, a '-', so it becomes '.';
        // otherwise filler could take part in a keyword.
        bytes[i] = static_cast<char>(value == '-' ? '.' : value);
    }
    for (const std::size_t at : slots) {
        // The first test keeps the unsigned subtraction from wrapping. With size 100, offset 84
        // just fits the 16 key bytes and 85 throws.
        if (at > size || size - at < SLOT_KEY.size()) {
            throw std::invalid_argument("slot key beyond the end of the file");
        }
        bytes.replace(at, SLOT_KEY.size(), SLOT_KEY);
    }
    return bytes;
}

std::string patched(std::string bytes, const std::vector<std::size_t>& slots,
                    std::string_view path) {
    const std::string field = std::string(path) + '\0';
    for (const std::size_t at : slots) {
        // Equal lengths keep the file size, provided the field ends within the file; filler after
        // the NUL stays.
        bytes.replace(at + SLOT_KEY.size(), field.size(), field);
    }
    return bytes;
}

std::string found_lines(std::size_t slots) {
    std::string text;
    for (std::size_t i = 0; i < slots; ++i) {
        text += "Found keyword\n";
    }
    return text;
}

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    std::size_t at = 0;
    // When one string is a prefix of the other, this stops at the shorter length.
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
        ++at;
    }
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, first difference at offset " << at;
}

Snapshot snapshot(const fs::path& root) {
    Snapshot entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Does not follow links, so a link is recorded by its own target text.
        const fs::file_status status = entry.symlink_status();
        std::ostringstream text;
        text << std::oct << static_cast<unsigned>(status.permissions()) << std::dec << ' ';
        switch (status.type()) {
        case fs::file_type::regular: {
            const std::string bytes = read_bytes(entry.path());
            // std::hash need only be stable within one process, so digests must not be stored.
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
    std::vector<std::string> argv {SLOTPATCH_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    if (options.working_directory.empty()) {
        options.working_directory = dir.path();
    }
    return run_process(argv, options);
}

// What the end-to-end tests of slotpatch share: target files with patch
// slots at known offsets, the bytes a run must produce from them, the tool
// run as a process in the test's own directory, and directory snapshots for
// "nothing was touched".
#ifndef SLOTPATCH_TESTS_E2E_CLI_SUPPORT_H
#define SLOTPATCH_TESTS_E2E_CLI_SUPPORT_H

#include "process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A slot's first 16 bytes: the keyword with its NUL, then 4 key bytes. The
// path field follows.
inline constexpr std::string_view SLOT_KEY {"-*-Patch-*-\0SLOT", 16};

// `size` bytes that hold no keyword (no '-' at all), with a slot key at each
// of `slots`; every path field holds filler bytes.
std::string with_slots(std::size_t size, const std::vector<std::size_t>& slots = {});

// `bytes` as a completed run leaves them: path and NUL in every slot's path
// field.
std::string patched(std::string bytes, const std::vector<std::size_t>& slots,
                    std::string_view path);

// A target large enough that a run, its pass and the syncs after it, takes
// a while.
inline constexpr std::size_t LARGE_SIZE = std::size_t {48} << 20;

// A slot every MiB of a LARGE_SIZE target: fewer notices than the C
// runtime's buffer holds, so that on Windows they come out together at the
// end of the pass.
std::vector<std::size_t> large_slots();

// What differs between the systems the tests run on, in one place. On
// Windows the lines the tool and the sample target print end in CR LF
// (their C runtime writes "\n" so), and starting a process takes several
// times as long as fork and exec, so tests that start the tool hundreds of
// times do fewer rounds there.
#ifdef _WIN32
inline constexpr bool ON_WINDOWS = true;
inline constexpr std::string_view LINE_END = "\r\n";
#else
inline constexpr bool ON_WINDOWS = false;
inline constexpr std::string_view LINE_END = "\n";
#endif

// `text` as one line of a program's output.
std::string line(std::string_view text);

// The tool's standard output for a run that finds `slots` slots.
std::string found_lines(std::size_t slots);

// The programs under test, as CMake names them; a relative name is taken
// from the test program's own directory.
const std::string& slotpatch_exe();
const std::string& sample_target_exe();

// A copy of slotpatch that every user may run, for runs as another user
// (the build tree may lie in a directory only root can enter).
const std::string& slotpatch_for_anyone();

// Byte equality that, for large files, names the first difference instead
// of printing both files.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

// How a file relates to the bytes it should hold. Checks the size first and
// compares only as far as needed, so that large files are classified fast.
enum class FileMatch {
    missing, // nothing stands under the name
    same,    // a regular file with exactly the expected bytes
    prefix,  // a regular file with a strict prefix of them (possibly empty)
    other,   // anything else: other bytes, a link, a directory, ...
};
FileMatch compare_file(const fs::path& file, std::string_view expected);
std::ostream& operator<<(std::ostream& out, FileMatch match);

// Prints figures a test measured, as one line "title: name value, ...", and
// records each as a property of the test (in the XML report), so that they
// can be quoted.
void report_figures(const std::string& title,
                    const std::vector<std::pair<std::string, long long>>& figures);

// Built with AddressSanitizer: the tool runs several times slower, so the
// tests that run it hundreds of times do fewer rounds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool SANITIZED_BUILD = true;
#else
inline constexpr bool SANITIZED_BUILD = false;
#endif
#else
inline constexpr bool SANITIZED_BUILD = false;
#endif

// Whether `name` is one a run works under beside its target, all of which
// start with ".slotpatch-": its new file (.part, then .done once complete)
// and its record (.intent).
bool is_work_file(std::string_view name);

// The names of the run's work files in `directory`, in order, found by
// looking.
std::vector<std::string> work_files(const fs::path& directory);

// Every entry under `root` with its kind, permission bits and content
// digest: equal snapshots mean nothing was created, removed or changed.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& root);

// A run that failed, refused or undone: status 1, exactly `error` as its one
// line on standard error, and `where` as it was before the run.
void expect_failed_unchanged(const RunResult& run, std::string_view error, const fs::path& where,
                             const Snapshot& before);

// Names a parameterized test after its case's `name` field.
struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& param_info) const {
        return param_info.param.name;
    }
};

class CliTest : public ::testing::Test {
protected:
    TempDir dir;

    // Runs the built tool with `args`, by default in the test's directory,
    // so that file names in arguments and in its messages are short.
    RunResult slotpatch(const std::vector<std::string>& args, RunOptions options = {}) const;
    // The same, started without waiting for it.
    ChildProcess start_slotpatch(const std::vector<std::string>& args,
                                 RunOptions options = {}) const;
};

#endif

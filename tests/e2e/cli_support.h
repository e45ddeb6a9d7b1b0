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
#include <string>
#include <string_view>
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

// The tool's standard output for a run that finds `slots` slots.
std::string found_lines(std::size_t slots);

// Byte equality that, for large files, names the first difference instead
// of printing both files.
::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

// Every entry under `root` with its kind, permission bits and content
// digest: equal snapshots mean nothing was created, removed or changed.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& root);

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
};

#endif

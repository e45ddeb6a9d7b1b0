// Parameterized tests whose tables of cases are split by system: the test
// and the cases every system shares stand in cli_args_test.cpp and
// cli_backup_test.cpp, the cases that need POSIX files (FIFOs, symbolic
// links) in cli_posix_files_test.cpp, which only POSIX builds compile.
#ifndef SLOTPATCH_TESTS_E2E_CLI_TABLES_H
#define SLOTPATCH_TESTS_E2E_CLI_TABLES_H

#include "cli_support.h"

#include <string>

inline const std::string DEFS = "/etc/defs/new.defs";

// A target the tool must refuse before it changes anything.
struct RefusedTarget {
    std::string name;
    std::string target; // as passed
    std::string error;  // the line on standard error, without its line end
    void (*prepare)(const fs::path& dir);
};

class CliRefusedTarget : public CliTest, public ::testing::WithParamInterface<RefusedTarget> {};

// A folder with a file in it, for the tool to refuse.
void make_folder(const fs::path& dir);

// Where the target's current content must go, or why the tool must refuse.
struct BackupCase {
    std::string name;
    std::string target;      // as passed, relative to the directory the tool runs in
    std::string backup = {}; // where the old content must end up; empty for a refusal
    std::string error = {};  // the line on standard error for a refusal, without its line end
    void (*prepare)(const fs::path& dir) = nullptr; // what else stands beside the target
};

class CliBackupName : public CliTest, public ::testing::WithParamInterface<BackupCase> {};

#endif

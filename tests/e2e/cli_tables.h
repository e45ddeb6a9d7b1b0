// One table of targets for the tool to patch or refuse: names, kinds, links
// and backup names, ordinary or chosen to trip it up. The test and the cases
// every system shares stand in cli_backup_test.cpp; the cases that need POSIX
// files (FIFOs, devices, symbolic links, mounts, bytes no Windows name takes)
// in cli_posix_files_test.cpp, which only POSIX builds compile.
#ifndef SLOTPATCH_TESTS_E2E_CLI_TABLES_H
#define SLOTPATCH_TESTS_E2E_CLI_TABLES_H

#include "cli_support.h"

#include <memory>
#include <string>
#include <vector>

inline const std::string DEFS = "/etc/defs/new.defs";

// What a case's preparation works with.
struct Stage {
    fs::path dir;               // the test's directory, where the tool runs
    std::string target;         // as passed to the tool
    std::string original;       // the bytes the target is to hold
    std::shared_ptr<void> keep; // what must outlive the run (mounts)
};

// Puts the target, and whatever else the case needs, in place. Returns why
// the case cannot run here, or an empty string.
using Prepare = std::string (*)(Stage&);

// The target as a regular file under its name (directories made as needed).
std::string regular_file(Stage& stage);

// A folder with a file in it, under the target's name.
std::string folder(Stage& stage);

struct TargetCase {
    std::string name;
    std::string target;      // as passed, relative to the test's directory
    std::string backup = {}; // where the previous entry must end up; empty for a refusal
    std::string error = {};  // the refusal's line on standard error, without its line end
    Prepare prepare = regular_file;
    std::string defs = DEFS;
    std::size_t size = 4096;
    std::vector<std::size_t> slots = {100, 2000};
};

class CliTarget : public CliTest, public ::testing::WithParamInterface<TargetCase> {};

#endif

// strace as a test tool: its fault injection makes the file system offer
// no exchange (EINVAL) or no hard link (EPERM), kills a run at the entry of
// one chosen call, fails a call, or holds the run there while the test
// changes what the run works on.
#ifndef SLOTPATCH_TESTS_SUPPORT_STRACE_H
#define SLOTPATCH_TESTS_SUPPORT_STRACE_H

#include "cli_support.h"

#include <string>
#include <vector>

#include <unistd.h>

// strace, or an empty name where it is not installed.
inline const std::string& strace_program() {
    static const std::string found = [] {
        for (const char* place : {"/usr/bin/strace", "/bin/strace"}) {
            if (::access(place, X_OK) == 0) {
                return std::string(place);
            }
        }
        return std::string();
    }();
    return found;
}

// How the file system is made to behave: every switch offered, no exchange,
// or neither exchange nor hard links.
enum class Offers { everything, no_exchange, renames_only };

inline std::vector<std::string> injections_for(Offers offers) {
    switch (offers) {
    case Offers::everything:
        return {};
    case Offers::no_exchange:
        return {"-e", "inject=renameat2:error=EINVAL"};
    case Offers::renames_only:
        return {"-e", "inject=renameat2:error=EINVAL", "-e", "inject=linkat:error=EPERM"};
    }
    return {};
}

// The command line that runs `program_and_arguments` under strace with
// `trace_options` (-e ...), output discarded unless they say otherwise.
inline std::vector<std::string> traced(const std::vector<std::string>& trace_options,
                                       const std::vector<std::string>& program_and_arguments) {
    std::vector<std::string> argv {strace_program(), "-f", "-qq", "-o", "/dev/null"};
    if (SANITIZED_BUILD) {
        // LeakSanitizer cannot work under ptrace, and says so at exit.
        argv.insert(argv.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
    }
    argv.insert(argv.end(), trace_options.begin(), trace_options.end());
    argv.push_back("--");
    argv.insert(argv.end(), program_and_arguments.begin(), program_and_arguments.end());
    return argv;
}

#endif

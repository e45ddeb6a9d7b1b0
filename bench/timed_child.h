// Runs one program as a child process and measures its wall time, from the
// spawn to the end of the wait. POSIX only, like the benchmark that uses it.
// (Peak memory is measured by peak_memory.cpp: a child's ru_maxrss also
// counts the memory of the process it was spawned from.)
#ifndef SLOTPATCH_BENCH_TIMED_CHILD_H
#define SLOTPATCH_BENCH_TIMED_CHILD_H

#include <string>
#include <vector>

namespace bench {

struct ChildRun {
    double seconds = 0;
    bool succeeded = false; // exited with status 0
};

// Runs argv[0] (searched in PATH when it has no '/') with standard input
// from /dev/null and standard output into `stdout_file`, created or
// truncated. Throws std::runtime_error when the child cannot be started or
// when the benchmark is interrupted while it runs.
ChildRun run_timed(const std::vector<std::string>& argv, const std::string& stdout_file);

// Makes SIGINT, SIGTERM and SIGHUP end the benchmark through an exception at
// the next check, so that its temporary files are removed.
void install_interrupt_handlers();

// Throws std::runtime_error when one of those signals has arrived.
void check_interrupted();

} // namespace bench

#endif

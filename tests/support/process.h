// Runs a program as a child process and collects what it wrote, for tests
// that drive the built tool from the outside. The interface uses standard
// types only; each system family has its own implementation
// (process_posix.cpp, process_windows.cpp).
#ifndef SLOTPATCH_TESTS_E2E_PROCESS_H
#define SLOTPATCH_TESTS_E2E_PROCESS_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct RunOptions {
    std::string program;                          // file to run; empty: argv[0]
    std::filesystem::path working_directory;      // empty: the caller's
    std::optional<std::uint64_t> file_size_limit; // bytes any file may grow to
    std::optional<unsigned> open_files_limit;     // descriptors the child may have
    std::optional<unsigned> umask;                // the child's file creation mask
    bool as_nobody = false;                       // drop to the unprivileged user nobody
    struct User {
        unsigned uid;
        unsigned gid;
        std::vector<unsigned> groups; // supplementary
    };
    std::optional<User> as_user; // drop to this user instead; POSIX only
    bool stdin_closed = false;
    bool stdout_closed = false;
    bool stdout_reader_gone = false; // stdout is a pipe whose read end is closed
    // stdout opened from this file for writing (/dev/full, a FIFO or on
    // Windows a named pipe the test reads at its own pace) instead of
    // captured.
    std::filesystem::path stdout_file;
    // A child still running then is killed: a hang fails the test instead
    // of stalling the suite. Far above any expected run time.
    std::chrono::seconds timeout {60};
};

struct RunResult {
    int status = -1; // exit status, or 128 + signal number when killed
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Names the first option in `options` that this system's runner cannot
// honour, or returns an empty string when it can honour all of them.
std::string unsupported_option(const RunOptions& options);

// A child process that has been started and not yet waited for. A handle
// dropped before wait() kills its child and collects it, so that no test
// leaves one behind.
class ChildProcess {
public:
    struct State; // the system's own handle on the child and its captures

    explicit ChildProcess(std::unique_ptr<State> state);
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    // Waits until the child has ended and returns what it did; a child
    // still running options.timeout after its start is killed. Later calls
    // return the same result.
    RunResult wait();

    // True once the child has ended; never waits. After it, wait() returns
    // at once.
    bool has_ended();

    // Ends the child at once, as power loss or `kill -9` would: it gets no
    // chance to clean up. No effect once the child has been waited for.
    void kill_now();

    // Sends the child `signal_number` (SIGINT, SIGTERM, ...), as a user or
    // the system would; no effect once the child has been waited for.
    // POSIX only.
    void send_signal(int signal_number);

private:
    std::unique_ptr<State> state_;
};

// Starts argv (argv[0] is also the program unless options.program is set)
// and returns without waiting. Throws std::runtime_error when the child
// cannot be started.
ChildProcess start_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// start_process(argv, options).wait().
RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options = {});

// The file of the program running this code: the test program, beside which
// the programs it tests may be found.
std::filesystem::path this_program_file();

#endif

/*
 * Spawns one program with redirected streams, times it on the monotonic clock and reports a bad
 * exit as a result, not an exception. The signal handler only sets a flag; ordinary code reads it
 * and throws, so destructors run. Nothing clears the flag, so once it is set each later run throws
 * as well.
 */
#include "timed_child.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>

extern char** environ;

namespace bench {
namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void note_interrupt(int) {
    interrupted = 1;
}

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a wait in progress returns at once
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
    }
}

void check_interrupted() {
    if (interrupted != 0) {
        throw std::runtime_error("interrupted");
    }
}

ChildRun run_timed(const std::vector<std::string>& argv, const std::string& stdout_file) {
    // Borrows the strings of argv, which must stay unchanged until the spawn.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawn_error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawn_error != 0) {
        // posix_spawnp returns its error code, while throw_errno reads errno.
        errno = spawn_error;
        throw_errno(argv[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw_errno("waitpid");
        }
        // Ends the child too, then waits again, so that it is reaped before the exception.
        if (interrupted != 0) {
            kill(pid, SIGTERM);
        }
    }
    const auto stop = std::chrono::steady_clock::now();
    check_interrupted();

    ChildRun run;
    run.seconds = std::chrono::duration<double>(stop - start).count();
    // A child killed by a signal has no exit status: exit 3 and SIGKILL both give false.
    run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

} // namespace bench

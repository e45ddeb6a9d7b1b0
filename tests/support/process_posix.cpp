// The test process runner on POSIX systems: fork, set the child up, execv.
// Standard output and standard error go to unnamed temporary files, which
// never fill up and so can never block the child.
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t NOBODY_UID = 65534;
constexpr gid_t NOBODY_GID = 65534;
constexpr int EXEC_FAILED = 127;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// An unnamed temporary file that the child gets as a standard descriptor.
struct Capture {
    std::FILE* file = std::tmpfile();
    Capture() {
        if (file == nullptr) {
            fail("tmpfile");
        }
        ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
    }
    ~Capture() {
        std::fclose(file);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    int fd() const {
        return ::fileno(file);
    }
    std::string text() const {
        std::string bytes;
        std::rewind(file);
        char chunk[4096];
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            bytes.append(chunk, got);
        }
        return bytes;
    }
};

// Between fork and exec only async-signal-safe calls. A failing step is
// reported on the child's standard error with its errno value and ends the
// child with EXEC_FAILED.
void put(const char* text, std::size_t size) {
    const ssize_t ignored = ::write(STDERR_FILENO, text, size);
    static_cast<void>(ignored);
}

[[noreturn]] void child_step_failed(const char* step) {
    const int error_number = errno;
    char digits[16];
    std::size_t used = sizeof digits;
    int rest = error_number;
    do {
        digits[--used] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest > 0 && used > 0);
    put(step, std::strlen(step));
    put(": errno ", 8);
    put(digits + used, sizeof digits - used);
    put("\n", 1);
    ::_exit(EXEC_FAILED);
}

// The child's standard streams as the options ask.
void set_standard_streams(const RunOptions& options, int out_fd, int err_fd) {
    if (::dup2(err_fd, STDERR_FILENO) < 0) {
        ::_exit(EXEC_FAILED);
    }
    if (options.stdout_closed) {
        ::close(STDOUT_FILENO);
    } else if (!options.stdout_file.empty()) {
        const int fd = ::open(options.stdout_file.c_str(), O_WRONLY);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
            child_step_failed("stdout from a file");
        }
        if (fd != STDOUT_FILENO) {
            ::close(fd);
        }
    } else if (::dup2(out_fd, STDOUT_FILENO) < 0) {
        child_step_failed("dup2 stdout");
    }
    if (options.stdin_closed) {
        ::close(STDIN_FILENO);
        return;
    }
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0) {
        child_step_failed("stdin from /dev/null");
    }
    if (null_fd != STDIN_FILENO) {
        ::close(null_fd);
    }
}

// The tool must set up its own signal handling; whatever the test runner
// inherited must not do it for the tool.
void reset_signals() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (const int signal_number : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal_number, &default_action, nullptr);
    }
    sigset_t nothing_blocked;
    sigemptyset(&nothing_blocked);
    ::sigprocmask(SIG_SETMASK, &nothing_blocked, nullptr);
}

void limit(int resource, const std::optional<std::uint64_t>& value) {
    if (value) {
        const rlimit both {static_cast<rlim_t>(*value), static_cast<rlim_t>(*value)};
        if (::setrlimit(resource, &both) != 0) {
            child_step_failed("setrlimit");
        }
    }
}

// The user the child runs as, where the options give another.
void drop_privileges(const RunOptions& options) {
    if (options.as_nobody) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY_GID) != 0 ||
            ::setuid(NOBODY_UID) != 0) {
            child_step_failed("drop to nobody");
        }
    }
    if (options.as_user) {
        const auto& groups = options.as_user->groups;
        static_assert(sizeof(gid_t) == sizeof(unsigned));
        if (::setgroups(groups.size(), reinterpret_cast<const gid_t*>(groups.data())) != 0 ||
            ::setgid(options.as_user->gid) != 0 || ::setuid(options.as_user->uid) != 0) {
            child_step_failed("drop to the user");
        }
    }
}

[[noreturn]] void start_child(const char* program, char* const* argv, const RunOptions& options,
                              int out_fd, int err_fd) {
    set_standard_streams(options, out_fd, err_fd);
    reset_signals();
    if (options.umask) {
        ::umask(static_cast<mode_t>(*options.umask));
    }
    if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) {
        child_step_failed("chdir");
    }
    limit(RLIMIT_FSIZE, options.file_size_limit);
    const std::optional<unsigned>& open_files = options.open_files_limit;
    limit(RLIMIT_NOFILE, open_files ? std::optional<std::uint64_t>(*open_files) : std::nullopt);
    drop_privileges(options);
    // Only the three standard descriptors reach the tool, whatever the test
    // program has open, so that descriptor limits mean the same every time.
    ::close_range(3, ~0U, 0);
    ::execv(program, argv);
    child_step_failed("execv");
}

// The child's wait status once it has ended, or nothing yet.
std::optional<int> try_collect(pid_t pid) {
    int wait_status = 0;
    pid_t done;
    while ((done = ::waitpid(pid, &wait_status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done < 0) {
        fail("waitpid");
    }
    return done == pid ? std::optional<int>(wait_status) : std::nullopt;
}

int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : -1;
}

} // namespace

struct ChildProcess::State {
    pid_t pid = -1;
    Capture out;
    Capture err;
    std::chrono::steady_clock::time_point deadline;
    std::optional<RunResult> result; // set once the child has been collected

    void collected(int wait_status, bool timed_out) {
        RunResult done;
        done.status = exit_status(wait_status);
        done.timed_out = timed_out;
        done.out = out.text();
        done.err = err.text();
        result = std::move(done);
    }

    // For a handle dropped before wait(): nothing is left to collect.
    void end_now() const {
        ::kill(pid, SIGKILL);
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }
};

#include "child_process_handle.h"

// Polls instead of blocking in waitpid so that the deadline needs no timer;
// the short sleep keeps measured run times close to the real ones.
RunResult ChildProcess::wait() {
    while (!has_ended()) {
        if (std::chrono::steady_clock::now() >= state_->deadline) {
            ::kill(state_->pid, SIGKILL);
            int wait_status = 0;
            while (::waitpid(state_->pid, &wait_status, 0) < 0 && errno == EINTR) {
            }
            state_->collected(wait_status, true);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return *state_->result;
}

bool ChildProcess::has_ended() {
    if (!state_->result) {
        if (const std::optional<int> wait_status = try_collect(state_->pid)) {
            state_->collected(*wait_status, false);
        }
    }
    return state_->result.has_value();
}

void ChildProcess::kill_now() {
    // Until it is collected the child keeps its process id, even after it
    // has exited, so the signal cannot reach another process.
    if (!state_->result) {
        ::kill(state_->pid, SIGKILL);
    }
}

void ChildProcess::send_signal(int signal_number) {
    if (!state_->result) {
        ::kill(state_->pid, signal_number);
    }
}

std::string unsupported_option(const RunOptions&) {
    return {};
}

ChildProcess start_process(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty() && options.program.empty()) {
        throw std::invalid_argument("start_process: nothing to run");
    }
    const std::string program = options.program.empty() ? argv.front() : options.program;
    std::vector<char*> child_argv;
    for (const std::string& arg : argv) {
        child_argv.push_back(const_cast<char*>(arg.c_str()));
    }
    child_argv.push_back(nullptr);

    auto state = std::make_unique<ChildProcess::State>();
    int out_fd = state->out.fd();
    int pipe_fds[2] = {-1, -1};
    if (options.stdout_reader_gone) {
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            fail("pipe2");
        }
        ::close(pipe_fds[0]);
        out_fd = pipe_fds[1];
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int saved = errno;
        if (pipe_fds[1] >= 0) {
            ::close(pipe_fds[1]);
        }
        errno = saved;
        fail("fork");
    }
    if (pid == 0) {
        start_child(program.c_str(), child_argv.data(), options, out_fd, state->err.fd());
    }
    if (pipe_fds[1] >= 0) {
        ::close(pipe_fds[1]);
    }
    state->pid = pid;
    state->deadline = std::chrono::steady_clock::now() + options.timeout;
    return ChildProcess(std::move(state));
}

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    return start_process(argv, options).wait();
}

std::filesystem::path this_program_file() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

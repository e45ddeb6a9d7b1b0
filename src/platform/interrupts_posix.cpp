// POSIX interrupts are SIGINT, SIGTERM and SIGHUP. The handler removes the
// registered files and raises the signal again, so that the process ends as
// it would have without us. It stays installed: a second interrupt, on
// whichever thread it lands, meets the handler too, never the default
// action, which would end the process before the files are gone.
#include "platform/interrupts.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

// Read by the handler, so plain pointers, changed only while interrupts
// are blocked.
const char* volatile names_to_remove[2] = {nullptr, nullptr};

int held_depth = 0;
sigset_t mask_before_hold;

// Set by the first interrupt to reach the handler; lock-free, so a handler
// may test and set it.
std::atomic_flag ending = ATOMIC_FLAG_INIT;

// Ends the process by `signal_number`, as its default action does: the
// status a shell shows as 128 + N. Only calls a handler may make.
[[noreturn]] void end_by(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    // Raised on this thread, where the handler's mask holds it until it is
    // unblocked: then its default action ends the process.
    ::raise(signal_number);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + signal_number); // not reached: the action is the default
}

extern "C" void on_interrupt(int signal_number) {
    if (ending.test_and_set()) {
        // Another interrupt got here first, on this thread or another: that
        // one removes the files and ends the process, with its own status.
        for (;;) {
            ::pause();
        }
    }
    for (const char* volatile& name : names_to_remove) {
        if (name != nullptr) {
            ::unlink(name);
        }
    }
    end_by(signal_number);
}

sigset_t interrupt_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : INTERRUPTS) {
        sigaddset(&set, signal_number);
    }
    return set;
}

// Interrupts ignored when the process started (nohup, a background job's
// SIGINT) stay ignored.
void install_interrupt_handlers() {
    for (const int signal_number : INTERRUPTS) {
        struct sigaction previous {};
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        action.sa_mask = interrupt_set();
        action.sa_flags = 0;
        ::sigaction(signal_number, &action, nullptr);
    }
}

// A standard descriptor the caller left closed would be taken by the next
// file opened, and the notices meant for standard output would land in the
// new file: such a descriptor is parked on /dev/null.
void park_closed_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null_fd != fd && null_fd >= 0) {
                ::close(null_fd); // fd was free, so open must have returned it
            }
        }
    }
}

} // namespace

void prepare_process() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    park_closed_standard_descriptors();
    install_interrupt_handlers();
}

void remove_on_interrupt(const std::string* name, const std::string* then) {
    names_to_remove[0] = name != nullptr ? name->c_str() : nullptr;
    names_to_remove[1] = then != nullptr ? then->c_str() : nullptr;
}

InterruptsHeld::InterruptsHeld() {
    if (held_depth++ == 0) {
        const sigset_t set = interrupt_set();
        ::sigprocmask(SIG_BLOCK, &set, &mask_before_hold);
    }
}

InterruptsHeld::~InterruptsHeld() {
    if (--held_depth == 0) {
        // An interrupt that came meanwhile is handled here.
        ::sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr);
    }
}

} // namespace platform

// The process's start, and interrupts: Ctrl-C and the like (POSIX: SIGINT,
// SIGTERM and SIGHUP unless ignored at start; Windows: Ctrl-C, Ctrl-Break
// and console close).
#ifndef SLOTPATCH_PLATFORM_INTERRUPTS_H
#define SLOTPATCH_PLATFORM_INTERRUPTS_H

#include <string>

namespace platform {

// First thing in main. A reader of standard output that goes away, or a
// file-size limit, becomes a failed write rather than a killed process;
// installs the interrupt handling remove_on_interrupt relies on.
void prepare_process();

// From now on an interrupt deletes `*name`, then `*then` (each unless
// nullptr; both must live until then), and ends the process as the
// interrupt would have; nullptr for both stops that. Called while
// interrupts are held, so no interrupt meets a file not yet named.
void remove_on_interrupt(const std::string* name, const std::string* then = nullptr);

// Interrupts that come while one of these lives are held back until the
// last one ends: the steps in between are done whole.
class InterruptsHeld {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

} // namespace platform

#endif

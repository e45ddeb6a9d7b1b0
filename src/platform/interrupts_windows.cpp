// Ctrl-C, Ctrl-Break and the closing of the console window. The console runs
// its handler on a thread of its own while the run goes on; the guard orders
// it with the main thread: the handler waits until no hold is left, then
// deletes the registered file and ends the process. A second event while the
// first is handled comes on another thread of its own and waits for the
// guard, which the first never gives back: it cannot cut the removal short.
#include "platform/interrupts.h"
#include "platform/system_name_windows.h"

#include <windows.h>

namespace platform {

namespace {

SRWLOCK interrupt_guard = SRWLOCK_INIT;
CONDITION_VARIABLE holds_released = CONDITION_VARIABLE_INIT;
int held_depth = 0; // guarded
// Guarded; empty: nothing to remove. Never destroyed: the handler may run
// while the process ends, after the destructors of static objects.
std::wstring* const names_to_remove = new std::wstring[2];

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE; // the next handler, in the end the system's own
    }
    // On console close the system waits some seconds (five on Windows 10),
    // then ends the process itself: a longer switch is cut off as by a kill,
    // which leaves the original under the target or the backup name.
    AcquireSRWLockExclusive(&interrupt_guard);
    while (held_depth > 0) {
        SleepConditionVariableSRW(&holds_released, &interrupt_guard, INFINITE, 0);
    }
    for (int i = 0; i < 2; ++i) {
        if (!names_to_remove[i].empty()) {
            DeleteFileW(names_to_remove[i].c_str());
        }
    }
    // With the guard still taken, so that the main thread starts no further
    // step. TerminateProcess, not ExitProcess, whose clean-up could wait for a
    // C runtime lock the main thread holds. The status is the one the
    // system's own handler gives.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return TRUE; // not reached
}

} // namespace

void prepare_process() {
    // No signal stands between a failed write and its error here: a write to
    // a pipe whose reader has gone just fails (the C runtime says EINVAL).
    // The C runtime keeps descriptors 0 to 2 reserved even without standard
    // handles, so nothing opened later takes their place. Standard output and
    // error stay in text mode, as every Windows program writes: "\n" goes out
    // as CR LF.
    //
    // A process started with Ctrl-C ignored (a new process group, or a parent
    // that said so) keeps ignoring it: the system calls no handler for it.
    // Failure leaves the system's own handler, which ends the process without
    // removing the new file, as a kill does.
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void remove_on_interrupt(const std::string* name, const std::string* then) {
    std::wstring wide[2];
    const std::string* const names[2] = {name, then};
    for (int i = 0; i < 2; ++i) {
        if (names[i] != nullptr && !windows::system_name(*names[i], wide[i])) {
            wide[i].clear(); // a name the run could not have created
        }
    }
    AcquireSRWLockExclusive(&interrupt_guard);
    for (int i = 0; i < 2; ++i) {
        names_to_remove[i].swap(wide[i]);
    }
    ReleaseSRWLockExclusive(&interrupt_guard);
}

InterruptsHeld::InterruptsHeld() {
    AcquireSRWLockExclusive(&interrupt_guard);
    ++held_depth;
    ReleaseSRWLockExclusive(&interrupt_guard);
}

InterruptsHeld::~InterruptsHeld() {
    AcquireSRWLockExclusive(&interrupt_guard);
    if (--held_depth == 0) {
        // A handler that waits takes over from here.
        WakeAllConditionVariable(&holds_released);
    }
    ReleaseSRWLockExclusive(&interrupt_guard);
}

} // namespace platform

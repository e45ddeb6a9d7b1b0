// How the calls of platform/ tell their outcome, stated once for all of
// them (each header says only where a call departs from it):
//
// - A call that returns bool returns true when it did what it says, and
//   false when it failed, with the reason in errno, for strerror. A header
//   names an errno only where the caller acts on it.
// - A call that returns a File returns a closed one on failure, with errno.
// - An enum among whose values is `failed` (Lookup, Answer, Deletion,
//   LockResult, ...) gives `failed` with errno; its other values are
//   answers, not failures.
// - A call that gives its reason in words (`reason`) or in a struct of its
//   own (a `failure`) says so, and then leaves errno as it is.
// - An out-parameter that names a file (`failed`, `culprit`, ...) names the
//   one whose call failed, for the caller's line.
// - No call here writes a line: the caller reports (report.h), naming the
//   file the user knows.
// - A result that tells a failure is [[nodiscard]]. A call whose failure
//   changes nothing for the run (closing a file only read, a hint to the
//   system) says so and returns nothing.
#ifndef SLOTPATCH_PLATFORM_OUTCOMES_H
#define SLOTPATCH_PLATFORM_OUTCOMES_H

namespace platform {

// The outcome of a look at one name.
enum class Lookup {
    found,   // something stands there
    missing, // nothing does (ENOENT, or ENOTDIR on the way)
    failed,
};

// The answer to a question about a name.
enum class Answer { yes, no, failed };

} // namespace platform

#endif

// The tool's lines on standard error: one line a failure, naming the file
// that caused it.
//
// The convention above platform/ (whose own is platform/outcomes.h): a
// function that returns false, or FAILURE, has written the one line of its
// failure here already, and its caller writes none. The headers say "false
// after the line", and name the file the line names where it is not the
// obvious one.
#ifndef SLOTPATCH_REPORT_H
#define SLOTPATCH_REPORT_H

#include <cerrno>
#include <string>

// The status of a run or a listing that failed, after its line: nothing
// changed.
inline constexpr int FAILURE = 1;

// "name: text", or the text alone for an empty name.
void report(const std::string& name, const std::string& text);

// "name: " and the system's text for `error_number` (EIO's for 0: a stream
// can fail without the system saying why).
void report_error(const std::string& name, int error_number = errno);

#endif

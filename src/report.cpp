#include "report.h"

#include "platform/console.h"

#include <cstdio>
#include <cstring>

// Built first and written in one call, so that it stays one line.
void report(const std::string& name, const std::string& text) {
    std::string line;
    if (!name.empty()) {
        line = name;
        line += ": ";
    }
    line += text;
    line += '\n';
    // A line standard error does not take has nowhere else to go; the
    // status still says the run failed.
    static_cast<void>(platform::put_text(stderr, line));
}

void report_error(const std::string& name, int error_number) {
    // A stream can fail without the system saying why; say something true.
    report(name, std::strerror(error_number != 0 ? error_number : EIO));
}

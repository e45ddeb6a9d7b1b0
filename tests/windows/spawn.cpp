/*
 * Starts a program with its standard handles redirected, waits for it to end and returns its exit
 * code and raw output. run_program joins the arguments into one command line through
 * quote_argument, then opens NUL as input and capture files in the scratch directory for the
 * output. Handle owns each of these, so a throw on the way still closes them. The capture files
 * have fixed names, so two runs at the same time need different scratch directories.
 */
#include "spawn.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

// Owns one Windows handle and closes it at the end of its scope. Copying is deleted because two
// owners would close the same handle twice.
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        reset();
    }
    HANDLE get() const {
        return h_;
    }
    // Both values count as empty because Windows uses both: CreateFile reports failure with
    // INVALID_HANDLE_VALUE, other calls with null.
    bool valid() const {
        return h_ != INVALID_HANDLE_VALUE && h_ != nullptr;
    }
    void reset(HANDLE h = INVALID_HANDLE_VALUE) {
        if (valid()) {
            CloseHandle(h_);
        }
        h_ = h;
    }

private:
    HANDLE h_;
};

// Call it straight after the failing call, since later Windows calls may overwrite the error
// number.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " failed, error " + std::to_string(GetLastError()));
}

// A file the child inherits as a standard handle.
HANDLE inheritable_file(const std::string& name, DWORD access, DWORD disposition) {
    // TRUE marks the handle as inheritable; without it the child would not receive the handle,
    // even though CreateProcessA is told to pass handles on.
    SECURITY_ATTRIBUTES inherit {sizeof inherit, nullptr, TRUE};
    const HANDLE h =
        CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail("opening " + name);
    }
    return h;
}

std::string slurp(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

std::string quote_argument(const std::string& arg) {
    // An empty argument must still get quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        return arg;
    }
    // Backslashes are literal unless a quote follows them: then each one
    // needs a partner, and so do the ones before the closing quote.
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // For a\"b one backslash is pending at the quote, so 2 * 1 + 1 = 3 are written: two stand
        // for the backslash, the third escapes the quote. Before any other character the count
        // stays as it was.
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}

Outcome run_program(const Launch& launch, const std::string& scratch) {
    std::string command_line = quote_argument(launch.argv0);
    for (const std::string& arg : launch.args) {
        command_line += ' ';
        command_line += quote_argument(arg);
    }

    const std::string out_name = scratch + "\\stdout";
    const std::string err_name = scratch + "\\stderr";
    Handle input(inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING));
    Handle output;
    if (launch.stdout_reader_gone) {
        SECURITY_ATTRIBUTES inherit {sizeof inherit, nullptr, TRUE};
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
            fail("CreatePipe");
        }
        // Closed before the child starts, because this end is inheritable too: a copy in the child
        // would count as a reader and its writes would not fail.
        CloseHandle(read_end);
        output.reset(write_end);
    } else {
        output.reset(inheritable_file(out_name, GENERIC_WRITE, CREATE_ALWAYS));
    }
    Handle error(inheritable_file(err_name, GENERIC_WRITE, CREATE_ALWAYS));

    STARTUPINFOA startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output.get();
    startup.hStdError = error.get();
    PROCESS_INFORMATION process {};
    // The file to start is passed apart from the command line, so argv0 can differ from it.
    if (!CreateProcessA(launch.program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, launch.directory.c_str(), &startup, &process)) {
        fail("starting " + launch.program);
    }
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    // The child holds its own copies; ours must not keep the pipe alive.
    input.reset();
    output.reset();
    error.reset();

    // The capture files are complete only once the child has ended. There is no time limit, so a
    // child that hangs blocks the caller.
    WaitForSingleObject(process_handle.get(), INFINITE);
    Outcome outcome;
    DWORD code = 0;
    if (!GetExitCodeProcess(process_handle.get(), &code)) {
        fail("GetExitCodeProcess");
    }
    outcome.exit_code = code;
    // With the pipe no stdout file was made, so out stays empty.
    if (!launch.stdout_reader_gone) {
        outcome.out = slurp(out_name);
        DeleteFileA(out_name.c_str());
    }
    outcome.err = slurp(err_name);
    DeleteFileA(err_name.c_str());
    return outcome;
}

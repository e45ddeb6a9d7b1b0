// The test process runner on Windows: CreateProcess with the standard
// handles set up here. Standard output and standard error go to temporary
// files, which never fill up and so can never block the child, and which
// keep every byte the child wrote: its C runtime's CR LF line ends reach the
// test unchanged.
#include "process.h"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <utility>

#include <windows.h>

namespace {

// What a POSIX system reports for a child ended by SIGKILL; a child ended
// here by kill_now() or its timeout gets it as its exit code, so that tests
// read one value on every system.
constexpr UINT KILLED_STATUS = 128 + 9;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + " failed, error " + std::to_string(GetLastError()));
}

class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.h_, nullptr));
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        reset();
    }
    HANDLE get() const {
        return h_;
    }
    void reset(HANDLE h = nullptr) {
        if (h_ != nullptr) {
            CloseHandle(h_);
        }
        h_ = h;
    }

private:
    HANDLE h_;
};

// The tests' text (UTF-8, as the compiler stores their string literals) in
// the UTF-16 of the wide command line, which slotpatch.exe reads through
// wmain; no code page comes in between.
std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int wide_size =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (wide_size <= 0) {
        fail("MultiByteToWideChar");
    }
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), wide_size);
    return wide;
}

// One argument quoted so that the C runtime's command line splitting gives
// it back unchanged.
std::string quote_argument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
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
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}

// A file in the temporary directory that the system removes once the last
// handle to it is closed: this process reads the child's output back
// through the same handle after the child has ended.
Handle capture_file(const char* stream) {
    static std::atomic<unsigned> counter {0};
    wchar_t temp[MAX_PATH + 1];
    const DWORD size = GetTempPathW(MAX_PATH + 1, temp);
    if (size == 0 || size > MAX_PATH) {
        fail("GetTempPathW");
    }
    // Process IDs are unique only per Wine server: a test program of another
    // Wine prefix that shares this temporary directory may hold the name, so
    // a name taken is passed over for the next.
    for (int tries = 0; tries < 100; ++tries) {
        const std::wstring name = std::wstring(temp, size) + L"slotpatch-capture-" +
                                  std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(++counter) + L"-" + widen(stream);
        const HANDLE h =
            CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            return Handle(h);
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    fail(std::string("creating the capture file for ") + stream);
}

// Everything written to `file`; the child's writes moved the file position
// that this process shares with it.
std::string captured(HANDLE file) {
    if (file == nullptr) {
        return {};
    }
    LARGE_INTEGER start {};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
        fail("SetFilePointerEx");
    }
    std::string bytes;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) {
        bytes.append(chunk, got);
    }
    return bytes;
}

} // namespace

struct ChildProcess::State {
    Handle process;
    Handle out; // null when the child's standard output is no capture file
    Handle err;
    std::chrono::steady_clock::time_point deadline;
    std::optional<RunResult> result; // set once the child has ended

    void collect(bool timed_out) {
        DWORD code = 0;
        if (!GetExitCodeProcess(process.get(), &code)) {
            fail("GetExitCodeProcess");
        }
        RunResult done;
        done.status = static_cast<int>(code);
        done.timed_out = timed_out;
        done.out = captured(out.get());
        done.err = captured(err.get());
        result = std::move(done);
        process.reset();
        out.reset();
        err.reset();
    }
    void end_now() {
        TerminateProcess(process.get(), KILLED_STATUS);
        WaitForSingleObject(process.get(), INFINITE);
    }
};

#include "child_process_handle.h"

RunResult ChildProcess::wait() {
    if (!state_->result) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            state_->deadline - std::chrono::steady_clock::now());
        const DWORD wait_ms = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        const DWORD waited = WaitForSingleObject(state_->process.get(), wait_ms);
        if (waited == WAIT_TIMEOUT) {
            state_->end_now();
        } else if (waited != WAIT_OBJECT_0) {
            fail("WaitForSingleObject");
        }
        state_->collect(waited == WAIT_TIMEOUT);
    }
    return *state_->result;
}

bool ChildProcess::has_ended() {
    if (!state_->result && WaitForSingleObject(state_->process.get(), 0) == WAIT_OBJECT_0) {
        state_->collect(false);
    }
    return state_->result.has_value();
}

void ChildProcess::kill_now() {
    // The process handle keeps the process object, so the call cannot reach
    // another process even after the child has exited.
    if (!state_->result) {
        TerminateProcess(state_->process.get(), KILLED_STATUS);
    }
}

std::string unsupported_option(const RunOptions& options) {
    // Windows files have no permission bits for a creation mask to take
    // away, no per-process file size limit, and no user "nobody"; running
    // as another user would need that user's password.
    if (options.file_size_limit) {
        return "file_size_limit";
    }
    if (options.umask) {
        return "umask";
    }
    if (options.open_files_limit) {
        return "open_files_limit";
    }
    if (options.as_user) {
        return "as_user";
    }
    if (options.as_nobody) {
        return "as_nobody";
    }
    return {};
}

namespace {

std::wstring command_line_of(const std::vector<std::string>& argv) {
    std::string command_line;
    for (const std::string& arg : argv) {
        if (!command_line.empty()) {
            command_line += ' ';
        }
        command_line += quote_argument(arg);
    }
    return widen(command_line);
}

// The child's standard output as the options ask: a file or a named pipe
// the test reads at its own pace (held in `output_file`), a pipe without a
// reader (its write end in `pipe_write_end`), nothing, or a capture.
HANDLE child_output(const RunOptions& options, ChildProcess::State& state, Handle& pipe_write_end,
                    Handle& output_file) {
    if (!options.stdout_file.empty()) {
        output_file.reset(CreateFileW(options.stdout_file.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (output_file.get() == nullptr) {
            fail("opening " + options.stdout_file.string());
        }
        return output_file.get();
    }
    if (options.stdout_reader_gone) {
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
            fail("CreatePipe");
        }
        CloseHandle(read_end);
        pipe_write_end.reset(write_end);
        return write_end;
    }
    if (options.stdout_closed) {
        return nullptr;
    }
    state.out = capture_file("stdout");
    return state.out.get();
}

// CreateProcessW, tried again where Wine, on a loaded machine, now and
// then fails a start with ERROR_INTERNAL_ERROR; the same start a moment
// later works. @returns false with the last error.
bool create_process(const std::wstring& program, std::wstring& command_line,
                    const RunOptions& options, STARTUPINFOW& startup,
                    PROCESS_INFORMATION& process) {
    const wchar_t* const directory =
        options.working_directory.empty() ? nullptr : options.working_directory.c_str();
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           directory, &startup, &process) != 0) {
            return true;
        }
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 4) {
            break;
        }
        Sleep(50);
    }
    return false;
}

} // namespace

ChildProcess start_process(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty() && options.program.empty()) {
        throw std::invalid_argument("start_process: nothing to run");
    }
    if (const std::string option = unsupported_option(options); !option.empty()) {
        throw std::invalid_argument("start_process: " + option + " cannot be had on Windows");
    }
    const std::string program = options.program.empty() ? argv.front() : options.program;
    std::wstring wide_command_line = command_line_of(argv);

    auto state = std::make_unique<ChildProcess::State>();
    // Created without inheritance and made inheritable only for the one
    // CreateProcess call below, so that no other child started meanwhile
    // holds on to them (a pipe would then keep a reader or writer).
    Handle input;
    if (!options.stdin_closed) {
        input.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (input.get() == nullptr) {
            fail("opening NUL");
        }
    }
    Handle pipe_write_end;
    Handle output_file;
    const HANDLE output = child_output(options, *state, pipe_write_end, output_file);
    state->err = capture_file("stderr");

    const HANDLE passed[] = {input.get(), output, state->err.get()};
    for (const HANDLE h : passed) {
        if (h != nullptr && !SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
            fail("SetHandleInformation");
        }
    }
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output;
    startup.hStdError = state->err.get();
    PROCESS_INFORMATION process {};
    const bool started =
        create_process(widen(program), wide_command_line, options, startup, process);
    const DWORD start_error = GetLastError();
    for (const HANDLE h : passed) {
        if (h != nullptr) {
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
        }
    }
    if (!started) {
        SetLastError(start_error);
        fail("starting " + program);
    }
    CloseHandle(process.hThread);
    state->process.reset(process.hProcess);
    state->deadline = std::chrono::steady_clock::now() + options.timeout;
    return ChildProcess(std::move(state));
}

RunResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
    return start_process(argv, options).wait();
}

std::filesystem::path this_program_file() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size =
            GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (size == 0) {
            fail("GetModuleFileNameW");
        }
        if (size < name.size()) {
            name.resize(size);
            return name;
        }
        name.resize(2 * name.size());
    }
}

// slotpatch [--host=HOST] TARGET DEFS_PATH: the command line, help and
// version, and --verify-signature; the run itself is src/run.cpp.
#include "listing.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/names.h"
#include "platform/signature.h"
#include "platform/slot_text.h"
#include "report.h"
#include "run.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string usage_line(const std::string& program) {
    return "usage : " + program + " quorimCommandName DefsfileFullPath\n";
}

[[noreturn]] void print_usage(const std::string& program) {
    // The status says it as well where standard error takes nothing.
    static_cast<void>(platform::put_text(stderr, usage_line(program)));
    std::exit(FAILURE);
}

// Text on standard output for --help and --version. A failure to write it
// (a full disk, a closed pipe) is a failure like any other.
int print_text(const std::string& text) {
    if (!platform::put_text(stdout, text) || std::fflush(stdout) != 0) {
        report_error("stdout");
        return FAILURE;
    }
    return EXIT_SUCCESS;
}

int print_help(const std::string& program) {
    return print_text(usage_line(program) + R"(
Writes DefsfileFullPath, the full path of a definitions file, into every
patch slot of the executable file quorimCommandName, the target command,
and prints "Found keyword" once per slot. The target's previous content is
kept under its backup name: the name with its last '.' suffix replaced by
".bak" (tool.exe gives tool.bak), or with ".bak" appended.

The new file is written beside the target and takes its name only once it
is complete: a run that fails or is interrupted changes nothing.

Exit status: 0 when the run completed; 1 for wrong usage or a failure,
which one line on standard error explains; )" +
                      platform::interrupted_status_text() + R"(.

  --list=TARGET  reads TARGET only, and prints one line per slot, in file
                 order: its keyword's offset, its room ("-" without an end
                 mark), and the path it holds ('\' as "\\", any byte that
                 cannot be shown as "\xhh")
  --host=HOST    first, where quorimCommandName (or the --list TARGET) is a
                 DLL: HOST is the program that loads it, in whose code page
                 the DLL reads its path (Windows; elsewhere it changes
                 nothing)
  --utf-8        before --list=TARGET (after --host=HOST): its lines in
                 UTF-8 also where they go to a file or a pipe, so that every
                 character can be shown (Windows; elsewhere they are)
  --verify-signature=FILE
                 reads FILE only, and prints Windows' verdict on its
                 Authenticode signature (WinVerifyTrust, no revocation
                 check): its code, as 0x and 8 hex digits, the file and what
                 the code means; exit status 0 where the signature
                 verifies (Windows only; elsewhere osslsigncode verify)
  --help, -h     this text
  --version, -V  the version

The manual: )" + platform::manual_location() +
                      "\n");
}

// The one option that stands alone; with two arguments "--help" is a file
// name like any other.
bool asks_for_help(const std::string& arg) {
    return arg == "--help" || arg == "-h" || platform::is_system_help_option(arg);
}

// The value of the option `name` ("--list=") in `arg`, where `arg` is that
// option with a value.
bool option_value(const std::string& arg, std::string_view name, std::string& value) {
    if (!arg.starts_with(name) || arg.size() == name.size()) {
        return false;
    }
    value = arg.substr(name.size());
    return true;
}

// What a verdict of WinVerifyTrust means, for the line that gives it.
std::string_view verdict_text(std::uint32_t verdict) {
    switch (verdict) {
    case 0:
        return "the signature verifies";
    case 0x800B0100:
        return "no signature";
    case 0x800B0003:
        return "not a file of a kind Windows signs";
    case 0x80096010:
        return "the signature does not match the file (changed since it was signed)";
    case 0x800B0109:
        return "the signature's chain ends in a root that is not trusted";
    case 0x800B0101:
        return "the signing certificate has expired or is not yet valid";
    default:
        return "the signature does not verify";
    }
}

// slotpatch --verify-signature=FILE: one line on standard output with the
// verdict's code, so that an installer can compare two verdicts; status 0
// only where the signature verifies.
int verify_signature(const std::string& file) {
    std::uint32_t verdict = 0;
    if (!platform::signature_verdict(file, verdict)) {
        if (errno == ENOSYS) {
            report(file, "--verify-signature asks Windows (WinVerifyTrust), and this is not "
                         "Windows; osslsigncode verify answers here");
        } else {
            report_error(file);
        }
        return FAILURE;
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(verdict));
    if (print_text(std::string(code) + " " + file + ": " + std::string(verdict_text(verdict)) +
                   "\n") != EXIT_SUCCESS) {
        return FAILURE;
    }
    return verdict == 0 ? EXIT_SUCCESS : FAILURE;
}

// The tool, from its arguments as the platform carries names.
int run_tool(const std::vector<std::string>& args) {
    platform::prepare_process();
    const std::string program = !args.empty() ? args[0] : "slotpatch";
    if (args.size() == 2 && asks_for_help(args[1])) {
        return print_help(program);
    }
    if (args.size() == 2 && (args[1] == "--version" || args[1] == "-V")) {
        return print_text("slotpatch " SLOTPATCH_VERSION "\n");
    }
    // [--host=HOST] [--utf-8] --list=TARGET: the options only before it, in
    // that order; with anything after it, "--list=..." is a DEFS_PATH.
    std::string list_target;
    std::string list_host;
    std::size_t at = 1;
    if (at + 1 < args.size() && option_value(args[at], "--host=", list_host)) {
        ++at;
    }
    const bool utf8 = at + 1 < args.size() && args[at] == "--utf-8";
    if (utf8) {
        ++at;
    }
    if (at + 1 == args.size() && option_value(args[at], "--list=", list_target)) {
        if (utf8) {
            platform::write_text_in_utf8();
        }
        return list_slots(list_target, list_host);
    }
    std::string signed_file;
    if (args.size() == 2 && option_value(args[1], "--verify-signature=", signed_file)) {
        return verify_signature(signed_file);
    }
    // --host=HOST only before TARGET and DEFS_PATH, with both: three
    // arguments without it are a usage error, so the option gives no other
    // command line a second meaning.
    std::string host;
    const bool hosted = args.size() == 4 && option_value(args[1], "--host=", host);
    if (args.size() != 3 && !hosted) {
        print_usage(program);
    }
    const std::string& target = args[hosted ? 2 : 1];
    const std::string& defs = args[hosted ? 3 : 2];
    // DEFS_PATH as the target will read it, checked before anything is
    // touched.
    std::string defs_path;
    std::string culprit;
    std::string reason;
    if (!platform::slot_path_bytes(target, host, defs, defs_path, culprit, reason)) {
        report(culprit, reason);
        return FAILURE;
    }
    return run(target, defs_path);
}

} // namespace

// The arguments as the system holds them. Windows gives them in UTF-16
// only to the wide entry point (wmain; MinGW links it with -municode): to
// main they come in the ANSI code page, in which a name outside it turns
// into '?' or a look-alike.
#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        args.push_back(platform::argument_of(argv[i]));
    }
    return run_tool(args);
}
#else
int main(int argc, char** argv) {
    return run_tool(std::vector<std::string>(argv, argv + argc));
}
#endif

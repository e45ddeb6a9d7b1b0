// slotpatch TARGET DEFS_PATH
//
// Keeps TARGET's current bytes under its backup name and puts a new TARGET
// in place in which every patch slot's path field holds DEFS_PATH. A run
// either completes, with status 0, or fails with one line on standard error
// and status 1 and changes nothing.
//
// The steps, and what each name holds meanwhile (NEW and SPARE are names in
// TARGET's directory made from TARGET's name: .slotpatch-<hash>.new, .old):
//
//   check   lock the directories, look at TARGET, BACKUP and where BACKUP
//           lies.                         TARGET: original  BACKUP: older
//   open    open TARGET for reading, remove what a killed run left under
//           NEW and SPARE, create NEW.    NEW: empty
//   write   the pass: NEW fills up; then TARGET is checked unchanged and
//           synced, NEW gets TARGET's owner and mode, is synced and closed.
//                                         NEW: partial, then complete
//   switch  link TARGET to SPARE          SPARE: original
//           rename SPARE over BACKUP      BACKUP: original (older gone)
//           rename NEW over TARGET        TARGET: patched
//           sync the directories.
//
// A failure or an interrupt before the switch deletes NEW and changes
// nothing else; an interrupt during the switch waits until it is done. A
// run killed outright (kill -9, power loss) can leave only NEW or SPARE,
// which the next run on the target removes; TARGET holds the original or
// the complete patch, and BACKUP the older backup or the original.
#include "file_pass.h"
#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int FAILURE = 1;

std::string usage_line(const std::string& program) {
    return "usage : " + program + " quorimCommandName DefsfileFullPath\n";
}

[[noreturn]] void print_usage(const std::string& program) {
    platform::put_text(stderr, usage_line(program));
    std::exit(FAILURE);
}

// One line on standard error: "name: text", or the text alone for an empty
// name. Built first and written in one call so that it stays one line.
void report(const std::string& name, const std::string& text) {
    std::string line;
    if (!name.empty()) {
        line = name;
        line += ": ";
    }
    line += text;
    line += '\n';
    platform::put_text(stderr, line);
}

void report_error(const std::string& name, int error_number = errno) {
    // A stream can fail without the system saying why; say something true.
    report(name, std::strerror(error_number != 0 ? error_number : EIO));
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

// The target name with its last '.' suffix replaced by ".bak", or ".bak"
// appended when it has no '.'. The '.' may stand in a directory part, but
// not in a prefix of the system's (Windows' "\\.\").
std::string make_backup_name(const std::string& target) {
    auto dot = target.rfind('.');
    if (dot != std::string::npos && dot < platform::name_prefix_size(target)) {
        dot = std::string::npos;
    }
    std::string name = target.substr(0, dot);
    name += ".bak";
    return name;
}

// The names the run works under beside the target: short whatever the
// target's name (a fixed prefix and a digest of its last part, letter case
// folded so that every spelling on a case-blind system meets), and the same
// for every run on that target, so that the next run finds what a killed
// one left.
struct WorkNames {
    std::string new_file; // the new content, until it takes the target name
    std::string spare;    // a second name of the original during the switch
};

WorkNames work_names_for(const std::string& target) {
    const std::string directory = platform::directory_part(target);
    std::uint64_t digest = 14695981039346656037ULL; // FNV-1a
    for (std::size_t i = directory.size(); i < target.size(); ++i) {
        char c = target[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    char stem[32];
    std::snprintf(stem, sizeof stem, ".slotpatch-%016llx", static_cast<unsigned long long>(digest));
    return {directory + stem + ".new", directory + stem + ".old"};
}

// False, with the line that says so, for a link that the system's switch
// of names would not move as a link (Windows).
bool not_a_refused_link(const std::string& name) {
    const int link = platform::is_refused_link(name);
    if (link < 0) {
        report_error(name);
    } else if (link > 0) {
        report(name, "symbolic link or junction, which a run does not replace");
    }
    return link == 0;
}

// Everything that must hold before anything is created; reports the first
// that does not. `info` receives what the target leads to.
bool target_can_be_patched(const std::string& target, const std::string& backup,
                           platform::FileInfo& info) {
    if (!not_a_refused_link(target)) {
        return false;
    }
    if (!platform::file_info(target, info)) {
        report_error(target);
        return false;
    }
    if (info.kind == platform::FileKind::directory) {
        report_error(target, EISDIR);
        return false;
    }
    if (info.kind != platform::FileKind::regular) {
        // Reading a device or a FIFO may never end, and replacing one could
        // break the system.
        report(target, "not a regular file");
        return false;
    }
    if (!not_a_refused_link(backup)) {
        return false;
    }
    platform::FileKind backup_kind {};
    const int backup_there = platform::entry_at(backup, backup_kind);
    if (backup_there < 0) {
        report_error(backup);
        return false;
    }
    platform::FileInfo backup_info;
    if (backup_there > 0 && platform::file_info(backup, backup_info) && backup_info.id == info.id) {
        // Replacing the backup would destroy the target itself.
        report(target, "backup name is the target itself");
        return false;
    }
    if (backup_there > 0 && backup_kind == platform::FileKind::directory) {
        report_error(backup, EISDIR);
        return false;
    }
    platform::Placement placement {};
    std::string unreadable;
    if (!platform::placement_of(target, backup, placement, unreadable)) {
        report_error(unreadable);
        return false;
    }
    switch (placement) {
    case platform::Placement::same_directory:
        return true;
    case platform::Placement::other_file_system:
        // The original could not get there by a rename.
        report_error(backup, EXDEV);
        return false;
    case platform::Placement::other_directory:
        break;
    }
    if (backup_there > 0) {
        // Not ours to replace: it need not be a backup of this target.
        report_error(backup, EEXIST);
        return false;
    }
    const int relative = platform::is_relative_link(target);
    if (relative != 0) {
        if (relative < 0) {
            report_error(target);
        } else {
            report(target, "relative symbolic link whose backup " + backup +
                               " would lie in another directory");
        }
        return false;
    }
    return true;
}

// Opens what the target leads to and checks that it is the file looked at
// before, not one put there meanwhile.
std::FILE* open_target(const std::string& target, const platform::FileInfo& looked_at,
                       platform::FileInfo& opened) {
    std::FILE* in = platform::open_for_reading(target);
    if (in == nullptr) {
        report_error(target);
        return nullptr;
    }
    if (!platform::describe(in, opened)) {
        report_error(target);
    } else if (opened.id != looked_at.id || opened.kind != platform::FileKind::regular) {
        report(target, "changed during the run");
    } else {
        return in;
    }
    std::fclose(in);
    return nullptr;
}

// What a killed run left under the work names is no run's any more once we
// hold the lock. Without the lock it may be a live run's, and stays.
bool remove_leftovers(const WorkNames& names, bool locked) {
    if (!locked) {
        return true;
    }
    for (const std::string* name : {&names.new_file, &names.spare}) {
        if (platform::delete_file(*name) < 0) {
            report_error(*name);
            return false;
        }
    }
    return true;
}

// Creates the new file; from then on an interrupt removes it.
std::FILE* create_new_file(const std::string& name, const std::string& target) {
    const platform::InterruptsHeld held;
    std::FILE* out = platform::create_exclusive(name);
    if (out == nullptr) {
        // A file left there is named; any other reason (a read-only file
        // system, a directory we may not write to) is the target's.
        report_error(errno == EEXIST ? name : target);
        return nullptr;
    }
    platform::remove_on_interrupt(&name);
    return out;
}

// True when the file read is still what the target name leads to, with the
// size and time it had when it was opened: nobody wrote to it meanwhile.
bool target_unchanged(std::FILE* in, const std::string& target, const platform::FileInfo& before) {
    platform::FileInfo after;
    platform::FileInfo named;
    if (!platform::describe(in, after)) {
        report_error(target);
        return false;
    }
    if (after.size != before.size || after.modified != before.modified ||
        !platform::file_info(target, named) || named.id != before.id) {
        report(target, "changed during the run");
        return false;
    }
    return true;
}

// Reports how the pass failed, if it did.
bool pass_succeeded(const PatchResult& result, const std::string& target, std::FILE* notices) {
    switch (result.status) {
    case PatchStatus::ok:
        break;
    case PatchStatus::read_error:
    case PatchStatus::write_error:
        report_error(target, result.error_number);
        return false;
    case PatchStatus::notice_error:
        report_error("stdout", result.error_number);
        return false;
    case PatchStatus::cut_short:
        report(target, "patch slot cut short by end of file");
        return false;
    }
    // The run counts as completed only once the notices are out too.
    if (std::fflush(notices) != 0) {
        report_error("stdout");
        return false;
    }
    return true;
}

// Runs the pass and checks that what it read was the target throughout.
bool write_patched(std::FILE* in, std::FILE* out, const std::string& target,
                   const platform::FileInfo& opened, std::string_view defs_path) {
    std::FILE* const notices = platform::notice_stream();
    const PatchResult result =
        patch_file(in, out, opened.size, opened.block_size, defs_path, notices);
    // A target changed under the pass explains a read that failed or ended
    // inside a slot better than the pass itself can.
    const bool read_side = result.status == PatchStatus::ok ||
                           result.status == PatchStatus::read_error ||
                           result.status == PatchStatus::cut_short;
    if (read_side && !target_unchanged(in, target, opened)) {
        return false;
    }
    return pass_succeeded(result, target, notices);
}

// The switch, with interrupts held: once begun it is done whole.
bool put_in_place(const std::string& target, const std::string& backup, const WorkNames& names) {
    const platform::InterruptsHeld held;
    platform::SwitchFailure failure;
    if (platform::switch_names(target, backup, names.new_file, names.spare, failure)) {
        platform::remove_on_interrupt(nullptr);
        return true;
    }
    std::string text = std::strerror(failure.error_number != 0 ? failure.error_number : EIO);
    if (failure.backup_replaced) {
        text += " (" + backup + " now holds the content of " + target + ")";
    }
    report(failure.name, text);
    return false;
}

int run(const std::string& target, std::string_view defs_path) {
    // The names made from the target's are made from its parts as the file
    // system spells them (Windows: long names, letter case); messages name
    // the target as typed.
    const std::string held_name = platform::name_as_held(target);
    const std::string backup = make_backup_name(held_name);
    // Everything is looked at under the lock, so that a run waiting for
    // another one sees the files as that one left them.
    std::string unlockable;
    const platform::LockResult lock = platform::lock_for_run(target, backup, unlockable);
    if (lock == platform::LockResult::failed) {
        // A directory that is not there means a target that is not there.
        const bool missing = errno == ENOENT || errno == ENOTDIR;
        report_error(missing ? target : unlockable);
        return FAILURE;
    }
    platform::FileInfo info;
    if (!target_can_be_patched(target, backup, info)) {
        return FAILURE;
    }
    platform::FileInfo opened;
    std::FILE* in = open_target(target, info, opened);
    if (in == nullptr) {
        return FAILURE;
    }
    const WorkNames names = work_names_for(held_name);
    std::FILE* out = nullptr;
    if (!remove_leftovers(names, lock == platform::LockResult::locked) ||
        (out = create_new_file(names.new_file, target)) == nullptr) {
        std::fclose(in);
        return FAILURE;
    }

    bool ok = write_patched(in, out, target, opened, defs_path);
    // The original becomes the backup: its bytes must be on the device
    // before an older backup gives way to it.
    if (ok && !platform::sync_read_file(in)) {
        report_error(target);
        ok = false;
    }
    // The file read is closed before the switch: Windows does not replace
    // a file that is open.
    std::fclose(in);
    if (ok && !platform::take_over_ownership(out, opened)) {
        report_error(target);
        ok = false;
    }
    // Closed whatever happened, so that it can be deleted everywhere.
    const bool written = platform::sync_and_close(out);
    if (ok && !written) {
        report_error(target);
        ok = false;
    }
    if (ok && put_in_place(target, backup, names)) {
        return EXIT_SUCCESS;
    }

    // The one way back: the new file goes, and with it every change.
    const platform::InterruptsHeld held;
    if (platform::delete_file(names.new_file) < 0) {
        report_error(names.new_file);
    }
    platform::remove_on_interrupt(nullptr);
    return FAILURE;
}

} // namespace

namespace {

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
    if (args.size() != 3) {
        print_usage(program);
    }
    // DEFS_PATH as the target will read it, checked before anything is
    // touched.
    std::string defs_path;
    std::string reason;
    if (!platform::slot_path_bytes(args[2], defs_path, reason)) {
        report(args[2], reason);
        return FAILURE;
    }
    return run(args[1], defs_path);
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

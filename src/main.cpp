// slotpatch TARGET DEFS_PATH
//
// Keeps TARGET's current bytes under its backup name and writes a new TARGET
// in which every patch slot's path field holds DEFS_PATH. A run either
// completes, with status 0, or fails with one line on standard error and
// status 1 and leaves TARGET as it was.
#include "platform.h"
#include "slot_patch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int FAILURE = 1;

[[noreturn]] void print_usage(const char* program) {
    std::fprintf(stderr, "usage : %s quorimCommandName DefsfileFullPath\n", program);
    std::exit(FAILURE);
}

// One line on standard error: "name: text", or the text alone for an empty
// name. Built first and written in one call so that it stays one line.
void report(const std::string& name, const char* text) {
    std::string line;
    if (!name.empty()) {
        line = name;
        line += ": ";
    }
    line += text;
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

void report_error(const std::string& name, int error_number = errno) {
    // A stream can fail without the system saying why; say something true.
    report(name, std::strerror(error_number != 0 ? error_number : EIO));
}

// The target name with its last '.' suffix replaced by ".bak", or ".bak"
// appended when it has no '.'. The '.' may stand in a directory part.
std::string make_backup_name(const std::string& target) {
    const auto dot = target.rfind('.');
    std::string name = target.substr(0, dot);
    name += ".bak";
    return name;
}

// True when the '.' that make_backup_name cut at stands in a directory part
// of the name, so that the backup lands in another directory (tools.d/cmd
// gives tools.bak).
bool backup_outside_directory(const std::string& target) {
    const auto dot = target.rfind('.');
    if (dot == std::string::npos) {
        return false;
    }
    for (auto i = dot + 1; i < target.size(); ++i) {
        if (platform::is_dir_separator(target[i])) {
            return true;
        }
    }
    return false;
}

// Puts the target's previous content back under its name after a failed
// run. When the run has created a new target file, the backup replaces it
// in one step; otherwise whatever stands under the target name is not ours
// and is left alone.
void restore_target(const std::string& target, const std::string& backup, bool new_target_created) {
    const bool restored = new_target_created ? platform::rename_replace(backup, target)
                                             : platform::rename_no_replace(backup, target);
    if (!restored) {
        report_error(backup);
    }
}

// Everything that must hold before the first change on disk; reports the
// first that does not.
bool target_can_be_patched(const std::string& target, const std::string& backup,
                           platform::FileInfo& info) {
    if (!platform::file_info(target, info)) {
        report_error(target);
        return false;
    }
    if (info.kind == platform::FileKind::directory) {
        report_error(target, EISDIR);
        return false;
    }
    if (info.kind != platform::FileKind::regular) {
        // Renaming a device or a FIFO aside could break the system, and
        // reading one may never end.
        report(target, "not a regular file");
        return false;
    }
    if (backup == target || platform::same_file(target, backup)) {
        // Deleting the old backup would delete the target itself.
        report(target, "backup name is the target itself");
        return false;
    }
    if (backup_outside_directory(target) && platform::name_taken(backup)) {
        // Not ours to delete: it need not be a backup of this target.
        report_error(backup, EEXIST);
        return false;
    }
    return true;
}

int run(const std::string& target, std::string_view defs_path) {
    const std::string backup = make_backup_name(target);
    // Everything is looked at under the lock, so that a run waiting for
    // another one sees the files as that one left them.
    std::string unlockable;
    if (!platform::lock_for_run(target, backup, unlockable)) {
        // A directory that is not there means a target that is not there.
        const bool missing = errno == ENOENT || errno == ENOTDIR;
        report_error(missing ? target : unlockable);
        return FAILURE;
    }
    platform::FileInfo info;
    if (!target_can_be_patched(target, backup, info)) {
        return FAILURE;
    }

    std::FILE* in = nullptr;
    if (platform::open_files_can_be_renamed()) {
        in = platform::open_for_reading(target);
        if (in == nullptr) {
            report_error(target);
            return FAILURE;
        }
    }

    // An older backup gives way to the current content. Its delete is not
    // checked: usually there is none, and one that cannot go makes the
    // rename fail where the system does not replace it, which is reported.
    platform::delete_file(backup);
    if (!platform::rename_replace(target, backup)) {
        report_error(target);
        if (in != nullptr) {
            std::fclose(in);
        }
        return FAILURE;
    }

    if (in == nullptr) {
        in = platform::open_for_reading(backup);
        if (in == nullptr) {
            report_error(backup);
            restore_target(target, backup, false);
            return FAILURE;
        }
    }
    std::FILE* out = platform::create_exclusive(target, info.permissions);
    if (out == nullptr) {
        report_error(target);
        std::fclose(in);
        restore_target(target, backup, false);
        return FAILURE;
    }

    std::FILE* const notices = platform::notice_stream();
    const PatchResult result = patch_stream(in, out, defs_path, notices);
    bool ok = false;
    switch (result.status) {
    case PatchStatus::ok:
        ok = true;
        break;
    case PatchStatus::read_error:
        report_error(backup, result.error_number);
        break;
    case PatchStatus::write_error:
        report_error(target, result.error_number);
        break;
    case PatchStatus::notice_error:
        report_error("stdout", result.error_number);
        break;
    case PatchStatus::cut_short:
        report(target, "patch slot cut short by end of file");
        break;
    }
    // The run counts as completed only once every byte has reached the
    // files: the notices, then the new target, flushed and closed.
    if (ok && std::fflush(notices) != 0) {
        report_error("stdout");
        ok = false;
    }
    // Both files are closed whatever happened (a backup still open could
    // not be renamed back on every system); a close that fails makes a run
    // that had gone well fail.
    if (std::fclose(in) != 0 && ok) {
        report_error(backup);
        ok = false;
    }
    if (std::fclose(out) != 0 && ok) {
        report_error(target);
        ok = false;
    }
    if (!ok) {
        restore_target(target, backup, true);
        return FAILURE;
    }
    return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char** argv) {
    platform::prepare_process();
    if (argc != 3) {
        print_usage(argc > 0 && argv[0] != nullptr ? argv[0] : "slotpatch");
    }
    return run(argv[1], argv[2]);
}

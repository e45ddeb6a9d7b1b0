// POSIX: the switch by whatever the file system offers, tried in turn:
// exchange, hard link, two renames. Each checks by identity that what it
// moved aside is the file that was read.
#include "platform/switch.h"

#include "platform/entries.h"
#include "platform/names.h"
#include "platform/support_posix.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h> // RENAME_EXCHANGE
#include <sys/syscall.h>
#endif

namespace platform {

namespace {

// Hard links the platform cannot make here: the switch then renames twice.
bool no_hard_links_here(int error_number) {
    return error_number == EPERM || error_number == EOPNOTSUPP || error_number == ENOTSUP ||
           error_number == EMLINK || error_number == ENOSYS;
}

// Swaps the files two names hold, in one step. -1 with errno; EINVAL,
// ENOSYS or EOPNOTSUPP where the system or the file system cannot.
int exchange(const std::string& a, const std::string& b) {
#if defined(__linux__) && defined(SYS_renameat2)
    return static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
#else
    (void)a;
    (void)b;
    errno = ENOSYS;
    return -1;
#endif
}

// The original's last move, to the backup's name.
bool move_to_backup(const std::string& from, const SwitchPlan& plan) {
    return plan.backup_elsewhere ? move_file_no_replace(from, plan.backup)
                                 : move_file(from, plan.backup);
}

bool not_offered_here(int error_number) {
    return error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP ||
           error_number == ENOTSUP;
}

// The exchange: the ready file takes the target name in one step, and the
// original the ready name, from which it is checked and renamed over the
// backup. A kill in between leaves the original under the ready name, which
// the next run (which lists the directory) moves on. false with errno
// untouched and `offered` false where the file system cannot exchange.
bool switch_by_exchange(const SwitchPlan& plan, SwitchFailure& failure, bool& offered) {
    offered = true;
    if (exchange(plan.ready, plan.target) != 0) {
        offered = !not_offered_here(errno);
        return offered ? failure.failed_at(plan.target, errno) : false;
    }
    if (!posix::entry_has_id(plan.ready, plan.original)) {
        // Another file was put under the target name after the last look:
        // it gets its name back.
        failure.target_changed = true;
        if (exchange(plan.ready, plan.target) != 0) {
            return failure.failed_at(plan.target, errno, Aftermath::original_aside);
        }
        return failure.failed_at(plan.target, errno);
    }
    if (!move_to_backup(plan.ready, plan)) {
        failure.failed_at(plan.backup, errno);
        if (exchange(plan.ready, plan.target) != 0) {
            failure.aftermath = Aftermath::original_aside;
        }
        return false;
    }
    return true;
}

// The hard link: the original gets a second name, checked, which replaces
// the backup; then the ready file replaces the target. A kill leaves the
// target's name on a whole file throughout.
bool switch_by_link(const SwitchPlan& plan, SwitchFailure& failure, bool& offered) {
    offered = true;
    // The link is to the entry itself: a symbolic link as target moves to
    // the backup name as a link.
    if (::linkat(AT_FDCWD, plan.target.c_str(), AT_FDCWD, plan.spare.c_str(), 0) != 0) {
        offered = !no_hard_links_here(errno);
        return offered ? failure.failed_at(plan.target, errno) : false;
    }
    if (!posix::entry_has_id(plan.spare, plan.original)) {
        ::unlink(plan.spare.c_str());
        failure.target_changed = true;
        return failure.failed_at(plan.target, errno);
    }
    if (!move_to_backup(plan.spare, plan)) {
        failure.failed_at(plan.backup, errno);
        ::unlink(plan.spare.c_str());
        return false;
    }
    if (::rename(plan.ready.c_str(), plan.target.c_str()) != 0) {
        return failure.failed_at(plan.target, errno, Aftermath::backup_lost);
    }
    return true;
}

// Two renames, where neither of the above is to be had: between them the
// target name names nothing, and the ready file's name tells the next run
// that it may finish the switch. A failed second rename puts the original
// back.
bool switch_by_two_renames(const SwitchPlan& plan, SwitchFailure& failure) {
    if (!move_to_backup(plan.target, plan)) {
        return failure.failed_at(errno == EEXIST ? plan.backup : plan.target, errno);
    }
    const bool changed = !posix::entry_has_id(plan.backup, plan.original);
    if (changed || ::rename(plan.ready.c_str(), plan.target.c_str()) != 0) {
        failure.failed_at(plan.target, errno, Aftermath::backup_lost);
        failure.target_changed = changed;
        if (::rename(plan.backup.c_str(), plan.target.c_str()) != 0) {
            failure.error_number = errno;
            failure.name = plan.backup; // the original stayed there
            failure.aftermath = Aftermath::target_missing;
        }
        return false;
    }
    return true;
}

} // namespace

bool switch_names(const SwitchPlan& plan, SwitchFailure& failure) {
    failure = {};
    // The first the file system offers, tried in turn.
    bool offered = false;
    if (plan.may_exchange && !switch_by_exchange(plan, failure, offered) && offered) {
        return false;
    }
    if (!offered && !switch_by_link(plan, failure, offered) && offered) {
        return false;
    }
    if (!offered && !switch_by_two_renames(plan, failure)) {
        return false;
    }
    const bool record_removed = plan.record.empty() || delete_file(plan.record) != Deletion::failed;
    const int removal_error = errno;
    // The renames are durable only once the directories are.
    std::string unsynced;
    if (!sync_directories_of(plan.target, plan.backup, unsynced)) {
        // Named by the file whose directory it is: the user named no
        // directory.
        return failure.failed_at(unsynced, errno, Aftermath::not_durable);
    }
    if (!record_removed) {
        errno = removal_error;
        return failure.failed_at(plan.record, errno, Aftermath::record_left);
    }
    return true;
}

} // namespace platform

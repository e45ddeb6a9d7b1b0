#include "target.h"

#include "platform/entries.h"
#include "report.h"

#include <cerrno>

namespace {

using platform::Lookup;

// True when a file looks as it did: a write moves the size or the times
// on, where the file system's clock is fine enough to tell.
bool same_stamp(const platform::FileInfo& a, const platform::FileInfo& b) {
    return a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

} // namespace

bool leads_to_a_regular_file(const std::string& name, platform::FileInfo& info) {
    if (!platform::file_info(name, info)) {
        report_error(name);
        return false;
    }
    if (info.kind == platform::FileKind::directory) {
        // The lookup succeeded, so errno holds no reason; it is given here.
        report_error(name, EISDIR);
        return false;
    }
    if (info.kind != platform::FileKind::regular) {
        report(name, "not a regular file");
        return false;
    }
    return true;
}

bool Target::open(const platform::FileInfo& checked, const platform::FileId& entry) {
    entry_ = entry;
    in_ = platform::open_for_reading(name_);
    if (!in_.is_open()) {
        report_error(name_);
        return false;
    }
    // Watched before it is described: no write falls between the two.
    if (watch_.start(in_) == platform::Watch::open_for_writing) {
        report(name_, "open for writing by another process");
    } else if (!platform::file_info(in_, opened_)) {
        // Reported before `stop` and the close below, which could overwrite errno.
        report_error(name_);
    } else if (opened_.id != checked.id || opened_.kind != platform::FileKind::regular) {
        report(name_, "changed during the run");
    } else {
        return true;
    }
    // A refused open leaves neither watch nor open file behind.
    watch_.stop();
    in_ = platform::File();
    return false;
}

bool Target::unchanged() const {
    platform::FileInfo after;
    platform::FileInfo named;
    if (!platform::file_info(in_, after)) {
        report_error(name_);
        return false;
    }
    // A missing name is no system error here: the id comparison below decides.
    if (!platform::file_info(name_, named) && errno != ENOENT) {
        report_error(name_);
        return false;
    }
    if (!same_stamp(after, opened_) || named.id != opened_.id) {
        report(name_, "changed during the run");
        return false;
    }
    return true;
}

bool Target::sync() const {
    if (!platform::sync_read_file(in_)) {
        report_error(name_);
        return false;
    }
    return true;
}

void Target::close_unless_leased() {
    if (!watch_.needs_the_file()) {
        in_.close();
    }
}

bool Target::still_the_file_read() const {
    platform::FileInfo named;
    platform::FileId entry_now;
    const bool named_there = platform::file_info(name_, named);
    if (!named_there && errno != ENOENT) {
        report_error(name_);
        return false;
    }
    // Stays `missing` without a lookup when the name is gone, which ends as a change, not an
    // error.
    const Lookup entry_there = named_there ? platform::entry_id(name_, entry_now) : Lookup::missing;
    if (entry_there == Lookup::failed) {
        report_error(name_);
        return false;
    }
    // The entry's own id counts too: a replaced entry that leads to the same file is still a
    // change.
    if (watch_.saw_write() || !named_there || named.id != opened_.id ||
        !same_stamp(named, opened_) || entry_there != Lookup::found || entry_now != entry_) {
        report(name_, "changed during the run");
        return false;
    }
    return true;
}

void Target::let_go() {
    watch_.stop();
    in_.close();
}

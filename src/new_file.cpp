#include "new_file.h"

#include "platform/attributes.h"
#include "platform/entries.h"
#include "platform/interrupts.h"
#include "platform/io.h"
#include "report.h"

#include <cerrno>
#include <cstring>

namespace {

// copy_attributes, reporting a failure: the attribute the new file could not
// be given is named, since the user cannot see what is missing.
bool copy_attributes(const platform::File& from, const platform::File& to,
                     platform::AttributeStep step, const std::string& target) {
    platform::AttributeFailure failure;
    if (platform::copy_attributes(from, to, step, failure)) {
        return true;
    }
    if (failure.attribute.empty()) {
        report_error(target);
    } else if (failure.inherited) {
        report(target, "cannot remove the ACL the new file inherited from its directory: " +
                           std::string(std::strerror(errno)));
    } else {
        report(target, "cannot keep attribute " + failure.attribute + ": " + std::strerror(errno));
    }
    return false;
}

} // namespace

NewFile::~NewFile() {
    if (name_.empty()) {
        return;
    }
    // The one way back: the new file goes, and with it every change; the
    // record last, which tells a next run what a kill in between left.
    const platform::InterruptsHeld held;
    file_.close();
    record_.close();
    if (platform::delete_file(name_) == platform::Deletion::failed) {
        report_error(name_);
    } else if (!record_name_.empty() &&
               platform::delete_file(record_name_) == platform::Deletion::failed) {
        report_error(record_name_);
    }
    platform::remove_on_interrupt(nullptr);
}

void NewFile::remove_both_on_interrupt() const {
    platform::remove_on_interrupt(&name_, record_name_.empty() ? nullptr : &record_name_);
}

bool NewFile::create_removed_with_it(const std::string& name, const std::string& target,
                                     platform::File& file, std::string& owned) {
    const platform::InterruptsHeld held;
    file = platform::create_exclusive(name);
    if (!file.is_open()) {
        // A file left there is named; any other reason (a read-only file
        // system, a directory we may not write to) is the target's.
        report_error(errno == EEXIST ? name : target);
        return false;
    }
    owned = name;
    remove_both_on_interrupt();
    return true;
}

bool NewFile::create(const std::string& name, const std::string& target) {
    return create_removed_with_it(name, target, file_, name_);
}

bool NewFile::record(const std::string& name, RunRecord contents, const std::string& target) {
    platform::FileInfo made;
    if (!platform::file_info(file_, made)) {
        report_error(target);
        return false;
    }
    contents.made = made.id;
    const std::string text = record_text(contents);
    if (!create_removed_with_it(name, target, record_, record_name_)) {
        return false;
    }
    if (!platform::write_at(record_, 0, text.data(), text.size())) {
        report_error(target);
        return false;
    }
    platform::start_writing_back(record_);
    return true;
}

bool NewFile::take_over(const Target& original) {
    using platform::AttributeStep;
    const platform::File& from = original.file();
    const std::string& target = original.name();
    if (!copy_attributes(from, file_, AttributeStep::plain, target)) {
        return false;
    }
    if (!platform::take_over_ownership(file_, original.opened())) {
        report_error(target);
        return false;
    }
    return copy_attributes(from, file_, AttributeStep::permissions, target) &&
           copy_attributes(from, file_, AttributeStep::capability, target);
}

bool NewFile::finish(const Target& original) {
    const bool ok = original.sync() && take_over(original);
    const bool written = platform::sync_and_close(file_);
    if (ok && !written) {
        report_error(original.name());
        return false;
    }
    return ok;
}

bool NewFile::make_ready(const std::string& ready, const std::string& target) {
    // A next run trusts nothing under the ready name without the record, so
    // the record is on the device first.
    if (record_.is_open() && !platform::sync_and_close(record_)) {
        report_error(target);
        return false;
    }
    const platform::InterruptsHeld held;
    if (!platform::move_file(name_, ready)) {
        report_error(target);
        return false;
    }
    name_ = ready;
    remove_both_on_interrupt();
    return true;
}

bool NewFile::commit(const platform::SwitchPlan& plan) {
    const platform::InterruptsHeld held;
    platform::SwitchFailure failure;
    if (platform::switch_names(plan, failure)) {
        forget();
        return true;
    }
    bool keep_ready = false;
    std::string text = failure.target_changed
                           ? "changed during the run"
                           : std::strerror(failure.error_number != 0 ? failure.error_number : EIO);
    switch (failure.aftermath) {
    case platform::Aftermath::unchanged:
        break;
    case platform::Aftermath::backup_lost:
        text += " (the older " + plan.backup + " is gone; " + plan.target +
                " holds its original content)";
        break;
    case platform::Aftermath::target_missing:
        keep_ready = true;
        text += " (" + plan.target + " names nothing; " + plan.backup +
                " holds its original content, and the next run finishes the switch)";
        break;
    case platform::Aftermath::original_aside:
        keep_ready = true;
        text += " (" + plan.target + " is patched; its original content is under " + plan.ready +
                ", which the next run puts under " + plan.backup + ")";
        break;
    case platform::Aftermath::switched:
        text += " (" + plan.target + " is patched and " + plan.backup + " holds what " +
                plan.target + " held)";
        break;
    case platform::Aftermath::not_durable:
        text += " (" + plan.target + " is patched and " + plan.backup +
                " holds its original content, but that may not survive a power loss)";
        break;
    case platform::Aftermath::record_left:
        keep_ready = true; // nothing else is left
        text += " (" + plan.target + " is patched and " + plan.backup +
                " holds its original content; the next run removes this)";
        break;
    }
    if (keep_ready) {
        // What stands under the ready name now is for the next run: the
        // original, or the new file it puts in place.
        forget();
    }
    report(failure.name, text);
    return false;
}

void NewFile::forget() {
    platform::remove_on_interrupt(nullptr);
    name_.clear();
    record_name_.clear();
}

// The target as read: the file opened, what it was when opened, the
// identity of the target's entry, and the watch for writes to it (a lease
// where the system grants one). Each call reports its own failure (one line
// on standard error, naming the target as typed).
#ifndef SLOTPATCH_TARGET_H
#define SLOTPATCH_TARGET_H

#include "platform/file.h"

#include <string>
#include <utility>

class Target {
public:
    explicit Target(std::string name) : name_(std::move(name)) {}
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // Opens what the target leads to, watches it for writes, and checks that
    // it is the file the checks saw (`checked`, through the entry `entry`),
    // not one put there meanwhile.
    [[nodiscard]] bool open(const platform::FileInfo& checked, const platform::FileId& entry);

    // True when the file read is still what the target name leads to, with
    // the size and times it had when it was opened: nobody wrote to it
    // meanwhile.
    [[nodiscard]] bool unchanged() const;

    // Puts the bytes read on the device: the original becomes the backup.
    [[nodiscard]] bool sync() const;

    // Closed as soon as it is read unless a lease needs it: Windows replaces
    // no open file, and another program's replace of the target must be able
    // to land before the last look, which then sees it. An error closing a
    // file only read changes nothing.
    void close_unless_leased();

    // The last look before the switch, after every sync: the target's entry
    // and the file it leads to are the ones read, unwritten since. A look
    // that fails for another reason than a missing name gives that reason.
    [[nodiscard]] bool still_the_file_read() const;

    // The watch ended and the file closed, before the switch.
    void let_go();

    const std::string& name() const {
        return name_;
    }
    const platform::File& file() const {
        return in_;
    }
    const platform::FileInfo& opened() const {
        return opened_;
    }

private:
    std::string name_;
    platform::FileInfo opened_;
    platform::FileId entry_;
    // Declared first, it outlives the file it watches, as the system wants.
    platform::WriteWatch watch_;
    platform::File in_;
};

// What `name` leads to, in `info`, when it is a regular file: reading a
// device or a FIFO may never end, and replacing one could break the
// system. false after the line.
[[nodiscard]] bool leads_to_a_regular_file(const std::string& name, platform::FileInfo& info);

#endif

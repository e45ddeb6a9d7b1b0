// The new file of a run, and the record beside it, from their creation to
// the switch, in the manner of git's tempfile: create, record, the writes to
// file(), finish, make_ready, commit, each in its step of the run
// (docs/architecture.md).
//
// A NewFile dropped before commit removes the file under whichever name it
// has, then the record, and the interrupt no longer does: the one way back
// of a run. Each call reports its own failure (one line on standard error).
#ifndef SLOTPATCH_NEW_FILE_H
#define SLOTPATCH_NEW_FILE_H

#include "platform/file.h"
#include "platform/switch.h"
#include "run_record.h"
#include "target.h"

#include <string>

class NewFile {
public:
    NewFile() = default;
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Creates `name`, which must not exist. false after the line
    // (naming the name when something stands there, else `target`).
    [[nodiscard]] bool create(const std::string& name, const std::string& target);

    // Creates the record `name` (which must not exist) holding `contents`,
    // its `made` filled in here; its sync waits for make_ready, by when it
    // costs little. false after the line, as create.
    [[nodiscard]] bool record(const std::string& name, RunRecord contents,
                              const std::string& target);

    platform::File& file() {
        return file_;
    }

    // After the last write: syncs the original, which becomes the backup;
    // gives the new file what it carries (take_over); syncs and closes the
    // new file, whatever happened, so that it can be deleted everywhere.
    // false after the line of the first failure.
    [[nodiscard]] bool finish(const Target& original);

    // Syncs and closes the record, then renames the closed, finished file
    // to `ready`. false after the line, naming `target`.
    [[nodiscard]] bool make_ready(const std::string& ready, const std::string& target);

    // Switches names by `plan`, with interrupts held: once begun it is done
    // whole. A failure is reported with what the names then hold; where the
    // ready name must stay for the next run, it is kept, and the record too.
    [[nodiscard]] bool commit(const platform::SwitchPlan& plan);

private:
    // Gives the written file what the file read carries: its extended
    // attributes, owner, group and mode, ACL and file capability, each in
    // its turn (platform/attributes.h). After the last write, before the
    // sync. false after the line, naming the target and the attribute it
    // could not keep: the run must not go on without it.
    bool take_over(const Target& original);

    // Creates `name` exclusively as `file`, which an interrupt or the way
    // back then removes (`owned` takes the name). @returns false after
    // reporting, as create.
    bool create_removed_with_it(const std::string& name, const std::string& target,
                                platform::File& file, std::string& owned);

    void remove_both_on_interrupt() const;

    // Leaves the file and the record where they are, for good.
    void forget();

    std::string name_;        // empty once there is nothing to remove
    std::string record_name_; // the record's name; empty as name_
    platform::File file_;
    platform::File record_;
};

#endif

// The record a run writes beside the target before it moves any name: the
// proof a next run needs before it finishes or undoes what a killed run
// left. Without a record it trusts, a next run moves and removes nothing.
#ifndef SLOTPATCH_RUN_RECORD_H
#define SLOTPATCH_RUN_RECORD_H

#include "platform/file.h"

#include <string>
#include <string_view>

struct RunRecord {
    std::string target;                // the last part of the target's name, as stored
    std::string backup;                // the last part of the backup's name
    platform::FileId backup_directory; // the directory the backup lies in
    platform::FileId original;         // the target's entry when it was read
    platform::FileId made;             // the new file
};

// The record's text: one field a line, names in hex, so that any byte of a
// name survives. Small enough for one write.
std::string record_text(const RunRecord& record);

// Reads a record back. @returns false for anything but a whole record as
// record_text writes it: one cut short by a kill or a power loss included.
[[nodiscard]] bool parse_record(std::string_view text, RunRecord& record);

#endif

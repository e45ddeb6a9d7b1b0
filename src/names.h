// The names a run derives from the target's: the backup name, and the work
// names beside the target under which a run writes and switches.
#ifndef SLOTPATCH_NAMES_H
#define SLOTPATCH_NAMES_H

#include "platform.h"

#include <cstdint>
#include <string>

// The target name with its last '.' suffix replaced by ".bak", or ".bak"
// appended when it has no '.'. The '.' may stand in a directory part, but
// not in a prefix of the system's (Windows' "\\.\").
std::string make_backup_name(const std::string& target);

// The names the run works under beside the target: short whatever the
// target's name (a fixed prefix and a digest of its last part, letter case
// folded so that every spelling on a case-blind system meets), and the same
// for every run on that target, so that the next run finds what a killed
// one left.
struct WorkNames {
    std::string stem;     // the directory part and ".slotpatch-<digest>."
    std::string new_file; // the new content while it is written
    std::string spare;    // a second name of the original during the switch

    // The finished new file, named by the identity of the original it was
    // made from: a next run can tell it from the original it swapped
    // names with, and knows which backup it belongs to.
    std::string ready_for(const platform::FileId& original) const {
        char id[40];
        if (original.index_high != 0) {
            std::snprintf(id, sizeof id, "%016llx%016llx",
                          static_cast<unsigned long long>(original.index_high),
                          static_cast<unsigned long long>(original.index));
        } else {
            std::snprintf(id, sizeof id, "%016llx",
                          static_cast<unsigned long long>(original.index));
        }
        return stem + id + ".ready";
    }

    // The identity a ready file's name was made from: its number from the
    // name, on `volume`, the one the ready file lies on (as the original
    // and its backup do). false for any other name.
    bool ready_id(const std::string& name, std::uint64_t volume, platform::FileId& original) const {
        constexpr std::string_view suffix = ".ready";
        if (!name.starts_with(stem) || !name.ends_with(suffix)) {
            return false;
        }
        const std::string hex = name.substr(stem.size(), name.size() - stem.size() - suffix.size());
        if ((hex.size() != 16 && hex.size() != 32) ||
            hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
            return false;
        }
        const std::size_t low = hex.size() - 16;
        original.volume = volume;
        original.index_high = low > 0 ? std::stoull(hex.substr(0, low), nullptr, 16) : 0;
        original.index = std::stoull(hex.substr(low), nullptr, 16);
        return true;
    }
};

WorkNames work_names_for(const std::string& target);

#endif

// What the two halves of entries.h share.
#include "platform/entries.h"

#include "platform/names.h"

namespace platform {

bool sync_directories_of(const std::string& a, const std::string& b, std::string& failed) {
    for (const std::string* name : {&a, &b}) {
        if (!sync_directory_of(*name)) {
            failed = *name;
            return false;
        }
        if (directory_part(a) == directory_part(b)) {
            break;
        }
    }
    return true;
}

bool placement_of(const std::string& a, const std::string& b, Placement& placement,
                  std::string& failed) {
    FileId ids[2];
    const std::string* names[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        failed = directory_of(*names[i]);
        if (!holding_directory_id(*names[i], ids[i])) {
            return false;
        }
    }
    failed.clear();
    placement = ids[0] == ids[1]                 ? Placement::same_directory
                : ids[0].volume == ids[1].volume ? Placement::other_directory
                                                 : Placement::other_file_system;
    return true;
}

} // namespace platform

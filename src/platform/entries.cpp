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

} // namespace platform

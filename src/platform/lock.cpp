// What the two halves of lock.h share: which directories a run locks, and
// the order in which it takes their locks.
#include "platform/lock.h"

#include "platform/directory_lock.h"
#include "platform/names.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform {

namespace {

struct NamedDirectory {
    std::string name;
    LockableDirectory directory;
};

// The holders of the locks this run took, open until the process ends.
std::vector<File> held_locks;

// The directories of `target` and `backup`, the one only once when both
// are the same. @returns false with `outcome`, and `failed` naming the
// directory where it is `failed`.
bool find_directories(const std::string& target, const std::string& backup,
                      std::vector<NamedDirectory>& directories, LockResult& outcome,
                      std::string& failed) {
    for (const std::string* file : {&target, &backup}) {
        NamedDirectory named {directory_of(*file), {}};
        if (!identify_directory(named.name, named.directory, outcome)) {
            if (outcome == LockResult::failed) {
                failed = named.name;
            }
            return false;
        }
        if (directories.empty() || directories.front().directory.id != named.directory.id) {
            directories.push_back(std::move(named));
        }
    }
    return true;
}

} // namespace

LockResult lock_for_run(const std::string& target, const std::string& backup, std::string& failed) {
    // The lock sits on the directories, not the files: a run changes which
    // file a name holds, while the directories stay. Taken in the order of
    // their identities, two runs never each hold one the other waits for.
    std::vector<NamedDirectory> directories;
    LockResult outcome = LockResult::failed;
    if (!find_directories(target, backup, directories, outcome, failed)) {
        return outcome;
    }
    std::sort(directories.begin(), directories.end(),
              [](const NamedDirectory& a, const NamedDirectory& b) {
                  return a.directory.id < b.directory.id;
              });
    for (NamedDirectory& named : directories) {
        outcome = lock_directory(named.directory);
        if (outcome != LockResult::locked) {
            if (outcome == LockResult::failed || outcome == LockResult::held_elsewhere) {
                failed = named.name;
            }
            return outcome;
        }
        held_locks.push_back(std::move(named.directory.holder));
    }
    return LockResult::locked;
}

} // namespace platform

// What stands under a name in a directory, and the calls that change it.
// Names are used as given, relative to the current directory.
// Each call tells its outcome as platform/outcomes.h says.
#ifndef SLOTPATCH_PLATFORM_ENTRIES_H
#define SLOTPATCH_PLATFORM_ENTRIES_H

#include "platform/file.h"
#include "platform/outcomes.h"

#include <string>
#include <vector>

namespace platform {

// The kind and identity of what stands under `name` itself, links not
// followed (a symbolic link is FileKind::link).
[[nodiscard]] Lookup entry_at(const std::string& name, FileKind& kind, FileId& id);

// The identity of what stands under `name` itself, links not followed.
[[nodiscard]] Lookup entry_id(const std::string& name, FileId& id);

// All file_info tells, of what stands under `name` itself, links not
// followed: its owner and number of links included.
[[nodiscard]] Lookup entry_details(const std::string& name, FileInfo& info);

// The identity of the directory that holds `name`.
[[nodiscard]] bool holding_directory_id(const std::string& name, FileId& id);

// yes when the directory that holds `name` takes names that differ only in
// letter case as one name (Linux: the casefold attribute, FAT and exFAT;
// Windows: always). Where it may but need not (a network file system), no.
[[nodiscard]] Answer folds_letter_case(const std::string& name);

// What the directory that holds `name` refuses by an attribute of its own
// (Linux: chattr's append-only and immutable, FS_IOC_GETFLAGS): an
// append-only directory takes new names but lets none go or be replaced;
// an immutable one takes none either.
enum class DirectoryRule { none, append_only, immutable };

// The rule of the directory that holds `name`: none where it has neither
// attribute, where its file system keeps no such attributes, where the
// system has none (Windows), and where the directory cannot be opened to
// ask (the step it refuses then says why).
[[nodiscard]] DirectoryRule directory_rule(const std::string& name);

// The names in the directory of `prefix` whose last part starts with the
// last part of `prefix`, each with the directory part.
[[nodiscard]] bool names_starting_with(const std::string& prefix, std::vector<std::string>& names);

// yes when `name` is a symbolic link with a relative text, which leads
// elsewhere from another directory.
[[nodiscard]] Answer is_relative_link(const std::string& name);

// yes when `name` is a link a run will not replace or move: on Windows any
// reparse point standing for another name, and under Wine a Unix link
// (Wine follows it). Never on POSIX, where rename moves a link as a link.
[[nodiscard]] Answer is_refused_link(const std::string& name);

enum class Placement { same_directory, other_directory, other_file_system };

// Where `b` lies from `a`, by the identities of their directories, never
// their spelling; `failed` names the directory that could not be looked at.
[[nodiscard]] bool placement_of(const std::string& a, const std::string& b, Placement& placement,
                                std::string& failed);

// The outcome of delete_file.
enum class Deletion { deleted, missing, failed };

// Deletes the file or link `name`, never a directory (a read-only file on
// Windows too). Under Wine a Unix link, which DeleteFileW would follow,
// stays: failed with EPERM.
[[nodiscard]] Deletion delete_file(const std::string& name);

// Renames `from` over `to` (a file, never a directory), in one step where
// the system allows; when both already name one file, `from` goes.
[[nodiscard]] bool move_file(const std::string& from, const std::string& to);

// Renames `from` to `to` only while nothing stands under `to`: false with
// EEXIST where something does. In one step where the system offers it
// (Linux: RENAME_NOREPLACE; Windows: always); elsewhere `to` is looked at
// first, and a file put there in the instant between is replaced.
[[nodiscard]] bool move_file_no_replace(const std::string& from, const std::string& to);

// Makes the entries of the directory holding `name` durable (POSIX: fsync
// of the directory where the file system can; Windows: nothing to do).
[[nodiscard]] bool sync_directory_of(const std::string& name);

// sync_directory_of for both names, once where they lie in one directory
// as spelt; `failed` names the one whose directory could not be synced.
[[nodiscard]] bool sync_directories_of(const std::string& a, const std::string& b,
                                       std::string& failed);

} // namespace platform

#endif

#include "derived_names.h"

#include "platform/names.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

// ASCII letters only, whatever the locale; bytes of multibyte characters stay as they are.
char folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string stem_of(const std::string& target, bool folds) {
    std::uint64_t digest = 14695981039346656037ULL; // FNV-1a
    for (const char c : last_part(target)) {
        digest = (digest ^ static_cast<unsigned char>(folds ? folded(c) : c)) * 1099511628211ULL;
    }
    char stem[32];
    // Always 28 characters and the NUL, since the digest is zero-padded to 16 digits.
    std::snprintf(stem, sizeof stem, ".slotpatch-%016llx.",
                  static_cast<unsigned long long>(digest));
    return platform::directory_part(target) + stem;
}

} // namespace

// The view points into `name`, which must outlive it.
std::string_view last_part(const std::string& name) {
    return std::string_view(name).substr(platform::directory_part(name).size());
}

std::string make_backup_name(const std::string& target) {
    auto dot = target.rfind('.');
    // A last dot inside the prefix starts no extension, so ".bak" is appended to the whole name;
    // otherwise "defs.v1.db" gives "defs.v1.bak".
    if (dot != std::string::npos && dot < platform::name_prefix_size(target)) {
        dot = std::string::npos;
    }
    std::string name = target.substr(0, dot);
    name += ".bak";
    return name;
}

bool same_name(std::string_view a, std::string_view b, bool folds) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [folds](char p, char q) { return folds ? folded(p) == folded(q) : p == q; });
}

WorkNames work_names_for(const std::string& target, bool folds) {
    WorkNames names {stem_of(target, folds), {}};
    for (const WorkNameRow& row : WORK_NAMES) {
        if (row.beside) {
            names.names[row.name] = names.stem + std::string(row.word);
        }
    }
    return names;
}

OlderWorkNames older_work_names_for(const std::string& target) {
    // Older names always fold case, so "Defs" and "defs" share them.
    const std::string stem = stem_of(target, true);
    return {stem, stem + "new", stem + "old"};
}

std::string OlderWorkNames::ready_for(const platform::FileId& original) const {
    char id[40];
    // 32 digits with a high half, else 16; is_one accepts just these lengths.
    if (original.index_high != 0) {
        std::snprintf(id, sizeof id, "%016llx%016llx",
                      static_cast<unsigned long long>(original.index_high),
                      static_cast<unsigned long long>(original.index));
    } else {
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(original.index));
    }
    return stem + id + ".ready";
}

bool OlderWorkNames::is_one(const std::string& name) const {
    if (name == new_file || name == spare) {
        return true;
    }
    constexpr std::string_view suffix = ".ready";
    if (!name.starts_with(stem) || !name.ends_with(suffix)) {
        return false;
    }
    // For stem + "ready" one dot serves both tests and the count wraps round; substr then yields
    // "ready", whose 5 characters fail the length check.
    const std::string_view hex =
        std::string_view(name).substr(stem.size(), name.size() - stem.size() - suffix.size());
    return (hex.size() == 16 || hex.size() == 32) &&
           hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

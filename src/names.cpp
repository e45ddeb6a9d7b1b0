#include "names.h"

#include <cstdio>

std::string make_backup_name(const std::string& target) {
    auto dot = target.rfind('.');
    if (dot != std::string::npos && dot < platform::name_prefix_size(target)) {
        dot = std::string::npos;
    }
    std::string name = target.substr(0, dot);
    name += ".bak";
    return name;
}

WorkNames work_names_for(const std::string& target) {
    const std::string directory = platform::directory_part(target);
    std::uint64_t digest = 14695981039346656037ULL; // FNV-1a
    for (std::size_t i = directory.size(); i < target.size(); ++i) {
        char c = target[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    char stem[32];
    std::snprintf(stem, sizeof stem, ".slotpatch-%016llx.",
                  static_cast<unsigned long long>(digest));
    const std::string base = directory + stem;
    return {base, base + "new", base + "old"};
}

#include "names.h"

#include "platform/names.h"

#include <cstdio>
#include <string_view>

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

std::string WorkNames::ready_for(const platform::FileId& original) const {
    char id[40];
    if (original.index_high != 0) {
        std::snprintf(id, sizeof id, "%016llx%016llx",
                      static_cast<unsigned long long>(original.index_high),
                      static_cast<unsigned long long>(original.index));
    } else {
        std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(original.index));
    }
    return stem + id + ".ready";
}

bool WorkNames::ready_id(const std::string& name, std::uint64_t volume,
                         platform::FileId& original) const {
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

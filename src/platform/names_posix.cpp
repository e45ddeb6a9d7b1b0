// POSIX names are the bytes of the arguments, taken as they are.
#include "platform/names.h"

namespace platform {

bool is_dir_separator(char c) {
    return c == '/';
}

std::string directory_part(const std::string& name) {
    const auto slash = name.find_last_of('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::size_t name_prefix_size(const std::string&) {
    return 0;
}

std::string name_as_stored(const std::string& name) {
    return name;
}

} // namespace platform

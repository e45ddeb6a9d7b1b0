#include "run_record.h"

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <utility>

namespace {

constexpr std::string_view FIRST_LINE = "slotpatch intent 1\n";
constexpr std::string_view LAST_LINE = "end\n";
constexpr char DIGITS[] = "0123456789abcdef";

void put_hex(std::string& out, std::string_view bytes) {
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 15];
    }
}

void put_number(std::string& out, std::uint64_t number) {
    char text[24];
    const auto [end, error] = std::to_chars(text, text + sizeof text, number, 16);
    (void)error; // 24 characters always hold a 64-bit number
    out.append(text, end);
}

void put_id(std::string& out, std::string_view field, const platform::FileId& id) {
    out += field;
    for (const std::uint64_t part : {id.volume, id.index_high, id.index}) {
        out += ' ';
        put_number(out, part);
    }
    out += '\n';
}

// Takes the line that starts with `field` and a space off the front of
// `text`, giving what follows up to its newline.
bool take_line(std::string_view& text, std::string_view field, std::string_view& value) {
    if (!text.starts_with(field) || text.size() <= field.size() || text[field.size()] != ' ') {
        return false;
    }
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
        return false;
    }
    value = text.substr(field.size() + 1, end - field.size() - 1);
    text.remove_prefix(end + 1);
    return true;
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool take_name(std::string_view& text, std::string_view field, std::string& name) {
    std::string_view hex;
    if (!take_line(text, field, hex) || hex.empty() || hex.size() % 2 != 0) {
        return false;
    }
    name.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit_value(hex[i]);
        const int low = digit_value(hex[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        name += static_cast<char>(high * 16 + low);
    }
    return true;
}

bool take_number(std::string_view& text, std::uint64_t& number) {
    const std::size_t end = text.find(' ');
    const std::string_view digits = text.substr(0, end);
    // Only as put_number writes them: lower-case digits, no leading zero.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0') ||
        digits.find_first_not_of(DIGITS) != std::string_view::npos) {
        return false;
    }
    const auto [stop, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number, 16);
    if (error != std::errc() || stop != digits.data() + digits.size()) {
        return false;
    }
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return true;
}

bool take_id(std::string_view& text, std::string_view field, platform::FileId& id) {
    std::string_view numbers;
    return take_line(text, field, numbers) && take_number(numbers, id.volume) &&
           take_number(numbers, id.index_high) && take_number(numbers, id.index) && numbers.empty();
}

} // namespace

std::string record_text(const RunRecord& record) {
    std::string text(FIRST_LINE);
    for (const auto& [field, name] :
         {std::pair {"target ", &record.target}, std::pair {"backup ", &record.backup}}) {
        text += field;
        put_hex(text, *name);
        text += '\n';
    }
    put_id(text, "backup-directory", record.backup_directory);
    put_id(text, "original", record.original);
    put_id(text, "made", record.made);
    text += LAST_LINE;
    return text;
}

bool parse_record(std::string_view text, RunRecord& record) {
    if (!text.starts_with(FIRST_LINE)) {
        return false;
    }
    text.remove_prefix(FIRST_LINE.size());
    return take_name(text, "target", record.target) && take_name(text, "backup", record.backup) &&
           take_id(text, "backup-directory", record.backup_directory) &&
           take_id(text, "original", record.original) && take_id(text, "made", record.made) &&
           text == LAST_LINE;
}

// A reader of just enough XML for a manifest's activeCodePage: elements,
// attributes, namespaces, comments, processing instructions, CDATA and a
// DOCTYPE, over the bytes in place (a manifest can have any size).
#include "manifest.h"

#include <string>
#include <utility>
#include <vector>

namespace {

const std::string ASSEMBLY_NAMESPACES[] = {"urn:schemas-microsoft-com:asm.v1",
                                           "urn:schemas-microsoft-com:asm.v2",
                                           "urn:schemas-microsoft-com:asm.v3"};
const std::string SETTINGS_NAMESPACE = "http://schemas.microsoft.com/SMI/2019/WindowsSettings";

// The manifest's characters: bytes, or UTF-16 little-endian units, of which
// only ASCII matters here (anything else reads as 0x80).
class Text {
public:
    Text(const void* data, std::size_t size) : bytes_(static_cast<const unsigned char*>(data)) {
        if (size >= 2 && bytes_[0] == 0xFF && bytes_[1] == 0xFE) {
            wide_ = true;
            bytes_ += 2;
            size_ = (size - 2) / 2;
        } else {
            if (size >= 3 && bytes_[0] == 0xEF && bytes_[1] == 0xBB && bytes_[2] == 0xBF) {
                bytes_ += 3;
                size -= 3;
            }
            size_ = size;
        }
    }
    std::size_t size() const {
        return size_;
    }
    char operator[](std::size_t at) const {
        if (!wide_) {
            return static_cast<char>(bytes_[at]);
        }
        return bytes_[2 * at + 1] == 0 && bytes_[2 * at] < 0x80 ? static_cast<char>(bytes_[2 * at])
                                                                : '\x80';
    }
    bool starts_at(std::size_t at, const char* word) const {
        for (; *word != '\0'; ++word, ++at) {
            if (at >= size_ || (*this)[at] != *word) {
                return false;
            }
        }
        return true;
    }
    // The position of `word` from `at` on, or size().
    std::size_t find(const char* word, std::size_t at) const {
        while (at < size_ && !starts_at(at, word)) {
            ++at;
        }
        return at;
    }

private:
    const unsigned char* bytes_;
    std::size_t size_ = 0;
    bool wide_ = false;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool ends_name(char c) {
    return is_space(c) || c == '/' || c == '>' || c == '=';
}

// An open element: its name's local part and namespace, and the prefixes
// it declared ("" for the default namespace).
struct Element {
    std::string local;
    std::string space;
    std::vector<std::pair<std::string, std::string>> prefixes;
};

class Reader {
public:
    explicit Reader(const Text& text) : text_(text) {}

    bool sets_utf8() {
        while (at_ < text_.size()) {
            if (text_[at_] != '<') {
                if (in_code_page()) {
                    value_ += text_[at_];
                }
                ++at_;
            } else if (!markup()) {
                return false;
            } else if (decided_) {
                return value_ == "UTF-8";
            }
        }
        return false;
    }

private:
    // Whatever starts at a '<'; false where it is not well-formed.
    bool markup() {
        if (text_.starts_at(at_, "<!--")) {
            return skip_past("-->");
        }
        if (text_.starts_at(at_, "<![CDATA[")) {
            const std::size_t start = at_ + 9;
            if (!skip_past("]]>")) {
                return false;
            }
            for (std::size_t i = start; in_code_page() && i < at_ - 3; ++i) {
                value_ += text_[i];
            }
            return true;
        }
        if (text_.starts_at(at_, "<?")) {
            return skip_past("?>");
        }
        if (text_.starts_at(at_, "<!")) {
            return skip_past(">");
        }
        if (text_.starts_at(at_, "</")) {
            return end_tag();
        }
        return start_tag();
    }

    bool skip_past(const char* end) {
        const std::size_t found = text_.find(end, at_);
        if (found == text_.size()) {
            return false;
        }
        at_ = found + std::char_traits<char>::length(end);
        return true;
    }

    std::string name() {
        std::string read;
        while (at_ < text_.size() && !ends_name(text_[at_])) {
            read += text_[at_++];
        }
        return read;
    }

    void skip_spaces() {
        while (at_ < text_.size() && is_space(text_[at_])) {
            ++at_;
        }
    }

    // The namespace `prefix` stands for where `element` is opened.
    std::string namespace_of(const std::string& prefix, const Element& element) const {
        for (auto i = element.prefixes.rbegin(); i != element.prefixes.rend(); ++i) {
            if (i->first == prefix) {
                return i->second;
            }
        }
        for (auto open = open_.rbegin(); open != open_.rend(); ++open) {
            for (const auto& [name, space] : open->prefixes) {
                if (name == prefix) {
                    return space;
                }
            }
        }
        return "";
    }

    bool start_tag() {
        ++at_;
        const std::string qualified = name();
        Element element;
        if (qualified.empty() || !attributes(element)) {
            return false;
        }
        const bool empty = text_[at_] == '/';
        at_ += empty ? 2 : 1;
        const std::size_t colon = qualified.find(':');
        const std::string prefix = colon == std::string::npos ? "" : qualified.substr(0, colon);
        element.local = colon == std::string::npos ? qualified : qualified.substr(colon + 1);
        element.space = namespace_of(prefix, element);
        if (empty) {
            // <activeCodePage/> holds nothing: no UTF-8.
            decided_ = decided_ || is_code_page(element);
        } else {
            enter(std::move(element));
        }
        return true;
    }

    // The attributes of a start tag, up to its '>' or "/>", each namespace
    // they declare kept in `element`; false where they are not well-formed.
    bool attributes(Element& element) {
        for (;;) {
            skip_spaces();
            if (at_ >= text_.size()) {
                return false;
            }
            if (text_[at_] == '>' || text_.starts_at(at_, "/>")) {
                return true;
            }
            std::string attribute;
            std::string value;
            if (!attribute_of_tag(attribute, value)) {
                return false;
            }
            if (attribute == "xmlns") {
                element.prefixes.emplace_back("", value);
            } else if (attribute.starts_with("xmlns:")) {
                element.prefixes.emplace_back(attribute.substr(6), value);
            }
        }
    }

    // One attribute: its name, '=' and its quoted value, spaces allowed
    // around the '='; false where it is not well-formed.
    bool attribute_of_tag(std::string& attribute, std::string& value) {
        attribute = name();
        skip_spaces();
        if (attribute.empty() || at_ >= text_.size() || text_[at_] != '=') {
            return false;
        }
        ++at_;
        skip_spaces();
        if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) {
            return false;
        }
        const char quote = text_[at_++];
        while (at_ < text_.size() && text_[at_] != quote) {
            value += text_[at_++];
        }
        return at_++ < text_.size();
    }

    // `element` opened, and the code page's own if it is the one.
    void enter(Element element) {
        const bool code_page = is_code_page(element);
        open_.push_back(std::move(element));
        if (code_page) {
            code_page_depth_ = open_.size();
        }
    }

    bool end_tag() {
        at_ += 2;
        name();
        skip_spaces();
        if (open_.empty() || at_ >= text_.size() || text_[at_] != '>') {
            return false;
        }
        ++at_;
        if (in_code_page()) {
            decided_ = true;
        }
        open_.pop_back();
        return true;
    }

    static bool in_assembly_namespace(const Element& element) {
        for (const std::string& space : ASSEMBLY_NAMESPACES) {
            if (element.space == space) {
                return true;
            }
        }
        return false;
    }

    // An activeCodePage element in its namespace, opened right under
    // assembly/application/windowsSettings.
    bool is_code_page(const Element& element) const {
        const char* const path[] = {"assembly", "application", "windowsSettings"};
        if (element.local != "activeCodePage" || element.space != SETTINGS_NAMESPACE ||
            open_.size() != 3) {
            return false;
        }
        for (std::size_t i = 0; i < 3; ++i) {
            if (open_[i].local != path[i] || !in_assembly_namespace(open_[i])) {
                return false;
            }
        }
        return true;
    }

    // In the activeCodePage element itself, not in one inside it.
    bool in_code_page() const {
        return code_page_depth_ != 0 && open_.size() == code_page_depth_;
    }

    const Text& text_;
    std::size_t at_ = 0;
    std::vector<Element> open_;
    std::size_t code_page_depth_ = 0;
    bool decided_ = false;
    std::string value_;
};

} // namespace

bool manifest_sets_utf8(const void* data, std::size_t size) {
    const Text text(data, size);
    return Reader(text).sets_utf8();
}

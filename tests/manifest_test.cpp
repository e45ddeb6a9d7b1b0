// The manifest reader on its own: which manifests set UTF-8, as text in
// memory. What the loader itself does is checked under Wine, against real
// programs (tests/windows/cli_code_page_test.cpp).
#include "manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string NS = "http://schemas.microsoft.com/SMI/2019/WindowsSettings";

std::string assembly(const std::string& inside,
                     const std::string& xmlns = "urn:schemas-microsoft-com:asm.v1") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<assembly manifestVersion=\"1.0\" "
           "xmlns=\"" +
           xmlns + "\">" + inside + "</assembly>";
}

std::string settings(const std::string& inside) {
    return "<application><windowsSettings>" + inside + "</windowsSettings></application>";
}

std::string code_page(const std::string& value) {
    return "<activeCodePage xmlns=\"" + NS + "\">" + value + "</activeCodePage>";
}

std::string utf16(const std::string& text) {
    std::string wide = "\xFF\xFE";
    for (const char c : text) {
        wide += c;
        wide += '\0';
    }
    return wide;
}

TEST(Manifest, SetsUtf8OnlyAsTheLoaderReadsIt) {
    struct Case {
        const char* name;
        std::string text;
        bool utf8;
    };
    const Case cases[] = {
        {"the element", assembly(settings(code_page("UTF-8"))), true},
        {"a prefix",
         assembly(settings("<w:activeCodePage xmlns:w=\"" + NS + "\">UTF-8</w:activeCodePage>")),
         true},
        {"a prefix declared above",
         assembly("<application xmlns=\"urn:schemas-microsoft-com:asm.v3\"><windowsSettings "
                  "xmlns:w='" +
                  NS +
                  "'><w:activeCodePage>UTF-8</w:activeCodePage></windowsSettings></application>"),
         true},
        {"UTF-16", utf16(assembly(settings(code_page("UTF-8")))), true},
        {"a byte order mark in UTF-8", "\xEF\xBB\xBF" + assembly(settings(code_page("UTF-8"))),
         true},
        {"CDATA", assembly(settings(code_page("<![CDATA[UTF-8]]>"))), true},
        {"a commented Legacy first",
         assembly(settings("<!--" + code_page("Legacy") + "-->" + code_page("UTF-8"))), true},
        {"Legacy", assembly(settings(code_page("Legacy"))), false},
        {"utf-8", assembly(settings(code_page("utf-8"))), false},
        {"only in a comment", assembly("<!--" + settings(code_page("UTF-8")) + "-->"), false},
        {"another namespace",
         assembly(settings("<activeCodePage xmlns=\"urn:other\">UTF-8</activeCodePage>")), false},
        {"no namespace", assembly(settings("<activeCodePage>UTF-8</activeCodePage>")), false},
        {"outside windowsSettings",
         assembly("<application>" + code_page("UTF-8") + "</application>"), false},
        {"an assembly in another namespace", assembly(settings(code_page("UTF-8")), "urn:other"),
         false},
        {"empty", assembly(settings("<activeCodePage xmlns=\"" + NS + "\"/>")), false},
        {"the first decides", assembly(settings(code_page("Legacy") + code_page("UTF-8"))), false},
        {"cut short", assembly(settings(code_page("UTF-8"))).substr(0, 150), false},
        {"no manifest", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(manifest_sets_utf8(c.text.data(), c.text.size()), c.utf8);
    }
}

} // namespace

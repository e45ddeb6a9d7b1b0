// The code page slotpatch writes a slot in against the one the loader runs
// the target in: code_page_target.exe prints both (GetACP and its slot's
// bytes) after slotpatch gave it a path beyond ASCII. The manifests are put
// into a copy of it here (UpdateResourceW), or beside it. slotpatch asks the
// system for its reading of the manifest (the activeCodePage value of the
// activation context) and maps that by Windows' documented rules; each row
// pins the value the system reports, the code page those rules give for it,
// and, where Wine's loader follows the rules, the GetACP the program prints.
// The rules are those of Windows 11 (build 20348 and later): under Wine the
// prefix is set to it (cli_support.cpp). The ANSI code page is 1252 in the
// tests (LC_ALL=C.UTF-8).
#include "cli_support.h"

#include <string>
#include <vector>

#include <windows.h>

namespace {

const std::string DEFS = "C:\\é";

std::string built(const char* name) {
    return (this_program_file().parent_path() / CODE_PAGE_DIR / name).string();
}

std::string manifest(const std::string& settings) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<assembly manifestVersion=\"1.0\" xmlns=\"urn:schemas-microsoft-com:asm.v1\">\n" +
           settings + "\n</assembly>\n";
}

const std::string NS = "http://schemas.microsoft.com/SMI/2019/WindowsSettings";

std::string in_settings(const std::string& element) {
    return "<application><windowsSettings>" + element + "</windowsSettings></application>";
}

std::string code_page_element(const std::string& value, const std::string& xmlns = NS) {
    return "<activeCodePage" + (xmlns.empty() ? "" : " xmlns=\"" + xmlns + "\"") + ">" + value +
           "</activeCodePage>";
}

// Gives `file` the manifest `text` as its resource 1, in place of any it has
// (MinGW links a default one); an empty `text` leaves it none.
void set_manifest(const fs::path& file, const std::string& text) {
    const HANDLE update = BeginUpdateResourceW(file.wstring().c_str(), FALSE);
    ASSERT_NE(update, nullptr) << GetLastError();
    for (const WORD language : {WORD {0}, WORD {1033}}) {
        UpdateResourceW(update, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1), language, nullptr, 0);
    }
    if (!text.empty()) {
        ASSERT_TRUE(UpdateResourceW(update, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1),
                                    MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                                    const_cast<char*>(text.data()),
                                    static_cast<DWORD>(text.size())))
            << GetLastError();
    }
    ASSERT_TRUE(EndUpdateResourceW(update, FALSE)) << GetLastError();
}

// The path given for code page `code_page`, one it holds that the others
// here do not hold alike: "é" is E9 in 1252 and C3 A9 in UTF-8, and not in
// 932, whose "表" (95 5C) is in no other.
std::string defs_for(unsigned code_page) {
    return code_page == 932 ? "C:\\表" : DEFS;
}

// That path as the bytes of `code_page`, in hex.
std::string defs_hex(unsigned code_page) {
    return code_page == 932 ? "433a5c955c" : code_page == CP_UTF8 ? "433a5cc3a9" : "433a5ce9";
}

struct Printed {
    unsigned code_page = 0;
    std::string slot;
};

Printed run_printing(const fs::path& program) {
    RunOptions options;
    options.working_directory = program.parent_path();
    const RunResult run = run_process({program.string()}, options);
    EXPECT_EQ(run.status, 0) << run.out;
    Printed printed;
    const std::size_t end = run.out.find('\n');
    if (end == std::string::npos) {
        return printed;
    }
    printed.code_page = static_cast<unsigned>(std::stoul(run.out.substr(0, end)));
    printed.slot = run.out.substr(end + 1);
    while (!printed.slot.empty() && (printed.slot.back() == '\n' || printed.slot.back() == '\r')) {
        printed.slot.pop_back();
    }
    return printed;
}

const std::string REFUSED = "(refused)";
const std::string NONE = "(none)";

// What the system reports of the manifest of `program`: its resource 1, or
// with `beside` the file beside it. REFUSED where it makes no activation
// context of it, NONE where it sets no activeCodePage.
std::string reported_value(const fs::path& program, bool beside) {
    const std::wstring source = beside ? program.wstring() + L".manifest" : program.wstring();
    ACTCTXW request {};
    request.cbSize = sizeof request;
    request.lpSource = source.c_str();
    if (!beside) {
        request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        request.lpResourceName = MAKEINTRESOURCEW(1);
    }
    const HANDLE context = CreateActCtxW(&request);
    if (context == INVALID_HANDLE_VALUE) {
        return REFUSED;
    }
    wchar_t value[256] = {};
    SIZE_T written = 0;
    const bool set =
        QueryActCtxSettingsW(0, context, L"http://schemas.microsoft.com/SMI/2019/WindowsSettings",
                             L"activeCodePage", value, 256, &written);
    ReleaseActCtx(context);
    return set ? fs::path(value).string() : NONE;
}

// The build of the Windows the programs run on. Under Wine the prefix was
// made Windows 11 as this program started (cli_support.cpp), after Wine
// gave it its own version: its programs take the new one.
DWORD windows_build() {
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        return 22000;
    }
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    const auto get = reinterpret_cast<GetVersion>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW version {};
    version.dwOSVersionInfoSize = sizeof version;
    return get != nullptr && get(&version) == 0 ? version.dwBuildNumber : 0;
}

class CodePage : public CliTest {
protected:
    void SetUp() override {
        if (GetACP() != 1252) {
            GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
        }
        if (windows_build() < 20348) {
            GTEST_SKIP() << "Windows build " << windows_build() << ", before Windows 11's rules";
        }
    }
    // The run went through, and `program` runs in `code_page` with its slot
    // holding DEFS in that code page; the directory is then emptied for the
    // next case.
    void expect_read_in(const RunResult& result, const fs::path& program, unsigned code_page) {
        EXPECT_EQ(result.status, 0) << result.err;
        const Printed printed = run_printing(program);
        EXPECT_EQ(printed.code_page, code_page);
        EXPECT_EQ(printed.slot, defs_hex(printed.code_page));
        empty_directory();
    }
    void empty_directory() {
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
    }
};

std::string utf16(const std::string& text, bool big_endian) {
    std::string wide = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (const char c : text) {
        wide += big_endian ? std::string {'\0', c} : std::string {c, '\0'};
    }
    return wide;
}

// Every manifest, in the program and beside it: the value the system reports
// decides, by Windows 11's rules. "UTF-8" and "Legacy" case-sensitively; any
// other value is a locale name, in any case: a known one gives its ANSI code
// page, an unknown one UTF-8. No value: the ANSI code page. A manifest the
// system refuses (the program would not start) is refused, nothing changed,
// and --list, which decides in the same place, refuses it too.
TEST_F(CodePage, TheSystemsReadingOfTheManifestDecides) {
    struct Case {
        const char* name;
        std::string manifest;
        std::string reported; // what the system reports: a value, NONE or REFUSED
        unsigned runs_in;     // by the documented rule for that value
        bool loader_agrees;   // Wine's loader runs the program in it too
    };
    const std::string plain = manifest(in_settings(code_page_element("UTF-8")));
    const std::string root = plain.substr(plain.find("<assembly"));
    const auto valued = [](const std::string& value) {
        return manifest(in_settings(code_page_element(value)));
    };
    const Case cases[] = {
        {"UTF-8", plain, "UTF-8", CP_UTF8, true},
        {"a UTF-8 byte order mark", "\xEF\xBB\xBF" + plain, "UTF-8", CP_UTF8, true},
        {"asm.v2",
         "<assembly manifestVersion=\"1.0\" xmlns=\"urn:schemas-microsoft-com:asm.v2\">" +
             in_settings(code_page_element("UTF-8")) + "</assembly>",
         "UTF-8", CP_UTF8, true},
        {"UTF-16 little-endian", utf16(plain, false), "UTF-8", CP_UTF8, true},
        {"UTF-16 big-endian", utf16(plain, true), "UTF-8", CP_UTF8, true},
        {"utf-8 in lower case", valued("utf-8"), "utf-8", CP_UTF8, true},
        {"ja-JP", valued("ja-JP"), "ja-JP", 932, true},
        {"EN-us", valued("EN-us"), "EN-us", 1252, true},
        {"Legacy", valued("Legacy"), "Legacy", 1252, true},
        {"UTF8", valued("UTF8"), "UTF8", CP_UTF8, false},
        {"65001", valued("65001"), "65001", CP_UTF8, false},
        {"UTF<!-- x -->-8", valued("UTF<!-- x -->-8"), "UTF", CP_UTF8, false},
        {"UTF<?x y?>-8", valued("UTF<?x y?>-8"), REFUSED, 0, true},
        {"UTF<b/>-8", valued("UTF<b/>-8"), "UTF", CP_UTF8, false},
        {"CDATA", valued("<![CDATA[UTF-8]]>"), REFUSED, 0, true},
        {"DOCTYPE", "<?xml version=\"1.0\"?><!DOCTYPE assembly>" + root, REFUSED, 0, true},
        {"DOCTYPE with '>' in its internal subset",
         "<?xml version=\"1.0\"?><!DOCTYPE assembly [<!ENTITY a \">\">]>" + root, REFUSED, 0, true},
        {"a mismatched end tag",
         manifest("<application><windowsSettings>" + code_page_element("UTF-8") +
                  "</other></application>"),
         REFUSED, 0, true},
        {"junk after the root", plain + "<junk/>", REFUSED, 0, true},
        {"cut short after the element", plain.substr(0, plain.find("</activeCodePage>") + 17),
         REFUSED, 0, true},
        {"only in a comment", manifest("<!--" + in_settings(code_page_element("UTF-8")) + "-->"),
         NONE, 1252, true},
        {"a commented Legacy, then UTF-8",
         manifest(in_settings("<!--" + code_page_element("Legacy") + "-->" +
                              code_page_element("UTF-8"))),
         "UTF-8", CP_UTF8, true},
        {"another namespace", manifest(in_settings(code_page_element("UTF-8", "urn:other"))), NONE,
         1252, true},
        {"over 64 KiB",
         manifest("<!--" + std::string(70 * 1024, 'x') + "-->" +
                  in_settings(code_page_element("UTF-8"))),
         "UTF-8", CP_UTF8, true},
        {"no activeCodePage", manifest(""), NONE, 1252, true},
        {"a prefix",
         manifest(in_settings("<w:activeCodePage xmlns:w=\"" + NS + "\">UTF-8</w:activeCodePage>")),
         "UTF-8", CP_UTF8, true},
        {"a prefix declared above",
         manifest("<application xmlns=\"urn:schemas-microsoft-com:asm.v3\"><windowsSettings "
                  "xmlns:w='" +
                  NS +
                  "'><w:activeCodePage>UTF-8</w:activeCodePage></windowsSettings></application>"),
         "UTF-8", CP_UTF8, true},
        {"no namespace", manifest(in_settings(code_page_element("UTF-8", ""))), NONE, 1252, true},
        {"outside application/windowsSettings",
         manifest("<application>" + code_page_element("UTF-8") + "</application>"), NONE, 1252,
         true},
        {"an assembly in another namespace",
         "<assembly manifestVersion=\"1.0\" xmlns=\"urn:other\">" +
             in_settings(code_page_element("UTF-8")) + "</assembly>",
         REFUSED, 0, true},
        {"empty", manifest(in_settings("<activeCodePage xmlns=\"" + NS + "\"/>")), NONE, 1252,
         true},
        {"two, Legacy first",
         manifest(in_settings(code_page_element("Legacy") + code_page_element("UTF-8"))), "Legacy",
         1252, true},
    };
    for (const Case& c : cases) {
        for (const bool beside : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (beside ? ", beside the program" : ", embedded"));
            const fs::path tool = dir / "tool.exe";
            fs::copy_file(built("code_page_target.exe"), tool);
            set_manifest(tool, beside ? "" : c.manifest);
            if (beside) {
                write_bytes(dir / "tool.exe.manifest", c.manifest);
            }
            EXPECT_EQ(reported_value(tool, beside), c.reported);
            const Snapshot before = snapshot(dir.path());

            const RunResult result = slotpatch({"tool.exe", defs_for(c.runs_in)});

            if (c.reported == REFUSED) {
                const std::string which =
                    beside ? "the manifest beside it, tool.exe.manifest," : "its manifest";
                EXPECT_EQ(result.status, 1);
                EXPECT_TRUE(result.err.starts_with("tool.exe: Windows refuses " + which +
                                                   " and would not start it (Windows error 14001"))
                    << result.err;
                EXPECT_EQ(snapshot(dir.path()), before);
                const RunResult listed = slotpatch({"--list=tool.exe"});
                EXPECT_EQ(listed.status, 1);
                EXPECT_EQ(listed.err, result.err);
            } else {
                EXPECT_EQ(result.status, 0) << result.err;
                const Printed printed = run_printing(tool);
                if (c.loader_agrees) {
                    EXPECT_EQ(printed.code_page, c.runs_in);
                }
                EXPECT_EQ(printed.slot, defs_hex(c.runs_in));
            }
            empty_directory();
        }
    }
}

// Which manifest counts: the program's own resource 1 before the file
// beside it, which counts only where the program has none.
TEST_F(CodePage, TheProgramsOwnManifestComesBeforeTheOneBesideIt) {
    struct Case {
        const char* name;
        std::string resource; // the manifest in its resources, "" for none
        std::string beside;   // tool.exe.manifest, "" for none
        unsigned runs_in;
    };
    const std::string utf8 = manifest(in_settings(code_page_element("UTF-8")));
    const Case cases[] = {
        {"its own, UTF-8", utf8, "", CP_UTF8},
        {"none of its own, UTF-8 beside it", "", utf8, CP_UTF8},
        {"its own without a setting, UTF-8 beside it", manifest(""), utf8, 1252},
        {"its own UTF-8, a broken one beside it", utf8, utf8 + "<junk/>", CP_UTF8},
        {"none at all", "", "", 1252},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tool = dir / "tool.exe";
        fs::copy_file(built("code_page_target.exe"), tool);
        set_manifest(tool, c.resource);
        if (!c.beside.empty()) {
            write_bytes(dir / "tool.exe.manifest", c.beside);
        }

        const RunResult result = slotpatch({"tool.exe", DEFS});

        expect_read_in(result, tool, c.runs_in);
    }
}

// A DLL runs in its host's code page, whatever its own manifest says:
// --host=HOST decides by the host's manifest; without it a DLL gets the ANSI
// code page.
TEST_F(CodePage, ADllsSlotIsWrittenInItsHostsCodePage) {
    struct Case {
        const char* name;
        std::string library; // the DLL's own manifest
        std::string host;    // the host's
        bool with_host;
        unsigned runs_in;
    };
    const std::string utf8 = manifest(in_settings(code_page_element("UTF-8")));
    const Case cases[] = {
        {"a UTF-8 DLL in a plain program", utf8, "", true, 1252},
        {"a plain DLL in a UTF-8 program", "", utf8, true, CP_UTF8},
        {"a UTF-8 DLL in a plain program, no --host", utf8, "", false, 1252},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path library = dir / "code_page_target.dll";
        const fs::path host = dir / "host.exe";
        fs::copy_file(built("code_page_target.dll"), library);
        fs::copy_file(built("code_page_host.exe"), host);
        set_manifest(library, c.library);
        set_manifest(host, c.host);

        std::vector<std::string> args = {"code_page_target.dll", DEFS};
        std::vector<std::string> list = {"--utf-8", "--list=code_page_target.dll"};
        if (c.with_host) {
            args.insert(args.begin(), "--host=host.exe");
            list.insert(list.begin(), "--host=host.exe");
        }
        const RunResult result = slotpatch(args);

        // --list with the same --host reads the slot as the host does.
        const RunResult listed = slotpatch(list);
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_TRUE(listed.out.ends_with(" C:\\\\é\r\n")) << listed.out;
        EXPECT_EQ(listed.out.find('\n'), listed.out.size() - 1) << listed.out;
        expect_read_in(result, host, c.runs_in);
    }
}

// A program target given a host reads its slot in the host's code page, as
// --host says, whatever its own manifest says.
TEST_F(CodePage, AProgramGivenAHostTakesTheHostsCodePage) {
    const fs::path tool = dir / "tool.exe";
    fs::copy_file(built("code_page_target.exe"), tool);
    set_manifest(tool, manifest(in_settings(code_page_element("UTF-8"))));
    fs::copy_file(built("code_page_host.exe"), dir / "host.exe");
    set_manifest(dir / "host.exe", "");

    const RunResult result = slotpatch({"--host=host.exe", "tool.exe", DEFS});

    EXPECT_EQ(result.status, 0) << result.err;
    const Printed printed = run_printing(tool);
    EXPECT_EQ(printed.code_page, CP_UTF8);
    EXPECT_EQ(printed.slot, defs_hex(1252));
}

// A HOST that is not a program the run can read is named with the reason,
// never guessed at, and nothing changes: one not there, a directory (with a
// UTF-8 manifest beside it), one held open without read sharing, one whose
// manifest the system refuses. With two arguments "--host=x" is a target's
// name as it always was.
TEST_F(CodePage, AHostThatCannotBeReadIsRefused) {
    struct Case {
        const char* name;
        std::string host;
        std::string error;
    };
    const Case cases[] = {
        {"not there", "missing.exe", "missing.exe: No such file or directory"},
        {"a directory", "sub", "sub: not a regular file"},
        {"held without read sharing", "held.exe", "held.exe: Permission denied"},
        {"a manifest the system refuses", "broken.exe",
         "broken.exe: Windows refuses its manifest and would not start it (Windows error 14001"},
    };
    const std::string utf8 = manifest(in_settings(code_page_element("UTF-8")));
    fs::copy_file(built("code_page_target.dll"), dir / "code_page_target.dll");
    fs::create_directory(dir / "sub");
    write_bytes(dir / "sub.manifest", utf8);
    fs::copy_file(built("code_page_host.exe"), dir / "held.exe");
    set_manifest(dir / "held.exe", utf8);
    fs::copy_file(built("code_page_host.exe"), dir / "broken.exe");
    set_manifest(dir / "broken.exe", utf8 + "<junk/>");
    const Snapshot before = snapshot(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held for the run only: the snapshot reads every file.
        const HANDLE held = c.host == "held.exe"
                                ? CreateFileW((dir / "held.exe").c_str(), GENERIC_READ, 0, nullptr,
                                              OPEN_EXISTING, 0, nullptr)
                                : nullptr;
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();

        const RunResult result = slotpatch({"--host=" + c.host, "code_page_target.dll", DEFS});
        // --list with that host refuses it alike.
        const RunResult listed = slotpatch({"--host=" + c.host, "--list=code_page_target.dll"});

        if (held != nullptr) {
            CloseHandle(held);
        }
        EXPECT_EQ(listed.status, 1);
        EXPECT_EQ(listed.out, "");
        EXPECT_EQ(listed.err, result.err);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.err.starts_with(c.error)) << result.err;
        EXPECT_TRUE(result.err.ends_with("\r\n")) << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        EXPECT_EQ(snapshot(dir.path()), before);
    }
    const RunResult two = slotpatch({"--host=missing.exe", DEFS});
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.err, "--host=missing.exe: No such file or directory\r\n");
}

} // namespace

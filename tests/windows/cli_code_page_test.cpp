// The code page slotpatch writes a slot in against the one the loader runs
// the target in: code_page_target.exe prints both (GetACP and its slot's
// bytes) after slotpatch gave it "C:\é" (E9 in code page 1252, C3 A9 in
// UTF-8). The manifests are put into a copy of it here (UpdateResourceW),
// or beside it. Under Wine this pins what Wine's loader does; Windows'
// documented rules are the same. The ANSI code page is 1252 in the tests
// (LC_ALL=C.UTF-8).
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

// DEFS as the bytes of code page `code_page`, in hex.
std::string defs_hex(unsigned code_page) {
    return code_page == CP_UTF8 ? "433a5cc3a9" : "433a5ce9";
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

class CodePage : public CliTest {
protected:
    void SetUp() override {
        if (GetACP() != 1252) {
            GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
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
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
    }
};

// The manifest as the loader reads it: XML, its namespaces and structure,
// comments ignored, any size, or beside the program when it has none.
TEST_F(CodePage, TheProgramsSlotIsWrittenInTheCodePageItRunsIn) {
    struct Case {
        const char* name;
        std::string resource; // the manifest in its resources, "" for none
        std::string beside;   // tool.exe.manifest, "" for none
        unsigned runs_in;
    };
    const std::string utf8 = manifest(in_settings(code_page_element("UTF-8")));
    const Case cases[] = {
        {"UTF-8", utf8, "", CP_UTF8},
        {"UTF-8 only in a comment",
         manifest("<!--" + in_settings(code_page_element("UTF-8")) + "-->"), "", 1252},
        {"a commented Legacy, then UTF-8",
         manifest(in_settings("<!--" + code_page_element("Legacy") + "-->" +
                              code_page_element("UTF-8"))),
         "", CP_UTF8},
        {"another namespace", manifest(in_settings(code_page_element("UTF-8", "urn:other"))), "",
         1252},
        {"no namespace", manifest(in_settings(code_page_element("UTF-8", ""))), "", 1252},
        {"outside application/windowsSettings",
         manifest("<application>" + code_page_element("UTF-8") + "</application>"), "", 1252},
        {"over 64 KiB",
         manifest("<!--" + std::string(70 * 1024, 'x') + "-->" +
                  in_settings(code_page_element("UTF-8"))),
         "", CP_UTF8},
        {"none of its own, UTF-8 beside it", "", utf8, CP_UTF8},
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
        if (c.with_host) {
            args.insert(args.begin(), "--host=host.exe");
        }
        const RunResult result = slotpatch(args);

        expect_read_in(result, host, c.runs_in);
    }
}

// A --host that is not there is named, and nothing changes; with two
// arguments "--host=x" is a target's name as it always was.
TEST_F(CodePage, AMissingHostIsNamed) {
    fs::copy_file(built("code_page_target.dll"), dir / "code_page_target.dll");
    const RunResult result = slotpatch({"--host=missing.exe", "code_page_target.dll", DEFS});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "missing.exe: No such file or directory\r\n");
    const RunResult two = slotpatch({"--host=missing.exe", DEFS});
    EXPECT_EQ(two.status, 1);
    EXPECT_EQ(two.err, "--host=missing.exe: No such file or directory\r\n");
}

} // namespace

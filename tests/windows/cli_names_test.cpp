// slotpatch.exe on the names Windows allows beyond ASCII and MAX_PATH, on
// other spellings of one name, and on links: every name reaches the system
// in UTF-16 as typed, nothing is converted with best fit, the backup name
// comes from the name as the file system holds it, and messages name files
// as typed, in UTF-8 when standard error is a file.
//
// The test environment sets LC_ALL=C.UTF-8, for which Wine takes the ANSI
// code page 1252 and Unix names in UTF-8 (tests/windows/CMakeLists.txt).
// The tests that depend on which characters code page 1252 holds skip on a
// system with another one.
#include "cli_support.h"
#include "held_open.h"
#include "windows_links.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <windows.h>

namespace {

fs::path from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8(const std::wstring& text) {
    const std::u8string bytes = fs::path(text).u8string();
    return std::string(bytes.begin(), bytes.end());
}

// In UTF-8, with '\\' between the parts, as typed on Windows.
std::string typed_utf8(fs::path path) {
    return utf8(path.make_preferred().wstring());
}

std::string windows_spelling(std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

const std::vector<std::size_t> SLOTS = {100, 2000};
const std::string ORIGINAL = with_slots(4096, SLOTS);
const std::string DEFS = "C:\\lib\\defs";
const std::string PATCHED = patched(ORIGINAL, SLOTS, DEFS);

// Every file and directory under `folder` (a "\\?\" path) by its name
// there in UTF-8 after `prefix` ('/' between parts; a directory's name ends
// in '/' and maps to ""), with its bytes. Through FindFirstFileW, as the C
// runtime's directory functions take no path over MAX_PATH.
using Files = std::map<std::string, std::string>;
void list_into(const std::wstring& folder, const std::string& prefix, Files& files) {
    WIN32_FIND_DATAW found {};
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot list " + utf8(folder));
    }
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::string key = prefix + utf8(name);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            files[key + "/"] = "";
            list_into(folder + L"\\" + name, key + "/", files);
        } else {
            files[key] = read_bytes(fs::path(folder + L"\\" + name));
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// An error line as slotpatch.exe writes it to a file: in the ANSI code page,
// '?' for what that cannot hold (UTF-8 where the console's output code page
// is UTF-8; the tests run without a console).
std::string error_line(const std::string& text) {
    const UINT code_page = GetConsoleOutputCP() == CP_UTF8 ? CP_UTF8 : GetACP();
    const std::wstring wide = from_utf8(text).wstring();
    if (code_page == CP_UTF8 || wide.empty()) {
        return line(text);
    }
    const int size = static_cast<int>(wide.size());
    const int needed = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), size,
                                           nullptr, 0, "?", nullptr);
    std::string bytes(static_cast<std::size_t>(std::max(needed, 0)), '\0');
    WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), size, bytes.data(), needed,
                        "?", nullptr);
    return line(bytes);
}

std::string refused_defs_line(const std::string& defs) {
    return error_line(defs + ": character outside the ANSI code page (" + std::to_string(GetACP()) +
                      "), in which the target reads its path");
}

std::string link_refusal(const std::string& name) {
    return error_line(name + ": symbolic link or junction, which a run does not replace");
}

class Names : public CliTest {
protected:
    // The test's directory in the "\\?\" form, in which this process reaches
    // paths of any length.
    std::wstring root() const {
        return L"\\\\?\\" + dir.path().wstring();
    }
    fs::path at(const std::string& name) const {
        return fs::path(root() + L"\\" + from_utf8(windows_spelling(name)).wstring());
    }
    void write(const std::string& name, const std::string& bytes) const {
        fs::create_directories(at(name).parent_path());
        write_bytes(at(name), bytes);
    }
    Files files() const {
        Files listed;
        list_into(root(), "", listed);
        return listed;
    }
    // `name` under the test's directory as an absolute name for the tool.
    std::string absolute(const std::string& name) const {
        return typed_utf8(dir.path()) + "\\" + name;
    }
    // The patched sample.exe under the test's directory, run there, prints
    // `bytes` (its slot's path as it reads it) and their count.
    void expect_sample_prints(const std::string& bytes) const {
        RunOptions options;
        options.working_directory = dir.path();
        const RunResult sample = run_process({(dir / "sample.exe").string()}, options);
        EXPECT_EQ(sample.status, 0);
        EXPECT_EQ(sample.out, line(bytes) + line(std::to_string(bytes.size())));
    }
    // Removes everything under the test's directory, links as links.
    void remove_all() const {
        ASSERT_TRUE(remove_contents(fs::path(root())));
    }
    ~Names() override {
        remove_contents(fs::path(root()));
    }
};

// --- Unicode -----------------------------------------------------------------

// Names outside the ANSI code page, in a folder with such a name: each is
// patched, its backup lies beside it, and a second run replaces that
// backup. café.exe is in the code page, as a control.
TEST_F(Names, UnicodeTargetsArePatchedAndBackedUp) {
    const std::string folder = "Ordner ß 文件夹 данные";
    const std::pair<std::string, std::string> cases[] = {
        {"тест.exe", "тест.bak"},       {"日本.exe", "日本.bak"},
        {"emoji-😀.exe", "emoji-😀.bak"}, {"mixed Ä 日.exe", "mixed Ä 日.bak"},
        {"café.exe", "café.bak"},
    };
    for (const auto& [name, backup] : cases) {
        for (const bool typed_absolute : {false, true}) {
            SCOPED_TRACE(name + (typed_absolute ? ", absolute" : ", relative"));
            const std::string relative = folder + "\\" + name;
            const std::string typed = typed_absolute ? absolute(relative) : relative;
            write(folder + "/" + name, ORIGINAL);

            const RunResult first = slotpatch({typed, DEFS});

            EXPECT_EQ(first.status, 0);
            EXPECT_EQ(first.out, found_lines(SLOTS.size()));
            EXPECT_EQ(first.err, "");
            EXPECT_EQ(files(), (Files {{folder + "/", ""},
                                       {folder + "/" + name, PATCHED},
                                       {folder + "/" + backup, ORIGINAL}}));

            const RunResult second = slotpatch({typed, "C:\\second"});

            EXPECT_EQ(second.status, 0);
            EXPECT_EQ(second.err, "");
            EXPECT_EQ(files(), (Files {{folder + "/", ""},
                                       {folder + "/" + name, patched(PATCHED, SLOTS, "C:\\second")},
                                       {folder + "/" + backup, PATCHED}}));
            remove_all();
        }
    }
}

// The error line names the file as typed, in the ANSI code page (standard
// error is a file here): "é" as its byte in code page 1252, and '?' for
// every character the code page does not hold (two for an emoji, one per
// half of its surrogate pair).
TEST_F(Names, ErrorLinesComeInTheAnsiCodePage) {
    if (GetACP() != 1252 || GetConsoleOutputCP() == CP_UTF8) {
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
    }
    write("日本/present.exe", ORIGINAL);
    fs::create_directory(at("日本/tool.bak"));
    write("日本/tool.exe", ORIGINAL);
    const Files before = files();
    const std::pair<std::string, std::string> cases[] = {
        {"café.exe", "caf\xE9.exe: No such file or directory"},
        {"тест.exe", "????.exe: No such file or directory"},
        {"emoji-😀.exe", "emoji-??.exe: No such file or directory"},
        {"日本\\missing.exe", "??\\missing.exe: No such file or directory"},
        {"日本\\tool.exe", "??\\tool.bak: Is a directory"},
    };
    for (const auto& [target, error] : cases) {
        SCOPED_TRACE(target);
        const RunResult result = slotpatch({target, DEFS});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, line(error));
        EXPECT_EQ(files(), before);
    }
}

// --- Never best fit ----------------------------------------------------------

// "Ā" has no place in code page 1252, whose best fit for it is "A": the
// file named with "Ā" is the one patched.
TEST_F(Names, LookAlikeNamesAreDifferentFiles) {
    write("Atool.exe", "the other file");
    write("Ātool.exe", ORIGINAL);

    const RunResult result = slotpatch({"Ātool.exe", DEFS});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(
        files(),
        (Files {{"Atool.exe", "the other file"}, {"Ātool.bak", ORIGINAL}, {"Ātool.exe", PATCHED}}));
}

// A DEFS_PATH the ANSI code page cannot hold is refused before anything is
// touched: its best fit ("A", "\", "?") would name another file.
TEST_F(Names, DefsPathOutsideTheAnsiCodePageIsRefused) {
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
    }
    write("tool.exe", ORIGINAL);
    write("tool.bak", "older backup");
    const Files before = files();
    for (const std::string defs :
         {"C:\\Ādefs\\x", "C:\\a＼b.defs", "C:\\数据\\x.defs", "C:\\emoji-😀.defs"}) {
        SCOPED_TRACE(defs);
        const RunResult result = slotpatch({"tool.exe", defs});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, refused_defs_line(defs));
        EXPECT_EQ(files(), before);
    }
}

// A DEFS_PATH with a character that no Windows path holds is refused before
// anything is touched, with the character and its place (counted in
// characters, "数" as one). The quote is what a quoted "C:\Q Dir\" becomes.
TEST_F(Names, DefsPathThatNoWindowsPathCanBeIsRefused) {
    write("tool.exe", ORIGINAL);
    write("tool.bak", "older backup");
    const Files before = files();
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Q Dir\"", "character \" U+0022 at character 9"},
        {"C:\\数<x", "character < U+003C at character 5"},
        {"C:\\a>b", "character > U+003E at character 5"},
        {"C:\\a|b", "character | U+007C at character 5"},
        {"C:\\a\rb", "control character U+000D at character 5"},
        {"\tC:\\ab", "control character U+0009 at character 1"},
        {"C:\\😀\x1F", "control character U+001F at character 5"},
        {"C:\\a*.defs", "character * U+002A at character 5"},
        {"C:\\a?.defs", "character ? U+003F at character 5"},
        {"\\\\?\\C:\\?", "character ? U+003F at character 8"},
        {"//?/C:\\a\\*", "character * U+002A at character 10"},
    };
    for (const auto& [defs, what] : cases) {
        SCOPED_TRACE(defs);
        const RunResult result = slotpatch({"tool.exe", defs});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, error_line(defs + ": " + what + ", which no Windows path holds"));
        EXPECT_EQ(files(), before);
    }
}

// A DEFS_PATH the code page holds is written in it, as the target reads
// it: the sample target prints the bytes and their count. The '?' of a
// "\\?\" prefix, in either spelling, is no wildcard.
TEST_F(Names, DefsPathIsWrittenInTheAnsiCodePage) {
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
    }
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\café\\€.defs", "C:\\caf\xE9\\\x80.defs"}, // in code page 1252
        {"\\\\?\\C:\\café", "\\\\?\\C:\\caf\xE9"},
        {"//?/C:/defs", "//?/C:/defs"},
    };
    for (const auto& [defs, bytes] : cases) {
        SCOPED_TRACE(defs);
        fs::copy_file(sample_target_exe(), at("sample.exe"));

        const RunResult result = slotpatch({"sample.exe", defs});

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        expect_sample_prints(bytes);
        remove_all();
    }
}

// --- The target's manifest -------------------------------------------------

// The sample target built with a manifest that sets activeCodePage UTF-8.
std::string sample_target_utf8_exe() {
    return (this_program_file().parent_path() / SAMPLE_TARGET_UTF8_EXE).string();
}

// A copy of the UTF-8 sample whose manifest says `value` instead, written
// over its bytes in place: "UTF-8" followed by a comment of 8 characters,
// which gives "Legacy" room.
std::string with_code_page_value(const std::string& program, const std::string& value) {
    std::string bytes = program;
    const std::string built = ">UTF-8</activeCodePage><!-- -->";
    const std::size_t at = bytes.find(built);
    if (at == std::string::npos) {
        throw std::runtime_error("no activeCodePage UTF-8 in the sample");
    }
    std::string replaced = ">" + value + "</activeCodePage><!--";
    replaced += std::string(built.size() - replaced.size() - 3, ' ') + "-->";
    bytes.replace(at, built.size(), replaced);
    return bytes;
}

// The manifest decides, by Windows 11's rules (the prefix is set to it:
// cli_support.cpp): "UTF-8", and "utf-8", a value that is no locale name,
// give the slot the path in UTF-8, where every character fits; "Legacy", the
// locale en-US and no manifest at all give code page 1252, where a
// character outside it is refused. The fit check counts the bytes as
// written: 100 "€" are 100 bytes in code page 1252, 300 in UTF-8.
TEST_F(Names, TheTargetsManifestChoosesTheCodePageOfThePath) {
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
    }
    const std::string utf8_sample = read_bytes(fs::path(sample_target_utf8_exe()));
    const std::string plain_sample = read_bytes(fs::path(sample_target_exe()));
    std::string euros;
    for (int i = 0; i < 100; ++i) {
        euros += "€";
    }
    struct Case {
        const char* manifest;
        std::string program;
        bool utf8;
    };
    const Case cases[] = {
        {"activeCodePage UTF-8", utf8_sample, true},
        {"activeCodePage utf-8", with_code_page_value(utf8_sample, "utf-8"), true},
        {"activeCodePage Legacy", with_code_page_value(utf8_sample, "Legacy"), false},
        {"activeCodePage en-US", with_code_page_value(utf8_sample, "en-US"), false},
        {"no manifest", plain_sample, false},
    };
    const std::string in_both = "C:\\café\\€.defs";
    const std::string outside = "C:\\数据\\x.defs";
    const std::string too_long_in_utf8 = "C:\\" + euros + ".defs";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manifest);
        for (const std::string& defs : {in_both, outside, too_long_in_utf8}) {
            SCOPED_TRACE(defs);
            write("sample.exe", c.program);
            // What the sample prints: the path in UTF-8, or in code page 1252.
            const std::string bytes = c.utf8 ? defs
                                      : defs == in_both
                                          ? "C:\\caf\xE9\\\x80.defs"
                                          : "C:\\" + std::string(100, '\x80') + ".defs";
            const RunResult result = slotpatch({"sample.exe", defs});
            if (defs == outside && !c.utf8) {
                EXPECT_EQ(result.status, 1);
                EXPECT_EQ(result.err, refused_defs_line(defs));
                EXPECT_EQ(files(), (Files {{"sample.exe", c.program}}));
            } else if (defs == too_long_in_utf8 && c.utf8) {
                EXPECT_EQ(result.status, 1);
                EXPECT_TRUE(result.err.starts_with(
                    "sample.exe: path too long for the patch slot at offset "))
                    << result.err;
                EXPECT_TRUE(result.err.ends_with(": 309 bytes with its NUL, room for 256\r\n"))
                    << result.err;
                EXPECT_EQ(files(), (Files {{"sample.exe", c.program}}));
            } else {
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_EQ(result.err, "");
                expect_sample_prints(bytes);
            }
            remove_all();
        }
    }
}

// --- Long paths --------------------------------------------------------------

class LongNames : public Names {
protected:
    // A name relative to the test's directory whose full path has `length`
    // characters: folders of at most 200 characters, then "tool.exe".
    std::string relative_of_full_length(std::size_t length) const {
        const std::size_t base = dir.path().wstring().size() + 1;
        const std::string file = "tool.exe";
        std::string name;
        char letter = 'a';
        while (base + name.size() + file.size() < length) {
            const std::size_t left = length - base - name.size() - file.size();
            // A folder takes its name and a separator; none may be empty.
            const std::size_t size = std::min<std::size_t>(left > 201 ? 200 : left - 1, 200);
            name += std::string(std::max<std::size_t>(size, 1), letter++) + "\\";
        }
        name += file;
        EXPECT_EQ(base + name.size(), length);
        return name;
    }
};

// Full paths of 300 and of 1,000 characters, typed relative, absolute and
// in the "\\?\" form: patched, with the backup beside them; a second run
// replaces it.
TEST_F(LongNames, ArePatchedAndBackedUp) {
    struct Case {
        std::size_t length;
        const char* form;
    };
    for (const Case c : {Case {300, "relative"}, Case {300, "absolute"}, Case {1000, "relative"},
                         Case {1000, "absolute"}, Case {1000, "\\\\?\\"}}) {
        SCOPED_TRACE(std::to_string(c.length) + ", " + c.form);
        const std::string relative = relative_of_full_length(c.length);
        const std::string stem = relative.substr(0, relative.size() - 4);
        const std::string form = c.form;
        const std::string typed = form == "relative"   ? relative
                                  : form == "absolute" ? absolute(relative)
                                                       : "\\\\?\\" + absolute(relative);
        write(relative, ORIGINAL);

        const RunResult first = slotpatch({typed, DEFS});
        const RunResult second = slotpatch({typed, "C:\\second"});

        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.err, "");
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(second.err, "");
        // Every folder on the way, the target and its backup.
        std::string generic = relative;
        std::replace(generic.begin(), generic.end(), '\\', '/');
        Files wanted;
        for (std::size_t at = generic.find('/'); at != std::string::npos;
             at = generic.find('/', at + 1)) {
            wanted[generic.substr(0, at + 1)] = "";
        }
        const std::string generic_stem = generic.substr(0, generic.size() - 4);
        wanted[generic_stem + ".exe"] = patched(PATCHED, SLOTS, "C:\\second");
        wanted[generic_stem + ".bak"] = PATCHED;
        EXPECT_EQ(files(), wanted);
        remove_all();
    }
}

// Refusals on long paths name the file that caused them, as typed.
TEST_F(LongNames, RefusalsNameTheFile) {
    const std::string relative = relative_of_full_length(1000);
    const std::string stem = relative.substr(0, relative.size() - 4);
    for (const std::string& typed_stem : {stem, "\\\\?\\" + absolute(stem)}) {
        SCOPED_TRACE(typed_stem.substr(0, 8));
        const std::string target = typed_stem + ".exe";
        const std::string backup = typed_stem + ".bak";
        write(relative, ORIGINAL);
        {
            const Files before = files();
            const RunResult missing = slotpatch({typed_stem + "-absent.exe", DEFS});
            EXPECT_EQ(missing.status, 1);
            EXPECT_EQ(missing.err, line(typed_stem + "-absent.exe: No such file or directory"));
            EXPECT_EQ(files(), before);
        }
        {
            write(stem + ".bak", "older backup");
            const Files before = files();
            const HeldOpen hold(at(stem + ".bak"));
            ASSERT_TRUE(hold.ok());
            const RunResult result = slotpatch({target, DEFS});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, error_line(backup + ": Permission denied"));
            EXPECT_EQ(files(), before);
        }
        {
            const Files before = files();
            const HeldOpen hold(at(relative));
            ASSERT_TRUE(hold.ok());
            const RunResult result = slotpatch({target, DEFS});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, error_line(target + ": Permission denied"));
            EXPECT_EQ(files(), before);
        }
        {
            fs::remove(at(stem + ".bak"));
            fs::create_directory(at(stem + ".bak"));
            const Files before = files();
            const RunResult result = slotpatch({target, DEFS});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, error_line(backup + ": Is a directory"));
            EXPECT_EQ(files(), before);
        }
        remove_all();
    }
}

// --- Spellings of one name ---------------------------------------------------

// An 8.3 short name, another letter case, and the trailing dots and spaces
// Windows drops all lead to the file under its own name: that name stays,
// letter case included, and the backup is made from it.
TEST_F(Names, OtherSpellingsKeepTheNameAndGiveItsBackup) {
    struct Case {
        std::string file;   // as it stands, under the test's directory
        std::string typed;  // as passed to the tool
        std::string backup; // as it must then stand
    };
    std::vector<Case> cases = {
        {"sub/tool.exe", "SUB\\TOOL.EXE", "sub/tool.bak"},
        // ".." takes the part before it away by text, as Windows does,
        // whether that part names a folder or nothing at all.
        {"sub/tool.exe", "nothere\\..\\SUB\\TOOL.EXE", "sub/tool.bak"},
        {"sub/tool.exe", "sub\\nothere\\deeper\\..\\..\\TOOL.EXE", "sub/tool.bak"},
        {"sub/Tool.Exe", "sub\\tOOL.eXE", "sub/Tool.bak"},
        {"tool.exe", "tool.exe.", "tool.bak"},
        {"tool.exe", "tool.exe. .", "tool.bak"},
        {"tool.exe", "TOOL.EXE. ", "tool.bak"},
    };
    // The short name the file system made, where it makes them: the last
    // two parts of the short spelling of the full path.
    const std::string long_name = "Long Directory Name/verylongtoolname.exe";
    write(long_name, "");
    std::wstring short_name(1024, L'\0');
    const DWORD size = GetShortPathNameW((dir / from_utf8(long_name)).c_str(), short_name.data(),
                                         static_cast<DWORD>(short_name.size()));
    short_name.resize(size < short_name.size() ? size : 0);
    const fs::path short_path(short_name);
    const std::string short_relative =
        utf8(short_path.parent_path().filename() / short_path.filename());
    if (short_relative.find('~') != std::string::npos) {
        for (const std::string before : {"", "nothere\\..\\", "Long Directory Name\\..\\"}) {
            cases.push_back({long_name, before + windows_spelling(short_relative),
                             "Long Directory Name/verylongtoolname.bak"});
        }
    } else {
        std::cout << "no short names here: " << short_relative << std::endl;
    }
    remove_all();
    for (const Case& c : cases) {
        for (const bool older_backup : {false, true}) {
            SCOPED_TRACE(c.typed + (older_backup ? ", older backup" : ""));
            write(c.file, ORIGINAL);
            if (older_backup) {
                write(c.backup, "older backup");
            }

            const RunResult result = slotpatch({c.typed, DEFS});

            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "");
            Files expected = {{c.file, PATCHED}, {c.backup, ORIGINAL}};
            if (c.file.find('/') != std::string::npos) {
                expected[c.file.substr(0, c.file.find('/') + 1)] = "";
            }
            EXPECT_EQ(files(), expected);
            remove_all();
        }
    }
}

// "\\.\" and "\\?\" are no part of any name: the backup-name rule finds
// no '.' in them.
TEST_F(Names, NamespacePrefixesAreNoPartOfTheName) {
    const std::string full = absolute("sub\\tool");
    ASSERT_EQ(full.find('.'), std::string::npos) << full;
    const std::pair<std::string, std::string> cases[] = {
        {"\\\\.\\" + full, "sub/tool"},
        {"\\\\?\\" + full, "sub/tool"},
        {"\\\\.\\" + full + ".exe", "sub/tool.exe"},
        {"\\\\?\\" + full + ".exe", "sub/tool.exe"},
    };
    for (const auto& [typed, file] : cases) {
        SCOPED_TRACE(typed);
        write(file, ORIGINAL);

        const RunResult result = slotpatch({typed, DEFS});

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(files(), (Files {{"sub/", ""}, {file, PATCHED}, {"sub/tool.bak", ORIGINAL}}));
        remove_all();
    }
}

// --- Links -------------------------------------------------------------------

// A link as the target or as the older backup is refused before anything
// is touched, and the file it leads to is left as it was. Under Wine the
// links are Unix links, which Wine shows as plain files when they lead to
// one; junctions cannot be made there.
TEST_F(Names, LinksAreRefused) {
    struct Case {
        const char* what;
        const char* target;
        const char* refused; // the name the line names
        const char* link;
        const char* text; // relative to the link's directory, or empty: a junction to real/
        bool to_directory;
    };
    const Case cases[] = {
        {"target links to a file", "tool.exe", "tool.exe", "tool.exe", "real/tool.exe", false},
        {"target links to a directory", "tool.exe", "tool.exe", "tool.exe", "real", true},
        {"older backup links to a file", "real\\tool.exe", "real\\tool.bak", "real/tool.bak",
         "victim.txt", false},
        {"older backup links to a directory", "real\\tool.exe", "real\\tool.bak", "real/tool.bak",
         "../elsewhere", true},
        {"target is a junction", "tool.exe", "tool.exe", "tool.exe", "", true},
        {"older backup is a junction", "real\\tool.exe", "real\\tool.bak", "real/tool.bak", "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("real/tool.exe", ORIGINAL);
        write("real/victim.txt", "victim");
        write("elsewhere/inside.txt", "inside");
        const fs::path link = dir / from_utf8(c.link);
        const std::string why =
            *c.text != '\0' ? make_symbolic_link(link, from_utf8(c.text).wstring(), c.to_directory)
                            : make_junction(link, dir / "real");
        if (!why.empty()) {
            std::cout << c.what << ": not tried, " << why << std::endl;
            remove_all();
            continue;
        }
        const Files before = files();

        const RunResult result = slotpatch({c.target, DEFS});

        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, link_refusal(c.refused));
        EXPECT_EQ(files(), before);
        EXPECT_EQ(read_bytes(at("real/tool.exe")), ORIGINAL);
        EXPECT_EQ(read_bytes(at("real/victim.txt")), "victim");
        EXPECT_NE(GetFileAttributesW(at(c.link).c_str()), INVALID_FILE_ATTRIBUTES);
        remove_all();
    }
}

// What is no link of its own: a hard link (another name of the same file)
// and a link among the folders on the way.
TEST_F(Names, HardLinksAndLinkedFoldersArePatched) {
    write("tool.exe", ORIGINAL);
    fs::create_hard_link(at("tool.exe"), at("other.exe"));

    const RunResult hard = slotpatch({"tool.exe", DEFS});

    EXPECT_EQ(hard.status, 0);
    EXPECT_EQ(hard.err, "");
    EXPECT_EQ(files(),
              (Files {{"other.exe", ORIGINAL}, {"tool.bak", ORIGINAL}, {"tool.exe", PATCHED}}));
    remove_all();

    write("real/tool.exe", ORIGINAL);
    if (const std::string why = make_symbolic_link(dir / "linked", L"real", true); !why.empty()) {
        GTEST_SKIP() << "no link to a folder: " << why;
    }
    const RunResult through = slotpatch({"linked\\tool.exe", DEFS});

    EXPECT_EQ(through.status, 0);
    EXPECT_EQ(through.err, "");
    EXPECT_EQ(read_bytes(at("real/tool.exe")), PATCHED);
    EXPECT_EQ(read_bytes(at("real/tool.bak")), ORIGINAL);
}

// --- Files in use ------------------------------------------------------------

// A target or an older backup with a Unicode name, held open without
// delete sharing: the run fails naming it, and both are as they were.
TEST_F(Names, FileInUseWithAUnicodeNameChangesNothing) {
    for (const std::string held : {"日本/тест.exe", "日本/тест.bak"}) {
        SCOPED_TRACE(held);
        write("日本/тест.exe", ORIGINAL);
        write("日本/тест.bak", "older backup");
        const Files before = files();
        {
            const HeldOpen hold(at(held));
            ASSERT_TRUE(hold.ok());

            const RunResult result = slotpatch({"日本\\тест.exe", DEFS});

            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, error_line(windows_spelling(held) + ": Permission denied"));
        }
        EXPECT_EQ(files(), before);
        remove_all();
    }
}

// --- Code page 932 -----------------------------------------------------------

// Japanese, with characters of two bytes, some with '\' (0x5C) as their
// second byte. Run by the test CodePage932.UnderWine, which starts Wine in
// a ja_JP.UTF-8 locale (tests/windows/CMakeLists.txt); skipped in any other
// code page.
// --list shows a slot's path as the target reads it, in its code page, and
// writes it to the pipe in the ANSI code page 1252: what 1252 holds as the
// character, what it does not as the bytes the slot holds; with --utf-8 in
// UTF-8, every character as itself.
TEST_F(Names, ListShowsThePathAsTheTargetReadsIt) {
    if (GetACP() != 1252) {
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
    }
    struct Case {
        const char* what;
        std::string program;
        std::string defs;
        std::string shown; // in code page 1252, or with --utf-8 in UTF-8
        bool utf8 = false;
    };
    const Case cases[] = {
        {"UTF-8 target, characters of 1252", read_bytes(fs::path(sample_target_utf8_exe())),
         "C:\\café\\€.defs", "C:\\\\caf\xE9\\\\\x80.defs"},
        {"UTF-8 target, characters outside 1252", read_bytes(fs::path(sample_target_utf8_exe())),
         "C:\\数据\\x.defs", "C:\\\\\\xe6\\x95\\xb0\\xe6\\x8d\\xae\\\\x.defs"},
        {"ANSI target", read_bytes(fs::path(sample_target_exe())), "C:\\café\\€.defs",
         "C:\\\\caf\xE9\\\\\x80.defs"},
        {"UTF-8 target, characters outside 1252, --utf-8",
         read_bytes(fs::path(sample_target_utf8_exe())), "C:\\数据\\x.defs", "C:\\\\数据\\\\x.defs",
         true},
        {"ANSI target, --utf-8", read_bytes(fs::path(sample_target_exe())), "C:\\café\\€.defs",
         "C:\\\\café\\\\€.defs", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write("sample.exe", c.program);
        const std::size_t slot = c.program.find(std::string(SLOT_KEY.substr(0, 12)));
        ASSERT_NE(slot, std::string::npos);
        ASSERT_EQ(slotpatch({"sample.exe", c.defs}).status, 0);
        const RunResult listed =
            c.utf8 ? slotpatch({"--utf-8", "--list=sample.exe"}) : slotpatch({"--list=sample.exe"});
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(listed.err, "");
        EXPECT_EQ(listed.out, std::to_string(slot) + " 256 " + c.shown + "\r\n");
        remove_all();
    }
}

class CodePage932 : public Names {
protected:
    void SetUp() override {
        if (GetACP() != 932) {
            GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 932";
        }
    }
};

// The path goes into the slots in Shift JIS, as the target reads it, with
// the second bytes 0x5C ('\\') of "表" and 0x7C ('|') of "ポ", which the check
// for characters no path holds does not take for those characters.
TEST_F(CodePage932, DefsPathIsWrittenInShiftJis) {
    fs::copy_file(sample_target_exe(), at("sample.exe"));
    const std::string defs = "C:\\日本\\表ポ.defs";
    const std::string bytes = "C:\\\x93\xFA\x96\x7B\\\x95\x5C\x83\x7C.defs";

    const RunResult result = slotpatch({"sample.exe", defs});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    expect_sample_prints(bytes);
}

// What code page 932 does not hold is refused. Its best fit for "¥" is
// 0x5C, '\': a separator where the path had none.
TEST_F(CodePage932, DefsPathOutsideTheCodePageIsRefused) {
    write("tool.exe", ORIGINAL);
    const Files before = files();
    for (const std::string defs : {"C:\\a¥b.defs", "C:\\Ādefs", "C:\\한국\\x", "C:\\😀"}) {
        SCOPED_TRACE(defs);
        const RunResult result = slotpatch({"tool.exe", defs});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, refused_defs_line(defs));
        EXPECT_EQ(files(), before);
    }
}

// Target names in and outside code page 932 alike.
TEST_F(CodePage932, TargetsInAndOutsideTheCodePageArePatched) {
    for (const std::string stem : {"日本", "表", "한국", "emoji-😀"}) {
        SCOPED_TRACE(stem);
        write(stem + ".exe", ORIGINAL);

        const RunResult result = slotpatch({stem + ".exe", DEFS});

        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(files(), (Files {{stem + ".bak", ORIGINAL}, {stem + ".exe", PATCHED}}));
        remove_all();
    }
}

// A character of two bytes is shown whole, also where its second byte is
// 0x5C, '\\' in ASCII ("表" is 0x95 0x5C).
TEST_F(CodePage932, ListShowsTwoByteCharactersWhole) {
    write("tool.exe", ORIGINAL);
    ASSERT_EQ(slotpatch({"tool.exe", "C:\\表\\x.defs"}).status, 0);
    const RunResult listed = slotpatch({"--list=tool.exe"});
    EXPECT_EQ(listed.status, 0);
    std::string expected;
    for (const std::size_t slot : SLOTS) {
        expected += std::to_string(slot) + " - C:\\\\\x95\x5C\\\\x.defs\r\n";
    }
    EXPECT_EQ(listed.out, expected);
}

} // namespace

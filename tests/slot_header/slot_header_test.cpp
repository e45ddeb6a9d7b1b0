// include/slotpatch/slot.h from the outside: the keyword once per slot in
// the built sample; the sample and a two-slot program rebuilt with the
// optimisations that could fold a default in (link-time, whole program),
// with GCC and Clang, as C99, C++11 and C++20, then patched by the built
// tool and run; and slots that must not compile.
#include "cli_support.h"
#include "slot_patch.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Every keyword in `bytes`, wherever it starts, the project's own scanner
// finds.
std::size_t count_keywords(const std::string& bytes) {
    const auto* const data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t count = 0;
    for (std::size_t at = find_keyword(data, 0, size); at != size;
         at = find_keyword(data, at + 1, size)) {
        ++count;
    }
    return count;
}

// The compilers, as configure found them; empty when absent.
struct Compiler {
    std::string name;
    std::string path;
};
const Compiler GCC {"gcc", SLOTPATCH_TEST_GCC};
const Compiler GXX {"g++", SLOTPATCH_TEST_GXX};
const Compiler CLANG {"clang", SLOTPATCH_TEST_CLANG};
const Compiler CLANGXX {"clang++", SLOTPATCH_TEST_CLANGXX};

const std::string INCLUDE_DIR = SLOTPATCH_SOURCE_DIR "/include";
const std::string HERE = SLOTPATCH_SOURCE_DIR "/tests/slot_header";

// The project's warnings, as errors.
const std::vector<std::string> WARNINGS = {
    "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wconversion", "-Wsign-conversion", "-Werror"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

RunResult run_compiler(const Compiler& compiler, const std::vector<std::string>& args,
                       const fs::path& where) {
    RunOptions options;
    options.working_directory = where;
    options.timeout = std::chrono::seconds {240};
    return run_process(std::vector<std::string> {compiler.path} + args, options);
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// A program that prints, for each of its slots, the path it holds and the
// path's length.
struct Program {
    std::vector<std::string> sources;
    std::vector<std::string> defaults; // what each slot holds as built
    std::string new_path;              // fits every slot's capacity
};

const Program SAMPLE {{SLOTPATCH_SOURCE_DIR "/examples/sample_target.cpp"},
                      {"/usr/local/share/sample/defs.default"},
                      "/srv/rebuilt/definitions/in/a/longer/place.defs"};
const Program TWO_SLOTS {{HERE + "/two_slots_defs.c", HERE + "/two_slots_main.c"},
                         {"/usr/share/tiny/first.defs", "/tiny/second"},
                         "/opt/rebuilt/defs"};
// SLOTPATCH_SIGNED_SLOT, a plain slot here (the signed one: tests/signed).
const Program SIGNED {{HERE + "/signed_slot.c"}, {"/usr/share/signed/defs"}, "/opt/signed/defs"};

std::string output_of(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths) {
        text += line(path) + line(std::to_string(path.size()));
    }
    return text;
}

struct Build {
    std::string name;
    const Compiler* compiler;
    std::vector<std::string> language;     // -std=..., -x c++
    std::vector<std::string> optimisation; // also given to the link
    const Program* program;
};

// Test names and failures show the case's name, not its bytes.
void PrintTo(const Build& build, std::ostream* out) {
    *out << build.name;
}

class SlotHeaderBuild : public CliTest, public ::testing::WithParamInterface<Build> {};

TEST_P(SlotHeaderBuild, PatchedProgramPrintsTheNewPathAndLength) {
    const Build& b = GetParam();
    if (b.compiler->path.empty()) {
        GTEST_SKIP() << "no " << b.compiler->name << " found when the build was configured";
    }
    // Flags the compiler does not take (Clang has no -fwhole-program, for
    // one) make it skip, with its own words.
    const std::string probe_source =
        "probe" + fs::path(b.program->sources.front()).extension().string();
    write_bytes(dir / probe_source, "int main(void) { return 0; }\n");
    const RunResult probe =
        run_compiler(*b.compiler,
                     b.language + b.optimisation +
                         std::vector<std::string> {"-Werror", probe_source, "-o", "probe"},
                     dir.path());
    if (probe.status != 0) {
        GTEST_SKIP() << b.compiler->name << " does not take " << joined(b.optimisation) << ": "
                     << first_line(probe.err);
    }

    const std::vector<std::string> args =
        b.language + WARNINGS + b.optimisation + std::vector<std::string> {"-I", INCLUDE_DIR} +
        b.program->sources + std::vector<std::string> {"-o", "program"};
    const RunResult built = run_compiler(*b.compiler, args, dir.path());
    ASSERT_EQ(built.status, 0) << b.compiler->name << " " << joined(args) << "\n" << built.err;

    const std::size_t slots = b.program->defaults.size();
    const std::size_t keywords = count_keywords(read_bytes(dir / "program"));
    report_figures(b.name, {{"slots", static_cast<long long>(slots)},
                            {"keywords", static_cast<long long>(keywords)}});
    EXPECT_EQ(keywords, slots);

    const std::string program = (dir / "program").string();
    const RunResult before = run_process({program});
    EXPECT_EQ(before.status, 0);
    EXPECT_EQ(before.out, output_of(b.program->defaults));

    const RunResult patch = slotpatch({"program", b.program->new_path});
    ASSERT_EQ(patch.status, 0) << patch.err;
    EXPECT_EQ(patch.out, found_lines(slots));

    const RunResult after = run_process({program});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, output_of(std::vector<std::string>(slots, b.program->new_path)));
    EXPECT_EQ(run_process({(dir / "program.bak").string()}).out, output_of(b.program->defaults));
}

const std::vector<std::string> CXX20 = {"-std=c++20"};
const std::vector<std::string> CXX11 = {"-std=c++11", "-pedantic-errors"};
const std::vector<std::string> C99 = {"-std=c99", "-pedantic-errors"};
const std::vector<std::string> C_AS_CXX11 = {"-std=c++11", "-pedantic-errors", "-x", "c++"};
const std::vector<std::string> O2_LTO = {"-O2", "-flto"};
const std::vector<std::string> O3_WHOLE = {"-O3", "-flto", "-fwhole-program"};

INSTANTIATE_TEST_SUITE_P(
    Optimised, SlotHeaderBuild,
    ::testing::Values(
        Build {"SampleGxxO2Lto", &GXX, CXX20, O2_LTO, &SAMPLE},
        Build {"SampleGxxO3LtoWholeProgram", &GXX, CXX20, O3_WHOLE, &SAMPLE},
        Build {"SampleClangxxO2Lto", &CLANGXX, CXX20, O2_LTO, &SAMPLE},
        Build {"SampleClangxxO3LtoWholeProgram", &CLANGXX, CXX20, O3_WHOLE, &SAMPLE},
        Build {"SampleClangxxO3ThinLtoLld",
               &CLANGXX,
               CXX20,
               {"-O3", "-flto=thin", "-fuse-ld=lld"},
               &SAMPLE},
        // Sections the linker drops unless something keeps them.
        Build {"SampleGxxO2LtoGcSections",
               &GXX,
               CXX20,
               {"-O2", "-flto", "-ffunction-sections", "-fdata-sections", "-Wl,--gc-sections"},
               &SAMPLE},
        Build {"SampleGxxCxx11O2Lto", &GXX, CXX11, O2_LTO, &SAMPLE},
        Build {"TwoSlotsGccC99O2Lto", &GCC, C99, O2_LTO, &TWO_SLOTS},
        Build {"TwoSlotsGccC99O3LtoWholeProgram", &GCC, C99, O3_WHOLE, &TWO_SLOTS},
        Build {"TwoSlotsClangC99O2Lto", &CLANG, C99, O2_LTO, &TWO_SLOTS},
        Build {"TwoSlotsGxxCxx11O2Lto", &GXX, C_AS_CXX11, O2_LTO, &TWO_SLOTS},
        Build {"TwoSlotsGxxCxx11O3LtoWholeProgram", &GXX, C_AS_CXX11, O3_WHOLE, &TWO_SLOTS},
        Build {"TwoSlotsClangxxCxx11O2Lto", &CLANGXX, C_AS_CXX11, O2_LTO, &TWO_SLOTS},
        Build {"TwoSlotsGccC99O0", &GCC, C99, {"-O0"}, &TWO_SLOTS},
        Build {"SignedSlotGccC99O2Lto", &GCC, C99, O2_LTO, &SIGNED},
        Build {"SignedSlotGxxCxx11O3LtoWholeProgram", &GXX, C_AS_CXX11, O3_WHOLE, &SIGNED}),
    CaseName {});

TEST(SlotHeader, BuiltSampleHoldsTheKeywordOnce) {
    const std::size_t keywords = count_keywords(read_bytes(sample_target_exe()));
    report_figures("built sample", {{"keywords", static_cast<long long>(keywords)}});
    EXPECT_EQ(keywords, 1U);
}

// The control: a slot the compiler may treat as constant does show a folded
// length after a patch, so the builds above would have shown one too.
TEST_F(CliTest, ConstSlotWithoutTheHeaderKeepsTheDefaultLength) {
    if (GXX.path.empty()) {
        GTEST_SKIP() << "no g++ found when the build was configured";
    }
    const RunResult built = run_compiler(
        GXX, {"-std=c++20", "-O2", HERE + "/folded_target.cpp", "-o", "folded"}, dir.path());
    ASSERT_EQ(built.status, 0) << built.err;
    ASSERT_EQ(slotpatch({"folded", "/opt/new"}).status, 0);
    const RunResult after = run_process({(dir / "folded").string()});
    EXPECT_EQ(after.status, 0);
    // The default's length, 36, not the new path's, 8.
    EXPECT_EQ(after.out.substr(after.out.find('\n') + 1), line("36")) << after.out;
}

struct Language {
    std::string name;
    const Compiler* compiler;
    std::vector<std::string> flags;
    bool checks_with_message; // static_assert or _Static_assert
};

void PrintTo(const Language& language, std::ostream* out) {
    *out << language.name;
}

class SlotHeaderMisuse : public CliTest, public ::testing::WithParamInterface<Language> {};

TEST_P(SlotHeaderMisuse, OnlySlotsThatFitCompile) {
    const Language& l = GetParam();
    if (l.compiler->path.empty()) {
        GTEST_SKIP() << "no " << l.compiler->name << " found when the build was configured";
    }
    struct Case {
        const char* define;
        const char* error; // empty: compiles without a warning
    };
    const std::string too_long =
        l.checks_with_message ? "the default path of slot s and its NUL do not fit its capacity"
                              : "slotpatch_default_path_does_not_fit_s";
    const std::string zero = l.checks_with_message ? "the capacity of slot s must be at least 1"
                                                   : "slotpatch_capacity_must_be_at_least_1_s";
    const Case cases[] = {
        {"FITS_EXACTLY", ""},
        {"ONE_BYTE_OVER", too_long.c_str()},
        {"ZERO_CAPACITY", zero.c_str()},
        {"KEYED_FITS_EXACTLY", ""},
        {"KEYED_ONE_BYTE_OVER", too_long.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.define);
        const std::vector<std::string> args =
            l.flags + WARNINGS + std::vector<std::string> {"-fsyntax-only", "-D",
                                                           c.define,        "-I",
                                                           INCLUDE_DIR,     HERE + "/misuse.c"};
        const RunResult result = run_compiler(*l.compiler, args, dir.path());
        if (std::string(c.error).empty()) {
            EXPECT_EQ(result.status, 0) << result.err;
            EXPECT_EQ(result.err, "");
        } else {
            EXPECT_NE(result.status, 0);
            EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, SlotHeaderMisuse,
    ::testing::Values(Language {"GccC99", &GCC, {"-std=c99", "-pedantic-errors"}, false},
                      Language {"GccC11", &GCC, {"-std=c11", "-pedantic-errors"}, true},
                      Language {"ClangC99", &CLANG, {"-std=c99", "-pedantic-errors"}, false},
                      Language {"ClangC17", &CLANG, {"-std=c17", "-pedantic-errors"}, true},
                      Language {"GxxCxx11", &GXX, {"-std=c++11", "-x", "c++"}, true},
                      Language {"GxxCxx20", &GXX, {"-std=c++20", "-x", "c++"}, true},
                      Language {"ClangxxCxx11", &CLANGXX, {"-std=c++11", "-x", "c++"}, true},
                      Language {"ClangxxCxx20", &CLANGXX, {"-std=c++20", "-x", "c++"}, true}),
    CaseName {});

} // namespace

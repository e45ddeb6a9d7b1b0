// The names a run derives from the target's, as plain functions: the
// backup name rule and the work names beside the target.
#include "names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MakeBackupName, LastDotAnywhereOrBakAppended) {
    struct Case {
        const char* target;
        const char* backup;
    };
    const Case cases[] = {
        {"tool.exe", "tool.bak"},
        {"tool", "tool.bak"},
        {"a.tar.gz", "a.tar.bak"},
        {"tools.d/cmd", "tools.bak"}, // the '.' of a directory part counts
        {"../tool", "..bak"},         // the last of the two dots
        {"./cmd", ".bak"},
        {"x.bak", "x.bak"}, // the target itself: refused by the run
        {"", ".bak"},
        {"dir/.hidden", "dir/.bak"},
        {"trailing.", "trailing.bak"},
#ifdef _WIN32
        {"\\\\.\\C:\\tools\\cmd", "\\\\.\\C:\\tools\\cmd.bak"}, // no '.' in the prefix
        {"\\\\?\\C:\\t.exe", "\\\\?\\C:\\t.bak"},
#endif
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make_backup_name(c.target), c.backup) << c.target;
    }
}

TEST(WorkNames, OneStemPerTargetBesideIt) {
    const WorkNames names = work_names_for("dir/tool.exe");
    EXPECT_TRUE(names.stem.starts_with("dir/.slotpatch-")) << names.stem;
    EXPECT_EQ(names.stem.size(), std::string("dir/.slotpatch-").size() + 16 + 1);
    EXPECT_EQ(names.new_file, names.stem + "new");
    EXPECT_EQ(names.spare, names.stem + "old");
    // Every spelling of the last part on a case-blind system meets at one
    // stem; another target, or the same name elsewhere, gets its own.
    EXPECT_EQ(work_names_for("dir/TOOL.Exe").stem, names.stem);
    EXPECT_NE(work_names_for("dir/tool.bin").stem, names.stem);
    EXPECT_EQ(work_names_for("other/tool.exe").stem.substr(6), names.stem.substr(4));
}

TEST(WorkNames, ReadyNameCarriesTheOriginalsNumber) {
    const WorkNames names = work_names_for("tool.exe");
    struct Case {
        const char* what;
        platform::FileId original;
        std::size_t digits;
    };
    const Case cases[] = {
        {"64-bit number", {7, 0, 0x1234abcdULL}, 16},
        {"128-bit number (ReFS)", {7, 0xfeedULL, 0xffffffffffffffffULL}, 32},
        {"number 0", {7, 0, 0}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string ready = names.ready_for(c.original);
        EXPECT_EQ(ready.size(), names.stem.size() + c.digits + std::string(".ready").size());
        platform::FileId back;
        ASSERT_TRUE(names.ready_id(ready, 7, back));
        EXPECT_EQ(back, c.original);
    }
    for (const std::string& other :
         {names.new_file, names.spare, names.stem + "1234.ready",
          names.stem + "0000000000ABCDEF.ready", names.stem + "000000000000000g.ready",
          work_names_for("x").stem + "0000000000000001.ready",
          names.stem + "0000000000000001.ready.new"}) {
        platform::FileId back;
        EXPECT_FALSE(names.ready_id(other, 7, back)) << other;
    }
}

} // namespace

// The names a run derives from the target's, as plain functions: the
// backup name rule and the work names beside the target, now and as older
// versions made them.
#include "derived_names.h"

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
    const WorkNames names = work_names_for("dir/tool.exe", false);
    EXPECT_TRUE(names.stem.starts_with("dir/.slotpatch-")) << names.stem;
    EXPECT_EQ(names.stem.size(), std::string("dir/.slotpatch-").size() + 16 + 1);
    EXPECT_EQ(names[WorkName::record], names.stem + "intent");
    EXPECT_EQ(names[WorkName::part], names.stem + "part");
    EXPECT_EQ(names[WorkName::ready], names.stem + "done");
    EXPECT_EQ(names[WorkName::link], names.stem + "link");
    EXPECT_EQ(names[WorkName::target], "");
    // Another target, or the same name elsewhere, gets its own; a name that
    // differs only in letter case is another target where the directory
    // tells case apart, and the same one where it folds it.
    EXPECT_NE(work_names_for("dir/tool.bin", false).stem, names.stem);
    EXPECT_EQ(work_names_for("other/tool.exe", false).stem.substr(6), names.stem.substr(4));
    EXPECT_NE(work_names_for("dir/TOOL.Exe", false).stem, names.stem);
    EXPECT_EQ(work_names_for("dir/TOOL.Exe", true).stem, work_names_for("dir/tool.exe", true).stem);
    EXPECT_EQ(work_names_for("dir/tool.exe", true).stem, names.stem); // no capital to fold
}

TEST(SameName, FoldsAsciiOnlyWhereTheDirectoryFolds) {
    struct Case {
        const char* a;
        const char* b;
        bool folds;
        bool same;
    };
    const Case cases[] = {
        {"tool", "tool", false, true},
        {"tool", "TOOL", false, false},
        {"tool", "TOOL", true, true},
        {"tool", "tool2", true, false},
        {"tool", "too", true, false},
        {"", "", false, true},
        // Letters beyond ASCII are never taken as one: a run would rather
        // leave its own leftovers than touch another target's.
        {"\xc3\xa9", "\xc3\x89", true, false}, // é and É in UTF-8
        {"\xc3\xa9", "\xc3\xa9", true, true},
        {"[", "{", true, false}, // 'Z' + 1 and 'z' + 1: no letters
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_name(c.a, c.b, c.folds), c.same) << c.a << " " << c.b << " " << c.folds;
    }
}

TEST(OlderWorkNames, KnownForWhatTheyAreNeverMade) {
    const OlderWorkNames older = older_work_names_for("dir/Tool.exe");
    // An older slotpatch folded letter case everywhere.
    EXPECT_EQ(older.stem, work_names_for("dir/tool.exe", true).stem);
    EXPECT_EQ(older.new_file, older.stem + "new");
    EXPECT_EQ(older.spare, older.stem + "old");
    EXPECT_EQ(older.ready_for({7, 0, 0x1234abcdULL}), older.stem + "000000001234abcd.ready");
    EXPECT_EQ(older.ready_for({7, 0xfeedULL, 1}),
              older.stem + "000000000000feed0000000000000001.ready");
    for (const std::string& name :
         {older.new_file, older.spare, older.stem + "000000001234abcd.ready",
          older.stem + "000000000000feed0000000000000001.ready"}) {
        EXPECT_TRUE(older.is_one(name)) << name;
    }
    const WorkNames now = work_names_for("dir/tool.exe", false);
    for (const std::string& name :
         {now[WorkName::record], now[WorkName::part], now[WorkName::ready], now[WorkName::link],
          older.stem + "1234.ready", older.stem + "0000000000ABCDEF.ready",
          older.stem + "000000000000000g.ready",
          older_work_names_for("dir/x").stem + "0000000000000001.ready",
          older.stem + "0000000000000001.ready.new"}) {
        EXPECT_FALSE(older.is_one(name)) << name;
    }
}

} // namespace

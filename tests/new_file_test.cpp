// The new file of a run, dropped at each step or committed: the one way
// back leaves nothing of it, and never touches a file it did not create.
#include "new_file.h"
#include "platform/entries.h"
#include "platform/file.h"
#include "platform/io.h"
#include "platform/switch.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// What stands in the directory, by name.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

enum class Step { created, recorded, written, ready, committed };

TEST(NewFile, DroppedBeforeItsCommitLeavesNothing) {
    struct Case {
        const char* what;
        Step last;
        std::vector<std::string> left;
        const char* target_bytes;
    };
    const Case cases[] = {
        {"created", Step::created, {"t"}, "original"},
        {"with its record", Step::recorded, {"t"}, "original"},
        {"written and closed", Step::written, {"t"}, "original"},
        {"under its ready name", Step::ready, {"t"}, "original"},
        {"committed", Step::committed, {"t", "t.bak"}, "patched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempDir dir;
        write_bytes(dir / "t", "original");
        const auto name = [&](const char* part) { return (dir / part).string(); };
        {
            NewFile out;
            ASSERT_TRUE(out.create(name("n"), name("t")));
            if (c.last == Step::created) {
                continue;
            }
            ASSERT_TRUE(out.record(name("i"), RunRecord {"t", "t.bak", {}, {}, {}}, name("t")));
            if (c.last == Step::recorded) {
                continue;
            }
            ASSERT_TRUE(platform::write_at(out.file(), 0, "patched", 7));
            ASSERT_TRUE(platform::sync_and_close(out.file()));
            if (c.last == Step::written) {
                continue;
            }
            ASSERT_TRUE(out.make_ready(name("r"), name("t")));
            if (c.last == Step::ready) {
                continue;
            }
            platform::SwitchPlan plan {name("t"), name("t.bak"), name("r"), name("s"), name("i"),
                                       {},        true};
            ASSERT_EQ(platform::entry_id(plan.target, plan.original), platform::Lookup::found);
            ASSERT_TRUE(out.commit(plan));
        }
        EXPECT_EQ(names_in(dir.path()), c.left);
        EXPECT_EQ(read_bytes(dir / "t"), c.target_bytes);
    }
}

// A create that finds something under the name, of the new file or of its
// record, is refused, and dropping the NewFile then leaves that file alone
// (and removes the new file it did create).
TEST(NewFile, NeverRemovesAFileItDidNotCreate) {
    const TempDir dir;
    write_bytes(dir / "n", "someone else's");
    {
        NewFile out;
        EXPECT_FALSE(out.create((dir / "n").string(), (dir / "t").string()));
        EXPECT_FALSE(out.file().is_open());
    }
    EXPECT_EQ(read_bytes(dir / "n"), "someone else's");
    fs::rename(dir / "n", dir / "i");
    {
        NewFile out;
        ASSERT_TRUE(out.create((dir / "n").string(), (dir / "t").string()));
        EXPECT_FALSE(out.record((dir / "i").string(), RunRecord {}, (dir / "t").string()));
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string> {"i"});
    EXPECT_EQ(read_bytes(dir / "i"), "someone else's");
}

} // namespace

// The record a run writes before it moves a name: read back whole, and
// refused when it is anything less.
#include "run_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

RunRecord sample() {
    RunRecord record;
    record.target = std::string("t\nool\0.exe", 10); // any byte a name may hold
    record.backup = "t\xff.bak";
    record.backup_directory = {3, 0, 2};
    record.original = {3, 0, 0xffffffffffffffffULL};
    record.made = {3, 0xfeed, 0};
    return record;
}

TEST(RunRecord, ReadBackAsWritten) {
    const RunRecord written = sample();
    RunRecord read;
    ASSERT_TRUE(parse_record(record_text(written), read));
    EXPECT_EQ(read.target, written.target);
    EXPECT_EQ(read.backup, written.backup);
    EXPECT_EQ(read.backup_directory, written.backup_directory);
    EXPECT_EQ(read.original, written.original);
    EXPECT_EQ(read.made, written.made);
}

TEST(RunRecord, AnythingButAWholeRecordIsRefused) {
    const std::string text = record_text(sample());
    RunRecord read;
    // Cut at every length: a kill or a power loss during its write.
    for (std::size_t length = 0; length < text.size(); ++length) {
        EXPECT_FALSE(parse_record(text.substr(0, length), read)) << length;
    }
    const auto changed = [&](const std::string& from, const std::string& to) {
        std::string other = text;
        other.replace(other.find(from), from.size(), to);
        return other;
    };
    for (const std::string& other :
         {text + "x", std::string(text.size(), '\0'), changed("intent 1", "intent 2"),
          changed("target 74", "target 7"), changed("target 74", "target 7G"),
          changed("original 3 0", "original 3 00"), changed("made 3 feed 0", "made 3 feed"),
          changed("made 3 feed 0", "made 3 feed 0 1"), changed("made 3 feed 0", "made 3 FEED 0"),
          changed("backup-directory", "backup-folder")}) {
        EXPECT_FALSE(parse_record(other, read)) << other;
    }
}

} // namespace

// The record a run writes before it moves a name: read back whole, and
// refused when it is anything less.
#include "intent.h"

#include <gtest/gtest.h>

#include <string>

namespace {

Intent sample() {
    Intent intent;
    intent.target = std::string("t\nool\0.exe", 10); // any byte a name may hold
    intent.backup = "t\xff.bak";
    intent.backup_directory = {3, 0, 2};
    intent.original = {3, 0, 0xffffffffffffffffULL};
    intent.made = {3, 0xfeed, 0};
    return intent;
}

TEST(Intent, ReadBackAsWritten) {
    const Intent written = sample();
    Intent read;
    ASSERT_TRUE(parse_intent(intent_text(written), read));
    EXPECT_EQ(read.target, written.target);
    EXPECT_EQ(read.backup, written.backup);
    EXPECT_EQ(read.backup_directory, written.backup_directory);
    EXPECT_EQ(read.original, written.original);
    EXPECT_EQ(read.made, written.made);
}

TEST(Intent, AnythingButAWholeRecordIsRefused) {
    const std::string text = intent_text(sample());
    Intent read;
    // Cut at every length: a kill or a power loss during its write.
    for (std::size_t length = 0; length < text.size(); ++length) {
        EXPECT_FALSE(parse_intent(text.substr(0, length), read)) << length;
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
        EXPECT_FALSE(parse_intent(other, read)) << other;
    }
}

} // namespace

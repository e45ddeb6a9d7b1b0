// What a run does with what a killed run left, decided from what stands
// under the names alone: every state each way of switching can leave, and
// the states no run of this target leaves (another run's record, a
// stranger's file, a file the record does not name).
#include "settle_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const platform::FileId ORIGINAL {1, 0, 10};
const platform::FileId MADE {1, 0, 20};
const platform::FileId OLDER {1, 0, 30};    // an older backup
const platform::FileId STRANGER {1, 0, 40}; // a file no run made

Seen at(const platform::FileId& id, bool mine = false) {
    return {true, id, mine};
}

// A name as its row of the table words it: a work name as on disk.
std::string name_of(WorkName name) {
    for (const WorkNameRow& row : WORK_NAMES) {
        if (row.name == name) {
            return std::string(row.word);
        }
    }
    return "?";
}

// The verdict as a line: its steps in order, or the refusal and its name.
std::string describe(const Verdict& verdict) {
    static const char* const REFUSALS[] = {"", "another run", "not shown", "exists"};
    if (verdict.refusal != Refusal::none) {
        return std::string("refused: ") + REFUSALS[static_cast<int>(verdict.refusal)] + " " +
               name_of(verdict.culprit);
    }
    std::string text;
    for (const Step& step : verdict.steps) {
        text += text.empty() ? "" : ", ";
        switch (step.kind) {
        case Step::Kind::remove:
            text += std::string("remove ") + name_of(step.from);
            break;
        case Step::Kind::move:
            text += std::string("move ") + name_of(step.from) + " over " + name_of(step.to);
            break;
        case Step::Kind::move_no_replace:
            text += std::string("move ") + name_of(step.from) + " to free " + name_of(step.to);
            break;
        }
    }
    return text.empty() ? "nothing" : text;
}

// A record of this target's run, and the original and older backup in place.
Scene ours() {
    Scene scene;
    scene.record = Record::ours;
    scene.original = ORIGINAL;
    scene.made = MADE;
    scene.seen[WorkName::target] = at(ORIGINAL);
    scene.seen[WorkName::backup] = at(OLDER);
    return scene;
}

struct Case {
    const char* what;
    Scene scene;
    const char* verdict;
};

Scene with(Scene scene, void (*change)(Scene&)) {
    change(scene);
    return scene;
}

TEST(Settle, FinishesOrUndoesOnlyWhatItsOwnRecordShows) {
    const Case cases[] = {
        // Every way: before the switch.
        {"killed during the pass",
         with(ours(), [](Scene& s) { s.seen[WorkName::part] = at(MADE, true); }),
         "remove part, remove intent"},
        {"killed once the new file had its ready name",
         with(ours(), [](Scene& s) { s.seen[WorkName::ready] = at(MADE); }),
         "remove done, remove intent"},
        {"killed before the new file was made, or after it went", ours(), "remove intent"},
        // The exchange.
        {"killed after the exchange",
         with(ours(),
              [](Scene& s) {
                  s.seen[WorkName::target] = at(MADE);
                  s.seen[WorkName::ready] = at(ORIGINAL);
              }),
         "move done over backup, remove intent"},
        {"killed after the exchange, the backup elsewhere and free",
         with(ours(),
              [](Scene& s) {
                  s.seen[WorkName::target] = at(MADE);
                  s.seen[WorkName::ready] = at(ORIGINAL);
                  s.seen[WorkName::backup] = {};
                  s.backup_elsewhere = true;
              }),
         "move done to free backup, remove intent"},
        {"killed after the exchange, a file put under the backup's name elsewhere since",
         with(ours(),
              [](Scene& s) {
                  s.seen[WorkName::target] = at(MADE);
                  s.seen[WorkName::ready] = at(ORIGINAL);
                  s.seen[WorkName::backup] = at(STRANGER);
                  s.backup_elsewhere = true;
              }),
         "refused: exists backup"},
        {"killed after the exchange, the patched target renamed since",
         with(ours(),
              [](Scene& s) {
                  s.seen[WorkName::target] = {};
                  s.seen[WorkName::ready] = at(ORIGINAL);
              }),
         "move done over backup, remove intent"},
        // The hard link.
        {"killed after linking the original to the spare name",
         with(ours(),
              [](Scene& s) {
                  s.seen[WorkName::link] = at(ORIGINAL);
                  s.seen[WorkName::ready] = at(MADE);
              }),
         "remove link, remove done, remove intent"},
        {"killed after the spare name replaced the backup",
         with(ours(),
              [](Scene& s) {
                  s.seen[WorkName::backup] = at(ORIGINAL);
                  s.seen[WorkName::ready] = at(MADE);
              }),
         "remove done, remove intent"},
        // Two renames.
        {"killed between the two renames",
         with(ours(),
              [](Scene& s) {
                  s.seen[WorkName::target] = {};
                  s.seen[WorkName::backup] = at(ORIGINAL);
                  s.seen[WorkName::ready] = at(MADE);
              }),
         "move done to free target, remove intent"},
        // Every way: after the switch.
        {"killed after the switch",
         with(ours(),
              [](Scene& s) {
                  s.seen[WorkName::target] = at(MADE);
                  s.seen[WorkName::backup] = at(ORIGINAL);
              }),
         "remove intent"},
        // No record, or a cut one: only an unfinished new file of the user's.
        {"nothing left", Scene {}, "nothing"},
        {"killed before the record was made",
         with(Scene {}, [](Scene& s) { s.seen[WorkName::part] = at(MADE, true); }), "remove part"},
        {"killed while the record was written",
         with(Scene {},
              [](Scene& s) {
                  s.record = Record::cut_short;
                  s.seen[WorkName::part] = at(MADE, true);
              }),
         "remove part, remove intent"},
        // What no run of this target leaves.
        {"another target's record (another spelling, or the same digest)",
         with(ours(), [](Scene& s) { s.record = Record::another_run; }),
         "refused: another run intent"},
        {"a record that is another user's, a link, or has other links",
         with(ours(), [](Scene& s) { s.record = Record::not_trusted; }),
         "refused: not shown intent"},
        {"a file under the ready name with no record (planted, or an unsynced record lost)",
         with(Scene {}, [](Scene& s) { s.seen[WorkName::ready] = at(STRANGER, true); }),
         "refused: not shown done"},
        {"a file under the spare name with no record",
         with(Scene {}, [](Scene& s) { s.seen[WorkName::link] = at(STRANGER, true); }),
         "refused: not shown link"},
        {"another user's file under the part name",
         with(Scene {}, [](Scene& s) { s.seen[WorkName::part] = at(STRANGER, false); }),
         "refused: not shown part"},
        {"a cut record beside a ready file",
         with(Scene {},
              [](Scene& s) {
                  s.record = Record::cut_short;
                  s.seen[WorkName::ready] = at(MADE, true);
              }),
         "refused: not shown done"},
        {"a file the record does not name under the ready name",
         with(ours(), [](Scene& s) { s.seen[WorkName::ready] = at(STRANGER); }),
         "refused: not shown done"},
        {"a file the record does not name under the part name",
         with(ours(), [](Scene& s) { s.seen[WorkName::part] = at(STRANGER, true); }),
         "refused: not shown part"},
        {"a file the record does not name under the spare name",
         with(ours(), [](Scene& s) { s.seen[WorkName::link] = at(STRANGER); }),
         "refused: not shown link"},
        {"the original's spare name when it has no other",
         with(ours(),
              [](Scene& s) {
                  s.seen[WorkName::target] = at(MADE);
                  s.seen[WorkName::link] = at(ORIGINAL);
              }),
         "refused: not shown link"},
        {"the new file ready, the target replaced since",
         with(ours(),
              [](Scene& s) {
                  s.seen[WorkName::target] = at(STRANGER);
                  s.seen[WorkName::ready] = at(MADE);
              }),
         "refused: not shown done"},
        {"the new file ready, the target gone but not to the backup",
         with(ours(),
              [](Scene& s) {
                  s.seen[WorkName::target] = {};
                  s.seen[WorkName::ready] = at(MADE);
              }),
         "refused: not shown done"},
        {"the original under the ready name, the target not the new file",
         with(ours(),
              [](Scene& s) {
                  s.seen[WorkName::target] = at(STRANGER);
                  s.seen[WorkName::ready] = at(ORIGINAL);
              }),
         "refused: not shown done"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(decide(c.scene)), c.verdict) << c.what;
    }
}

} // namespace

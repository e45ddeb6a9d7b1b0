// What the new file carries beyond its bytes, owner and mode, on a tmpfs of
// the test's own: the ACL, user.* and trusted.* attributes, the file
// capability and an SELinux label (set by root as a plain attribute, since
// no SELinux is enforced here), as getfattr, getfacl and getcap show them;
// and the runs that may not keep one. Attributes are put in place with the
// system's own tools (acl, attr, libcap2-bin); a refusal the system would
// give only elsewhere (an SELinux policy, a full disk) is injected through
// strace.
#include "cli_support.h"
#include "scoped_mounts.h"

#include <algorithm>
#include <map>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned ROOT = 0;
constexpr unsigned NOBODY = 65534;
const std::string DEFS = "/opt/defs/attributes.defs";
const std::vector<std::size_t> SLOTS = {100};

// A command run on the target (its name appended), as root, before the run.
using Command = std::vector<std::string>;

struct AttributeCase {
    std::string name;
    unsigned owner = ROOT;
    unsigned mode = 0755;
    std::vector<Command> set_up = {};
    Command on_directory = {}; // run on the target's directory afterwards, if any
    bool as_nobody = false;
    std::string injection = {}; // strace's inject= for every such call ("fsetxattr:error=EPERM")
    // The attributes the new file must not have, of those the old one had.
    std::vector<std::string> not_kept = {};
    std::string error = {}; // the line of a run that must change nothing; empty: it completes
};

// The program `name` from the package `package`, or a reason to skip.
std::string program_or_reason(const std::string& name, const std::string& package,
                              std::string& reason) {
    const std::string found = system_program(name);
    if (found.empty() && reason.empty()) {
        reason = name + " is not installed (" + package + "; tests/run installs it)";
    }
    return found;
}

// Every attribute of `file` by name, its value in hex, as root sees them.
std::map<std::string, std::string> attributes_of(const fs::path& file) {
    const RunResult dump = run_process({system_program("getfattr"), "--absolute-names", "-d", "-m",
                                        "-", "-e", "hex", file.string()});
    EXPECT_EQ(dump.status, 0) << dump.err;
    std::map<std::string, std::string> attributes;
    std::istringstream lines(dump.out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.find('=');
        if (!line.starts_with('#') && equals != std::string::npos) {
            attributes[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return attributes;
}

// What a tool prints about `file`, without the file's name.
std::string shown_by(const std::vector<std::string>& tool, const fs::path& file) {
    std::vector<std::string> argv = tool;
    argv.push_back(file.string());
    const RunResult shown = run_process(argv);
    EXPECT_EQ(shown.status, 0) << shown.err;
    std::string out = shown.out;
    for (std::size_t at; (at = out.find(file.string())) != std::string::npos;) {
        out.erase(at, file.string().size());
    }
    return out;
}

class CliAttributes : public CliTest, public ::testing::WithParamInterface<AttributeCase> {
protected:
    ScopedMounts mounts;
    fs::path place;
    fs::path target;
    std::string getfacl, getcap, strace;

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "trusted.* attributes, capabilities and mounts need root";
        }
        std::string reason;
        for (const auto& [name, package] :
             std::vector<std::pair<std::string, std::string>> {{"setfacl", "acl"},
                                                               {"setfattr", "attr"},
                                                               {"getfattr", "attr"},
                                                               {"setcap", "libcap2-bin"}}) {
            program_or_reason(name, package, reason);
        }
        getfacl = program_or_reason("getfacl", "acl", reason);
        getcap = program_or_reason("getcap", "libcap2-bin", reason);
        if (!GetParam().injection.empty()) {
            strace = program_or_reason("strace", "strace", reason);
        }
        place = dir / "fs";
        fs::create_directory(place);
        if (reason.empty()) {
            if (const std::string why = mounts.tmpfs(place, "size=4m,mode=0777"); !why.empty()) {
                reason = "cannot mount a tmpfs: " + why;
            }
        }
        if (!reason.empty()) {
            GTEST_SKIP() << reason;
        }
        target = place / "tool";
        write_bytes(target, with_slots(2000, SLOTS));
        ASSERT_EQ(::chown(target.c_str(), GetParam().owner, GetParam().owner), 0);
        ASSERT_EQ(::chmod(target.c_str(), GetParam().mode), 0);
    }

    // Runs a set-up command on `file`; false, with the reason to skip, where
    // this system's tmpfs cannot hold what it sets.
    bool set_up(const Command& command, const fs::path& file, std::string& reason) const {
        std::vector<std::string> argv = command;
        argv[0] = system_program(argv[0]);
        argv.push_back(file.string());
        const RunResult done = run_process(argv);
        if (done.status != 0) {
            reason = "this tmpfs cannot take `" + command[0] + "`: " + done.err;
        }
        return done.status == 0;
    }

    RunResult run_the_tool() const {
        const AttributeCase& c = GetParam();
        if (c.injection.empty()) {
            RunOptions options;
            options.as_nobody = c.as_nobody;
            options.working_directory = place;
            return slotpatch({"tool", DEFS}, options);
        }
        std::vector<std::string> argv {strace, "-f", "-qq", "-o", "/dev/null"};
        if (SANITIZED_BUILD) {
            // LeakSanitizer cannot work under ptrace, and says so at exit.
            argv.insert(argv.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
        }
        argv.insert(argv.end(),
                    {"-e", "inject=" + c.injection, "--", slotpatch_exe(), "tool", DEFS});
        RunOptions options;
        options.working_directory = place;
        return run_process(argv, options);
    }
};

// After the run getfattr, getfacl and getcap show on the new file what they
// showed on the old one, but for what the case says may not be kept; a run
// that cannot keep one changes nothing and names it.
TEST_P(CliAttributes, NewFileCarriesWhatTheOldOneCarried) {
    const AttributeCase& c = GetParam();
    std::string reason;
    for (const Command& command : c.set_up) {
        if (!set_up(command, target, reason)) {
            GTEST_SKIP() << reason;
        }
    }
    if (!c.on_directory.empty() && !set_up(c.on_directory, place, reason)) {
        GTEST_SKIP() << reason;
    }
    const auto before = attributes_of(target);
    const std::string acl_before = shown_by({getfacl, "-c"}, target);
    const std::string capability_before = shown_by({getcap}, target);
    const Snapshot files_before = snapshot(place);

    const RunResult run = run_the_tool();
    if (!c.error.empty()) {
        expect_failed_unchanged(run, c.error, place, files_before);
        EXPECT_EQ(attributes_of(target), before);
        return;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(same_bytes(read_bytes(target), patched(with_slots(2000, SLOTS), SLOTS, DEFS)));
    auto expected = before;
    for (const std::string& name : c.not_kept) {
        EXPECT_EQ(expected.erase(name), 1u) << name << " was not on the old file";
    }
    EXPECT_EQ(attributes_of(target), expected);
    const auto left_out = [&](const char* name) {
        return std::find(c.not_kept.begin(), c.not_kept.end(), name) != c.not_kept.end();
    };
    if (!left_out("system.posix_acl_access")) {
        EXPECT_EQ(shown_by({getfacl, "-c"}, target), acl_before);
    }
    if (!left_out("security.capability")) {
        EXPECT_EQ(shown_by({getcap}, target), capability_before);
    }
    // The backup is the old file itself, and keeps everything.
    EXPECT_EQ(attributes_of(place / "tool.bak"), before);
}

const Command ACL_ENTRY {"setfacl", "-m", "u:nobody:r-x"};
const Command USER_NOTE {"setfattr", "-n", "user.note", "-v", "hello"};
const Command TRUSTED_ORIGIN {"setfattr", "-n", "trusted.origin", "-v", "installer"};
const Command RAW_SOCKETS {"setcap", "cap_net_raw+ep"};
const Command LABEL {"setfattr", "-n", "security.selinux", "-v", "system_u:object_r:bin_t:s0"};

INSTANTIATE_TEST_SUITE_P(
    Attributes, CliAttributes,
    ::testing::Values(
        // Given to another user: the change of owner clears the capability,
        // which therefore comes after it.
        AttributeCase {.name = "AllKeptAsRoot",
                       .owner = NOBODY,
                       .set_up = {ACL_ENTRY, USER_NOTE, TRUSTED_ORIGIN, LABEL, RAW_SOCKETS}},
        // Digests of the old bytes, which IMA would refuse on the new ones.
        AttributeCase {.name = "ImaAndEvmLeftOut",
                       .set_up = {USER_NOTE,
                                  {"setfattr", "-n", "security.ima", "-v", "0x0404aabbccdd"},
                                  {"setfattr", "-n", "security.evm", "-v", "0x0201020304"}},
                       .not_kept = {"security.ima", "security.evm"}},
        // The directory's default ACL gives the new file one at its birth;
        // the old file had none, and neither has the new one.
        AttributeCase {.name = "InheritedAclRemoved",
                       .set_up = {USER_NOTE},
                       .on_directory = {"setfacl", "-d", "-m", "u:nobody:rwx"}},
        // The removal of that inherited ACL fails: the line says so, not
        // that an attribute of the target could not be kept.
        AttributeCase {.name = "InheritedAclNotRemoved",
                       .set_up = {USER_NOTE},
                       .on_directory = {"setfacl", "-d", "-m", "u:nobody:rwx"},
                       .injection = "fremovexattr:error=EIO",
                       .error = "tool: cannot remove the ACL the new file inherited from its "
                                "directory: Input/output error"},
        // nobody keeps the ACL and user.* on its own file, read-only as the
        // old one was; trusted.* it cannot even see.
        AttributeCase {.name = "ReadOnlyFileAsNobody",
                       .mode = 0555,
                       .set_up = {ACL_ENTRY, USER_NOTE, TRUSTED_ORIGIN},
                       .as_nobody = true,
                       .not_kept = {"trusted.origin"}},
        // Only root may give a file a capability.
        AttributeCase {.name = "CapabilityAsNobody",
                       .set_up = {RAW_SOCKETS},
                       .as_nobody = true,
                       .error = "tool: cannot keep attribute security.capability: Operation not "
                                "permitted"},
        AttributeCase {
            .name = "AclRefused",
            .set_up = {ACL_ENTRY},
            .injection = "fsetxattr:error=EPERM",
            .error =
                "tool: cannot keep attribute system.posix_acl_access: Operation not permitted"},
        AttributeCase {.name = "UserAttributeRefused",
                       .set_up = {USER_NOTE},
                       .injection = "fsetxattr:error=ENOSPC",
                       .error = "tool: cannot keep attribute user.note: No space left on device"},
        // As an SELinux policy refuses a label: the new file keeps what its
        // directory gave it (here none), and the run completes.
        AttributeCase {.name = "LabelRefused",
                       .set_up = {LABEL},
                       .injection = "fsetxattr:error=EACCES",
                       .not_kept = {"security.selinux"}}),
    CaseName {});

} // namespace

// The advice for a folder closed to writing fits why it is closed: a
// change of permissions is offered only for the user's own folder, never
// for a read-only file system or another user's folder, where it cannot
// help. The choice on its own, then yv-demo's state folder as a person
// meets it (on a read-only mount and in another user's folder, which only
// root can set up: skipped otherwise).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/launch_program.h"
#include "tests/support/run_program.h"
#include "tools/cli/folder_advice.h"

namespace {

constexpr uid_t kMe = 1000;
constexpr uid_t kSomeoneElse = 1001;

TEST(ClosedFolderAdvice, FollowsWhyTheFolderIsClosed) {
    struct Case {
        int why;
        cli::FolderOwner owner;
        const char* advice;
    };
    const Case cases[] = {
        {EROFS, {kMe, "me"},
         "/m/s is on a file system mounted read-only: give --state a folder on a writable file system"},
        {EROFS, {kSomeoneElse, "ann"},
         "/m/s is on a file system mounted read-only: give --state a folder on a writable file system"},
        {EACCES, {kSomeoneElse, "ann"}, "/m/s belongs to the user ann: give --state a folder of your own"},
        {EACCES, {kSomeoneElse, ""}, "/m/s belongs to the user with id 1001: give --state a folder of your own"},
        {EACCES, {kMe, "me"}, "let this user write there (chmod u+w '/m/s'), or give --state another folder"},
        // Neither permissions nor the mount: only another folder is sure
        // to help (an immutable folder, say).
        {EPERM, {kMe, "me"}, "give --state another folder"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::ClosedFolderAdvice("/m/s", c.why, c.owner, kMe, "give --state"), c.advice)
            << c.why << " " << c.owner.uid;
    }
    // The command is one the user can copy, whatever the folder's name holds.
    EXPECT_EQ(cli::ClosedFolderAdvice("/m/it's $HOME", EACCES, {kMe, "me"}, kMe, "give --state"),
              "let this user write there (chmod u+w '/m/it'\\''s $HOME'), or give --state another folder");
}

constexpr long long kNobody = 65534;

// A state folder with a finger enrolled, for a verification to write in.
class ClosedStateFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "only root can mount a folder read-only or act as another user";
        ASSERT_FALSE(root_.path().empty());
        // Open to every user on the way to it, as a shared folder is.
        ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
        const test::Launched enrol =
            test::LaunchProgram(YV_DEMO_PATH, {"--state", state_, "enroll", "alice", "--finger", "3"});
        ASSERT_EQ(enrol.status, 0) << enrol.err;
    }

    test::Launched Verify(const test::Launch& launch) const {
        return test::LaunchProgram(YV_DEMO_PATH, {"--state", state_, "verify", "--finger", "3"}, launch);
    }

    test::TempFolder root_{"yv-folder-advice"};
    const std::string state_ = root_.path() + "/state";
};

TEST_F(ClosedStateFolder, OnAReadOnlyFileSystemTheAdviceIsAnotherFileSystem) {
    test::Launch launch;
    launch.read_only = state_;
    const test::Launched run = Verify(launch);
    if (run.status == test::kCannotSetUp) GTEST_SKIP() << "no read-only mount can be made here";
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "yv-demo: cannot write in the state folder " + state_ +
                           " (Read-only file system): " + state_ +
                           " is on a file system mounted read-only: give --state a folder on a writable file system\n");
}

// Another user's folder that this user may read (and lock) but not write.
TEST_F(ClosedStateFolder, InAnotherUsersFolderTheAdviceIsAFolderOfYourOwn) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(state_)) {
        ASSERT_EQ(chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644), 0) << entry.path();
    }
    ASSERT_EQ(chmod(state_.c_str(), 0755), 0);
    test::Launch launch;
    launch.user = kNobody;
    const test::Launched run = Verify(launch);
    EXPECT_EQ(run.status, 1) << run.err;
    const passwd* owner = getpwuid(0);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(run.err, "yv-demo: cannot write in the state folder " + state_ + " (Permission denied): " + state_ +
                           " belongs to the user " + owner->pw_name + ": give --state a folder of your own\n");
}

}  // namespace

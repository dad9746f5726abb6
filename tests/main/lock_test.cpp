// The single-instance lock file.
#include "main/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file.h"

namespace {

namespace fs = std::filesystem;
using orvel::LockOutcome;

TEST(LockFileName, takes_the_tag_and_refuses_paths) {
  struct Case {
    const char* tag;
    const char* name;  // null: refused
  } cases[] = {
      {"", "instance.lock"}, {"b", "instanceb.lock"}, {"-2.x", "instance-2.x.lock"},
      {"a/b", nullptr},      {"/tmp/x", nullptr},     {"..", nullptr},
      {"x..y", nullptr},     {"a\\b", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    auto name = orvel::lock_file_name(c.tag);
    if (c.name) {
      ASSERT_TRUE(name) << name.error();
      EXPECT_EQ(*name, c.name);
    } else {
      EXPECT_FALSE(name);
    }
  }
}

class Lock : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvel-lock-XXXXXX").string();
    // mkdtemp writes the real name over the X's in tmpl, which is why dir is taken from it
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

TEST_F(Lock, a_second_holder_is_refused_until_the_first_lets_go) {
  fs::path path = dir / "instance.lock";
  ASSERT_TRUE(base::atomic_write(path, "keep", 0644));
  {
    auto first = orvel::try_lock_file(path);
    ASSERT_EQ(first.outcome, LockOutcome::Held);
    int flags = ::fcntl(first.file.fd(), F_GETFD);
    // Without close-on-exec a program started by the holder would inherit the descriptor and could
    // keep the lock alive after the holder ends.
    EXPECT_TRUE(flags & FD_CLOEXEC);
    // This second try comes from the same process, so the lock must belong to the open file and
    // not to the process.
    EXPECT_EQ(orvel::try_lock_file(path).outcome, LockOutcome::Busy);
    // Never truncated.
    EXPECT_EQ(base::read_file(path).value(), "keep");
  }
  // The file still exists; what counts is that closing the first descriptor released the lock.
  EXPECT_EQ(orvel::try_lock_file(path).outcome, LockOutcome::Held);
}

TEST_F(Lock, an_unopenable_file_lets_the_start_go_on) {
  EXPECT_EQ(orvel::try_lock_file(dir / "missing/instance.lock").outcome, LockOutcome::Unusable);
}

// Two runs must never share a data folder: a lock behind a link that is refused
// ends the start, while the person's own link is followed and locked.
TEST_F(Lock, a_link_to_another_users_file_ends_the_start_and_the_persons_own_link_is_locked) {
  const fs::path own = dir / "elsewhere.lock";
  ASSERT_TRUE(base::atomic_write(own, ""));
  fs::create_symlink(own, dir / "instancemine.lock");
  {
    auto held = orvel::try_lock_file(dir / "instancemine.lock");
    ASSERT_EQ(held.outcome, LockOutcome::Held);
    EXPECT_EQ(orvel::try_lock_file(own).outcome, LockOutcome::Busy) << "the linked file itself is locked";
    EXPECT_EQ(fs::symlink_status(dir / "instancemine.lock").type(), fs::file_type::symlink);
  }

  if (::geteuid() != 0) GTEST_SKIP() << "making another user's file takes root";
  const fs::path others = dir / "others.lock";
  ASSERT_TRUE(base::atomic_write(others, ""));
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  fs::create_symlink(others, dir / "instancet2.lock");
  auto refused = orvel::try_lock_file(dir / "instancet2.lock");
  EXPECT_EQ(refused.outcome, LockOutcome::Refused);
  EXPECT_NE(refused.reason.find("a link to another user's file"), std::string::npos) << refused.reason;
  ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
  ::setenv("VESK_INSTANCE_TAG", "t2", 1);
  EXPECT_FALSE(orvel::instance_lock());
  ::unsetenv("VESK_INSTANCE_TAG");
  ::unsetenv("VESK_DATA_DIR");
  EXPECT_NE(base::read_file(dir / "vesk.log").value_or("").find("instance lock refused"), std::string::npos);
}

TEST_F(Lock, the_process_lock_uses_the_tag_and_refuses_a_bad_one) {
  ::setenv("VESK_DATA_DIR", dir.c_str(), 1);
  ::setenv("VESK_INSTANCE_TAG", "../x", 1);
  EXPECT_FALSE(orvel::instance_lock());
  EXPECT_FALSE(fs::exists(dir.parent_path() / "x.lock"));

  ::setenv("VESK_INSTANCE_TAG", "t1", 1);
  EXPECT_TRUE(orvel::instance_lock());
  // The result above was only looked at, yet the lock is still held: it outlives the call.
  EXPECT_EQ(orvel::try_lock_file(dir / "instancet1.lock").outcome, LockOutcome::Busy);
  // Another tag is another instance.
  EXPECT_EQ(orvel::try_lock_file(dir / "instance.lock").outcome, LockOutcome::Held);
  ::unsetenv("VESK_INSTANCE_TAG");
  ::unsetenv("VESK_DATA_DIR");
}

}  // namespace

// The kernel settings that tests change come back as they were, even when
// the test that changed them is killed at any moment.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "hostile.h"
#include "process.h"

namespace dizdig::testing {
namespace {

// The settings the rows change, each to the value it does not have.
const std::vector<std::string> names = {
    "fs/protected_symlinks", "fs/protected_regular", "fs/protected_fifos"};

std::vector<std::string> values_now() {
  std::vector<std::string> values;
  values.reserve(names.size());
  for (const std::string& name : names) {
    values.push_back(read_file("/proc/sys/" + name).value_or("unreadable\n"));
  }
  return values;
}

// The rows' own lock and journal: a row holds the suite's lock throughout,
// so that no other test on the kernel can take it between the kill of a
// child and the row's check, and put the values back before the row does.
sysctl_places places_in(const std::string& dir) {
  return {.lock = "dizdig-test-sysctl-row-" + std::to_string(getpid()),
          .journal = dir + "/journal",
          .at = {}};
}

// Writes `before` back under the suite's lock (held by the caller), so that
// a row that fails leaves the machine as it found it.
void put_back(const std::vector<std::string>& before) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (values_now()[i] != before[i]) {
      write_file("/proc/sys/" + names[i], before[i]);
    }
  }
}

class Sysctl : public in_temp_dir {
 protected:
  // Takes the suite's lock and reads the settings as found; the wanted
  // values are the others. Skips where they cannot be written.
  void SetUp() override {
    in_temp_dir::SetUp();
    suite_lock_.emplace(std::vector<std::pair<std::string, std::string>> {});
    if (!suite_lock_->refused().empty()) {
      // A journal refused is a failure already, after which a skip would
      // not keep the rows from running: the set-up ends there.
      ASSERT_FALSE(HasFailure()) << suite_lock_->refused();
      GTEST_SKIP() << suite_lock_->refused();
    }
    before_ = values_now();
    // A kill of this test, whose rows change the settings under a journal
    // of their own, leaves the suite's journal for the next holder.
    if (const std::string why = suite_lock_->journal_as_found(names);
        !why.empty()) {
      GTEST_SKIP() << why;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      wanted_.emplace_back(names[i], before_[i] == "0\n" ? "1" : "0");
    }
    const sysctl_settings probe(wanted_, places_in(dir_));
    if (!probe.refused().empty()) {
      GTEST_SKIP() << probe.refused();
    }
  }

  // Puts back, still under the suite's lock, what a failing row left.
  void TearDown() override {
    if (!before_.empty()) {
      put_back(before_);
    }
    suite_lock_.reset();
    in_temp_dir::TearDown();
  }

  std::optional<sysctl_settings> suite_lock_;
  std::vector<std::string> before_;  ///< as read from /proc/sys, with '\n'
  std::vector<std::pair<std::string, std::string>> wanted_;
};

// A child takes the settings and is killed by its PID at a step of the
// change; the next holder of the lock puts back the values found before the
// child, and removes the journal.
TEST_F(Sysctl, TheNextHolderPutsBackWhatAKilledHolderChanged) {
  struct kill_case {
    const char* name;
    const char* step;             // where the child stops, to be killed
    std::array<bool, 3> changed;  // the settings that hold the wanted values
  };
  const std::vector<kill_case> rows = {
      {.name = "killed with the journal written, nothing changed yet",
       .step = "journal written",
       .changed = {false, false, false}},
      {.name = "killed with one of three changed",
       .step = "changed 1",
       .changed = {true, false, false}},
      {.name = "killed with all three changed, as the test runs",
       .step = "changed 3",
       .changed = {true, true, true}},
      {.name = "killed with one of three put back, at the test's end",
       .step = "put back 1",
       .changed = {false, true, true}},
  };
  for (const kill_case& row : rows) {
    SCOPED_TRACE(row.name);
    sysctl_places places = places_in(dir_);
    std::array<int, 2> ready {};
    ASSERT_EQ(pipe2(ready.data(), O_CLOEXEC), 0) << reason(errno);
    places.at = [&ready, &row](const std::string& step) {
      if (step == row.step) {
        (void)write(ready[1], "k", 1);
        while (true) {
          pause();
        }
      }
    };
    const pid_t child = start_child([&wanted = wanted_, &places] {
      const sysctl_settings settings(wanted, places);
      return 3;  // the step never came
    });
    (void)close(ready[1]);
    pollfd wait {.fd = ready[0], .events = POLLIN, .revents = 0};
    char byte = 0;
    const auto limit = std::chrono::milliseconds(default_time_limit);
    const bool seen = poll(&wait, 1, static_cast<int>(limit.count())) == 1 &&
                      read(ready[0], &byte, 1) == 1;
    (void)close(ready[0]);
    ASSERT_EQ(kill(child, SIGKILL), 0) << reason(errno);
    const int status = finish_child(child, row.name,
                                    deadline_clock::now() + default_time_limit);
    ASSERT_TRUE(seen) << "the child never reached " << row.step;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The kill landed where the row says.
    ASSERT_TRUE(std::filesystem::exists(places.journal));
    const std::vector<std::string> left = values_now();
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(left[i],
                row.changed.at(i) ? wanted_[i].second + "\n" : before_[i])
          << names[i] << " as the child was killed";
    }
    {
      places.at = {};
      const sysctl_settings next({}, places);
      EXPECT_EQ(next.refused(), "");
      EXPECT_EQ(values_now(), before_);
      EXPECT_FALSE(std::filesystem::exists(places.journal));
    }
    put_back(before_);
  }
}

// A journal that the suite's writer cannot have left whole is not acted on:
// the holder that finds it fails, and leaves it and the settings as they are.
TEST_F(Sysctl, TrustsOnlyAWholeJournalThatRootAloneWrote) {
  struct planted_case {
    const char* name;
    std::string text;  // the journal's bytes
    mode_t mode;
    bool nobodys;         // given to the user nobody
    const char* failure;  // what the holder's failure says
    std::filesystem::file_type type = std::filesystem::file_type::regular;
  };
  const std::string heading = "dizdig test sysctl journal\n";
  // Each would set the first setting to the value it does not have.
  const std::string line =
      "/proc/sys/" + wanted_[0].first + "\t" + wanted_[0].second + "\n";
  const std::string outside = dir_ + "/outside";
  write_file(outside, "as it was\n");
  const std::vector<planted_case> rows = {
      {.name = "cut short before its end line",
       .text = heading + line,
       .mode = 0600,
       .nobodys = false,
       .failure = "is not a whole journal"},
      {.name = "cut short in its end line",
       .text = heading + line + "end",
       .mode = 0600,
       .nobodys = false,
       .failure = "is not a whole journal"},
      {.name = "an end that counts another number of settings",
       .text = heading + line + "end 2\n",
       .mode = 0600,
       .nobodys = false,
       .failure = "is not a whole journal"},
      {.name = "a line after its end",
       .text = heading + "end 0\n" + line,
       .mode = 0600,
       .nobodys = false,
       .failure = "is not a whole journal"},
      {.name = "without its heading",
       .text = line + "end 1\n",
       .mode = 0600,
       .nobodys = false,
       .failure = "is not a whole journal"},
      {.name = "a file outside /proc/sys",
       .text = heading + outside + "\tchanged\n" + line + "end 2\n",
       .mode = 0600,
       .nobodys = false,
       .failure = "is not a whole journal"},
      {.name = "a way out of /proc/sys",
       .text = heading + "/proc/sys/.." + outside + "\tchanged\n" + line +
               "end 2\n",
       .mode = 0600,
       .nobodys = false,
       .failure = "is not a whole journal"},
      {.name = "whole, but another user's",
       .text = heading + line + "end 1\n",
       .mode = 0600,
       .nobodys = true,
       .failure = "is no journal that root alone wrote"},
      {.name = "whole, but writable by others",
       .text = heading + line + "end 1\n",
       .mode = 0602,
       .nobodys = false,
       .failure = "is no journal that root alone wrote"},
      {.name = "a symlink to a whole journal of root's",
       .text = heading + line + "end 1\n",
       .mode = 0644,
       .nobodys = false,
       .failure = "cannot be opened",
       .type = std::filesystem::file_type::symlink},
      {.name = "a FIFO of root's, which no writer opens",
       .text = "",
       .mode = 0644,
       .nobodys = false,
       .failure = "is no journal that root alone wrote",
       .type = std::filesystem::file_type::fifo},
  };
  for (const planted_case& row : rows) {
    SCOPED_TRACE(row.name);
    const sysctl_places places = places_in(dir_);
    const std::string target = dir_ + "/target";
    if (row.type == std::filesystem::file_type::fifo) {
      ASSERT_EQ(mkfifo(places.journal.c_str(), row.mode), 0) << reason(errno);
    } else if (row.type == std::filesystem::file_type::symlink) {
      write_file(target, row.text);
      std::filesystem::create_symlink(target, places.journal);
    } else {
      write_file(places.journal, row.text);
    }
    ASSERT_EQ(chmod(places.journal.c_str(), row.mode), 0) << reason(errno);
    if (row.nobodys) {
      const std::optional<user> other = nobody();
      if (!other) {
        GTEST_SKIP() << "there is no user nobody";
      }
      ASSERT_EQ(chown(places.journal.c_str(), other->uid, other->gid), 0)
          << reason(errno);
    }
    ::testing::TestPartResultArray failures;
    std::string refused;
    {
      const ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::
              INTERCEPT_ONLY_CURRENT_THREAD,
          &failures);
      const sysctl_settings next({}, places);
      refused = next.refused();
    }
    EXPECT_EQ(failures.size(), 1);
    EXPECT_NE(refused.find(row.failure), std::string::npos) << refused;
    EXPECT_EQ(values_now(), before_);
    EXPECT_EQ(read_file(outside), "as it was\n");
    EXPECT_EQ(std::filesystem::symlink_status(places.journal).type(), row.type);
    if (row.type != std::filesystem::file_type::fifo) {
      EXPECT_EQ(read_file(places.journal), row.text);
    }
    (void)unlink(places.journal.c_str());
    (void)unlink(target.c_str());
    put_back(before_);
  }
}

// The suite's last step: whatever a test killed by CTest's time limit left
// in the journal is put back, and nothing is left to put back.
TEST(SysctlAtTheEnd, PutsBackWhatAKilledTestLeft) {
  const sysctl_settings lock({});
  if (!lock.refused().empty() && geteuid() != 0) {
    GTEST_SKIP() << lock.refused();
  }
  EXPECT_EQ(lock.refused(), "");
  EXPECT_FALSE(std::filesystem::exists(sysctl_places {}.journal));
}

}  // namespace
}  // namespace dizdig::testing

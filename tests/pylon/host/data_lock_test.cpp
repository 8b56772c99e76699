#include "pylon/host/data_lock.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace pylon {
namespace {

class DataLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pylon-lock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST_F(DataLockTest, OneHolderAtATimeWhoseErrorNamesTheFolderAndPid) {
  std::optional<DataLock> first;
  {
    auto lock = DataLock::Take(dir_);
    ASSERT_TRUE(lock.has_value()) << lock.error().Text();
    first.emplace(std::move(*lock));
  }
  std::ifstream pidFile(dir_ + "/pylon.lock");
  std::string written;
  std::getline(pidFile, written);
  EXPECT_EQ(written, std::to_string(::getpid()));

  // Locks belong to open files, so a second take in this very process is
  // refused as another process's would be.
  auto second = DataLock::Take(dir_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(),
            "Data folder " + dir_ + " is in use by process " + std::to_string(::getpid()));

  first.reset();
  auto third = DataLock::Take(dir_);
  EXPECT_TRUE(third.has_value()) << third.error().Text();
}

TEST_F(DataLockTest, AFolderThatIsNotThereIsAnError) {
  auto lock = DataLock::Take(dir_ + "/missing");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().Text(),
            "Failed to lock data folder " + dir_ + "/missing: No such file or directory");
}

}  // namespace
}  // namespace pylon

/*
 * Checks that ContentModuleFolder::create writes the module into a new private folder, that the
 * folder disappears with its owner, and that creating one clears away folders left by earlier
 * shells. Each test works under its own temporary parent, so that clearing reaches nothing outside
 * it. Name, age and lock decide whether a folder is left alone, and the tests vary these with
 * left_folder and flock.
 */
#include "framework/gtk/content_module.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "file_helpers.h"

namespace tavro::fw::gtk {
namespace {

namespace fs = std::filesystem;
using namespace testing_files;

class ContentModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
    // string holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "tavro-content-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    parent_ = pattern;
  }
  void TearDown() override {
    // The error_code form does not throw on a file system error, so a failed clean-up cannot hide
    // the test's own result.
    std::error_code ignored;
    fs::remove_all(parent_, ignored);
  }

  // A folder as a shell leaves it, last changed `age` ago.
  fs::path left_folder(const std::string& name, std::chrono::seconds age) {
    const fs::path folder = parent_ / name;
    fs::create_directory(folder);
    std::ofstream(folder / "libtavro-content.so") << "old";
    // Set last, because creating the file inside would move the folder's time back to now.
    fs::last_write_time(folder, fs::file_time_type::clock::now() - age);
    return folder;
  }

  fs::path parent_;
  // The zero byte in the middle would cut the file short if the bytes were ever handled as a C
  // string.
  const std::vector<std::uint8_t> module_ = {0x7F, 'E', 'L', 'F', 0, 1, 2, 3, 0xFF};
};

TEST_F(ContentModuleTest, WritesThePrivateFolderAndRemovesItAtTheEnd) {
  fs::path folder;
  {
    auto created = ContentModuleFolder::create(parent_, module_);
    ASSERT_TRUE(created.ok()) << created.error();
    folder = (*created)->path();
    EXPECT_EQ(folder.parent_path(), parent_);
    EXPECT_TRUE(folder.filename().string().starts_with("tavro-content-"));
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions: everything for the owner,
    // nothing for others.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(names_in(folder), std::set<std::string>{"libtavro-content.so"});
    EXPECT_EQ(read_file(folder / "libtavro-content.so"),
              std::string(module_.begin(), module_.end()));
  }
  // The owner went out of scope with the block above, and the folder had to go with it.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(ContentModuleTest, RemovesOnlyFoldersThatNoShellHolds) {
  using std::chrono::hours;
  using std::chrono::seconds;
  const fs::path abandoned = left_folder("tavro-content-AAAAAA", hours(2));
  const fs::path held = left_folder("tavro-content-BBBBBB", hours(2));
  const fs::path starting = left_folder("tavro-content-CCCCCC", seconds(1));
  const fs::path other = left_folder("something-else", hours(2));
  // A running shell holds its folder's lock for as long as it runs.
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  // A flock belongs to the open file description, so it also blocks a second open of the folder
  // within this process. That lets one test play both shells.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  auto created = ContentModuleFolder::create(parent_, module_);
  ::close(lock);
  ASSERT_TRUE(created.ok()) << created.error();
  // Only the old, unlocked folder with the right name goes. The others stay for one reason each: a
  // held lock, an age of one second, and a foreign name.
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(starting));
  EXPECT_TRUE(fs::exists(other));

  // The new folder is held too: another shell starting now leaves it alone,
  // however old it looks.
  fs::last_write_time((*created)->path(), fs::file_time_type::clock::now() - hours(2));
  auto second = ContentModuleFolder::create(parent_, module_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(fs::exists((*created)->path()));
}

TEST_F(ContentModuleTest, AFolderThatCannotBeMadeFailsWithItsPath) {
  // The parent is not created on the way, and the error names that parent, not the folder that
  // would have gone into it.
  const auto created = ContentModuleFolder::create(parent_ / "missing", module_);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(),
            "No such file or directory at path \"" + (parent_ / "missing").string() + "\"");
}

}  // namespace
}  // namespace tavro::fw::gtk

#include "platform/instance.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "file_helpers.h"
#include "instance_helpers.h"

// The instance on POSIX systems: the data folder's mode and links, runtime
// and temporary folders, and the socket's address; the contract both systems
// keep is in instance_test.cpp.

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing_instance;

void set_or_unset(const char* name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

std::string value_of(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Each test claims the instance of a data folder of its own, with a
// runtime folder of its own.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavro-instance-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::create_directory(root_ / "runtime");
    saved_runtime_ = value_of("XDG_RUNTIME_DIR");
    saved_tmp_ = value_of("TMPDIR");
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
  }
  void TearDown() override {
    set_or_unset("XDG_RUNTIME_DIR", saved_runtime_);
    set_or_unset("TMPDIR", saved_tmp_);
    fs::remove_all(root_);
  }
  fs::path folder() const { return root_ / "data" / kIdentifier; }
  fs::path socket() const { return folder() / std::string(kInstanceFileNames[1]); }
  fs::path lock() const { return folder() / std::string(kInstanceFileNames[0]); }

  fs::path root_;
  std::string saved_runtime_, saved_tmp_;
};

TEST_F(InstanceTest, ADataFolderThatIsALinkIsNeverUsedAndOneOpenToOthersIsClosed) {
  // The link's target is the user's folder of documents: it keeps its mode
  // and gets nothing of the instance's.
  const fs::path documents = root_ / "Documentos";
  fs::create_directory(documents);
  fs::permissions(documents, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& folder, const fs::path& target);
  };
  const Case cases[] = {
      {"a link to the user's documents",
       [](const fs::path& folder, const fs::path& target) {
         fs::create_directory_symlink(target, folder);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "data");
    fs::create_directory(root_ / "data");
    c.spoil(folder(), documents);
    auto claim = claim_instance(folder(), 200ms);
    ASSERT_TRUE(std::holds_alternative<InstanceUnavailable>(claim));
    const auto& unavailable = std::get<InstanceUnavailable>(claim);
    EXPECT_FALSE(unavailable.held_elsewhere);
    EXPECT_NE(unavailable.reason.find(folder().string()), std::string::npos) << unavailable.reason;
  }
  EXPECT_EQ(fs::status(documents).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(fs::is_empty(documents));

  fs::remove_all(root_ / "data");
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::all);
  auto instance = held(claim_instance(folder()));
  ASSERT_TRUE(instance);
  EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Where the lock lived before (the runtime folder, else the temporary
// folder, which others can write), and what another user could plant
// there, no longer matters: every start on one data folder meets at its
// lock.
TEST_F(InstanceTest, StartsWithDifferentRuntimeFoldersOnOneDataFolderMeet) {
  fs::create_directory(root_ / "other-runtime");
  fs::create_directory(root_ / "tmp");
  // What the temporary folder held where the lock used to be: a file that
  // kept the folder from being made.
  testing_files::write_file(
      root_ / "tmp" / (std::string(kIdentifier) + "-" + std::to_string(::geteuid())), "planted");
  auto first = held(claim_instance(folder()));
  ASSERT_TRUE(first);
  first->serve([] { return true; });
  struct Start {
    const char* name;
    const char* runtime;  // under the test's folder; null: none
  };
  const Start starts[] = {{"another runtime folder", "other-runtime"},
                          {"no runtime folder", nullptr}};
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    set_or_unset("XDG_RUNTIME_DIR", start.runtime ? (root_ / start.runtime).string() : "");
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_instance(folder())));
  }
}

TEST_F(InstanceTest, ALockFileThatIsNotThisUsersOwnStillLocks) {
  fs::create_directories(folder());
  fs::permissions(folder(), fs::perms::owner_all);
  testing_files::write_file(lock(), "");
  if (::geteuid() == 0) {
    // Another user's file, readable to the user only (the administrator
    // can plant one in the user's folder).
    ASSERT_EQ(::chown(lock().c_str(), 65534, 65534), 0);
  }
  fs::permissions(lock(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto first = held(claim_instance(folder()));
  ASSERT_TRUE(first);
  first->serve([] { return true; });
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_instance(folder())));
  first.reset();

  // A link in the lock's place is not followed, and no start runs beside
  // whatever may be behind it: each says why and does not start.
  fs::remove(lock());
  testing_files::write_file(root_ / "elsewhere", "kept");
  fs::create_symlink(root_ / "elsewhere", lock());
  auto refused = claim_instance(folder(), 0ms);
  ASSERT_TRUE(std::holds_alternative<InstanceUnavailable>(refused));
  EXPECT_TRUE(std::get<InstanceUnavailable>(refused).held_elsewhere);
  EXPECT_EQ(testing_files::read_file(root_ / "elsewhere"), "kept");
}

TEST_F(InstanceTest, ADataFolderTooDeepForASocketsAddressServes) {
  // A socket's address holds about a hundred bytes; a home can be deeper.
  fs::path deep = root_;
  for (int i = 0; i < 6; ++i) deep /= std::string(30, static_cast<char>('a' + i));
  const fs::path data = deep / kIdentifier;
  auto first = held(claim_instance(data));
  ASSERT_TRUE(first);
  first->serve([] { return true; });
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim_instance(data)));
}


}  // namespace
}  // namespace tavro::platform

/*
 * Checks where the web engine's data and cache folders are placed, how a former folder's contents
 * are brought into the new one, and how both folders are made ready for use. The placing tests
 * feed web_data_folders() a made-up environment; the rest work on real files under a temporary
 * root. move_folder() takes the rename it uses as an argument, which lets tests imitate a second
 * disk, a full one or a swap in mid-move. prepare_web_data() is then tested on top of it, for the
 * modes it sets and for refusing paths that are links or another user's.
 */
#include "framework/web_data.h"

// The data folders are the Linux window layer's: the suite speaks POSIX
// (modes, links, mkdtemp) and has nothing to check on Windows.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "file_helpers.h"
#include "platform/fs.h"
#include "platform/instance.h"

namespace tavro::fw {
namespace {

namespace fs = std::filesystem;
using namespace testing_files;

// Stands in for the process environment, so tests neither read nor change the real one. The map is
// copied into the lookup and may be a temporary. A name that is absent gives nullopt, while one
// set to "" gives an empty string, and the two are tested apart.
EnvironmentLookup environment(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Permission bits without the file type, or 0 when the path can't be read, which equals none of
// the modes expected here. stat() follows links, so use this on the real file and not on a link to
// it.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Each home has its own fallback below HOME. In the last row an empty value and the relative
// "cache" are both passed over, giving the same folders as when neither is set.
TEST(WebDataFolders, FollowTheUsersHomesAndTheirFallbacks) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> values;
    const char* data;
    const char* cache;
  };
  const Case cases[] = {
      {"both homes set",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}},
       "/d/example.tavro.app",
       "/c/example.tavro.app"},
      {"neither set",
       {{"HOME", "/h"}},
       "/h/.local/share/example.tavro.app",
       "/h/.cache/example.tavro.app"},
      {"empty and relative values are ignored",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}, {"XDG_CACHE_HOME", "cache"}},
       "/h/.local/share/example.tavro.app",
       "/h/.cache/example.tavro.app"},
  };
  for (const Case& c : cases) {
    auto folders = web_data_folders("example.tavro.app", environment(c.values));
    ASSERT_TRUE(folders) << c.what << ": " << folders.error();
    EXPECT_EQ(folders->data, fs::path(c.data)) << c.what;
    EXPECT_EQ(folders->cache, fs::path(c.cache)) << c.what;
  }
}

TEST(WebDataFolders, RefuseNamesThatAreNotOneFolderAndAMissingHome) {
  const auto env = environment({{"HOME", "/h"}});
  // The name must stay a single folder below the data home, so anything that could climb out or go
  // deeper is refused. The backslash is refused too, although POSIX allows it in a name.
  for (const char* name : {"", ".", "..", "a/b", "../x", "a\\b"}) {
    EXPECT_FALSE(web_data_folders(name, env)) << "`" << name << "`";
  }
  EXPECT_FALSE(web_data_folders("example.tavro.app", environment({})));
  // A relative HOME counts as none, since the folders would then depend on the directory the
  // program was started from.
  EXPECT_FALSE(web_data_folders("example.tavro.app", environment({{"HOME", "relative"}})));
}

// Gives each test its own root with paths for the former folder, the new one and the staging
// folder inside it. None of the three exists until a test or the code under test makes it.
class WebDataMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp() replaces the X characters
    // in place.
    char pattern[] = "/tmp/tavro-web-data-XXXXXX";
    root_ = ::mkdtemp(pattern);
    from_ = root_ / "tavro-desktop";
    to_ = root_ / "example.tavro.app";
    staging_ = to_ / ".copying-in";
  }
  // remove_all() deletes links themselves and doesn't follow them, so planted links do no harm
  // here.
  void TearDown() override { fs::remove_all(root_); }

  // A store as the engine leaves it: nested folders, a link and some bytes.
  void make_store(const fs::path& folder) {
    fs::create_directories(folder / "localstorage");
    write_file(folder / "localstorage" / "https_app.tavro.example_0.localstorage", "values");
    fs::create_directories(folder / "databases" / "indexeddb");
    write_file(folder / "databases" / "indexeddb" / "IndexedDB.sqlite3", std::string(70000, 'x'));
    // The link is relative, so it still leads to the store's own localstorage after the folder has
    // moved.
    fs::create_symlink("localstorage", folder / "link");
  }

  // Compares contents as well as names, so a file cut short is noticed. The top-level names must
  // match exactly: anything left over beside the store fails too.
  void expect_whole_store(const fs::path& folder) {
    EXPECT_EQ(read_file(folder / "localstorage" / "https_app.tavro.example_0.localstorage"),
              "values");
    EXPECT_EQ(read_file(folder / "databases" / "indexeddb" / "IndexedDB.sqlite3"),
              std::string(70000, 'x'));
    // Reads the link's own text, which fails if a copy has followed the link and put a folder in
    // its place.
    EXPECT_EQ(fs::read_symlink(folder / "link"), fs::path("localstorage"));
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"localstorage", "databases", "link"}));
  }

  // The system's rename, except that moving `from_` to `to_` crosses file
  // systems, as it does when the two lie on different disks.
  Rename across_devices() {
    return [this](const fs::path& from, const fs::path& to) {
      if (from == from_) return std::make_error_code(std::errc::cross_device_link);
      return system_rename(from, to);
    };
  }

  fs::path root_, from_, to_, staging_;
};

// Both ways must end in the same state. The new folder is removed after each round so that the
// second one also starts without it.
TEST_F(WebDataMoveTest, MovesTheFormerFolderWholeOnOneFileSystemAndAcross) {
  for (bool across : {false, true}) {
    make_store(from_);
    auto moved = across ? move_folder(from_, to_, across_devices()) : move_folder(from_, to_);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, FolderMove::moved);
    expect_whole_store(to_);
    EXPECT_FALSE(fs::exists(from_));
    EXPECT_FALSE(fs::exists(staging_));
    fs::remove_all(to_);
  }
}

TEST_F(WebDataMoveTest, AnEmptyNewFolderIsFilledAndOneWithDataLeavesTheFormerAlone) {
  make_store(from_);
  fs::create_directory(to_);
  ASSERT_EQ(move_folder(from_, to_).value(), FolderMove::moved);
  expect_whole_store(to_);

  make_store(from_);
  // A marker only the former folder has: it shows afterwards that nothing was merged into the new
  // folder and nothing was lost from the old one.
  write_file(from_ / "only-in-former", "x");
  ASSERT_EQ(move_folder(from_, to_).value(), FolderMove::left_alone);
  EXPECT_TRUE(fs::exists(from_ / "only-in-former"));
  EXPECT_FALSE(fs::exists(to_ / "only-in-former"));
  expect_whole_store(to_);

  fs::remove_all(from_);
  // Not a failure: a start with no former folder is an ordinary one, and the new folder's data
  // stays as it is.
  EXPECT_EQ(move_folder(from_, to_).value(), FolderMove::nothing_to_move);
}

TEST_F(WebDataMoveTest, AMoveCutShortIsDoneWholeNextTime) {
  // A copy across file systems killed half-way left a partial staging folder.
  make_store(from_);
  // This also creates to_, holding nothing but the staging folder. Such a leftover must not count
  // as data, or the answer would be left_alone and the former store would never arrive.
  fs::create_directories(staging_ / "localstorage");
  write_file(staging_ / "localstorage" / "half", "x");
  ASSERT_EQ(move_folder(from_, to_, across_devices()).value(), FolderMove::moved);
  expect_whole_store(to_);
  EXPECT_FALSE(fs::exists(staging_));

  // Killed while the moved folder was being taken in: part of it is in
  // place, the rest still where it was moved to.
  fs::remove_all(to_);
  // The former folder is gone by this time, so the rest of the store exists only here. The move
  // has to be finished from inside the new folder, although `databases` is already in place and
  // from_ is missing.
  make_store(to_ / ".moving-in");
  fs::rename(to_ / ".moving-in" / "databases", to_ / "databases");
  ASSERT_EQ(move_folder(from_, to_).value(), FolderMove::moved);
  expect_whole_store(to_);
}

TEST_F(WebDataMoveTest, TheRunningShellsInstanceInTheNewFolderIsNoDataAndStays) {
  // The instance is claimed in the new folder before its data is made
  // ready: its lock and socket are there, the folder stays the same one.
  fs::create_directory(to_);
  for (std::string_view name : platform::kInstanceFileNames) write_file(to_ / name, "instance");
  // Compared after each move to prove that to_ was filled and not replaced by the renamed former
  // folder, which would take the lock and socket away from the running shell.
  const auto identity = platform::file_identity(to_);
  for (bool across : {false, true}) {
    SCOPED_TRACE(across ? "across file systems" : "one file system");
    make_store(from_);
    auto moved = across ? move_folder(from_, to_, across_devices()) : move_folder(from_, to_);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, FolderMove::moved);
    EXPECT_EQ(platform::file_identity(to_), identity);
    for (std::string_view name : platform::kInstanceFileNames) {
      EXPECT_EQ(read_file(to_ / name), "instance");
      // Set aside in the root, because expect_whole_store() accepts no names beyond the store's
      // own.
      fs::rename(to_ / name, root_ / name);
    }
    expect_whole_store(to_);
    EXPECT_FALSE(fs::exists(from_));
    // Empties the folder without deleting it, so the identity taken at the start still applies in
    // the second round.
    for (const auto& entry : fs::directory_iterator(to_)) fs::remove_all(entry.path());
    for (std::string_view name : platform::kInstanceFileNames) fs::rename(root_ / name, to_ / name);
  }
}

TEST_F(WebDataMoveTest, AFormerFolderSwappedForALinkWhileMovedIsNotEntered) {
  // Checked as a folder, then a link in its place by the time it is renamed.
  const fs::path documents = root_ / "Documentos";
  fs::create_directory(documents);
  write_file(documents / "carta.odt", "letter");
  make_store(from_);
  // Makes the swap at the last possible moment, inside the rename, after any check of from_ has
  // passed. The rename then acts on the link, so only a check made after it can notice.
  Rename swapped = [&](const fs::path& from, const fs::path& to) {
    if (from != from_) return system_rename(from, to);
    fs::remove_all(from_);
    fs::create_directory_symlink(documents, from_);
    return system_rename(from, to);
  };
  EXPECT_FALSE(move_folder(from_, to_, swapped));
  EXPECT_EQ(names_in(documents), std::set<std::string>{"carta.odt"});
  // The link is back where it stood and the new folder holds nothing, so a refused move leaves no
  // trace of itself.
  EXPECT_TRUE(fs::is_symlink(from_));
  EXPECT_TRUE(fs::is_empty(to_));
}

// Links planted where the data goes: whatever they lead to keeps its mode
// and contents, and the start is told why the folders cannot be used.
TEST_F(WebDataMoveTest, LinksPlantedInPlaceOfTheFoldersOrTheCookieFileAreNotFollowed) {
  const fs::path documents = root_ / "Documentos";
  const fs::path other = root_ / "other.sqlite";
  const WebDataFolders folders{root_ / "data" / "example.tavro.app",
                               root_ / "cache" / "example.tavro.app"};
  const WebDataFolders former{root_ / "data" / "tavro-desktop", root_ / "cache" / "tavro-desktop"};
  // The ways a path can lead to something that isn't the user's own: a symbolic link, a hard link,
  // and a file or folder owned by someone else.
  enum class Plant { link, second_name, another_users };
  struct Case {
    const char* what;
    Plant plant;
    fs::path planted;  // named in the failure
    fs::path target;   // what must stay as it was
  };
  const Case cases[] = {
      {"the data folder, a link to the documents", Plant::link, folders.data, documents},
      {"the cache folder, a link to the documents", Plant::link, folders.cache, documents},
      {"the cookie file, a link to another file", Plant::link, folders.data / kCookieFileName,
       other},
      {"the cookie file, a second name of another file", Plant::second_name,
       folders.data / kCookieFileName, other},
      {"the former data folder, a link to the documents", Plant::link, former.data, documents},
      {"the data folder, another user's", Plant::another_users, folders.data, documents},
      {"the cookie file, another user's", Plant::another_users, folders.data / kCookieFileName,
       other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the administrator can give a file away; as anyone else those
    // rows have nothing to plant.
    if (c.plant == Plant::another_users && ::geteuid() != 0) continue;
    // Every row starts from a fresh tree, as the one before may have left links or files of
    // another owner.
    for (const char* top : {"data", "cache", "Documentos"}) fs::remove_all(root_ / top);
    fs::remove_all(other);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "cache");
    fs::create_directory(documents);
    write_file(documents / "carta.odt", "letter");
    // 0755 here and 0640 for the other file. Both differ from the 0700 and 0600 that preparing
    // sets, so a followed link would show as a changed mode.
    fs::permissions(documents, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
    write_file(other, "another program's store");
    fs::permissions(other, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A planted cookie file needs its folder to be there first. In the other rows the planted path
    // is the folder itself and must still be free.
    if (c.planted.filename() == kCookieFileName) fs::create_directories(folders.data);
    fs::path kept = c.target;
    switch (c.plant) {
      case Plant::link:
        if (fs::is_directory(c.target)) {
          fs::create_directory_symlink(c.target, c.planted);
        } else {
          fs::create_symlink(c.target, c.planted);
        }
        break;
      case Plant::second_name:
        // A hard link is no link by its type, and both names share one mode. Tightening the cookie
        // file would change the other program's file as well.
        fs::create_hard_link(c.target, c.planted);
        break;
      case Plant::another_users:
        // The target is moved into place and then given away, so what must stay unchanged now
        // lives at the planted path and `kept` follows it.
        fs::rename(c.target, c.planted);
        ASSERT_EQ(::chown(c.planted.c_str(), 65534, 65534), 0);
        kept = c.planted;
        break;
    }
    const unsigned mode = mode_of(kept);

    auto prepared = prepare_web_data(folders, former);
    ASSERT_FALSE(prepared);
    EXPECT_NE(prepared.error().find(c.planted.string()), std::string::npos) << prepared.error();
    EXPECT_EQ(mode_of(kept), mode);
    if (c.target == documents) {
      EXPECT_EQ(names_in(kept), std::set<std::string>{"carta.odt"});
    } else {
      EXPECT_EQ(read_file(kept), "another program's store");
    }
    // Looks at the link and not through it: the planted entry is reported and left there, not
    // removed.
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.planted)));
  }
}

TEST_F(WebDataMoveTest, AFailedCopyKeepsTheFormerFolderAndLeavesNothingNew) {
  make_store(from_);
  // The first rename asks for a copy, and every rename after it finds the disk full. The move
  // therefore fails after the copying, when the staged data is to be put in place.
  Rename failing = [this](const fs::path& from, const fs::path&) {
    return from == from_ ? std::make_error_code(std::errc::cross_device_link)
                         : std::make_error_code(std::errc::no_space_on_device);
  };
  auto moved = move_folder(from_, to_, failing);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find(staging_.string()), std::string::npos) << moved.error();
  // The former folder may be deleted only once the new one is complete, so after this failure it
  // still holds everything.
  expect_whole_store(from_);
  EXPECT_TRUE(fs::is_empty(to_));
}

TEST_F(WebDataMoveTest, PreparedFoldersAreTheOwnersAloneAndTakeTheFormerData) {
  const WebDataFolders folders{root_ / "data" / "example.tavro.app",
                               root_ / "cache" / "example.tavro.app"};
  const WebDataFolders former{root_ / "data" / "tavro-desktop", root_ / "cache" / "tavro-desktop"};
  make_store(former.data);
  fs::create_directories(former.cache);
  write_file(former.cache / "cached", "c");
  ASSERT_TRUE(prepare_web_data(folders, former));
  EXPECT_EQ(read_file(folders.data / "localstorage" / "https_app.tavro.example_0.localstorage"),
            "values");
  EXPECT_EQ(read_file(folders.cache / "cached"), "c");
  EXPECT_EQ(mode_of(folders.data), 0700u);
  EXPECT_EQ(mode_of(folders.cache), 0700u);
  // The former store had no cookie file, so preparing creates one, closed to others from the
  // start.
  EXPECT_EQ(mode_of(folders.data / kCookieFileName), 0600u);
  EXPECT_FALSE(fs::exists(former.data));
  EXPECT_FALSE(fs::exists(former.cache));

  // A cookie file made earlier with looser modes is made the owner's alone.
  fs::permissions(folders.data / kCookieFileName, fs::perms::all);
  fs::permissions(folders.data, fs::perms::all);
  // Known contents, to show that an existing cookie file gets its mode corrected and is neither
  // emptied nor replaced.
  write_file(folders.data / kCookieFileName, "kept");
  ASSERT_TRUE(prepare_web_data(folders, std::nullopt));
  EXPECT_EQ(mode_of(folders.data), 0700u);
  EXPECT_EQ(mode_of(folders.data / kCookieFileName), 0600u);
  EXPECT_EQ(read_file(folders.data / kCookieFileName), "kept");
}

TEST_F(WebDataMoveTest, AFolderThatCannotBeUsedIsNamedWithTheReason) {
  // The obstacle is one level above the folder asked for. The message has to name a path the user
  // can look for and give the system's own reason.
  write_file(root_ / "data", "a file where a folder should be");
  const WebDataFolders folders{root_ / "data" / "example.tavro.app", root_ / "cache" / "x"};
  auto prepared = prepare_web_data(folders, std::nullopt);
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().find((root_ / "data").string()), std::string::npos)
      << prepared.error();
  EXPECT_NE(prepared.error().find("Not a directory"), std::string::npos) << prepared.error();
}

}  // namespace
}  // namespace tavro::fw

#endif  // _WIN32

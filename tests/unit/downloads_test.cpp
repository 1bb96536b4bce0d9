/*
 * Checks how a download gets its file name, its folder and its final place on disk, mostly against
 * real files and folders. The name tests are plain tables, while the fixture points the
 * environment variables at a throwaway tree, so saves land there instead of in the user's own
 * folders. Those variables belong to the whole process, so tests sharing a process must not
 * overlap. Ordinary saves mostly go through store, which compares the returned path with the
 * announced one. Web-view downloads go from begin, through a write into the private folder, to
 * either finish or abandon. The full-disk test runs in a child process because it changes mounts.
 */
#include "lib/downloads.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_helpers.h"
#include "skip.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using namespace testing_files;

// Every test gets a fresh folder and its own values of the variables that
// decide the Downloads folder; the previous values come back afterwards.
class DownloadsTest : public ::testing::Test {
 protected:
  // TearDown pairs these names with saved_ by position, so SetUp has to save the values in this
  // same order.
  static constexpr const char* kVariables[] = {"XDG_DOWNLOAD_DIR", "HOME", "USERPROFILE", "TMPDIR"};

  // Saving comes before anything that can fail: TearDown also runs after a fatal failure here, and
  // it then has every old value to put back.
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = ::getenv(name);
      // An unset variable is kept apart from an empty one, so that TearDown can remove it again
      // rather than leave it set to "".
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::string pattern = (fs::temp_directory_path() / "tavro-downloads-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so pattern holds the real folder name
    // only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    downloads_ = root_ / "chosen";
    fs::create_directory(downloads_);
    set("XDG_DOWNLOAD_DIR", downloads_.string());
    // With both home variables gone, a test that also unsets XDG_DOWNLOAD_DIR reaches the
    // temporary folder and not the Downloads of whoever runs it.
    unset("HOME");
    unset("USERPROFILE");
    // The temporary folder lies inside root_ too, so tests can look for leftovers there and
    // TearDown removes it with the rest.
    fs::create_directory(root_ / "tmp");
    set("TMPDIR", (root_ / "tmp").string());
  }

  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        set(kVariables[i], *saved_[i]);
      } else {
        unset(kVariables[i]);
      }
    }
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, so cleaning up cannot
    // turn a passed test into a failed one.
    fs::remove_all(root_, ignored);
  }

  // Static, so that a lambda without captures can call it, as the folder table does. The last
  // argument of setenv makes it replace a value that is already there.
  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  static void unset(const char* name) { ::unsetenv(name); }

  // Stores and checks that the reply and the announced path agree.
  std::string store(std::string_view name, std::string_view bytes) {
    std::vector<Json> announced;
    const Result<std::string> stored =
        store_file(name, bytes, [&](const Json& payload) { announced.push_back(payload); });
    EXPECT_TRUE(stored.ok()) << stored.error();
    // A failed save gives an empty string, which no caller expects as a path, so the comparison
    // there fails as well and the error of the result is not read as a value.
    if (!stored.ok()) return {};
    EXPECT_EQ(announced.size(), 1u);
    // The expectation above does not stop the test, so this guard keeps the index from reaching
    // into an empty list.
    if (announced.size() == 1) {
      EXPECT_EQ(announced[0]["path"], *stored);
    }
    return *stored;
  }

  fs::path root_;
  fs::path downloads_;
  std::vector<std::optional<std::string>> saved_;
};

// Slashes and backslashes both separate parts, whatever the platform. Drive and share prefixes go
// first, then empty and "." parts are passed over and the last remaining part is the name:
// "reports\.\" gives "reports". If that part is "..", or none is left, the name is "download";
// "a/.." does not fall back to "a".
TEST(DownloadNames, NameFromSuggestion) {
  struct Case {
    std::string_view suggested;
    std::string_view name;
  };
  const Case cases[] = {
      {"summary.pdf", "summary.pdf"},
      {"reports/2024/summary.pdf", "summary.pdf"},
      {"reports\\2024\\summary.pdf", "summary.pdf"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"/abs/path/file.txt", "file.txt"},
      {"reports/", "reports"},
      {"reports\\.\\", "reports"},
      {"a/./b/.", "b"},
      {"./a", "a"},
      {"a/..", "download"},
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"/", "download"},
      {"\\", "download"},
      {"C:", "download"},
      {"C:\\", "download"},
      {"c:report.pdf", "report.pdf"},
      {"C:\\Users\\ana\\report.pdf", "report.pdf"},
      {"\\\\server\\share", "download"},
      {"//server/share/", "download"},
      {"\\\\server\\share\\dir\\file.txt", "file.txt"},
      // Not a share: the share name is missing, so "server" is a plain folder.
      {"\\\\server", "server"},
      {".profile", ".profile"},
      {"notes.", "notes."},
      {"relatório final.pdf", "relatório final.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested);
    EXPECT_EQ(name_from_suggestion(c.suggested), c.name);
  }
}

// The proposal is tried first, and the address is used only when the proposal gives no name, as
// with "" or "..". From the address, the query and fragment are cut off and the text after the
// last slash is taken, with its percent escapes left as they are. Unlike in a suggestion, a slash
// at the end means no name: "/files/" gives "download", not "files". A host alone is no name
// either.
TEST(DownloadNames, NameForWebviewDownload) {
  struct Case {
    std::string_view proposed;
    std::string_view url;
    std::string_view name;
  };
  const Case cases[] = {
      {"invoice.pdf", "https://app.example.com/files/other.pdf", "invoice.pdf"},
      {"", "https://app.example.com/files/report%20final.pdf", "report%20final.pdf"},
      {"", "https://app.example.com/files/report.pdf?version=2#page=3", "report.pdf"},
      {"", "https://app.example.com/files/", "download"},
      {"", "https://app.example.com", "download"},
      {"", "https://app.example.com?file=a.pdf", "download"},
      {"", "data:text/plain,hello", "plain,hello"},
      // A proposal is only ever a name inside the folder.
      {"../../.bashrc", "https://app.example.com/x", ".bashrc"},
      {"..\\..\\evil.exe", "https://app.example.com/x", "evil.exe"},
      {"D:\\x\\report.pdf", "https://app.example.com/x", "report.pdf"},
      {"D:report.pdf", "https://app.example.com/x", "report.pdf"},
      {"..", "https://app.example.com/files/a.zip", "a.zip"},
      {"", "https://app.example.com/files/..", "download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proposed) + " | " + std::string(c.url));
    EXPECT_EQ(name_for_webview_download(c.proposed, c.url), c.name);
  }
}

// The number goes before the last dot, so "archive.tar.gz" becomes "archive.tar (1).gz". A dot at
// the very start does not begin an extension, which is why ".profile" gets its number at the end.
// In "..a" the last dot is the second character, so the stem is "." and the result ". (1).a".
TEST(DownloadNames, NumberedName) {
  struct Case {
    std::string_view name;
    int n;
    std::string_view numbered;
  };
  const Case cases[] = {
      {"report.pdf", 1, "report (1).pdf"},
      {"report.pdf", 2, "report (2).pdf"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {".profile", 1, ".profile (1)"},
      {"notes.", 1, "notes (1)."},
      {"notes", 999, "notes (999)"},
      {"..a", 1, ". (1).a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(numbered_name(c.name, c.n), c.numbered);
  }
}

// Each row sets or clears all three variables, so no row depends on the one before.
// XDG_DOWNLOAD_DIR is taken as it is, while a home folder counts only through an existing
// Downloads inside it. The first home variable that is set decides: if its Downloads is missing,
// the temporary folder is used and USERPROFILE is not asked.
TEST_F(DownloadsTest, FolderFollowsTheVariablesInOrder) {
  const fs::path home = root_ / "home";
  const fs::path profile = root_ / "profile";
  fs::create_directories(home / "Downloads");
  fs::create_directories(profile / "Downloads");
  const fs::path no_downloads = root_ / "bare-home";
  fs::create_directories(no_downloads);
  const fs::path file_home = root_ / "file-home";
  fs::create_directories(file_home);
  // A plain file of that name, so a check for mere existence would wrongly accept it as the
  // folder.
  write_file(file_home / "Downloads", "not a folder");
  const fs::path linked_home = root_ / "linked-home";
  fs::create_directories(linked_home);
  fs::create_directory_symlink(home / "Downloads", linked_home / "Downloads");

  struct Case {
    const char* what;
    std::optional<std::string> xdg, home, profile;
    fs::path folder;
  };
  // The bytes 0xff and 0xfe do not occur in UTF-8. Since a missing XDG folder is still used, the
  // row that falls through to the home folder shows that the value was dropped for its encoding
  // and not because nothing is there.
  const std::string invalid_utf8 = (root_ / "\xff\xfe").string();
  const Case cases[] = {
      {"XDG wins over an existing home Downloads", downloads_.string(), home.string(), std::nullopt,
       downloads_},
      {"XDG is used even when missing", (root_ / "missing").string(), home.string(), std::nullopt,
       root_ / "missing"},
      {"empty XDG is skipped", "", home.string(), std::nullopt, home / "Downloads"},
      {"XDG that is not UTF-8 counts as unset", invalid_utf8, home.string(), std::nullopt,
       home / "Downloads"},
      {"HOME before USERPROFILE", std::nullopt, home.string(), profile.string(),
       home / "Downloads"},
      {"USERPROFILE without HOME", std::nullopt, std::nullopt, profile.string(),
       profile / "Downloads"},
      {"HOME that is not UTF-8 counts as unset", std::nullopt, invalid_utf8, profile.string(),
       profile / "Downloads"},
      {"HOME without Downloads does not fall back to USERPROFILE", std::nullopt,
       no_downloads.string(), profile.string(), root_ / "tmp"},
      {"a file named Downloads is no folder", std::nullopt, file_home.string(), std::nullopt,
       root_ / "tmp"},
      {"a link to a folder is followed", std::nullopt, linked_home.string(), std::nullopt,
       linked_home / "Downloads"},
      {"no variable at all", std::nullopt, std::nullopt, std::nullopt, root_ / "tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An absent value has to unset the variable, not set it to "", because the table treats the
    // two as separate cases.
    const auto apply = [](const char* name, const std::optional<std::string>& value) {
      value ? set(name, *value) : unset(name);
    };
    apply("XDG_DOWNLOAD_DIR", c.xdg);
    apply("HOME", c.home);
    apply("USERPROFILE", c.profile);
    EXPECT_EQ(downloads_folder(), c.folder);
  }
  EXPECT_FALSE(fs::exists(root_ / "missing")) << "the folder must never be created";
}

TEST_F(DownloadsTest, SameNameThreeTimesIsNumbered) {
  EXPECT_EQ(store("a.pdf", "one"), (downloads_ / "a.pdf").string());
  EXPECT_EQ(store("a.pdf", "two"), (downloads_ / "a (1).pdf").string());
  // The folder part is dropped before the name is looked up, so this counts as a third "a.pdf" and
  // gets the number 2.
  EXPECT_EQ(store("sub/a.pdf", "three"), (downloads_ / "a (2).pdf").string());
  EXPECT_EQ(read_file(downloads_ / "a.pdf"), "one");
  EXPECT_EQ(read_file(downloads_ / "a (1).pdf"), "two");
  EXPECT_EQ(read_file(downloads_ / "a (2).pdf"), "three");
}

// Whatever is at a name keeps it: a folder, or a link pointing nowhere (which
// a write would otherwise follow to create its target).
TEST_F(DownloadsTest, AnyExistingEntryTakesTheName) {
  fs::create_directory(downloads_ / "a.pdf");
  // The target does not exist, so a check that follows links would report this name as free.
  fs::create_symlink(root_ / "link-target", downloads_ / "b.pdf");
  EXPECT_EQ(store("a.pdf", "x"), (downloads_ / "a (1).pdf").string());
  EXPECT_EQ(store("b.pdf", "y"), (downloads_ / "b (1).pdf").string());
  EXPECT_TRUE(fs::is_directory(downloads_ / "a.pdf"));
  // Had the save gone through the link, its bytes would have created this file.
  EXPECT_FALSE(fs::exists(root_ / "link-target"));
}

TEST_F(DownloadsTest, PathsInTheSuggestionStayInTheFolder) {
  EXPECT_EQ(store("../../escape.txt", "x"), (downloads_ / "escape.txt").string());
  EXPECT_EQ(store("reports/2024/summary.pdf", "y"), (downloads_ / "summary.pdf").string());
  EXPECT_EQ(store("C:", "z"), (downloads_ / "download").string());
  // The root still holds just the two folders SetUp made.
  EXPECT_EQ(names_in(root_), (std::set<std::string>{"chosen", "tmp"}));
}

TEST_F(DownloadsTest, AllNumbersTakenFailsWithoutReplacing) {
  write_file(downloads_ / "a.pdf", "original");
  // With "a.pdf" itself, this takes every name a save may try: one plain name and the numbers 1 to
  // 999, the 1000 entries counted below.
  for (int n = 1; n <= max_name_number; ++n) write_file(downloads_ / numbered_name("a.pdf", n), "");
  bool announced = false;
  const Result<std::string> stored =
      store_file("a.pdf", "new", [&](const Json&) { announced = true; });
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error(), "não há nome livre para a.pdf em " + downloads_.string());
  // No announcement may go out for a save that failed, or the page would be told of a file that is
  // not there.
  EXPECT_FALSE(announced);
  EXPECT_EQ(read_file(downloads_ / "a.pdf"), "original");
  EXPECT_EQ(names_in(downloads_).size(), 1000u);

  // The last number is still used when it is the only free one.
  fs::remove(downloads_ / "a (999).pdf");
  // One name is free again, so the search has to include the upper bound: stopping at 998 would
  // fail here.
  EXPECT_EQ(store("a.pdf", "new"), (downloads_ / "a (999).pdf").string());
}

TEST_F(DownloadsTest, MissingFolderFailsWithTheSystemText) {
  set("XDG_DOWNLOAD_DIR", (root_ / "missing").string());
  bool announced = false;
  const Result<std::string> stored =
      store_file("a.pdf", "bytes", [&](const Json&) { announced = true; });
  ASSERT_FALSE(stored.ok());
  // The text is the system's message for the error code with its number added, here 2 for a
  // missing folder. A missing folder is reported, not created.
  EXPECT_EQ(stored.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(announced);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// Names are not cleaned beforehand: what the file system refuses fails with
// its own text.
TEST_F(DownloadsTest, NamesTheFileSystemRefusesFail) {
  struct Case {
    std::string name;
    std::string error;
  };
  // The first name is longer than the 255 bytes common Linux file systems allow. The second is
  // built with its length, 7, because a plain literal would end at the zero byte. Passed on as a C
  // string it would be cut to "a" and saved under that name, so it has to be refused before that.
  const Case cases[] = {
      {std::string(300, 'x'), "File name too long (os error 36)"},
      {std::string("a\0b.txt", 7), "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    bool announced = false;
    const Result<std::string> stored =
        store_file(c.name, "bytes", [&](const Json&) { announced = true; });
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error(), c.error);
    EXPECT_FALSE(announced);
  }
  // This also shows that no file named "a" came from the name with the zero byte.
  EXPECT_TRUE(names_in(downloads_).empty());
}

// Saves into `downloads` on a 1 MiB file system mounted there in a private
// mount namespace (which needs root): a save that does not fit, or finds no
// room at all, fails with the system's text and leaves nothing behind, not a
// part of the file under its name nor a hidden one beside it. Reports each
// case that went otherwise, then the number of them; runs in a child process.
void save_on_a_small_file_system(const fs::path& downloads) {
  // The order matters: first a mount namespace of its own, then every mount in it made private,
  // and only then the new one. Without the middle step the small file system could spread to the
  // namespace the tests run in and cover the folder there.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tavro-small", downloads.c_str(), "tmpfs", 0, "size=1m") != 0) {
    std::fprintf(stderr, "no small file system: %s\n", std::strerror(errno));
    // Leaves at once, without destructors or exit handlers, which belong to the parent test
    // process. The code 2 tells a failed setup from a finished run.
    std::_Exit(2);
  }
  struct Case {
    const char* name;
    std::string bytes;
    bool fill_first;
    std::string outcome;  // the error, or the final name
    std::set<std::string> left;
  };
  const std::string no_space = "No space left on device (os error 28)";
  // The first body is 2 MiB, twice what the file system holds, so it runs out of room partway. The
  // second is two bytes but meets a full disk. The third shows that the same small save works once
  // there is room. The rows run in order on one file system, so what an earlier one left would
  // show up in the next.
  const Case cases[] = {
      {"report.bin", std::string(2 << 20, 'r'), false, no_space, {}},
      {"note.txt", "hi", true, no_space, {"filler"}},
      {"note.txt", "hi", false, "note.txt", {"note.txt"}},
  };
  int failures = 0;
  for (const Case& c : cases) {
    std::error_code ignored;
    // Frees the room taken for the row before; when there is no filler, nothing happens.
    fs::remove(downloads / "filler", ignored);
    if (c.fill_first) {
      std::ofstream filler(downloads / "filler", std::ios::binary);
      const std::string block(4096, '\0');
      // Each block is flushed so that a full disk shows at once instead of staying hidden in the
      // stream's buffer. The loop ends with the first write that finds no room.
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
             filler.flush()) {
      }
    }
    bool announced = false;
    const Result<std::string> stored =
        store_file(c.name, c.bytes, [&](const Json&) { announced = true; });
    const std::string outcome = stored ? fs::path(*stored).filename().string() : stored.error();
    const std::set<std::string> left = names_in(downloads);
    // Four things have to hold: the expected error or name, the exact set of entries left, an
    // announcement only for a stored file, and, when stored, the full content.
    if (outcome != c.outcome || left != c.left || announced != stored.ok() ||
        (stored && read_file(*stored) != c.bytes)) {
      ++failures;
      std::fprintf(stderr, "%s: %s, %zu entries left\n", c.name, outcome.c_str(), left.size());
    }
  }
  std::fprintf(stderr, "%d failures\n", failures);
  // The exit code is 0 even when rows went wrong; it says only that the run got to its end, and
  // the printed count carries the verdict.
  std::_Exit(0);
}

TEST_F(DownloadsTest, ASaveThatDoesNotFitLeavesNothing) {
  if (::geteuid() != 0) TAVRO_SKIP("mounting a small file system needs root");
  // The statement runs in a child process, so its mounts and its exit leave this one alone. The
  // pattern is matched against what the child wrote to stderr, and the caret means that a row
  // reported before the count also fails the test.
  EXPECT_EXIT(save_on_a_small_file_system(downloads_), ::testing::ExitedWithCode(0), "^0 failures");
}

TEST_F(DownloadsTest, EmptyContentGivesAnEmptyFile) {
  const std::string path = store("empty.bin", "");
  // An empty path is how store reports failure, so the checks on the file make sense only after
  // this.
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

// The payload keeps "success" before "path", and the announcement comes only
// once the file is complete and closed.
TEST_F(DownloadsTest, AnnouncesTheFinishedFileThenReturns) {
  // The length is given because of the zero byte: 6 letters, the zero, 7 letters and 0xff make 15.
  // A literal alone would stop after "binary" and leave the bytes that text handling could damage
  // untested.
  const std::string bytes("binary\0content\xff", 15);
  std::string seen_on_disk;
  std::string payload_text;
  const Result<std::string> stored = store_file("data.bin", bytes, [&](const Json& payload) {
    payload_text = payload.dump();
    // Reading from inside the callback catches a file that is announced too early: bytes not yet
    // written out would be missing here.
    seen_on_disk = read_file(payload["path"].get<std::string>());
  });
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(payload_text, R"({"success":true,"path":")" + *stored + R"("})");
  EXPECT_EQ(seen_on_disk, bytes);
}

// An exception from the callback stays inside store_file. The file is already in place by then, so
// the result still carries its path.
TEST_F(DownloadsTest, AnnouncementFailureDoesNotUndoTheSave) {
  const Result<std::string> stored =
      store_file("a.txt", "kept", [](const Json&) { throw std::runtime_error("bus closed"); });
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(read_file(*stored), "kept");
}

TEST_F(DownloadsTest, PathTextReplacesInvalidSequences) {
  // SetUp has cleared the home variables, so without this one the folder comes from TMPDIR.
  unset("XDG_DOWNLOAD_DIR");
  // 0xff is invalid on its own, and 0xc3 opens a two-byte sequence that "(" cannot complete. Each
  // becomes one replacement character, EF BF BD, and the "(" stays.
  const fs::path odd_tmp = root_ / "tmp\xff\xc3(";
  fs::create_directory(odd_tmp);
  set("TMPDIR", odd_tmp.string());
  const std::string path = store("a.txt", "x");
  EXPECT_EQ(path, (root_ / "tmp\xEF\xBF\xBD\xEF\xBF\xBD(" / "a.txt").string());
  // Only the returned text is changed. The file lies in the folder with the original bytes, so the
  // text cannot be used to open it.
  EXPECT_EQ(read_file(odd_tmp / "a.txt"), "x");
}

// A failure without a path still has the key, with null as its value, so a reader of the payload
// finds the same two keys either way.
TEST(DownloadPayload, WebviewOutcomes) {
  EXPECT_EQ(download_finished_payload(DownloadOutcome::succeeded, fs::path("/d/a.zip")).dump(),
            R"({"success":true,"path":"/d/a.zip"})");
  EXPECT_EQ(download_finished_payload(DownloadOutcome::failed, std::nullopt).dump(),
            R"({"success":false,"path":null})");
}

// The engine writes a web-view download where nothing of the user's can be
// replaced or followed, and the file reaches the Downloads folder under the
// name reserved for it, or the next free one if that was taken meanwhile.
TEST_F(DownloadsTest, WebviewDownloadIsWrittenPrivatelyAndMovedUnderAFreeName) {
  write_file(downloads_ / "report.pdf", "existing");
  Result<WebviewDownload> first = begin_webview_download("report.pdf");
  ASSERT_TRUE(first.ok()) << first.error();
  // The plain name is taken, so the first number is reserved. The reservation is an empty file at
  // the target, which is what makes later searches pass over it.
  EXPECT_EQ(first->target, downloads_ / "report (1).pdf");
  EXPECT_EQ(fs::file_size(first->target), 0u);
  EXPECT_EQ(first->file.parent_path(), first->folder);
  EXPECT_EQ(first->folder.parent_path(), root_ / "tmp");
  // Only the owner may enter the folder, so other ordinary users cannot plant a file or a link
  // where the engine is going to write.
  EXPECT_EQ(fs::status(first->folder).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(first->folder));

  // The reserved names hold while the engine writes.
  Result<WebviewDownload> second = begin_webview_download("report.pdf");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->target, downloads_ / "report (2).pdf");
  EXPECT_NE(second->folder, first->folder);
  // Ordinary saves respect the reservations too: 1 and 2 are held by the downloads still running,
  // so this gets 3.
  EXPECT_EQ(store("report.pdf", "page"), (downloads_ / "report (3).pdf").string());

  // What the engine leaves beside the file stays in the private folder.
  write_file(first->file, "first body");
  write_file(first->file.string() + ".wkdownload~", "engine's backup");
  // Finishing may replace the empty file reserved for this download, then removes the private
  // folder along with whatever else is in it.
  const Result<fs::path> finished = finish_webview_download(*first);
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_EQ(*finished, downloads_ / "report (1).pdf");
  EXPECT_EQ(read_file(*finished), "first body");
  EXPECT_FALSE(fs::exists(first->folder));

  // Someone put a file of their own under the second reserved name.
  fs::remove(second->target);
  // The name now holds content that is not the reservation, so finishing must leave it alone and
  // look further: 1, 2 and 3 are taken, which gives 4.
  write_file(second->target, "someone's");
  write_file(second->file, "second body");
  const Result<fs::path> moved_on = finish_webview_download(*second);
  ASSERT_TRUE(moved_on.ok()) << moved_on.error();
  EXPECT_EQ(*moved_on, downloads_ / "report (4).pdf");
  EXPECT_EQ(read_file(*moved_on), "second body");
  EXPECT_EQ(read_file(second->target), "someone's");
  EXPECT_EQ(read_file(downloads_ / "report.pdf"), "existing");
  EXPECT_EQ(read_file(downloads_ / "report (3).pdf"), "page");
  EXPECT_FALSE(fs::exists(second->folder));

  // A failed download leaves neither its name nor its folder behind.
  Result<WebviewDownload> failed = begin_webview_download("report.pdf");
  ASSERT_TRUE(failed.ok()) << failed.error();
  write_file(failed->file.string() + ".wkdownload", "partial");
  // Abandoning removes the reserved name as well as the folder; otherwise each failed download
  // would leave an empty file and use up a number.
  abandon_webview_download(*failed);
  EXPECT_FALSE(fs::exists(failed->target));
  EXPECT_FALSE(fs::exists(failed->folder));
  // The plain name and the numbers 1 to 4.
  EXPECT_EQ(names_in(downloads_).size(), 5u);
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));

  set("XDG_DOWNLOAD_DIR", (root_ / "missing").string());
  const Result<WebviewDownload> nowhere = begin_webview_download("report.pdf");
  // The missing folder already shows when the name is reserved, before the engine has anything to
  // write.
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error(), "No such file or directory (os error 2)");
}

// Moving a finished file never replaces an entry at the destination, nor
// follows a link there, also when the move has to copy across file systems.
TEST_F(DownloadsTest, MoveToANewPathNeverReplacesOrFollows) {
  // Lies outside the Downloads folder and does not exist at first, so whether it appears, and with
  // what content, shows if a link was followed.
  const fs::path outside = root_ / "outside.txt";
  struct Case {
    const char* what;
    std::function<void(const fs::path& to)> plant;
    platform::MoveOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const fs::path&) {}, platform::MoveOutcome::moved},
      {"a file", [](const fs::path& to) { write_file(to, "user's"); },
       platform::MoveOutcome::already_exists},
      {"a link to a file",
       [&](const fs::path& to) {
         write_file(outside, "user's");
         fs::create_symlink(outside, to);
       },
       platform::MoveOutcome::already_exists},
      {"a dangling link", [&](const fs::path& to) { fs::create_symlink(outside, to); },
       platform::MoveOutcome::already_exists},
  };
  // Another file system, where there is one: the move then copies.
  std::vector<fs::path> sources = {root_ / "tmp"};
  struct stat here {};
  struct stat shm {};
  // Different device numbers mean that a plain rename between the two folders cannot work, which
  // forces the copying path. Where /dev/shm is absent or on the same device, only the first source
  // is tried.
  if (::stat(root_.c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
      here.st_dev != shm.st_dev) {
    std::string pattern = "/dev/shm/tavro-move-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    sources.push_back(pattern);
  }
  for (const fs::path& source_folder : sources) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " from " + source_folder.string());
      const fs::path from = source_folder / "finished.bin";
      const fs::path to = downloads_ / "x.bin";
      write_file(from, "download");
      c.plant(to);
      const platform::Moved moved = platform::move_to_new_path(from, to);
      EXPECT_EQ(moved.outcome, c.outcome) << moved.error;
      if (c.outcome == platform::MoveOutcome::moved) {
        EXPECT_EQ(read_file(to), "download");
        // A move that copied has to delete its source afterwards, just as a rename leaves none.
        EXPECT_FALSE(fs::exists(from));
      } else {
        // A refused move keeps the source whole, so the caller can try again under another name,
        // as finishing a web-view download has to.
        EXPECT_EQ(read_file(from), "download");
        // The link test looks at the entry itself without following it, so it also holds for a
        // dangling link, where reading the content would find nothing.
        EXPECT_TRUE(fs::is_symlink(to) || read_file(to) == "user's");
        // For the dangling link the target must still be missing. Had the move written through the
        // link, it would exist and hold "download".
        EXPECT_TRUE(!fs::exists(outside) || read_file(outside) == "user's");
      }
      // Removing a link leaves its target, so the outside file is removed separately. The next
      // case needs all three gone.
      fs::remove(to);
      fs::remove(from);
      fs::remove(outside);
    }
  }
  // The second source lies outside root_, so TearDown would not reach it.
  if (sources.size() > 1) fs::remove_all(sources.back());
}

// Many saves of one name at once: each must get a file of its own, holding
// exactly its own bytes.
TEST_F(DownloadsTest, ConcurrentSavesOfOneNameGetDistinctFiles) {
  constexpr int kThreads = 20;
  constexpr int kSavesPerThread = 10;
  // Sized before the threads start, and each thread writes only to its own element, so no lock is
  // needed and no element moves while in use.
  std::vector<std::vector<std::pair<std::string, std::string>>> results(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSavesPerThread; ++i) {
        // Every body is unique, and its 4096 trailing letters differ by thread, from 'a' for
        // thread 0 to 't' for thread 19. Two saves writing to one file would therefore show up as
        // wrong content.
        const std::string bytes = "thread " + std::to_string(t) + " save " + std::to_string(i) +
                                  std::string(4096, static_cast<char>('a' + t));
        const Result<std::string> stored = store_file("same.txt", bytes, [](const Json&) {});
        if (!stored.ok()) {
          failures[t] = stored.error();
          return;
        }
        results[t].emplace_back(*stored, bytes);
      }
    });
  }
  // The results are read only after every thread has ended.
  for (std::thread& thread : threads) thread.join();

  std::set<std::string> paths;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "");
    for (const auto& [path, bytes] : results[t]) {
      paths.insert(path);
      EXPECT_EQ(read_file(path), bytes) << path;
    }
  }
  // The 20 times 10 saves need 200 names, the plain one and 1 to 199, well below the limit of 999.
  // A path handed out twice would make the set smaller.
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kSavesPerThread));
  // The folder holds exactly as many entries, so no temporary or half-made file stays behind.
  EXPECT_EQ(names_in(downloads_).size(), static_cast<std::size_t>(kThreads * kSavesPerThread));
}

}  // namespace
}  // namespace tavro

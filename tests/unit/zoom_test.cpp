/*
 * Checks zooming at two layers: stepping from one fixed level to the next, and keeping the chosen
 * level as a line of text in a file. The stepping and text tests need no disk. The tests that save
 * and load run only off Windows, since they lean on mkdtemp, umask, stat and geteuid. Their
 * fixture gives each one a fresh temporary folder, so a level saved by one test is not seen by
 * another.
 */
#include "framework/zoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "file_helpers.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavro::fw {
namespace {

namespace fs = std::filesystem;
using namespace testing_files;

TEST(Zoom, StepsLandOnTheLevelsAndStopAtTheEnds) {
  struct Case {
    double from;
    ZoomStep step;
    double to;
  };
  // NaN and infinity step as 1.0 would, to 1.1 and 0.9, so infinity does not land on the top end
  // as 5.0 does.
  const Case cases[] = {
      {1.0, ZoomStep::In, 1.1},
      {1.0, ZoomStep::Out, 0.9},
      {0.67, ZoomStep::In, 0.8},
      {0.67, ZoomStep::Out, 0.5},
      // Between two levels (a level typed into the file by hand).
      {1.2, ZoomStep::In, 1.25},
      {1.2, ZoomStep::Out, 1.1},
      // Held at 30 % and 300 %.
      {3.0, ZoomStep::In, 3.0},
      {0.3, ZoomStep::Out, 0.3},
      // Outside the range: the end that was passed.
      {5.0, ZoomStep::Out, 3.0},
      {5.0, ZoomStep::In, 3.0},
      {0.1, ZoomStep::In, 0.3},
      {0.1, ZoomStep::Out, 0.3},
      {NAN, ZoomStep::In, 1.1},
      {INFINITY, ZoomStep::Out, 0.9},
      {2.5, ZoomStep::Reset, 1.0},
      {0.3, ZoomStep::Reset, 1.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(zoomed(c.from, c.step), c.to)
        << "from " << c.from << " step " << static_cast<int>(c.step);
  }
}

TEST(Zoom, EveryLevelIsReachedOneStepAtATimeBothWays) {
  double level = kZoomLevels.front();
  for (std::size_t i = 1; i < kZoomLevels.size(); ++i) {
    level = zoomed(level, ZoomStep::In);
    EXPECT_DOUBLE_EQ(level, kZoomLevels[i]);
  }
  // The test reads i before lowering it, so the body runs from the last index but one down to 0,
  // and the unsigned wrap after 0 is not used as an index.
  for (std::size_t i = kZoomLevels.size() - 1; i-- > 0;) {
    level = zoomed(level, ZoomStep::Out);
    EXPECT_DOUBLE_EQ(level, kZoomLevels[i]);
  }
}

TEST(ZoomFile, HoldsOnePlainNumberOfTheRange) {
  for (double level : kZoomLevels) {
    const std::string text = zoom_file_text(level);
    EXPECT_EQ(text.back(), '\n');
    // Compared exactly, not within a tolerance: the text must give back the very same double.
    EXPECT_EQ(parse_zoom_file(text), level) << text;
  }
  EXPECT_EQ(zoom_file_text(1.25), "1.25\n");
  EXPECT_EQ(parse_zoom_file("1.2"), 1.2);
  EXPECT_EQ(parse_zoom_file("2"), 2.0);

  // Damaged, foreign or out of range: no level at all, never a part of one.
  const char* refused[] = {"",      "\n",  "abc", "1.25\n\n", " 1", "1 ", "1.",  ".5",  "1,25",
                           "1.2.5", "1e0", "inf", "nan",      "-1", "+1", "0x1", "0.2", "3.5"};
  // One final newline is accepted and two are not; 0.2 and 3.5 are well formed but lie outside 0.3
  // to 3.0.
  for (const char* text : refused) {
    EXPECT_EQ(parse_zoom_file(text), std::nullopt) << '"' << text << '"';
  }
  // The length is passed because a bare literal would end at the NUL and be read as a valid "1".
  EXPECT_EQ(parse_zoom_file(std::string_view("1\0", 2)), std::nullopt);
}

#ifndef _WIN32

class ZoomFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavro-zoom-XXXXXX").string();
    // mkdtemp writes the finished name over the X's in place, so the folder is taken from the
    // string only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    file_ = folder_ / kZoomFileName;
  }
  void TearDown() override { fs::remove_all(folder_); }

  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    // Masks off the file type; a failed stat gives 0, which cannot pass for 0600.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  fs::path folder_;
  fs::path file_;
};

TEST_F(ZoomFileTest, KeepsTheLevelForTheNextStartTheUsersAlone) {
  EXPECT_EQ(load_zoom(file_), kDefaultZoom);
  ::umask(022);
  ASSERT_TRUE(save_zoom(file_, 1.5));
  EXPECT_EQ(load_zoom(file_), 1.5);
  EXPECT_EQ(read_file(file_), "1.5\n");
  EXPECT_EQ(mode_of(file_), 0600u);
  // A file another program left readable to others is the user's alone
  // again once written; nothing else is left in the folder.
  fs::permissions(file_, fs::perms(0644), fs::perm_options::replace);
  ASSERT_TRUE(save_zoom(file_, 0.67));
  EXPECT_EQ(load_zoom(file_), 0.67);
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(names_in(folder_), std::set<std::string>{std::string(kZoomFileName)});
}

TEST_F(ZoomFileTest, ADamagedFileGivesTheDefaultLevel) {
  const std::string damaged[] = {
      "", "1.5", "zoom=1.5\n", std::string(100, '1'), std::string("\x89PNG\r\n", 6), "9\n"};
  for (const std::string& text : damaged) {
    write_file(file_, text);
    // Only "1.5" is sound, as the newline is optional; "9\n" is a plain number but above the
    // range.
    const double expected = text == "1.5" ? 1.5 : kDefaultZoom;
    EXPECT_EQ(load_zoom(file_), expected) << '"' << text << '"';
  }
  // A folder in the file's place neither loads nor is written into.
  fs::remove(file_);
  fs::create_directory(file_);
  EXPECT_EQ(load_zoom(file_), kDefaultZoom);
  EXPECT_FALSE(save_zoom(file_, 1.5));
}

TEST_F(ZoomFileTest, AFailedSaveSaysWhereAndKeepsTheLevelBefore) {
  ASSERT_TRUE(save_zoom(file_, 1.25));
  const fs::path gone = folder_ / "gone" / kZoomFileName;
  auto saved = save_zoom(gone, 1.5);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find(gone.parent_path().string()), std::string::npos) << saved.error();
  if (::geteuid() != 0) {
    // Root writes into a folder without write permission; others cannot.
    fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec,
                    fs::perm_options::replace);
    EXPECT_FALSE(save_zoom(file_, 2.0));
    // Write permission comes back so that TearDown can empty the folder.
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  }
  EXPECT_EQ(load_zoom(file_), 1.25);
}

#endif

}  // namespace
}  // namespace tavro::fw

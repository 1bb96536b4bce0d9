// Saving downloads on Windows, run under Wine: names are wide-character
// paths, and suggestions are read with both separators and drive prefixes.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/downloads.h"

namespace tavro {
namespace {

namespace fs = std::filesystem;

// USERPROFILE names a fresh folder holding "Downloads"; the variables that
// would take precedence are cleared for the test and restored afterwards.
class WindowsDownloadsTest : public ::testing::Test {
 protected:
  // The order matters: SetUp saves the values in this order and TearDown restores them by the same
  // index.
  static constexpr const wchar_t* kVariables[] = {L"XDG_DOWNLOAD_DIR", L"HOME", L"USERPROFILE"};

  void SetUp() override {
    for (const wchar_t* name : kVariables) {
      // Windows limits a variable to 32,767 characters, so with its terminator any value fits and
      // the returned length is the real one.
      wchar_t buffer[32768];
      const DWORD length = ::GetEnvironmentVariableW(name, buffer, 32768);
      saved_.push_back(length > 0 ? std::optional<std::wstring>(std::wstring(buffer, length))
                                  : std::nullopt);
      ::SetEnvironmentVariableW(name, nullptr);
    }
    profile_ =
        fs::temp_directory_path() / (L"tavro-profile-" + std::to_wstring(::GetCurrentProcessId()));
    // The folder name depends only on the process id, so each test in this process reuses it;
    // whatever an earlier run left there would otherwise shift the numbering of saved names.
    fs::remove_all(profile_);
    downloads_ = profile_ / L"Downloads";
    fs::create_directories(downloads_);
    ::SetEnvironmentVariableW(L"USERPROFILE", profile_.c_str());
  }

  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      ::SetEnvironmentVariableW(kVariables[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
    // Passing an error code keeps a failed removal, such as a file still held open, from throwing
    // during clean-up.
    std::error_code ignored;
    fs::remove_all(profile_, ignored);
  }

  Result<std::string> store(std::string_view name, std::string_view bytes) {
    // The callback keeps each announced payload in order, so a test can check both what was
    // announced and that a failed save announced nothing.
    return store_file(name, bytes, [this](const Json& payload) { announced_.push_back(payload); });
  }

  fs::path profile_;
  fs::path downloads_;
  std::vector<Json> announced_;

 private:
  // Parallel to kVariables; an empty entry makes TearDown delete the variable instead of setting
  // it.
  std::vector<std::optional<std::wstring>> saved_;
};

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST_F(WindowsDownloadsTest, NonAsciiNameIsSavedAndReportedAsIs) {
  const auto saved = store("relat\xC3\xB3rio.pdf", "%PDF-1.7");
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The UTF-8 bytes C3 B3 in the suggested name are U+00F3, so the file must be found under its
  // real wide name, not one misread in a code page.
  const fs::path expected = downloads_ / L"relat\u00f3rio.pdf";
  EXPECT_EQ(read_file(expected), "%PDF-1.7");
  EXPECT_EQ(*saved, platform::path_to_text(expected));
  ASSERT_EQ(announced_.size(), 1u);
  EXPECT_EQ(announced_[0]["path"], *saved);
  EXPECT_EQ(announced_[0]["success"], true);
}

TEST_F(WindowsDownloadsTest, SuggestionsWithPathsStayInTheFolder) {
  // Every expected name is different because all cases share one folder; a repeated name would be
  // stored with a number. The last suggestion has no usable final part and falls back to
  // "download".
  const struct {
    const char* suggested;
    const wchar_t* stored;
  } cases[] = {
      {"..\\evil.exe", L"evil.exe"}, {"D:\\x\\report.pdf", L"report.pdf"},
      {"C:notes.txt", L"notes.txt"}, {"\\\\server\\share\\deep\\plan.txt", L"plan.txt"},
      {"a/b\\c.txt", L"c.txt"},      {"..\\..", L"download"},
  };
  for (const auto& c : cases) {
    const auto saved = store(c.suggested, "x");
    ASSERT_TRUE(saved.ok()) << c.suggested << ": " << saved.error();
    EXPECT_EQ(*saved, platform::path_to_text(downloads_ / c.stored)) << c.suggested;
  }
}

TEST_F(WindowsDownloadsTest, TakenNamesGetTheNextNumber) {
  // Each save writes its own index, so the contents show which call made which file and that no
  // earlier file was overwritten.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store("a.txt", std::to_string(i)).ok());
  EXPECT_EQ(read_file(downloads_ / L"a.txt"), "0");
  EXPECT_EQ(read_file(downloads_ / L"a (1).txt"), "1");
  EXPECT_EQ(read_file(downloads_ / L"a (2).txt"), "2");
}

TEST_F(WindowsDownloadsTest, NameWindowsRefusesFailsWithTheSystemText) {
  const auto saved = store("bad|name.txt", "x");
  ASSERT_FALSE(saved.ok());
  // Code 123 is ERROR_INVALID_NAME: the bar is not allowed in a Windows file name, and the refusal
  // reaches the caller as an error.
  EXPECT_TRUE(saved.error().ends_with(" (os error 123)")) << saved.error();
  EXPECT_TRUE(announced_.empty());
}

TEST_F(WindowsDownloadsTest, StreamNamesAreRefused) {
  // "report.pdf:hidden" would write into a hidden stream of report.pdf.
  EXPECT_FALSE(store("report.pdf:hidden", "x").ok());
  // Opening a stream on a missing file also creates the file itself, so its absence shows that the
  // refusal came before anything was opened.
  EXPECT_FALSE(fs::exists(downloads_ / L"report.pdf"));
}

}  // namespace
}  // namespace tavro

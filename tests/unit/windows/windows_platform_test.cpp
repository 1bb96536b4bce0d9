// The Windows platform layer, run under Wine in the cross build.

// clang-format off
#include <windows.h>
#include <shellapi.h>  // needs the declarations above
// clang-format on

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/windows/command_line.h"
#include "platform/windows/proxy.h"
#include "platform/windows/text.h"

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed again afterwards.
class TempFolder {
 public:
  // The process id separates concurrent runs and the counter separates folders within one run, so
  // two instances alive in the same test do not share a path.
  TempFolder() {
    path_ = temporary_folder() / (L"tavro-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(++counter_));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // A destructor must not throw, so a removal that fails is ignored.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Uses the system's own parser, so the quoting is checked against the rules Windows programs
// commonly follow rather than against a copy of them.
std::vector<std::wstring> split_like_windows(const std::wstring& line) {
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(line.c_str(), &count);
  // The strings live inside the single block that LocalFree releases, so they are copied out
  // first.
  std::vector<std::wstring> parts(list, list + count);
  ::LocalFree(list);
  return parts;
}

TEST(WindowsCommandLine, EveryArgumentSplitsBackUnchanged) {
  const std::vector<std::wstring> args = {
      L"plain",     L"",           L"two words",       L"say \"hi\"",     L"C:\\dir\\",
      L"C:\\a b\\", L"\\\\server", L"back\\\\\"slash", L"tab\there",      L"\"",
      L"\\",        L"a\\\\b c",   L"relat\u00f3rio",  L"--flag=\"x y\"",
  };
  const fs::path program = L"C:\\Program Files\\Tavro\\tavro.exe";
  const std::vector<std::wstring> parts = split_like_windows(windows::command_line(program, args));
  // The program takes the first place, so argument i comes back as part i + 1. The size is
  // asserted first to keep that index in range.
  ASSERT_EQ(parts.size(), args.size() + 1);
  EXPECT_EQ(parts[0], program.native());
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(parts[i + 1], args[i]) << i;
}

TEST(WindowsText, Utf8AndWideRoundTrip) {
  // The text has characters of two, three and four UTF-8 bytes. The last lies above U+FFFF, so it
  // takes a surrogate pair in Windows' 16-bit wide characters.
  const std::string text = "relat\xC3\xB3rio \xE2\x82\xAC \xF0\x9F\x93\x84.pdf";
  const auto wide = windows::to_wide(text);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, L"relat\u00f3rio \u20ac \U0001F4C4.pdf");
  EXPECT_EQ(windows::to_utf8(*wide), text);
  EXPECT_EQ(path_to_text(path_from_text(text)), text);
  // Bytes that are not UTF-8 are refused rather than read in a code page.
  EXPECT_FALSE(windows::to_wide("caf\xE9"));
}

TEST(WindowsText, LoneSurrogatesBecomeReplacementCharacters) {
  const std::wstring name = std::wstring(L"a") + wchar_t(0xD800) + L"b" + wchar_t(0xDC00);
  // Each unpaired half turns into U+FFFD, whose bytes are EF BF BD. The literal is split because a
  // "b" right after \xBD would be read as another hex digit.
  EXPECT_EQ(path_to_text(fs::path(name)),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(WindowsText, SystemErrorTextCarriesTheCode) {
  const std::string text = windows::os_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
  // Being longer than the suffix shows that a message stands before the code.
  EXPECT_GT(text.size(), std::string(" (os error 2)").size()) << text;
  // System messages usually end with a line break, which must not end up inside the error text.
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

TEST(WindowsEnvironment, VariablesAreReadAsUnicodeText) {
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TAVRO_TEST_VALUE", L"C:\\Users\\Jos\u00e9"));
  EXPECT_EQ(environment_variable("TAVRO_TEST_VALUE"), "C:\\Users\\Jos\xC3\xA9");

  // A lone surrogate has no UTF-8 form. Here the value is reported as absent, whereas path_to_text
  // substitutes a replacement character.
  const std::wstring broken = std::wstring(L"x") + wchar_t(0xDC00);
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TAVRO_TEST_VALUE", broken.c_str()));
  EXPECT_EQ(environment_variable("TAVRO_TEST_VALUE"), std::nullopt);

  // Set but empty and not set at all must stay distinct: the first gives an empty text, the second
  // no value.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TAVRO_TEST_VALUE", L""));
  EXPECT_EQ(environment_variable("TAVRO_TEST_VALUE"), "");
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TAVRO_TEST_VALUE", nullptr));
  EXPECT_EQ(environment_variable("TAVRO_TEST_VALUE"), std::nullopt);
}

TEST(WindowsFiles, CreatesExclusivelyAndReportsWhatIsThere) {
  TempFolder folder;
  const fs::path target = folder.path() / L"relat\u00f3rio.pdf";
  EXPECT_FALSE(platform::exists(target));

  NewFile created = create_new_file(target);
  ASSERT_EQ(created.outcome, CreateOutcome::created) << created.error;
  ASSERT_TRUE(created.file.write_all("%PDF").ok());
  // Closed before the file is read back, so the content check does not depend on buffering or on
  // sharing an open file.
  ASSERT_TRUE(created.file.close().ok());
  EXPECT_TRUE(platform::exists(target));
  EXPECT_FALSE(platform::is_directory(target));
  EXPECT_TRUE(platform::is_directory(folder.path()));
  std::ifstream file(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "%PDF");

  // A name held by a folder blocks creation just as a file does, but only the file's outcome is
  // pinned to already_exists below.
  for (const fs::path& taken : {target, folder.path()}) {
    const NewFile again = create_new_file(taken);
    EXPECT_NE(again.outcome, CreateOutcome::created) << taken;
    EXPECT_FALSE(again.error.empty());
  }
  EXPECT_EQ(create_new_file(target).outcome, CreateOutcome::already_exists);
}

TEST(WindowsFiles, RefusedNameFailsWithTheSystemText) {
  TempFolder folder;
  // Angle brackets are reserved in Windows names, which gives code 123, ERROR_INVALID_NAME. The
  // outcome must be failed, not already_exists, since no other name was in the way.
  const NewFile refused = create_new_file(folder.path() / L"bad<name>.txt");
  EXPECT_EQ(refused.outcome, CreateOutcome::failed);
  EXPECT_TRUE(refused.error.ends_with(" (os error 123)")) << refused.error;
}

TEST(WindowsProcess, ExecutableAndThreadStack) {
  const auto executable = current_executable();
  ASSERT_TRUE(executable.ok()) << executable.error();
  EXPECT_EQ(executable->filename(), L"unit_windows_platform_test.exe");

  // Six MiB of locals fit only on a stack larger than Windows' default.
  bool ran = false;
  // The lambda writes to a local of this test, which is read right after the call; the check
  // therefore also requires that the thread has finished by then.
  const auto started = run_on_thread_with_stack(8u << 20, [&ran] {
    // Volatile keeps the accesses from being optimised away, and touching both ends makes the
    // stack really reach across the 6 MiB.
    volatile char big[6u << 20];
    big[0] = 1;
    big[sizeof big - 1] = 1;
    ran = big[0] == 1;
  });
  ASSERT_TRUE(started.ok());
  EXPECT_TRUE(ran);
}

// Run as a child by the test below: writes the arguments it received.
TEST(WindowsProcess, ChildRecordsItsArguments) {
  // The variable is what tells the child from a normal run: without it the test skips, so running
  // the whole suite does not write a record.
  const auto record = environment_variable("TAVRO_TEST_RECORD");
  if (!record) GTEST_SKIP() << "only run as the child of SpawnedProcessGetsItsArguments";
  // Written under another name and renamed when complete, because the parent starts reading as
  // soon as the final name exists. The file is closed first, since Windows normally refuses to
  // rename an open one.
  std::ofstream out(path_from_text(*record + ".part"), std::ios::binary);
  for (const std::string& arg : current_arguments()) out << arg << '\n';
  out.close();
  fs::rename(path_from_text(*record + ".part"), path_from_text(*record));
}

TEST(WindowsProcess, SpawnedProcessGetsItsArguments) {
  TempFolder folder;
  const fs::path record = folder.path() / L"arguments.txt";
  // The child inherits this environment, so the variable must be set before the spawn. It is
  // cleared right afterwards so that the recording test skips again in this process.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"TAVRO_TEST_RECORD", record.c_str()));
  // The first argument makes the child run only the recording test; the rest cover a blank, a
  // quote, a final backslash and non-ASCII text.
  const std::vector<std::string> args = {"--gtest_filter=WindowsProcess.ChildRecordsItsArguments",
                                         "two words", "quote \" inside", "C:\\trailing\\",
                                         "relat\xC3\xB3rio"};
  const auto spawned = spawn_detached(*current_executable(), args);
  ::SetEnvironmentVariableW(L"TAVRO_TEST_RECORD", nullptr);
  ASSERT_TRUE(spawned.ok()) << spawned.error();

  // A detached child is not waited for here, so its record is polled for. If the deadline passes,
  // nothing can be read and the comparison fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!platform::exists(record) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream file(record, std::ios::binary);
  std::vector<std::string> received;
  for (std::string line; std::getline(file, line);) received.push_back(line);
  EXPECT_EQ(received, args);
}

TEST(WindowsProcess, SpawningAMissingProgramFails) {
  TempFolder folder;
  const auto spawned = spawn_detached(folder.path() / L"missing.exe", {});
  ASSERT_FALSE(spawned.ok());
  // Code 2 is ERROR_FILE_NOT_FOUND: a failed start is reported by the call itself.
  EXPECT_TRUE(spawned.error().ends_with(" (os error 2)")) << spawned.error();
}

// The user's proxy setting as Windows stores it, read for one request.
TEST(WindowsProxy, TheSettingNamesTheProxyForEachRequest) {
  struct Case {
    const char* list;
    const char* bypass;
    const char* scheme;
    const char* host;
    std::optional<std::string> proxy;
  };
  const Case cases[] = {
      {"", "", "https", "dl.example", std::nullopt},
      {"proxy:8080", "", "https", "dl.example", "proxy:8080"},
      // An entry for the request's scheme wins over one for every scheme,
      // wherever it stands; another scheme's entry does not count.
      {"all:1;https=secure:2", "", "https", "dl.example", "secure:2"},
      {"http=plain:3 https=secure:2", "", "http", "dl.example", "plain:3"},
      {"HTTPS=secure:2", "", "https", "dl.example", "secure:2"},
      {"http=plain:3", "", "https", "dl.example", std::nullopt},
      // The bypass list: wildcards, any case, "<local>" for names without a
      // dot, a pattern with a scheme.
      {"proxy:8080", "*.Example;other", "https", "dl.example", std::nullopt},
      {"proxy:8080", "*.example", "https", "example", "proxy:8080"},
      {"proxy:8080", "<local>", "https", "intranet", std::nullopt},
      {"proxy:8080", "<local>", "https", "dl.example", "proxy:8080"},
      {"proxy:8080", "https://10.*", "https", "10.0.0.7", std::nullopt},
      {"proxy:8080", "10.*.1", "https", "10.0.0.7", "proxy:8080"},
  };
  for (const Case& c : cases) {
    // Adds the row's settings to a failure message, since all rows share one assertion.
    SCOPED_TRACE(std::string(c.list) + " / " + c.bypass + " / " + c.host);
    EXPECT_EQ(windows::choose_proxy(c.list, c.bypass, c.scheme, c.host), c.proxy);
  }
}

}  // namespace
}  // namespace tavro::platform

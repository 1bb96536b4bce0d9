// The start of an installer on Windows, run under Wine: a small program
// plays the shell's process and installs a package, and a stand-in installer
// records the command line it is started with. Both live beside this test.

// clang-format off
#include <windows.h>
#include <shellapi.h>  // needs the declarations above
// clang-format on

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/windows/text.h"

namespace tavro::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

fs::path beside_this_test(const wchar_t* name) {
  auto self = current_executable();
  return self ? self->parent_path() / name : fs::path(name);
}

// A ZIP archive in memory that holds `entries` (name, content).
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
  if (archive == nullptr) return {};
  zip_source_keep(buffer);
  for (const auto& [name, content] : entries) {
    zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
    EXPECT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  EXPECT_EQ(zip_close(archive), 0);
  std::string bytes;
  zip_stat_t stat;
  if (zip_source_stat(buffer, &stat) == 0 && zip_source_open(buffer) == 0) {
    bytes.resize(static_cast<std::size_t>(stat.size));
    zip_source_read(buffer, bytes.data(), stat.size);
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  return bytes;
}

// The process environment with `changes` made, as CreateProcessW takes it.
std::wstring environment_with(const std::map<std::wstring, std::wstring>& changes) {
  std::map<std::wstring, std::wstring> variables;
  wchar_t* const block = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring text(entry);
    // Entries such as "=C:=C:\\" name the current folder of each drive.
    const std::size_t equals = text.find(L'=', 1);
    if (equals == std::wstring::npos) continue;
    variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  ::FreeEnvironmentStringsW(block);
  for (const auto& [name, value] : changes) {
    // Names are compared without regard to case.
    std::erase_if(variables, [&](const auto& entry) {
      return ::CompareStringOrdinal(entry.first.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
    });
    variables[name] = value;
  }
  std::wstring result;
  for (const auto& [name, value] : variables) result += name + L"=" + value + L'\0';
  result += L'\0';
  return result;
}

// Runs `program` with `environment` and returns its exit code, or -1 when it
// could not be started or did not end within a minute.
long run(const fs::path& program, std::wstring environment) {
  std::wstring line = L"\"" + program.native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                        &process)) {
    return -1;
  }
  ::CloseHandle(process.hThread);
  DWORD code = 0;
  const bool ended = ::WaitForSingleObject(process.hProcess, 60'000) == WAIT_OBJECT_0;
  if (ended) ::GetExitCodeProcess(process.hProcess, &code);
  if (!ended) ::TerminateProcess(process.hProcess, 1);
  ::CloseHandle(process.hProcess);
  return ended ? static_cast<long>(code) : -1;
}

// The stand-in starts on its own after the shell's process has ended, so
// its record is waited for, within a bound.
std::optional<std::string> wait_for(const fs::path& record) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(record)) return read_file(record);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// A command line split into its program part, as Windows reads it, and the
// parameter text after it exactly as written.
struct Started {
  fs::path program;
  std::string parameters;
};

Started split(const std::string& line) {
  const std::wstring wide = windows::to_wide(line).value_or(L"");
  int count = 0;
  wchar_t** list = ::CommandLineToArgvW(wide.c_str(), &count);
  Started started;
  if (count > 0) started.program = list[0];
  ::LocalFree(list);
  // The program part ends at the first blank outside quotes.
  std::size_t end = 0;
  bool quoted = false;
  while (end < line.size() && (quoted || (line[end] != ' ' && line[end] != '\t'))) {
    if (line[end] == '"') quoted = !quoted;
    ++end;
  }
  while (end < line.size() && (line[end] == ' ' || line[end] == '\t')) ++end;
  started.parameters = line.substr(end);
  return started;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

class WindowsInstallerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = create_private_folder(temporary_folder(), "tavro-installer-test-");
    ASSERT_TRUE(made.ok()) << made.error();
    folder_ = *made;
    standin_ = read_file(beside_this_test(L"tavro_standin_installer.exe"));
    ASSERT_GT(standin_.size(), 2u);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Installs `package` from a process of its own, as the shell would,
  // with the system folder at `system_root` if given, and returns what the
  // stand-in recorded.
  std::optional<Started> install(const std::string& package,
                                 const std::optional<fs::path>& system_root = std::nullopt) {
    const fs::path package_file = folder_ / L"package.bin";
    write_file(package_file, package);
    std::map<std::wstring, std::wstring> changes = {
        {L"TAVRO_HANDOFF_PACKAGE", package_file.native()},
        {L"TAVRO_STANDIN_RECORD", (folder_ / L"record.txt").native()},
        // The installer's folder is made in the temporary folder: this one.
        {L"TEMP", folder_.native()},
        {L"TMP", folder_.native()},
    };
    // Named under another variable: Wine resets SYSTEMROOT in every new
    // process, so the program that hands over sets it itself.
    if (system_root) changes[L"TAVRO_TEST_SYSTEMROOT"] = system_root->native();
    const long code = run(beside_this_test(L"tavro_handoff_runner.exe"), environment_with(changes));
    EXPECT_EQ(code, 0) << "the shell's process must end with 0 once the installer is started";
    EXPECT_TRUE(fs::exists(folder_ / L"exit-cleanup-ran"));
    auto record = wait_for(folder_ / L"record.txt");
    if (!record) return std::nullopt;
    return split(*record);
  }

  // The single updater folder the hand-off made in the temporary folder.
  fs::path updater_folder() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      if (entry.path().filename().wstring().starts_with(L"Tavro-0.2.0-updater-")) {
        found.push_back(entry.path());
      }
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }

  fs::path folder_;
  std::string standin_;
};

TEST_F(WindowsInstallerStart, AnInstallerProgramIsStartedWithThePassiveArguments) {
  const auto started = install(standin_);
  ASSERT_TRUE(started.has_value()) << "the installer was not started";
  EXPECT_EQ(started->parameters, "/P /R /UPDATE /ARGS");
  EXPECT_TRUE(same_file(started->program, updater_folder() / L"Tavro-0.2.0-installer.exe"));
  // The installer that ran is the download itself.
  EXPECT_EQ(read_file(updater_folder() / L"Tavro-0.2.0-installer.exe"), standin_);
}

TEST_F(WindowsInstallerStart, AWindowsInstallerPackageGoesThroughMsiexecUnderTheSystemFolder) {
  // msiexec is looked for under SYSTEMROOT; the stand-in takes its place.
  const fs::path root = folder_ / L"system root";
  fs::create_directories(root / L"System32");
  write_file(root / L"System32" / L"msiexec.exe", standin_);
  std::string package("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  package += std::string(512, 'm');

  const auto started = install(package, root);
  ASSERT_TRUE(started.has_value()) << "msiexec was not started";
  EXPECT_TRUE(same_file(started->program, root / L"System32" / L"msiexec.exe"));
  const fs::path msi = updater_folder() / L"Tavro-0.2.0-installer.msi";
  EXPECT_EQ(read_file(msi), package);
  EXPECT_EQ(started->parameters, "/i " + path_to_text(msi) +
                                     " /passive /promptrestart AUTOLAUNCHAPP=True "
                                     "LAUNCHAPPARGS=\"\"");
}

TEST_F(WindowsInstallerStart, TheInstallerInsideAZipIsExtractedAndStarted) {
  const auto started = install(make_zip({{"notes.txt", "not this one"}, {"Setup.exe", standin_}}));
  ASSERT_TRUE(started.has_value()) << "the installer from the archive was not started";
  EXPECT_EQ(started->parameters, "/P /R /UPDATE /ARGS");
  EXPECT_EQ(started->program.parent_path().filename(), updater_folder().filename());
  EXPECT_EQ(started->program.extension(), L".exe");
  EXPECT_EQ(read_file(started->program), standin_);
}

TEST_F(WindowsInstallerStart, AFailedHandOffStartsNothingAndReturns) {
  const fs::path package_file = folder_ / L"package.bin";
  write_file(package_file, "not an installer");
  const long code = run(beside_this_test(L"tavro_handoff_runner.exe"),
                        environment_with({{L"TAVRO_HANDOFF_PACKAGE", package_file.native()},
                                          {L"TAVRO_STANDIN_RECORD", (folder_ / L"r").native()},
                                          {L"TEMP", folder_.native()},
                                          {L"TMP", folder_.native()}}));
  // install() returned with its failure instead of ending the process.
  EXPECT_EQ(code, 3);
  EXPECT_FALSE(fs::exists(folder_ / L"exit-cleanup-ran"));
}

}  // namespace
}  // namespace tavro::platform

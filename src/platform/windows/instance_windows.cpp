// One running shell per data folder on Windows.
//
// The holder keeps `instance.lock` in the data folder open (no one may
// delete or rename it meanwhile) with a byte-range lock on it, which the
// system drops with the process however it ends, and writes its process id
// at the file's start. It answers later starts on a named pipe of its
// user's and folder's (platform/windows/instance_pipe.h), created as the
// name's first instance with access for its own user only and closed to
// other machines. A later start that cannot take the lock asks on that
// pipe, but only once the pipe's server is the process whose id the lock
// file holds and runs as the same user; the holder in turn reads one fixed
// byte from the start and answers only a start of its own user.

#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/instance.h"
#include "platform/windows/instance_pipe.h"
#include "platform/windows/text.h"

namespace tavro::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLockName = kInstanceFileNames[0];
// The one byte a later start sends, and the one the holder answers with
// when it took the request.
constexpr char kAsk = 'P';
constexpr char kTaken = 'A';
// How long a later start waits for the holder's answer; the holder gives
// its main thread less than this to present the window.
constexpr DWORD kAnswerMillis = 3000;
// How long the holder waits for the byte of a start that connected.
constexpr DWORD kRequestMillis = 1000;
constexpr auto kRetryEvery = std::chrono::milliseconds(50);
// How often a holder whose pipe name is taken tries to create it again.
constexpr DWORD kPipeRetryMillis = 250;
// The locked byte lies far past the process id at the file's start, which
// later starts read while the lock is held.
constexpr DWORD kLockOffsetHigh = 0x40000000;
constexpr int kPidDigits = 10;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// A user's security identifier, copied out of a token.
class UserSid {
 public:
  static std::optional<UserSid> of_token(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
    if (!::IsValidSid(sid)) return std::nullopt;
    UserSid user;
    user.bytes_.resize(::GetLengthSid(sid));
    if (!::CopySid(static_cast<DWORD>(user.bytes_.size()), user.sid(), sid)) return std::nullopt;
    return user;
  }

  PSID sid() const { return const_cast<BYTE*>(bytes_.data()); }
  bool operator==(const UserSid& other) const { return ::EqualSid(sid(), other.sid()) != FALSE; }

  std::wstring text() const {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid(), &text)) return {};
    std::wstring copy(text);
    ::LocalFree(text);
    return copy;
  }

 private:
  std::vector<BYTE> bytes_;
};

Result<UserSid> current_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return fail("the user of this process is unknown: " + windows::os_error_text(::GetLastError()));
  }
  auto user = UserSid::of_token(token);
  const DWORD code = ::GetLastError();
  ::CloseHandle(token);
  if (!user) return fail("the user of this process is unknown: " + windows::os_error_text(code));
  return std::move(*user);
}

// Whether process `pid` runs as `user`. A process this user may not even
// ask about is not theirs.
bool process_runs_as(DWORD pid, const UserSid& user) {
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token)) return false;
  const auto owner = UserSid::of_token(token);
  ::CloseHandle(token);
  return owner && *owner == user;
}

// The data folder, made when it is missing, open for the time of the
// claim. What is not a plain folder (a file, a link or junction) is refused.
Result<Handle> open_data_folder(const fs::path& folder) {
  if (folder.native().find(L'\0') != std::wstring::npos) {
    return fail(error_at_path("the path holds a NUL character", folder));
  }
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  Handle handle(::CreateFileW(
      folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return fail(error_at_path(windows::os_error_text(::GetLastError()), folder));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return fail(error_at_path(windows::os_error_text(::GetLastError()), folder));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(error_at_path("the data folder is a link", folder));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return fail(error_at_path("the data folder is not a folder", folder));
  }
  return handle;
}

// The path of what `file` opened, as the system resolves it: one spelling
// for every way of writing it.
Result<std::wstring> final_path(HANDLE file, const fs::path& shown) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        file, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    if (length == 0) return fail(error_at_path(windows::os_error_text(::GetLastError()), shown));
    if (length < buffer.size()) return std::wstring(buffer.data(), length);
    buffer.resize(length + 1);
  }
}

std::wstring pipe_name_for(const UserSid& user, std::wstring folder) {
  // The file system ignores case, so the name does too.
  if (!folder.empty()) {
    const int length = static_cast<int>(folder.size());
    std::wstring upper(folder.size(), L'\0');
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, folder.data(), length, upper.data(),
                        length, nullptr, nullptr, 0) == length) {
      folder = std::move(upper);
    }
  }
  // FNV-1a over the UTF-16 units: the name need only tell folders apart,
  // since it is trusted for nothing.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const wchar_t unit : folder) {
    hash = (hash ^ (static_cast<std::uint64_t>(unit) & 0xff)) * 0x100000001b3ull;
    hash = (hash ^ (static_cast<std::uint64_t>(unit) >> 8)) * 0x100000001b3ull;
  }
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return L"\\\\.\\pipe\\tavro-instance-" + user.text() + L"-" + hex;
}

// The lock file in the data folder. One that cannot be opened for writing
// (another owner's) still locks, opened for reading. What is not a plain
// file (a folder, a link) is not used, and `planted` says so.
Result<Handle> open_lock(const fs::path& lock_path, const fs::path& shown, bool& writable,
                         bool& planted, bool& busy) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  writable = true;
  Handle lock(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                            OPEN_ALWAYS, flags, nullptr));
  if (!lock && ::GetLastError() == ERROR_ACCESS_DENIED) {
    writable = false;
    lock = Handle(::CreateFileW(lock_path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                flags, nullptr));
  }
  if (!lock) {
    const DWORD code = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(lock_path.c_str());
    // Held open without sharing (for a moment by a virus scanner, say, or
    // for good by something else): whatever holds it, no start runs beside
    // it.
    busy = code == ERROR_SHARING_VIOLATION;
    planted =
        busy || (attributes != INVALID_FILE_ATTRIBUTES &&
                 (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0);
    return fail(error_at_path(windows::os_error_text(code), shown));
  }
  // The holder writes its process id into the file, so it must be no other
  // file's name as well: not a link followed (Wine shows a link as the file
  // it points at, but the file's final path tells), not a second name of
  // another file.
  BY_HANDLE_FILE_INFORMATION info{};
  const auto reached = final_path(lock.get(), shown);
  if (!::GetFileInformationByHandle(lock.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1 || !reached ||
      ::CompareStringOrdinal(reached->c_str(), -1, lock_path.c_str(), -1, TRUE) != CSTR_EQUAL) {
    planted = true;
    return fail(error_at_path("the lock is not a plain file", shown));
  }
  return lock;
}

bool try_lock(HANDLE lock, DWORD& code) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (::LockFileEx(lock, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return true;
  }
  code = ::GetLastError();
  return false;
}

void write_holder(HANDLE lock) {
  char text[kPidDigits + 1];
  std::snprintf(text, sizeof text, "%0*lu", kPidDigits,
                static_cast<unsigned long>(::GetCurrentProcessId()));
  OVERLAPPED at{};
  DWORD written = 0;
  ::WriteFile(lock, text, kPidDigits, &written, &at);
}

// The process id the lock file names, if it names one.
std::optional<DWORD> read_holder(HANDLE lock) {
  char text[kPidDigits + 1] = {};
  OVERLAPPED at{};
  DWORD read = 0;
  if (!::ReadFile(lock, text, sizeof text, &read, &at) || read != kPidDigits) return std::nullopt;
  unsigned long long pid = 0;
  for (int i = 0; i < kPidDigits; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    pid = pid * 10 + static_cast<unsigned>(text[i] - '0');
  }
  if (pid == 0 || pid > 0xffffffffull) return std::nullopt;
  return static_cast<DWORD>(pid);
}

// The pipe's first instance, for `user` only and for this machine only;
// none when the name is taken (by a process that is ending, or one that
// squats it).
Handle create_pipe(const std::wstring& name, const UserSid& user) {
  const std::wstring descriptor = L"D:P(A;;GA;;;" + user.text() + L")";
  PSECURITY_DESCRIPTOR security = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor.c_str(), SDDL_REVISION_1,
                                                              &security, nullptr)) {
    return {};
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
  Handle pipe(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 16, 16, 0,
      &attributes));
  ::LocalFree(security);
  return pipe;
}

// Waits for an operation started on `file` with `overlapped`; false when it
// failed, or did not end within `millis` or before `stop` (then it is
// cancelled).
bool finish(HANDLE file, OVERLAPPED& overlapped, BOOL started, DWORD millis, HANDLE stop,
            DWORD& bytes) {
  bytes = 0;
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  const HANDLE waits[2] = {overlapped.hEvent, stop};
  const DWORD woke = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, millis);
  if (woke == WAIT_OBJECT_0) return ::GetOverlappedResult(file, &overlapped, &bytes, FALSE) != 0;
  ::CancelIoEx(file, &overlapped);
  ::GetOverlappedResult(file, &overlapped, &bytes, TRUE);
  return false;
}

OVERLAPPED with_event(HANDLE event) {
  OVERLAPPED overlapped{};
  ::ResetEvent(event);
  overlapped.hEvent = event;
  return overlapped;
}

enum class Asked { taken, no_answer, not_the_holder };

// Asks the holder to present its window.
Asked ask_holder(const std::wstring& name, HANDLE lock, const UserSid& user) {
  // Identification only: whoever serves the pipe may learn who asks but
  // cannot act as them.
  Handle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                            nullptr));
  if (!pipe) return Asked::no_answer;
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(pipe.get(), &server)) return Asked::no_answer;
  const auto holder = read_holder(lock);
  if (!holder || *holder != server || !process_runs_as(server, user)) {
    return Asked::not_the_holder;
  }
  // A start may bring a window of its own to the front; the holder's can
  // come forward only with the start's leave.
  ::AllowSetForegroundWindow(server);
  const Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return Asked::no_answer;
  const auto deadline = ::GetTickCount64() + kAnswerMillis;
  OVERLAPPED write = with_event(event.get());
  DWORD bytes = 0;
  const BOOL sent = ::WriteFile(pipe.get(), &kAsk, 1, nullptr, &write);
  if (!finish(pipe.get(), write, sent, kAnswerMillis, nullptr, bytes) || bytes != 1) {
    return Asked::no_answer;
  }
  const auto now = ::GetTickCount64();
  const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
  char answer = 0;
  OVERLAPPED read = with_event(event.get());
  const BOOL got = ::ReadFile(pipe.get(), &answer, 1, nullptr, &read);
  if (!finish(pipe.get(), read, got, left, nullptr, bytes) || bytes != 1) return Asked::no_answer;
  return answer == kTaken ? Asked::taken : Asked::no_answer;
}

class WindowsInstance final : public Instance {
 public:
  WindowsInstance(Handle lock, std::wstring pipe_name, UserSid user, Handle pipe)
      : lock_(std::move(lock)),
        pipe_name_(std::move(pipe_name)),
        user_(std::move(user)),
        pipe_(std::move(pipe)) {}
  ~WindowsInstance() override { release(); }

  void serve(Request request) override {
    if (stopped_ || server_.joinable()) return;
    stop_ = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    io_ = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop_ || !io_) return;
    server_ = std::thread([this, request = std::move(request)] { answer(request); });
  }

  void stop_serving() override {
    stopped_ = true;
    if (server_.joinable()) {
      ::SetEvent(stop_.get());
      server_.join();
    }
    // The pipe goes while the lock is still held: a later start finds no
    // one to ask and waits for the lock.
    pipe_.reset();
    stop_.reset();
    io_.reset();
  }

  void release() override {
    stop_serving();
    lock_.reset();
  }

 private:
  // The server thread: one asking start at a time.
  void answer(const Request& request) {
    for (;;) {
      if (!pipe_) {
        // The name is taken: by the pipe of a holder that was killed a
        // moment ago, or by a process that squats it. Nothing is asked of
        // it; the name is tried again until it is free.
        pipe_ = create_pipe(pipe_name_, user_);
        if (!pipe_) {
          if (::WaitForSingleObject(stop_.get(), kPipeRetryMillis) != WAIT_TIMEOUT) return;
          continue;
        }
      }
      OVERLAPPED connect = with_event(io_.get());
      DWORD bytes = 0;
      const BOOL started = ::ConnectNamedPipe(pipe_.get(), &connect);
      const DWORD code = started ? ERROR_SUCCESS : ::GetLastError();
      if (code == ERROR_PIPE_CONNECTED) {
        answer_one(request);
      } else if (code == ERROR_IO_PENDING || started) {
        if (finish(pipe_.get(), connect, started, INFINITE, stop_.get(), bytes)) {
          answer_one(request);
        } else if (::WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) {
          return;
        }
      } else if (code != ERROR_NO_DATA) {
        // Not a start that came and went: the pipe is made anew, after a
        // pause, rather than failing in a tight loop.
        pipe_.reset();
        if (::WaitForSingleObject(stop_.get(), kPipeRetryMillis) != WAIT_TIMEOUT) return;
        continue;
      }
      ::DisconnectNamedPipe(pipe_.get());
      if (::WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
    }
  }

  // One connected start: its one byte, then its user, then the request.
  void answer_one(const Request& request) {
    char byte = 0;
    DWORD bytes = 0;
    OVERLAPPED read = with_event(io_.get());
    BOOL started = ::ReadFile(pipe_.get(), &byte, 1, nullptr, &read);
    if (!finish(pipe_.get(), read, started, kRequestMillis, stop_.get(), bytes) || bytes != 1 ||
        byte != kAsk) {
      return;
    }
    if (!client_is_user() || !request()) return;
    OVERLAPPED write = with_event(io_.get());
    started = ::WriteFile(pipe_.get(), &kTaken, 1, nullptr, &write);
    if (!finish(pipe_.get(), write, started, kAnswerMillis, stop_.get(), bytes)) return;
    // Disconnecting drops what the start has not read yet, so its end is
    // waited for (the read ends when it closes the pipe).
    OVERLAPPED closed = with_event(io_.get());
    started = ::ReadFile(pipe_.get(), &byte, 1, nullptr, &closed);
    finish(pipe_.get(), closed, started, kAnswerMillis, stop_.get(), bytes);
  }

  // Whether the connected start runs as this user, by the token it connected
  // with (not by its process id, which may already name another process).
  bool client_is_user() {
    if (!::ImpersonateNamedPipeClient(pipe_.get())) return false;
    HANDLE token = nullptr;
    const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    // This thread must never go on as the start it answers.
    if (!::RevertToSelf()) std::abort();
    if (!opened) return false;
    const auto client = UserSid::of_token(token);
    ::CloseHandle(token);
    return client && *client == user_;
  }

  Handle lock_;
  std::wstring pipe_name_;
  UserSid user_;
  Handle pipe_;
  Handle stop_;
  Handle io_;
  bool stopped_ = false;
  std::thread server_;
};

}  // namespace

namespace windows {

Result<std::wstring> instance_pipe_name(const fs::path& data_folder) {
  auto user = current_user();
  if (!user) return fail(user.error());
  auto folder = open_data_folder(data_folder);
  if (!folder) return fail(folder.error());
  auto path = final_path(folder->get(), data_folder);
  if (!path) return fail(path.error());
  return pipe_name_for(*user, std::move(*path));
}

}  // namespace windows

Claim claim_instance(const fs::path& data_folder, std::chrono::milliseconds patience) {
  auto user = current_user();
  if (!user) return InstanceUnavailable{user.error()};
  std::wstring pipe_name;
  fs::path lock_path;
  {
    auto folder = open_data_folder(data_folder);
    if (!folder) return InstanceUnavailable{folder.error()};
    auto path = final_path(folder->get(), data_folder);
    if (!path) return InstanceUnavailable{path.error()};
    lock_path = fs::path(*path) / std::string(kLockName);
    pipe_name = pipe_name_for(*user, std::move(*path));
  }
  const fs::path shown_lock = data_folder / std::string(kLockName);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool writable = false;
  bool planted = false;
  bool busy = false;
  auto opened = open_lock(lock_path, shown_lock, writable, planted, busy);
  while (!opened && busy && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kRetryEvery);
    opened = open_lock(lock_path, shown_lock, writable, planted, busy);
  }
  if (!opened) return InstanceUnavailable{opened.error(), planted};
  Handle lock = std::move(*opened);
  bool squatted = false;
  for (;;) {
    DWORD code = ERROR_SUCCESS;
    if (try_lock(lock.get(), code)) {
      if (writable) write_holder(lock.get());
      Handle pipe = create_pipe(pipe_name, *user);
      return std::make_unique<WindowsInstance>(std::move(lock), std::move(pipe_name),
                                               std::move(*user), std::move(pipe));
    }
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
      return InstanceUnavailable{error_at_path(windows::os_error_text(code), shown_lock)};
    }
    switch (ask_holder(pipe_name, lock.get(), *user)) {
      case Asked::taken:
        return HandedOver{};
      case Asked::not_the_holder:
        squatted = true;
        break;
      case Asked::no_answer:
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return InstanceUnavailable{
          error_at_path(squatted ? "another shell holds the instance, and the pipe it would "
                                   "answer on is served by a process that is not that shell"
                                 : "another shell holds the instance and does not answer",
                        data_folder),
          true};
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
}

}  // namespace tavro::platform

// The WebView2 window layer against a stand-in engine: test doubles of the
// SDK's interfaces (webview2_stubs.h, generated from WebView2.h) play the
// environment, controller, web view, frames and event arguments, with a real
// Win32 window and message loop under Wine. Through them a test does what
// the engine would (a navigation starts, a frame posts a message from its
// document, a new window or a download or a permission is asked for) and
// checks what the shell does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "../shown_windows.h"
#include "core/json.h"
#include "framework/bridge/acl.h"
#include "framework/webview2/file_chooser.h"
#include "framework/webview2/notify_area.h"
#include "framework/webview2/webview2_backend.h"
#include "framework/zoom.h"
#include "lib/capabilities.h"
#include "lib/context.h"
#include "lib/downloads.h"
#include "lib/navigation.h"
#include "lib/startup.h"
#include "navigation_cases.h"
#include "platform/instance.h"
#include "platform/windows/text.h"
#include "webview2_stubs.h"

namespace {

using namespace tavro;
using namespace tavro::fw;
using tavro::fw::webview2::Ref;
using tavro::fw::webview2::Unknown;

// A conversion that fails gives an empty string here instead of an error, because value_or
// supplies one. Tests pass literals, so an unexpected empty value in a comparison can point at a
// literal that is not valid UTF-8.
std::wstring wide(std::string_view text) {
  return platform::windows::to_wide(text).value_or(std::wstring());
}
std::string narrow(const wchar_t* text) {
  return text ? platform::windows::to_utf8(text) : "";
}

// Returns a string by the COM convention: memory from CoTaskMemAlloc that the caller must release
// with CoTaskMemFree. The stubs' string getters below go through it, so the shell's own freeing is
// exercised as it would be with the engine.
HRESULT copy_out(const std::string& text, LPWSTR* out) {
  // The size allocated below counts the terminating null: "abc" is three characters, so four
  // wchar_t, 8 bytes on Windows.
  const std::wstring w = wide(text);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((w.size() + 1) * sizeof(wchar_t)));
  // Copies size() + 1 characters from c_str(), so the terminator goes along. Without the extra one
  // the receiver would read past the text.
  std::copy(w.c_str(), w.c_str() + w.size() + 1, *out);
  return S_OK;
}

// Takes over the reference that a newly made object starts with, so own(new X) leaves one owner
// and no count too many. For a pointer that somebody else still owns, the code uses Ref's share
// instead, as keep does just below.
template <typename T>
Ref<T> own(T* raw) {
  return Ref<T>::adopt(raw);
}

// ---- the stand-in engine --------------------------------------------------

// The handler the shell registers, kept for the test to call.
template <typename Handler>
HRESULT keep(Ref<Handler>& slot, Handler* handler) {
  // The shell may drop its own reference as soon as the add_ call returns, so the slot has to hold
  // one of its own. There is one slot for an event: a second registration replaces the first.
  slot = Ref<Handler>::share(handler);
  return S_OK;
}

// A yes or no the shell sets.
HRESULT note(bool& flag, BOOL value) {
  // BOOL is an integer in which anything but zero means yes, so the test is against FALSE. A
  // comparison with TRUE would read 2 as no.
  flag = value != FALSE;
  return S_OK;
}

// An object the engine hands out, with a reference for the caller.
template <typename Interface>
HRESULT hand_out(Interface* object, Interface** out) {
  object->AddRef();
  *out = object;
  return S_OK;
}

// Event arguments that name the address asked for.
template <typename Stub>
class UriArgs : public Stub {
 public:
  // The address is fixed when the arguments are made. The base is a template over the stub, so
  // event arguments of unrelated SDK interfaces that both have get_Uri can share this one body.
  explicit UriArgs(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copy_out(uri_, uri); }

 private:
  std::string uri_;
};

// Serves for the top document's navigations and for a frame's, since both kinds of handler take
// the same argument type. `cancelled` starts false, so a shell that does not call put_Cancel at
// all reads as having let the navigation go on.
class NavigationArgs final
    : public UriArgs<stand_in::Stub_ICoreWebView2NavigationStartingEventArgs> {
 public:
  using UriArgs::UriArgs;
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override { return note(cancelled, cancel); }
  bool cancelled = false;
};

// Keeps apart what the engine says about the sender (`source`) and what the page wrote (`json`).
// Tests set the two against each other, for instance a foreign source with the top document's key
// in the message.
class MessageArgs final : public stand_in::Stub_ICoreWebView2WebMessageReceivedEventArgs {
 public:
  MessageArgs(std::string source, std::string json)
      : source_(std::move(source)), json_(std::move(json)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    return copy_out(source_, source);
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    return copy_out(json_, json);
  }

 private:
  std::string source_, json_;
};

// If a handler leaves Handled false and supplies no window, the engine opens a window of its own.
// That is why the tests look at this flag and not only at the address handed on.
class NewWindowArgs final
    : public UriArgs<stand_in::Stub_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  using UriArgs::UriArgs;
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override { return note(handled, value); }
  bool handled = false;
};

// Where documents live, the top one or a frame's: what the shell posts to
// it, and its messages to the shell.
template <typename Stub, typename MessageHandler>
class Messaging : public Stub {
 public:
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    // Stored parsed, so tests compare single fields and do not depend on the order of keys or on
    // spacing in the text the shell wrote.
    posted.push_back(Json::parse(narrow(json)));
    return S_OK;
  }
  // The document from `source` posts `json`.
  void post(const std::string& source, const std::string& json) {
    // The shell's handler runs inside this call, and the arguments are released when it ends, so
    // the handler must take what it needs from them at once. The shell must already have
    // subscribed: `message` is dereferenced without a check, and tests assert it first for frames.
    auto args = own(new MessageArgs(source, json));
    message->Invoke(this, args.get());
  }

  // Null until the shell subscribes. Tests also use that as evidence: a frame whose `message`
  // stays null is one the shell does not watch.
  Ref<MessageHandler> message;
  // Answers and events land here in the order the shell sent them. Tests clear the list between
  // steps, so that a count of one refers to the step just taken.
  std::vector<Json> posted;
};

// Plays a frame at any depth. Besides messages it takes the shell's handlers for the frame's
// navigation, its end and the frames created inside it, and a test fires them by calling Invoke on
// the matching slot with the frame itself as sender.
class Frame final : public Messaging<stand_in::Stub_ICoreWebView2Frame7,
                                     ICoreWebView2FrameWebMessageReceivedEventHandler> {
 public:
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      ICoreWebView2FrameWebMessageReceivedEventHandler* handler, EventRegistrationToken*) override {
    return keep(message, handler);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(
      ICoreWebView2FrameNavigationStartingEventHandler* handler, EventRegistrationToken*) override {
    return keep(navigation, handler);
  }
  HRESULT STDMETHODCALLTYPE add_Destroyed(ICoreWebView2FrameDestroyedEventHandler* handler,
                                          EventRegistrationToken*) override {
    return keep(destroyed, handler);
  }
  HRESULT STDMETHODCALLTYPE add_FrameCreated(
      ICoreWebView2FrameChildFrameCreatedEventHandler* handler, EventRegistrationToken*) override {
    return keep(child_created, handler);
  }

  // These slots stay null until the shell registers a handler, which it does when it is told of
  // the frame. Calling one before the frame has been announced would dereference null.
  Ref<ICoreWebView2FrameNavigationStartingEventHandler> navigation;
  Ref<ICoreWebView2FrameDestroyedEventHandler> destroyed;
  Ref<ICoreWebView2FrameChildFrameCreatedEventHandler> child_created;
};

// Holds the frame by a plain pointer, so the test must keep its own Ref to the frame for as long
// as these arguments are used. get_Frame adds a reference for the shell, which lets the shell keep
// the frame after the arguments are gone.
class FrameCreatedArgs final : public stand_in::Stub_ICoreWebView2FrameCreatedEventArgs {
 public:
  explicit FrameCreatedArgs(ICoreWebView2Frame* frame) : frame_(frame) {}
  HRESULT STDMETHODCALLTYPE get_Frame(ICoreWebView2Frame** frame) override {
    return hand_out(frame_, frame);
  }

 private:
  ICoreWebView2Frame* frame_;
};

// A download whose progress the test controls. It writes `state` and then invokes `changed`, in
// that order, because the handler gets null event arguments and has to ask the operation itself
// how things stand.
class DownloadOperation final : public stand_in::Stub_ICoreWebView2DownloadOperation {
 public:
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    return copy_out("https://app.tavro.example/files/report.pdf", uri);
  }
  HRESULT STDMETHODCALLTYPE add_StateChanged(ICoreWebView2StateChangedEventHandler* handler,
                                             EventRegistrationToken*) override {
    return keep(changed, handler);
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* value) override {
    *value = state;
    return S_OK;
  }
  // Tells the shell that a broken-off download cannot be continued, so an interrupted state would
  // be an end and not a pause.
  HRESULT STDMETHODCALLTYPE get_CanResume(BOOL* value) override {
    *value = FALSE;
    return S_OK;
  }
  Ref<ICoreWebView2StateChangedEventHandler> changed;
  // Starts as in progress, which is what the shell finds if it asks for the state while the
  // download is only starting.
  COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
};

class DownloadArgs final : public stand_in::Stub_ICoreWebView2DownloadStartingEventArgs {
 public:
  explicit DownloadArgs(DownloadOperation* operation) : operation_(operation) {}
  HRESULT STDMETHODCALLTYPE
  get_DownloadOperation(ICoreWebView2DownloadOperation** operation) override {
    // The template argument has to be written out. `operation_` is a DownloadOperation* while the
    // out pointer is of the interface type, so deduction would find two different types and fail.
    return hand_out<ICoreWebView2DownloadOperation>(operation_, operation);
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override {
    // The engine's own proposal. The shell is expected to replace it through put_ResultFilePath,
    // and the download test checks that the replacement is the path its hook returned.
    return copy_out("C:\\users\\u\\Downloads\\report.pdf", path);
  }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override {
    result_path = narrow(path);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override { return note(handled, value); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override { return note(cancelled, value); }
  // Empty until the shell sets a path, so a test can tell a path that was not set from one set to
  // an empty string.
  std::optional<std::string> result_path;
  bool handled = false, cancelled = false;

 private:
  DownloadOperation* operation_;
};

// Carries the key alone, as a key-down. The modifiers are not part of the event, so the tests put
// Ctrl and Shift into the thread's keyboard state with SetKeyboardState before they invoke the
// handler.
class KeyArgs final : public stand_in::Stub_ICoreWebView2AcceleratorKeyPressedEventArgs {
 public:
  explicit KeyArgs(UINT key) : key_(key) {}
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
    *kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override {
    *key = key_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override { return note(handled, value); }
  bool handled = false;

 private:
  UINT key_;
};

// Counts the completions instead of noting just that there was one, so a test can also catch a
// deferral completed twice.
class Deferral final : public stand_in::Stub_ICoreWebView2Deferral {
 public:
  HRESULT STDMETHODCALLTYPE Complete() override {
    ++completed;
    return S_OK;
  }
  int completed = 0;
};

// A request for notifications from the service's page. It uses the Args3 stub because
// put_SavesInProfile belongs to that interface. The deferral lets the shell return from the
// handler and set the state later.
class PermissionArgs final : public stand_in::Stub_ICoreWebView2PermissionRequestedEventArgs3 {
 public:
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    return copy_out("https://app.tavro.example/inbox", uri);
  }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    *kind = COREWEBVIEW2_PERMISSION_KIND_NOTIFICATIONS;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
    state = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    return hand_out<ICoreWebView2Deferral>(deferral.get(), out);
  }
  HRESULT STDMETHODCALLTYPE put_SavesInProfile(BOOL value) override {
    saves_in_profile = value != FALSE;
    return S_OK;
  }
  // Both values are optional so that "not set yet" can be seen. The permission test relies on it:
  // after the handler returns, `state` must still be empty, because the application has not
  // decided.
  std::optional<COREWEBVIEW2_PERMISSION_STATE> state;
  std::optional<bool> saves_in_profile;
  // The arguments keep this reference of their own, so the completion count can still be read
  // after the shell has released the one it got from GetDeferral.
  Ref<Deferral> deferral = own(new Deferral);
};

// The top document's web view. It stores the handlers the shell registers and records scripts and
// navigations, but raises no event by itself: what happens in the page happens because a test
// invokes a slot or calls post.
class WebView final : public Messaging<stand_in::Stub_ICoreWebView2_24,
                                       ICoreWebView2WebMessageReceivedEventHandler> {
 public:
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                   EventRegistrationToken*) override {
    return keep(navigation, h);
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventRegistrationToken*) override {
    return keep(message, h);
  }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                   EventRegistrationToken*) override {
    return keep(new_window, h);
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* h,
                                                    EventRegistrationToken*) override {
    return keep(permission, h);
  }
  HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameCreatedEventHandler* h,
                                             EventRegistrationToken*) override {
    return keep(frame_created, h);
  }
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* h,
                                                 EventRegistrationToken*) override {
    return keep(download, h);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventRegistrationToken*) override {
    return keep(process_failed, h);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* h,
                                               EventRegistrationToken*) override {
    return keep(content_loading, h);
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*) override {
    // The completion handler is left uncalled. A shell that waited for it before loading the first
    // page would leave `navigated` empty and fail the boot page test.
    scripts.push_back(narrow(script));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // Recording is all that happens: no NavigationStarting follows from it. Tests that need that
    // event build a NavigationArgs and invoke `navigation` themselves.
    navigated.push_back(narrow(uri));
    return S_OK;
  }

  Ref<ICoreWebView2NavigationStartingEventHandler> navigation;
  Ref<ICoreWebView2NewWindowRequestedEventHandler> new_window;
  Ref<ICoreWebView2PermissionRequestedEventHandler> permission;
  Ref<ICoreWebView2FrameCreatedEventHandler> frame_created;
  Ref<ICoreWebView2DownloadStartingEventHandler> download;
  Ref<ICoreWebView2ProcessFailedEventHandler> process_failed;
  Ref<ICoreWebView2ContentLoadingEventHandler> content_loading;
  std::vector<std::string> scripts, navigated;

  HRESULT STDMETHODCALLTYPE add_NotificationReceived(
      ICoreWebView2NotificationReceivedEventHandler* h, EventRegistrationToken*) override {
    return keep(notification, h);
  }
  Ref<ICoreWebView2NotificationReceivedEventHandler> notification;
};

// Stands between the window and the web view: it records the bounds, visibility and zoom the shell
// sets. The web view is held by a plain pointer, which works because Environment owns both for the
// same time.
class Controller final : public stand_in::Stub_ICoreWebView2Controller {
 public:
  explicit Controller(WebView* webview) : webview_(webview) {}
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    return hand_out<ICoreWebView2>(webview_, out);
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override { return note(visible, value); }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    // The last rectangle is kept. Tests compare its right and bottom edges with the window's
    // client area after opening, maximising and changing the menu bar.
    bounds = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* value) override {
    *value = zoom;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double value) override {
    // Setting the factor does not raise ZoomFactorChanged here. A test that wants the engine to
    // report a change, including the echo of the shell's own value, invokes `zoom_changed` itself.
    zoom = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(
      ICoreWebView2AcceleratorKeyPressedEventHandler* handler, EventRegistrationToken*) override {
    return keep(keys, handler);
  }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(
      ICoreWebView2ZoomFactorChangedEventHandler* handler, EventRegistrationToken*) override {
    return keep(zoom_changed, handler);
  }
  // Written from both sides: a test stores the engine's level here before it fires `zoom_changed`,
  // and the shell answers by storing its own. What a test reads after the event is therefore what
  // the shell left there.
  double zoom = 1.0;
  Ref<ICoreWebView2AcceleratorKeyPressedEventHandler> keys;
  Ref<ICoreWebView2ZoomFactorChangedEventHandler> zoom_changed;
  bool visible = false;
  RECT bounds{};

 private:
  WebView* webview_;
};

class Environment final : public stand_in::Stub_ICoreWebView2Environment5 {
 public:
  HRESULT STDMETHODCALLTYPE add_BrowserProcessExited(
      ICoreWebView2BrowserProcessExitedEventHandler* handler, EventRegistrationToken*) override {
    return keep(browser_exited, handler);
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // The request names the shell's window as parent, and this is how the tests get its handle.
    // The handler is only kept, so when the request returns the shell has a window but no web view
    // yet.
    parent_window = parent;
    return keep(created, handler);
  }
  // The engine's controller is ready, as it is a moment after the request.
  void complete() { created->Invoke(S_OK, controller.get()); }

  // Null until a controller has been asked for. A test of a refused application uses that as proof
  // that the engine was not reached.
  HWND parent_window = nullptr;
  Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> created;
  Ref<ICoreWebView2BrowserProcessExitedEventHandler> browser_exited;
  // Must stay above `controller`: members are initialised in the order they are declared, and the
  // controller's initialiser reads the web view.
  Ref<WebView> webview = own(new WebView);
  Ref<Controller> controller = own(new Controller(webview.get()));
};

// ---- the fixture ------------------------------------------------------------

constexpr const char* kServicePage = "https://app.tavro.example/inbox";

// Runs the message loop until `done` holds, within a bound.
bool pump_until(const std::function<bool()>& done, int bound_ms = 10'000) {
  // The bound keeps a condition that does not come true from hanging the test. Callers also pass a
  // condition that is plainly false, which turns the function into a wait that keeps the loop
  // running, used to show that nothing more happens.
  const ULONGLONG deadline = GetTickCount64() + bound_ms;
  MSG message;
  // The condition is looked at before the clock, so one that already holds gives true even with a
  // bound of 0.
  while (!done()) {
    if (GetTickCount64() > deadline) return false;
    // Empties the queue for all windows of this thread (the null window), because the shell puts
    // off much of its work to messages that have to be dispatched here.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    // Wakes for a message or after 20 ms, whichever is first. The timeout matters for conditions
    // set by another thread, which bring no message with them. `done` is asked again so that a
    // message that has just made it true costs no wait.
    if (!done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

class WebView2Backend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window layer and the file dialogs need a single-threaded apartment on the thread that
    // runs the loop, so this comes before anything that uses COM. TearDown closes it last.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    auto table = build_grant_table("app.tavro.example");
    ASSERT_TRUE(table) << table.error();
    grants_ = std::move(table).value();
    std::filesystem::create_directories(data_folder_);
    // A new environment after a lost browser process: the test hands one
    // over, or a failure.
    auto made = webview2::make_backend(
        Ref<ICoreWebView2Environment>::share(environment_.get()), data_folder_,
        [this](std::function<void(webview2::EnvironmentOutcome)> done) {
          // Kept without being called, so that a test can look at the shell between the loss of
          // the browser and the arrival of a new environment, and choose itself whether the
          // outcome is a success or a failure.
          renewals_.push_back(std::move(done));
        });
    ASSERT_TRUE(made) << made.error();
    backend_ = std::move(made).value();
    Backend::Wiring wiring;
    // The window layer refuses to make a window for another scheme, as a test below shows, so this
    // has to be "tavro" for the rest of the fixture to work.
    wiring.private_scheme = "tavro";
    wiring.notification_app_name = "Tavro";
    wiring.invoke = [this](Invoke call) {
      calls_.push_back(call.command + " from " + call.origin.url);
      // The answer is a JSON string, so the page receives it as the text "\"answered\"", quotation
      // marks included. The tests compare that form.
      call.reply->resolve(Json("answered"));
    };
    wiring.web_process_gone = [this](const std::string& label) { lost_pages_.push_back(label); };
    wiring.admit = [this](std::string_view command, const std::string& label,
                          const PageOrigin& origin) -> Result<void> {
      // Uses the real access check on the grants built above, not a fixed yes or no. The text of
      // its error is what a refused document is sent as its answer.
      auto checked = check_access(grants_, command, label, label, origin);
      if (!checked) return fail(checked.error());
      return {};
    };
    ASSERT_TRUE(backend_->wire(std::move(wiring)));
  }
  void TearDown() override {
    // The order matters: the window goes first, then the backend that made it, and both before
    // CoUninitialize, since they hold COM references.
    window_.reset();
    backend_.reset();
    std::error_code ignored;
    // The overload with an error code does not throw, so a file still held open cannot turn a
    // passed test into a failure here.
    std::filesystem::remove_all(data_folder_, ignored);
    CoUninitialize();
  }

  // A window description whose hooks write into the fixture's lists. They capture `this`, so the
  // window must not outlive the fixture; TearDown sees to that. Tests change the returned copy
  // before they pass it to open().
  WindowSpec spec() {
    WindowSpec spec;
    spec.label = "main";
    spec.entry = "index.html";
    spec.title = "Tavro";
    spec.inner_size = {800, 600};
    spec.hooks.navigation = [this](const std::string& url) {
      // Reduces the policy's decision to yes or no: Allow lets the navigation go on and anything
      // else stops it.
      return policy_.decide(url).decision == NavigationDecision::Allow;
    };
    spec.hooks.navigation_refused = [this](const std::string& url) { refused_.push_back(url); };
    spec.hooks.new_window = [this](const std::string& url) { new_windows_.push_back(url); };
    return spec;
  }

  // Makes the window and then plays the engine's completion, after which the web view has its
  // handlers and its first address. The ASSERT ends this helper only, not the test that called it.
  void open(WindowSpec window_spec) {
    auto made = backend_->create_window(window_spec);
    ASSERT_TRUE(made) << made.error();
    window_ = std::move(made).value();
    environment_->complete();
  }

  // Refers to the first environment's web view. After a browser loss the live one belongs to the
  // renewed environment, and tests take it from there.
  WebView& webview() { return *environment_->webview.get(); }

  // Built from the lists in the shared navigation cases, so the window is tested against the same
  // hosts that the expected decisions were written for.
  NavigationPolicy policy_{
      {std::begin(tavro::testing::kAllowedHosts), std::end(tavro::testing::kAllowedHosts)},
      std::string(tavro::testing::kPrivateScheme)};
  GrantTable grants_;
  // The process id in the name keeps test processes that run side by side apart. Otherwise a zoom
  // level saved by one would be read by another.
  const std::filesystem::path data_folder_ =
      std::filesystem::temp_directory_path() /
      ("tavro-webview2-test-" + std::to_string(GetCurrentProcessId()));
  // A fresh environment for each test, since GoogleTest makes a new fixture object for each. The
  // shared Ref given to the backend leaves this one to the test.
  Ref<Environment> environment_ = own(new Environment);
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<Window> window_;
  std::vector<std::string> calls_, refused_, new_windows_, lost_pages_;
  // One entry for each time the backend asks for a new environment, so its size tells how many
  // remakes were tried.
  std::vector<std::function<void(webview2::EnvironmentOutcome)>> renewals_;
};

TEST_F(WebView2Backend, WindowStartsHiddenCentredOnThePrimaryMonitorAndLoadsTheBootPage) {
  open(spec());
  HWND hwnd = environment_->parent_window;
  ASSERT_NE(hwnd, nullptr);
  EXPECT_FALSE(IsWindowVisible(hwnd));
  EXPECT_FALSE(window_->is_visible());

  RECT client{};
  GetClientRect(hwnd, &client);
  const UINT dpi = GetDpiForWindow(hwnd);
  // The size in the specification is in units of 96 dpi and is meant for the client area, not the
  // outer frame. At 144 dpi, 800 x 600 becomes 1200 x 900; at 96 it stays as it is.
  EXPECT_EQ(client.right - client.left, MulDiv(800, static_cast<int>(dpi), 96));
  EXPECT_EQ(client.bottom - client.top, MulDiv(600, static_cast<int>(dpi), 96));
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
  RECT outer{};
  GetWindowRect(hwnd, &outer);
  // Compares centres with the work area, which leaves out the taskbar. One pixel is tolerated
  // because halving an odd sum drops the half: edges 0 and 801 give 400.
  EXPECT_NEAR((outer.left + outer.right) / 2, (monitor.rcWork.left + monitor.rcWork.right) / 2, 1);
  EXPECT_NEAR((outer.top + outer.bottom) / 2, (monitor.rcWork.top + monitor.rcWork.bottom) / 2, 1);
  wchar_t title[32] = {};
  GetWindowTextW(hwnd, title, 32);
  EXPECT_STREQ(title, L"Tavro");

  // The boot page on the private origin, with the transport before the page
  // scripts in every document; the web view fills the window.
  ASSERT_EQ(webview().navigated.size(), 1u);
  // The entry "index.html" of the specification has become an address on the private scheme's
  // localhost origin.
  EXPECT_EQ(webview().navigated[0], "tavro://localhost/index.html");
  ASSERT_EQ(webview().scripts.size(), 1u);
  EXPECT_NE(webview().scripts[0].find("__tavroInvoke"), std::string::npos);
  EXPECT_EQ(environment_->controller->bounds.right, client.right);

  window_->show();
  EXPECT_TRUE(IsWindowVisible(hwnd));
  EXPECT_TRUE(window_->is_visible());
}

// The window's icon is the application's 32 x 32 RGBA pixels, in the
// bitmap's own BGRA order and with their alpha: red on the left half, blue
// and half transparent on the right.
TEST_F(WebView2Backend, TheWindowsIconIsMadeFromTheApplicationsPixels) {
  static const std::vector<std::uint8_t> rgba = [] {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 32 * 32; ++i) {
      // Columns 0 to 15 become ff 00 00 ff and columns 16 to 31 become 00 00 ff 80, the same in
      // all 32 rows. Uneven halves make a swap of red and blue, or of left and right, visible.
      const bool left = i % 32 < 16;
      pixels.insert(pixels.end(), {std::uint8_t(left ? 0xff : 0), 0, std::uint8_t(left ? 0 : 0xff),
                                   std::uint8_t(left ? 0xff : 0x80)});
    }
    return pixels;
  }();
  WindowSpec window_spec = spec();
  window_spec.icon_rgba = rgba;
  open(window_spec);
  // Asks the window itself for its large icon, so the test covers that the icon was set on the
  // window and not only made.
  auto icon =
      reinterpret_cast<HICON>(SendMessageW(environment_->parent_window, WM_GETICON, ICON_BIG, 0));
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(icon, &info));
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = 32;
  format.bmiHeader.biHeight = -32;  // top-down
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> bgra(32 * 32 * 4);
  HDC screen = GetDC(nullptr);
  const int rows = GetDIBits(screen, info.hbmColor, 0, 32, bgra.data(), &format, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  // GetIconInfo makes copies of both bitmaps, and the caller has to delete them. The icon belongs
  // to the window and is left alone.
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  ASSERT_EQ(rows, 32);
  const auto pixel = [&](int x, int y) {
    // Four bytes for a pixel, rows from the top thanks to the negative height: (31, 31) is at (31
    // * 32 + 31) * 4 = 4092, the last four of the 4096 bytes.
    const auto at = bgra.begin() + (y * 32 + x) * 4;
    return std::vector<std::uint8_t>(at, at + 4);
  };
  // Red as RGBA ff 00 00 ff is 00 00 ff ff in BGRA order. The blue checked below stays at full ff
  // beside its alpha of 80, so the colours are not multiplied by the alpha.
  EXPECT_EQ(pixel(0, 0), (std::vector<std::uint8_t>{0, 0, 0xff, 0xff}));
  EXPECT_EQ(pixel(15, 31), (std::vector<std::uint8_t>{0, 0, 0xff, 0xff}));
  EXPECT_EQ(pixel(16, 0), (std::vector<std::uint8_t>{0xff, 0, 0, 0x80}));
  EXPECT_EQ(pixel(31, 31), (std::vector<std::uint8_t>{0xff, 0, 0, 0x80}));
}

TEST_F(WebView2Backend, AnApplicationOnAnotherPrivateSchemeGetsNoWindow) {
  Backend::Wiring wiring;
  wiring.private_scheme = "other";
  // Wiring a second time replaces what SetUp wired and succeeds. The mismatch shows only when a
  // window is asked for, with an error that names the scheme.
  ASSERT_TRUE(backend_->wire(std::move(wiring)));
  auto made = backend_->create_window(spec());
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().find("\"other\""), std::string::npos) << made.error();
  EXPECT_EQ(environment_->parent_window, nullptr);
}

// The same cases as the policy's own table and the Linux window's.
TEST_F(WebView2Backend, RefusedTopFrameNavigationsAreCancelledAndHandedOnOnce) {
  open(spec());
  for (const auto& c : tavro::testing::kNavigationCases) {
    SCOPED_TRACE(c.url);
    // Cleared for each case, because the checks below need to know that an entry comes from this
    // address.
    refused_.clear();
    auto args = own(new NavigationArgs(std::string(c.url)));
    // The engine wants to know about the cancellation before its callback returns, so `cancelled`
    // is read straight after Invoke, with no turn of the loop in between.
    webview().navigation->Invoke(&webview(), args.get());
    const bool refuse = c.decision == NavigationDecision::Refuse;
    EXPECT_EQ(args->cancelled, refuse);
    // Handed on from the message loop, once the engine's callback is over.
    EXPECT_TRUE(refused_.empty());
    // A refused address may take up to the full bound to arrive. For an allowed one nothing should
    // come, so a bound of 0 gives the loop just a short turn before the list is checked to be
    // empty.
    pump_until([&] { return !refused_.empty(); }, refuse ? 10'000 : 0);
    if (refuse) {
      ASSERT_EQ(refused_.size(), 1u);
      EXPECT_EQ(refused_[0], c.url);
    } else {
      EXPECT_TRUE(refused_.empty());
    }
  }
}

TEST_F(WebView2Backend, NewWindowsAreAlwaysHandledAndNeverOpened) {
  open(spec());
  auto args = own(new NewWindowArgs("https://elsewhere.example/"));
  webview().new_window->Invoke(&webview(), args.get());
  // Handled has to be set inside the callback, while the address reaches the application's hook
  // later from the loop, hence the pump that follows.
  EXPECT_TRUE(args->handled);
  ASSERT_TRUE(pump_until([&] { return !new_windows_.empty(); }));
  EXPECT_EQ(new_windows_, std::vector<std::string>{"https://elsewhere.example/"});
}

// Builds the message a page posts to call a command. `document` is the key the page chose for
// itself and `id` the number of the call; the answer repeats the document key so that it can be
// told whose it is. The body is JSON carried as text, not as a nested object.
std::string call(const std::string& document, int id, const std::string& command) {
  return Json{{"kind", "invoke"}, {"document", document}, {"id", id},
              {"cmd", command},   {"query", ""},          {"body", "{}"}}
      .dump();
}

// The same call, from the service page and from a foreign frame inside it:
// judged by the document the engine names as the sender, whatever the
// message says.
TEST_F(WebView2Backend, ACallIsJudgedByTheFrameThatSentIt) {
  open(spec());
  auto frame = own(new Frame);
  auto created = own(new FrameCreatedArgs(frame.get()));
  // The engine's report of a new frame. Handling it, the shell subscribes to the frame's own
  // messages, which the assertion below checks, because posting needs that handler.
  webview().frame_created->Invoke(&webview(), created.get());
  ASSERT_TRUE(frame->message);

  // Both documents send the same command with the same id, so the source alone can explain why the
  // outcomes differ.
  webview().post(kServicePage, call("top-doc", 1, "save_download"));
  frame->post("https://evil.example/ad", call("frame-doc", 1, "save_download"));
  ASSERT_TRUE(pump_until([&] { return !webview().posted.empty(); }));

  // The page's address ends in /inbox, yet the origin recorded is only scheme and host. The
  // foreign frame's call is absent, since the access check stopped it before the application.
  EXPECT_EQ(calls_, std::vector<std::string>{"save_download from https://app.tavro.example"});
  ASSERT_EQ(webview().posted.size(), 1u);
  EXPECT_EQ(webview().posted[0]["document"], "top-doc");
  EXPECT_EQ(webview().posted[0]["resolved"], true);
  EXPECT_EQ(webview().posted[0]["text"], "\"answered\"");
  // The refusal goes to the frame alone, with the access check's text.
  ASSERT_EQ(frame->posted.size(), 1u);
  EXPECT_EQ(frame->posted[0]["document"], "frame-doc");
  EXPECT_EQ(frame->posted[0]["resolved"], false);
  EXPECT_EQ(frame->posted[0]["text"], "\"Command save_download not allowed by ACL\"");

  // A frame cannot borrow the top document's key to be answered as it.
  frame->post("https://evil.example/ad", call("top-doc", 2, "save_download"));
  // There is no event to wait for when nothing should happen, so the loop runs for 200 ms. After
  // that the call has neither been carried out nor answered in the frame.
  pump_until([] { return false; }, 200);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(frame->posted.size(), 1u);
}

// Ctrl with +, - and 0 steps through the shell's zoom levels on every page
// and keeps the level for the next start; only a shown window takes keys.
TEST_F(WebView2Backend, ZoomKeysStepThroughTheLevelsAndTheLevelIsKept) {
  open(spec());
  auto& controller = *environment_->controller.get();
  ASSERT_TRUE(controller.keys);
  BYTE keys[256] = {};
  // Starts from the thread's real key table and changes single entries. In this table the high
  // bit, 0x80, means that the key is down.
  ASSERT_TRUE(GetKeyboardState(keys));
  keys[VK_CONTROL] = 0x80;
  ASSERT_TRUE(SetKeyboardState(keys));
  // Plays one key press. `handled` is read before the loop runs, because the engine needs the
  // answer inside the callback; the 50 ms of pumping then let the shell do whatever it put off.
  auto press = [&](UINT key) {
    auto args = own(new KeyArgs(key));
    controller.keys->Invoke(&controller, args.get());
    const bool handled = args->handled;
    pump_until([] { return false; }, 50);
    return handled;
  };
  EXPECT_FALSE(press(VK_OEM_PLUS));  // hidden
  EXPECT_DOUBLE_EQ(controller.zoom, 1.0);

  window_->show();
  EXPECT_TRUE(press(VK_OEM_PLUS));
  EXPECT_TRUE(press(VK_ADD));
  // Two steps up from 1.0 pass 1.1 and land on 1.25. The minus key below goes back to 1.1, and 0
  // returns to 1.0 from wherever the level is. The main keyboard's plus and the number pad's count
  // alike.
  EXPECT_DOUBLE_EQ(controller.zoom, 1.25);
  std::ifstream saved(data_folder_ / "zoom-level", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(saved), std::istreambuf_iterator<char>()};
  // The level is already on the disk at this point, and parse_zoom_file, the shell's own reader,
  // is used to check it.
  EXPECT_EQ(parse_zoom_file(text), 1.25);
  EXPECT_TRUE(press(VK_OEM_MINUS));
  EXPECT_DOUBLE_EQ(controller.zoom, 1.1);
  EXPECT_TRUE(press('0'));
  EXPECT_DOUBLE_EQ(controller.zoom, 1.0);
  // Ctrl with a letter that is not a zoom key is not marked as handled, so the page still gets it.
  EXPECT_FALSE(press('Q'));

  // With Ctrl up again the same plus key is ordinary typing: it is not handled and leaves the
  // level alone.
  keys[VK_CONTROL] = 0;
  SetKeyboardState(keys);
  EXPECT_FALSE(press(VK_OEM_PLUS));
  EXPECT_DOUBLE_EQ(controller.zoom, 1.0);
}

// An event goes to the listening document alone, while its frame still
// holds it with the origin it listened from.
TEST_F(WebView2Backend, AnEventReachesOnlyTheDocumentThatListened) {
  open(spec());
  auto frame = own(new Frame);
  auto created = own(new FrameCreatedArgs(frame.get()));
  webview().frame_created->Invoke(&webview(), created.get());
  // Each document makes itself known with a call (its listen call).
  webview().post(kServicePage, call("top-doc", 1, "save_download"));
  frame->post("https://app.tavro.example/widget", call("frame-doc", 1, "save_download"));
  ASSERT_TRUE(pump_until([&] { return !frame->posted.empty() && !webview().posted.empty(); }));
  webview().posted.clear();
  frame->posted.clear();

  // The listener is identified by its number 7, the event's name, the window's label, the document
  // key and the origin it had when it began to listen. The last two have to match what the frame
  // holds now.
  PageEvent event{
      "inbox-changed",
      R"({"unread":3})",
      {PageListener{7, "inbox-changed", "main", "frame-doc", "https://app.tavro.example"}}};
  std::vector<std::string> gone;
  // The callback receives the keys of documents that are no longer there, so that the application
  // can drop their listeners. On this first delivery the listener is alive and the message is
  // already posted when the call returns.
  window_->deliver_event(event, [&](std::vector<std::string> keys) { gone = std::move(keys); });
  ASSERT_EQ(frame->posted.size(), 1u);
  EXPECT_EQ(frame->posted[0]["kind"], "event");
  EXPECT_EQ(frame->posted[0]["document"], "frame-doc");
  EXPECT_EQ(frame->posted[0]["id"], 7);
  // The payload travels as text, exactly as given, and is not unpacked into the message.
  EXPECT_EQ(frame->posted[0]["payload"], R"({"unread":3})");
  EXPECT_TRUE(webview().posted.empty());

  // The frame goes to another document: the listener is gone, and nothing
  // reaches whatever the frame shows now.
  auto leaving = own(new NavigationArgs("https://evil.example/"));
  // The start of a navigation is enough: from then on the old document counts as gone, without
  // waiting for the new one to load or to call.
  frame->navigation->Invoke(frame.get(), leaving.get());
  frame->posted.clear();
  window_->deliver_event(event, [&](std::vector<std::string> keys) { gone = std::move(keys); });
  // The report of lost documents comes from the loop, not from inside deliver_event, so it has to
  // be waited for.
  ASSERT_TRUE(pump_until([&] { return !gone.empty(); }));
  EXPECT_EQ(gone, std::vector<std::string>{"frame-doc"});
  EXPECT_TRUE(frame->posted.empty());
  EXPECT_TRUE(webview().posted.empty());
}

TEST_F(WebView2Backend, ADownloadGoesUnderTheNameTheShellReserved) {
  // A file of the user's already has the engine's proposed name.
  std::optional<WebviewDownload> reserved;
  std::vector<std::pair<std::string, bool>> finished;
  WindowSpec window_spec = spec();
  // Plays the application: reserves a name for the file the engine proposed and returns the path
  // to write to. The reservation is kept so the test can compare it and give it back at the end.
  window_spec.hooks.download_requested = [&](const std::string&,
                                             const std::string& proposed) -> Result<std::string> {
    auto begun = begin_webview_download(proposed);
    if (!begun) return fail(begun.error());
    reserved = std::move(begun).value();
    return reserved->file.string();
  };
  window_spec.hooks.download_finished =
      [&](const std::string&, const std::optional<std::string>& path,
          fw::DownloadOutcome outcome) -> std::optional<std::string> {
    finished.emplace_back(path.value_or(""), outcome == fw::DownloadOutcome::Succeeded);
    return path;
  };
  open(window_spec);
  // Reserved before the download starts, so "report.pdf" is taken when the hook asks for the same
  // name and gets "report (1).pdf".
  auto first = begin_webview_download("report.pdf");
  ASSERT_TRUE(first) << first.error();

  auto operation = own(new DownloadOperation);
  auto args = own(new DownloadArgs(operation.get()));
  webview().download->Invoke(&webview(), args.get());
  // Checked with no pump in between: the engine reads the path and the flags when the callback
  // returns, so the hook must have run inside it.
  ASSERT_TRUE(reserved);
  EXPECT_TRUE(args->handled);
  EXPECT_FALSE(args->cancelled);
  EXPECT_EQ(args->result_path, reserved->file.string());
  // `target` carries the name meant for the user, while `file` is the path the engine was sent to.
  // The two are looked at separately because they need not be the same.
  EXPECT_EQ(reserved->target.filename(), "report (1).pdf");
  EXPECT_NE(reserved->target, first->target);

  // The state is set before the event, as the handler reads it from the operation. After the one
  // event exactly one end is reported, with the path that was reserved.
  operation->state = COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED;
  operation->changed->Invoke(operation.get(), nullptr);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].first, reserved->file.string());
  EXPECT_TRUE(finished[0].second);
  // Both reservations are given up, so the test does not leave names taken for the next run.
  abandon_webview_download(*reserved);
  abandon_webview_download(*first);
}

// Waits, on a thread of a stand-in user, for this process to show a window
// that `wanted` takes; null after 20 seconds.
template <typename Wanted>
HWND wait_until_shown(const Wanted& wanted) {
  // Twenty seconds is less than the 30 the message box tests and the system dialog test give the
  // loop, so the helper thread gives up first and the join that follows does not hang.
  const ULONGLONG deadline = GetTickCount64() + 20'000;
  while (GetTickCount64() < deadline) {
    // Looks only at this process's windows, so a dialog or menu of another program on the same
    // desktop cannot be answered by mistake. The search is repeated every 20 ms, since the window
    // appears at a moment of the loop's choosing.
    if (HWND found = testing_windows::shown_window(GetCurrentProcessId(), wanted)) return found;
    Sleep(20);
  }
  return nullptr;
}

// Finds this process's message box from another thread, reads it and
// presses `button`, as a user would.
std::thread answer_message_box(int button, std::wstring* text) {
  // The caller must join the thread before it reads `text` or lets it go out of scope, because the
  // thread writes through the pointer. If no box turns up, the string is left as it was.
  return std::thread([button, text] {
    HWND box = wait_until_shown([](HWND window) {
      return testing_windows::class_of(window) == testing_windows::kDialogClass;
    });
    if (!box) return;
    // Read before the button is pressed, as the box and its controls are gone afterwards. The last
    // text is taken because the message follows the icon among the Static controls.
    const auto texts = testing_windows::static_texts(box);
    if (!texts.empty()) *text = texts.back();
    // Posted rather than sent, so this thread does not wait on the one that shows the box. The
    // command with the button's id is what a real click sends to the dialog.
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  });
}

TEST_F(WebView2Backend, APermissionIsTheApplicationsToDecideAndThePromptItsToAsk) {
  std::function<void(bool)> decide;
  std::optional<PermissionRequest> asked;
  WindowSpec window_spec = spec();
  // Stores the decision function instead of calling it, which leaves the request open until the
  // test answers it further down.
  window_spec.hooks.permission_requested = [&](const PermissionRequest& request,
                                               std::function<void(bool)> decision) {
    asked = request;
    decide = std::move(decision);
  };
  open(window_spec);
  auto args = own(new PermissionArgs);
  webview().permission->Invoke(&webview(), args.get());
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->origin, "https://app.tavro.example");
  EXPECT_EQ(asked->kinds, std::vector<PermissionKind>{PermissionKind::Notifications});
  // Told not to store the answer in its profile, the engine keeps no decision of its own, and the
  // application remains the one that decides.
  EXPECT_EQ(args->saves_in_profile, false);
  // The handler has returned, yet the state is unset: the deferral holds the request open until
  // `decide` is called.
  EXPECT_FALSE(args->state);

  // The prompt is a question in a message box; the user allows.
  std::optional<PromptAnswer> answer;
  // Has to return before the prompt is answered, because the thread that plays the user is only
  // started after it. The box itself appears while the loop below runs.
  window_->show_permission_prompt(
      PermissionPrompt{"app.tavro.example quer mostrar notificações.", "Permitir", "Bloquear"},
      [&](PromptAnswer given) { answer = given; });
  std::wstring shown;
  // The Yes button stands for allowing. The test thread is joined before `shown` is read.
  std::thread user = answer_message_box(IDYES, &shown);
  EXPECT_TRUE(pump_until([&] { return answer.has_value(); }, 30'000));
  user.join();
  EXPECT_EQ(answer, PromptAnswer::Allow);
  EXPECT_NE(shown.find(L"quer mostrar notificações."), std::wstring::npos);

  decide(true);
  decide(false);  // a second answer is ignored
  EXPECT_EQ(args->state, COREWEBVIEW2_PERMISSION_STATE_ALLOW);
  // Completed once although decide was called twice, and the state stays at the first answer.
  EXPECT_EQ(args->deferral->completed, 1);
}

// ---- the file chooser ---------------------------------------------------------

class ChosenItem final : public Unknown<IShellItem> {
 public:
  explicit ChosenItem(std::string path) : path_(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetParent(IShellItem**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDisplayName(SIGDN kind, LPWSTR* name) override {
    // Gives nothing but a file system path. A shell that asked for a display name instead would
    // get an error and the test would fail.
    if (kind != SIGDN_FILESYSPATH) return E_INVALIDARG;
    return copy_out(path_, name);
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(SFGAOF, SFGAOF*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Compare(IShellItem*, SICHINTF, int*) override { return E_NOTIMPL; }

 private:
  std::string path_;
};

// The list form of a choice, for dialogs that allow several files. Only the count and the single
// items are there; the rest of the interface answers that it is not implemented.
class ChosenItems final : public Unknown<IShellItemArray> {
 public:
  explicit ChosenItems(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  HRESULT STDMETHODCALLTYPE BindToHandler(IBindCtx*, REFGUID, REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPropertyStore(GETPROPERTYSTOREFLAGS, REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPropertyDescriptionList(REFPROPERTYKEY, REFIID, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetAttributes(SIATTRIBFLAGS, SFGAOF, SFGAOF*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
    *count = static_cast<DWORD>(paths_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetItemAt(DWORD index, IShellItem** item) override {
    // An index past the end gives an error and leaves the out pointer untouched. A valid one makes
    // a new item whose first reference goes to the caller, so no AddRef is needed, unlike in
    // hand_out.
    if (index >= paths_.size()) return E_INVALIDARG;
    *item = new ChosenItem(paths_[index]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumItems(IEnumShellItems**) override { return E_NOTIMPL; }

 private:
  std::vector<std::string> paths_;
};

// What the shell told the dialog, and what the user then did in it.
struct DialogRecord {
  // The fields down to `owner`, and the `shown` count, are written by the dialog as the shell uses
  // it. `outcome` and `chosen` are set by the test beforehand and decide how the dialog answers.
  bool save = false;
  FILEOPENDIALOGOPTIONS options = 0;
  std::string title, ok_label, folder, file_name;
  std::vector<std::pair<std::string, std::string>> types;
  HWND owner = nullptr;
  int shown = 0;
  HRESULT outcome = S_OK;
  std::vector<std::string> chosen;
};

// Records into a DialogRecord that the fixture owns, so the settings can be read after the shell
// has released the dialog. The record must therefore outlive it.
class StandInDialog final : public Unknown<IFileOpenDialog, IFileDialog, IModalWindow> {
 public:
  explicit StandInDialog(DialogRecord& record) : record_(record) {}
  HRESULT STDMETHODCALLTYPE Show(HWND owner) override {
    record_.owner = owner;
    ++record_.shown;
    // Returns the prepared outcome straight away, with no modal loop, as if the user had answered
    // in no time.
    return record_.outcome;
  }
  HRESULT STDMETHODCALLTYPE SetFileTypes(UINT count, const COMDLG_FILTERSPEC* types) override {
    for (UINT i = 0; i < count; ++i) {
      // Adds to the list and does not replace it, so the record has to be new for each dialog a
      // test looks at.
      record_.types.emplace_back(narrow(types[i].pszName), narrow(types[i].pszSpec));
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetFileTypeIndex(UINT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetFileTypeIndex(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Advise(IFileDialogEvents*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetOptions(FILEOPENDIALOGOPTIONS options) override {
    record_.options = options;
    return S_OK;
  }
  // Begins with no options set, so what SetOptions records is exactly what the shell put in and
  // can be compared for equality.
  HRESULT STDMETHODCALLTYPE GetOptions(FILEOPENDIALOGOPTIONS* options) override {
    *options = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetDefaultFolder(IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetFolder(IShellItem* folder) override {
    // The folder comes as a shell item, and its path is read back out of it. The string was
    // allocated for the caller, hence the CoTaskMemFree.
    LPWSTR raw = nullptr;
    if (SUCCEEDED(folder->GetDisplayName(SIGDN_FILESYSPATH, &raw))) {
      record_.folder = narrow(raw);
      CoTaskMemFree(raw);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFolder(IShellItem**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentSelection(IShellItem**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFileName(LPCWSTR name) override {
    record_.file_name = narrow(name);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFileName(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetTitle(LPCWSTR title) override {
    record_.title = narrow(title);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetOkButtonLabel(LPCWSTR label) override {
    record_.ok_label = narrow(label);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetFileNameLabel(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetResult(IShellItem** item) override {
    // Holds for a single choice only. With several files chosen the shell must use GetResults, and
    // a shell that asked here would get an error instead of the first file.
    if (record_.chosen.size() != 1) return E_UNEXPECTED;
    *item = new ChosenItem(record_.chosen.front());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddPlace(IShellItem*, FDAP) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDefaultExtension(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Close(HRESULT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetClientGuid(REFGUID) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearClientData() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetFilter(IShellItemFilter*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetResults(IShellItemArray** items) override {
    *items = new ChosenItems(record_.chosen);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSelectedItems(IShellItemArray**) override { return E_NOTIMPL; }

 private:
  DialogRecord& record_;
};

// The base fixture with a replaceable file dialog and a folder holding one real file. The window
// is opened and shown in SetUp, so tests go straight to asking for files.
class WebView2FileChooser : public WebView2Backend {
 protected:
  void SetUp() override {
    // First, because it opens COM and makes the backend that the steps below build on.
    WebView2Backend::SetUp();
    webview2::use_file_dialogs([this](bool save, IFileDialog** dialog) -> HRESULT {
      // Any value but S_OK, which is zero, plays a system that cannot make the dialog. It returns
      // before the record is touched or a dialog is made.
      if (refuse_dialog_) return refuse_dialog_;
      record_.save = save;
      *dialog = new StandInDialog(record_);
      return S_OK;
    });
    std::filesystem::create_directories(folder_);
    // A file that really exists, with a letter outside ASCII in its name. The cases need it to
    // tell a path that is there from one that is not, and to check that names survive the change
    // between UTF-8 and UTF-16.
    std::ofstream(folder_ / L"relatório.pdf") << "pdf";
    open(spec());
    window_->show();
  }
  void TearDown() override {
    // Removes the function that captures this fixture before the fixture goes, and puts the
    // system's own dialogs back.
    webview2::use_file_dialogs(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    WebView2Backend::TearDown();
  }

  // Asks the window for `chooser` and waits for its one answer.
  Result<ChosenFiles> choose(const FileChooser& chooser) {
    int answers = 0;
    std::optional<Result<ChosenFiles>> answer;
    // Captures locals by reference, which is fine as long as the answer arrives before this helper
    // returns; the count shows whether it came more than once.
    window_->choose_files(chooser, [&](Result<ChosenFiles> given) {
      ++answers;
      answer = std::move(given);
    });
    // Never inside the caller (a page's call, in an engine callback).
    EXPECT_EQ(record_.shown, 0);
    EXPECT_FALSE(answer);
    EXPECT_TRUE(pump_until([&] { return answer.has_value(); }));
    // Keeps the loop running a little after the first answer, so that a second one would be
    // counted.
    pump_until([] { return false; }, 50);
    EXPECT_EQ(answers, 1);
    // The expectation above has already failed in this case; the error merely gives the caller
    // something to return without reading an empty optional.
    if (!answer) return fail("no answer");
    return std::move(*answer);
  }

  // Joined by the filesystem library and so written with backslashes, the form in which the
  // dialog's paths come back.
  std::string in_folder(const std::wstring& name) { return narrow((folder_ / name).c_str()); }

  const std::filesystem::path folder_ =
      std::filesystem::temp_directory_path() /
      (L"tavro-escolha-" + std::to_wstring(GetCurrentProcessId()));
  DialogRecord record_;
  HRESULT refuse_dialog_ = S_OK;
};

TEST_F(WebView2FileChooser, TheDialogIsToldWhatThePageAskedFor) {
  // Expected in each case of the table: results that exist in the file system, no change of the
  // process's working directory, and a folder that exists. The cases add what depends on the kind
  // of dialog.
  const FILEOPENDIALOGOPTIONS kAlways = FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR | FOS_PATHMUSTEXIST;
  const std::string folder = narrow(folder_.c_str());
  const std::string report = in_folder(L"relatório.pdf");
  const std::vector<FileFilter> filters = {{"Imagens", {"png", "JPG"}}, {"Tudo", {"*"}}};
  // How filters are expected to reach the dialog: extensions become patterns joined by semicolons
  // with their case kept, so {"png", "JPG"} is "*.png;*.JPG", and a lone "*" becomes "*.*".
  const std::vector<std::pair<std::string, std::string>> types = {{"Imagens", "*.png;*.JPG"},
                                                                  {"Tudo", "*.*"}};
  struct Case {
    const char* name;
    FileChooser chooser;
    DialogRecord expected;  // save, options, title, ok label, folder, file name, types
  };
  const std::vector<Case> cases = {
      {"one file, starting at one that is there",
       {.default_path = report, .filters = filters},
       {false, kAlways | FOS_FILEMUSTEXIST, "Abrir arquivo", "Abrir", folder, "relatório.pdf",
        types}},
      {"several files, in a folder, with the page's title",
       {.multiple = true, .title = "Anexar", .default_path = folder},
       {false,
        kAlways | FOS_FILEMUSTEXIST | FOS_ALLOWMULTISELECT,
        "Anexar",
        "Abrir",
        folder,
        "",
        {}}},
      {"one file that is not there: the folder only",
       {.default_path = in_folder(L"falta.txt")},
       {false, kAlways | FOS_FILEMUSTEXIST, "Abrir arquivo", "Abrir", folder, "", {}}},
      {"folders, whatever the filters",
       {.directory = true, .multiple = true, .filters = filters},
       {false,
        kAlways | FOS_FILEMUSTEXIST | FOS_PICKFOLDERS | FOS_ALLOWMULTISELECT,
        "Escolher pastas",
        "Escolher",
        "",
        "",
        {}}},
      {"saving under a new name, with the filters",
       {.save = true, .default_path = in_folder(L"notas de março.txt"), .filters = filters},
       {true, kAlways | FOS_OVERWRITEPROMPT, "Salvar arquivo", "Salvar", folder,
        "notas de março.txt", types}},
      {"saving in a folder written with slashes",
       {.save = true, .default_path = narrow(folder_.generic_wstring().c_str()) + "/a.txt"},
       {true, kAlways | FOS_OVERWRITEPROMPT, "Salvar arquivo", "Salvar", folder, "a.txt", {}}},
      // Not even looked at: a share would be connected to with the
      // user's credentials, and a relative path means nothing to the page.
      {"a network share",
       {.save = true, .default_path = "\\\\10.0.0.1\\share\\a.txt"},
       {true, kAlways | FOS_OVERWRITEPROMPT, "Salvar arquivo", "Salvar", "", "", {}}},
      {"a share written with slashes",
       {.default_path = "//10.0.0.1/share/a.txt"},
       {false, kAlways | FOS_FILEMUSTEXIST, "Abrir arquivo", "Abrir", "", "", {}}},
      {"a relative path",
       {.save = true, .default_path = "docs\\a.txt"},
       {true, kAlways | FOS_OVERWRITEPROMPT, "Salvar arquivo", "Salvar", "", "", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record_ = DialogRecord{};
    // The code a real dialog returns when the user cancels. The shell must turn it into a
    // successful answer with no files, not into an error, which is what the two checks after
    // choose() separate.
    record_.outcome = HRESULT_FROM_WIN32(ERROR_CANCELLED);
    auto answer = choose(c.chooser);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->has_value()) << "cancelled, yet files came back";
    EXPECT_EQ(record_.shown, 1);
    // Owned by the shell's window, so that a real dialog would block that window and stay above
    // it.
    EXPECT_EQ(record_.owner, environment_->parent_window);
    EXPECT_EQ(record_.save, c.expected.save);
    EXPECT_EQ(record_.options, c.expected.options);
    EXPECT_EQ(record_.title, c.expected.title);
    EXPECT_EQ(record_.ok_label, c.expected.ok_label);
    EXPECT_EQ(record_.folder, c.expected.folder);
    EXPECT_EQ(record_.file_name, c.expected.file_name);
    EXPECT_EQ(record_.types, c.expected.types);
  }
}

TEST_F(WebView2FileChooser, TheAnswerIsWhatTheUserChoseOrTheFailure) {
  const std::string report = in_folder(L"relatório.pdf");
  const std::string other = in_folder(L"outro.txt");
  struct Case {
    const char* name;
    FileChooser chooser;
    HRESULT made;     // making the dialog
    HRESULT outcome;  // of its Show
    std::vector<std::string> chosen;
    std::optional<std::vector<std::string>> expected;  // nothing: cancelled
    std::string error;                                 // its beginning; empty: none
  };
  // The table sets the two places of failure apart: `made` fails before there is a dialog,
  // `outcome` when it is shown. Both are expected to end in the same message.
  const std::vector<Case> cases = {
      {"one file", {}, S_OK, S_OK, {report}, std::vector{report}, ""},
      {"several", {.multiple = true}, S_OK, S_OK, {report, other}, std::vector{report, other}, ""},
      {"a saved file", {.save = true}, S_OK, S_OK, {other}, std::vector{other}, ""},
      {"cancelled", {}, S_OK, HRESULT_FROM_WIN32(ERROR_CANCELLED), {}, std::nullopt, ""},
      {"the dialog fails",
       {},
       S_OK,
       E_OUTOFMEMORY,
       {},
       std::nullopt,
       "the file dialog could not be shown: "},
      {"there is no dialog",
       {},
       REGDB_E_CLASSNOTREG,
       S_OK,
       {},
       std::nullopt,
       "the file dialog could not be shown: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record_ = DialogRecord{};
    record_.outcome = c.outcome;
    record_.chosen = c.chosen;
    refuse_dialog_ = c.made;
    auto answer = choose(c.chooser);
    if (!c.error.empty()) {
      ASSERT_FALSE(answer);
      // Only the beginning is compared, since what follows the colon describes the particular
      // failure and is not fixed by the test.
      EXPECT_EQ(answer.error().substr(0, c.error.size()), c.error) << answer.error();
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    // Compares the optional list as a whole, so a cancelled dialog has to give nothing at all and
    // not an empty list.
    EXPECT_EQ(*answer, c.expected);
  }
}

TEST_F(WebView2FileChooser, AWindowGoneBeforeTheDialogIsAnsweredWithoutOne) {
  std::optional<Result<ChosenFiles>> answer;
  // The request is only queued here, which leaves time to destroy the window before the dialog
  // would open.
  window_->choose_files({}, [&](Result<ChosenFiles> given) { answer = std::move(given); });
  window_.reset();
  ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
  ASSERT_FALSE(*answer);
  // The page's call is still answered, with an error, even though its window is gone; a request
  // dropped in silence would leave the caller waiting.
  EXPECT_EQ(answer->error(), "the window is closed");
  EXPECT_EQ(record_.shown, 0);
}

// The system's own dialog (Wine's here), as a user answers it: a program
// thread finds it, checks what it shows, types a name and presses the
// dialog's button, or cancels.
struct SeenDialog {
  // Stays empty if no dialog with the expected title is found, so the comparison after the join
  // fails in that case too.
  std::wstring title;
  HWND owner = nullptr;
};

std::thread answer_file_dialog(const std::wstring& title, std::optional<std::wstring> typed,
                               SeenDialog* seen) {
  // The title and the text to type are copied into the thread, while `seen` is written through a
  // pointer. The caller keeps it alive by joining before it reads it.
  return std::thread([title, typed, seen] {
    HWND dialog =
        wait_until_shown([&](HWND window) { return testing_windows::text_of(window) == title; });
    if (!dialog) return;
    seen->title = title;
    seen->owner = GetWindow(dialog, GW_OWNER);
    if (typed) {
      // The name box is the dialog's first edit field.
      HWND edit = FindWindowExW(dialog, nullptr, L"Edit", nullptr);
      // FindWindowExW looks at direct children only, so this goes one level deeper: it walks the
      // dialog's children and searches in each. It stops at the first edit field, or when there
      // are no more children.
      for (HWND child = FindWindowExW(dialog, nullptr, nullptr, nullptr); !edit && child;
           child = FindWindowExW(dialog, child, nullptr, nullptr)) {
        edit = FindWindowExW(child, nullptr, L"Edit", nullptr);
      }
      // Sent, not posted: the text must be in the field before OK is pressed, and the pointer is
      // needed only until the call returns.
      if (edit) SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed->c_str()));
      PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    } else {
      PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    }
  });
}

TEST_F(WebView2FileChooser, TheSystemsDialogIsOwnedByTheWindowAndAnswersAsTheUserDid) {
  webview2::use_file_dialogs(nullptr);
  const std::string report = in_folder(L"relatório.pdf");
  struct Case {
    const char* name;
    FileChooser chooser;
    std::wstring title;
    std::optional<std::wstring> typed;  // nothing: cancelled
    ChosenFiles expected;
  };
  const std::vector<Case> cases = {
      {"cancelled",
       {.default_path = narrow(folder_.c_str())},
       L"Abrir arquivo",
       std::nullopt,
       std::nullopt},
      {"a file there, by its name",
       {.title = "Anexar", .default_path = narrow(folder_.c_str())},
       L"Anexar",
       L"relatório.pdf",
       std::vector{report}},
      {"a new file to save",
       {.save = true, .default_path = in_folder(L"novo.txt")},
       L"Salvar arquivo",
       L"novo.txt",
       std::vector{in_folder(L"novo.txt")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SeenDialog seen;
    std::optional<Result<ChosenFiles>> answer;
    window_->choose_files(c.chooser, [&](Result<ChosenFiles> given) { answer = std::move(given); });
    // Started after the request and before the loop runs. The dialog opens only inside pump_until,
    // so the thread cannot miss it.
    std::thread user = answer_file_dialog(c.title, c.typed, &seen);
    EXPECT_TRUE(pump_until([&] { return answer.has_value(); }, 30'000));
    user.join();
    EXPECT_EQ(seen.title, c.title);
    EXPECT_EQ(seen.owner, environment_->parent_window);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error();
    // Three layers: the optional tells whether an answer came, the Result whether it succeeded,
    // and the ChosenFiles inside whether files were chosen. For the saving case the expected file
    // does not exist yet; only its path is returned.
    EXPECT_EQ(**answer, c.expected);
  }
}

// ---- notifications, the tray and menus ---------------------------------------

// A page's notification as the engine hands it over, recording what the
// shell reports of it.
class PageNotification final : public stand_in::Stub_ICoreWebView2Notification {
 public:
  PageNotification(std::string title, std::string body)
      : title_(std::move(title)), body_(std::move(body)) {}
  HRESULT STDMETHODCALLTYPE get_Title(LPWSTR* out) override { return copy_out(title_, out); }
  HRESULT STDMETHODCALLTYPE get_Body(LPWSTR* out) override { return copy_out(body_, out); }
  HRESULT STDMETHODCALLTYPE get_Tag(LPWSTR* out) override { return copy_out("", out); }
  HRESULT STDMETHODCALLTYPE get_IsSilent(BOOL* out) override {
    *out = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReportShown() override { return report("shown"); }
  HRESULT STDMETHODCALLTYPE ReportClicked() override { return report("clicked"); }
  HRESULT STDMETHODCALLTYPE ReportClosed() override { return report("closed"); }
  HRESULT STDMETHODCALLTYPE add_CloseRequested(
      ICoreWebView2NotificationCloseRequestedEventHandler* h, EventRegistrationToken*) override {
    return keep(close_requested, h);
  }
  std::vector<std::string> reports;
  Ref<ICoreWebView2NotificationCloseRequestedEventHandler> close_requested;

 private:
  // Kept in order, because the tests compare the whole list: "shown", "clicked", "closed" differs
  // from the same words in another order.
  HRESULT report(const char* what) {
    reports.emplace_back(what);
    return S_OK;
  }
  std::string title_, body_;
};

// Passes the page's notification to the shell together with the origin it came from. The
// notification is held by a plain pointer and has to be kept by the test, while the deferral
// belongs to these arguments.
class NotificationArgs final : public stand_in::Stub_ICoreWebView2NotificationReceivedEventArgs {
 public:
  NotificationArgs(std::string origin, PageNotification* notification)
      : origin_(std::move(origin)), notification_(notification) {}
  HRESULT STDMETHODCALLTYPE get_SenderOrigin(LPWSTR* out) override {
    return copy_out(origin_, out);
  }
  HRESULT STDMETHODCALLTYPE get_Notification(ICoreWebView2Notification** out) override {
    return hand_out<ICoreWebView2Notification>(notification_, out);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override { return note(handled, value); }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override {
    return hand_out<ICoreWebView2Deferral>(deferral.get(), out);
  }
  bool handled = false;
  Ref<Deferral> deferral = own(new Deferral);

 private:
  std::string origin_;
  PageNotification* notification_;
};

// What the shell asked of the notification area, each call handed on to
// Wine's own (which takes icons without a visible tray: measured, every
// call answers TRUE on a bare Xvfb display).
struct ShellCall {
  DWORD message;
  UINT icon;
  std::wstring tip, info_title, info;
};
// A plain global, as record_shell is used as a bare function pointer and has no object to keep its
// records in. The notification fixture clears it before each test.
std::vector<ShellCall> shell_calls;
BOOL WINAPI record_shell(DWORD message, PNOTIFYICONDATAW data) {
  // The balloon texts count only when NIF_INFO is set; otherwise they are recorded as empty. That
  // is the mark by which balloons() tells a balloon from other calls for an icon. The strings are
  // copied, since the structure belongs to the caller.
  shell_calls.push_back(ShellCall{message, data->uID, data->szTip,
                                  (data->uFlags & NIF_INFO) ? data->szInfoTitle : L"",
                                  (data->uFlags & NIF_INFO) ? data->szInfo : L""});
  return Shell_NotifyIconW(message, data);
}

HWND notify_area_window() {
  // Found by its class name, so the tests need no access to the shell's own handle for it.
  return FindWindowW(webview2::NotifyArea::kWindowClass, nullptr);
}

// What the desktop sends the icon `number` on the user's `event`.
void icon_event(UINT number, UINT event) {
  // Uses the message layout of notification icon version 4: the position, here 40 and 30, in
  // wParam, and in lParam the event in the low word with the icon's number in the high one. Sent,
  // so the shell's window has dealt with it on return, though hooks may follow later from the
  // loop.
  SendMessageW(notify_area_window(), webview2::NotifyArea::kIconMessage, MAKEWPARAM(40, 30),
               MAKELPARAM(event, number));
}

// Chooses the `nth` item (from 1) of the popup menu this process
// shows next, with the keyboard, as a user would.
std::thread choose_from_menu(int nth) {
  return std::thread([nth] {
    HWND menu = wait_until_shown([](HWND window) {
      return testing_windows::class_of(window) == testing_windows::kMenuClass;
    });
    if (!menu) return;
    // The first Down lands on the first item, so `nth` presses reach the nth. Return, posted after
    // them, chooses whatever is then selected.
    for (int i = 0; i < nth; ++i) PostMessageW(menu, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  });
}

// Makes a node of the menu model the way a page would describe it. Fields that are not given keep
// the model's defaults, and tests set those they need, such as `enabled` or `accelerator`,
// afterwards.
std::shared_ptr<MenuNode> menu_item(MenuKind kind, std::string id, std::string text,
                                    std::vector<std::shared_ptr<MenuNode>> items = {}) {
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  node->id = std::move(id);
  node->text = std::move(text);
  node->items = std::move(items);
  return node;
}

class WebView2Notify : public WebView2Backend {
 protected:
  void SetUp() override {
    WebView2Backend::SetUp();
    shell_calls.clear();
    // Set before a test shows anything in the notification area, so that the first icon is
    // recorded too.
    webview2::NotifyArea::set_shell(&record_shell);
  }
  void TearDown() override {
    // The base goes first: taking down the window and backend may still remove icons, and those
    // calls should pass through the recorder. Only then is the default shell function put back.
    WebView2Backend::TearDown();
    webview2::NotifyArea::set_shell(nullptr);
  }
  // The service's page may notify, no other.
  WindowSpec notifying_spec() {
    WindowSpec window_spec = spec();
    // Granted for this one origin and kind and denied for the rest, so a test can send a
    // notification from elsewhere and see it refused by the application, not by the engine.
    window_spec.hooks.permission_state = [](const std::string& origin, PermissionKind kind) {
      return origin == "https://app.tavro.example" && kind == PermissionKind::Notifications
                 ? PermissionState::Granted
                 : PermissionState::Denied;
    };
    return window_spec;
  }
  Ref<PageNotification> notify(const std::string& origin, std::string title, std::string body) {
    // The returned Ref lets the caller follow the reports later, after the arguments have gone at
    // the end of this helper.
    auto made = own(new PageNotification(std::move(title), std::move(body)));
    auto args = own(new NotificationArgs(origin, made.get()));
    webview().notification->Invoke(&webview(), args.get());
    EXPECT_TRUE(args->handled);  // never the engine's own
    // Waits for the shell to complete the deferral, at most two seconds. The result is not checked
    // here, so a caller sees a problem through the reports or failures it looks at next.
    pump_until([&] { return args->deferral->completed > 0; }, 2'000);
    return made;
  }
  // The failures the page's documents were told of, by their titles.
  std::vector<std::string> failures() {
    std::vector<std::string> titles;
    for (const auto& message : webview().posted) {
      // A failure reaches the page as an event with the id -1, which tells it from deliveries to a
      // listener. The defaults given to value() let ordinary answers, which lack these fields,
      // pass by.
      if (message.value("kind", "") == "event" && message.value("id", 0) == -1) {
        // The payload is JSON inside a string, so it is parsed a second time to get the title.
        titles.push_back(Json::parse(message["payload"].get<std::string>())["title"]);
      }
    }
    return titles;
  }
  std::vector<ShellCall> balloons() {
    std::vector<ShellCall> shown;
    for (const auto& call : shell_calls) {
      if (!call.info.empty()) shown.push_back(call);
    }
    return shown;
  }
};

TEST_F(WebView2Notify, AnAllowedPagesNotificationIsABalloonBoundedAndAClickPresentsTheWindow) {
  open(notifying_spec());
  // The page's document is known to the shell from its first call.
  webview().post(kServicePage, call("top-doc", 1, "save_download"));
  ASSERT_TRUE(pump_until([&] { return !webview().posted.empty(); }));

  // Longer than the neutral limits and than the balloon's fields: cut at
  // whole characters ("ç" is one), ending in "…".
  std::string long_title, long_body;
  // "ç" takes two bytes in UTF-8 but one wchar_t, so cutting by bytes would give another length or
  // split the character.
  for (int i = 0; i < 200; ++i) long_title += "ç";
  for (int i = 0; i < 1200; ++i) long_body += "b";
  auto first = notify("https://app.tavro.example", long_title, long_body);
  EXPECT_EQ(first->reports, std::vector<std::string>{"shown"});
  ASSERT_EQ(balloons().size(), 1u);
  // Copied, because balloons() returns a new list each time and a reference into it would not
  // last.
  const ShellCall shown = balloons()[0];
  EXPECT_EQ(shown.icon, webview2::NotifyArea::kBalloonIcon);
  // The system's title field has room for 64 characters with the terminator, so 63 are visible: 62
  // times "ç" and the ellipsis. The text field has 256, which leaves 254 letters and the ellipsis.
  EXPECT_EQ(shown.info_title, std::wstring(62, L'ç') + L"…");
  EXPECT_EQ(shown.info, std::wstring(254, L'b') + L"…");
  EXPECT_EQ(shown.tip, L"Tavro");

  // A title alone is the balloon's text, under the application's name.
  auto second = notify("https://app.tavro.example", "Lembrete", "");
  EXPECT_EQ(balloons().back().info_title, L"Tavro");
  // Without a body the title moves into the text, because Windows shows no balloon for an empty
  // text.
  EXPECT_EQ(balloons().back().info, L"Lembrete");
  // It took the first one's place on the icon.
  EXPECT_EQ(first->reports, (std::vector<std::string>{"shown", "closed"}));

  // The user clicks the balloon: the window comes to the front first.
  EXPECT_FALSE(window_->is_visible());
  icon_event(webview2::NotifyArea::kBalloonIcon, NIN_BALLOONUSERCLICK);
  ASSERT_TRUE(pump_until([&] { return second->reports.size() == 3; }));
  // The click is reported between the other two, and the window is visible by the time the reports
  // are complete, although it was hidden before.
  EXPECT_EQ(second->reports, (std::vector<std::string>{"shown", "clicked", "closed"}));
  EXPECT_TRUE(window_->is_visible());
  // No balloon is left, and its icon goes with it.
  EXPECT_EQ(shell_calls.back().message, static_cast<DWORD>(NIM_DELETE));

  // A timed-out balloon is closed for the page; one the page closes goes
  // from the screen without a report.
  auto third = notify("https://app.tavro.example", "Três", "corpo");
  // The system took the balloon down by itself. The page learns of it as closed, with no click
  // reported.
  icon_event(webview2::NotifyArea::kBalloonIcon, NIN_BALLOONTIMEOUT);
  ASSERT_TRUE(pump_until([&] { return third->reports.size() == 2; }));
  EXPECT_EQ(third->reports.back(), "closed");
  auto fourth = notify("https://app.tavro.example", "Quatro", "corpo");
  ASSERT_TRUE(fourth->close_requested);
  shell_calls.clear();
  // The page itself asks for its notification to be closed. It already knows, so the only effect
  // is one call that removes the icon, and the reports still end at "shown".
  fourth->close_requested->Invoke(fourth.get(), nullptr);
  ASSERT_EQ(shell_calls.size(), 1u);
  EXPECT_EQ(shell_calls[0].message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(fourth->reports, std::vector<std::string>{"shown"});
  EXPECT_TRUE(failures().empty());
}

TEST_F(WebView2Notify, RefusedNotificationsFailToThePageBurstAndOriginAlike) {
  open(notifying_spec());
  webview().post(kServicePage, call("top-doc", 1, "save_download"));
  ASSERT_TRUE(pump_until([&] { return !webview().posted.empty(); }));

  // A burst: the first ten are shown, the rest fail to the page's document.
  std::vector<Ref<PageNotification>> burst;
  // Twelve in quick succession against a limit of ten: numbers 0 to 9 are reported as shown, and
  // 10 and 11 come back to the page as failures, in order.
  for (int i = 0; i < 12; ++i) {
    burst.push_back(notify("https://app.tavro.example", "n" + std::to_string(i), "corpo"));
  }
  pump_until([] { return false; }, 100);
  EXPECT_EQ(balloons().size(), 10u);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(!burst[i]->reports.empty() && burst[i]->reports[0] == "shown", i < 10);
  }
  EXPECT_EQ(failures(), (std::vector<std::string>{"n10", "n11"}));

  // A notification area that takes no icon: the notification fails too,
  // once the pace allows one again.
  pump_until([] { return false; }, 1'100);
  webview().posted.clear();
  // Plays a desktop without a notification area: each call fails. The function records nothing,
  // and the recorder is put back as soon as the notification has been handled.
  webview2::NotifyArea::set_shell([](DWORD, PNOTIFYICONDATAW) -> BOOL { return FALSE; });
  auto unshown = notify("https://app.tavro.example", "Sem área", "corpo");
  webview2::NotifyArea::set_shell(&record_shell);
  pump_until([&] { return !failures().empty(); });
  EXPECT_TRUE(unshown->reports.empty());
  EXPECT_EQ(failures(), std::vector<std::string>{"Sem área"});

  // An origin the application did not allow shows nothing, whatever the
  // engine let through.
  webview().posted.clear();
  shell_calls.clear();
  // The engine delivered it, so the refusal must come from the application's own permission hook,
  // which denies this origin.
  auto foreign = notify("https://evil.example", "Ganhe", "agora");
  pump_until([&] { return !failures().empty(); });
  EXPECT_TRUE(foreign->reports.empty());
  EXPECT_TRUE(balloons().empty());
  EXPECT_EQ(failures(), std::vector<std::string>{"Ganhe"});
  ASSERT_FALSE(webview().posted.empty());
  // The failure is sent to the document the shell knows in this web view, the one that made itself
  // known with a call at the start of the test.
  EXPECT_EQ(webview().posted[0]["document"], "top-doc");
}

TEST_F(WebView2Notify, ATrayIconIsShownWithItsTipAndItsMenuAndClicksReachTheHooks) {
  open(spec());
  auto image = std::make_shared<Image>();
  image->width = image->height = 2;
  // Two by two pixels of four bytes each make 16 bytes; all ff is opaque white.
  image->rgba.assign(16, 0xff);
  auto quit = menu_item(MenuKind::Normal, "sair", "&Sair");
  auto off = menu_item(MenuKind::Normal, "desligado", "Desligado");
  off->enabled = false;
  auto open_item = menu_item(MenuKind::Normal, "abrir", "&Abrir");
  std::vector<std::string> heard;
  TrayHooks hooks{
      .clicked = [&](const std::string& id, std::string_view button, int,
                     int) { heard.push_back(id + " " + std::string(button)); },
      .menu_clicked = [&](const std::shared_ptr<MenuNode>& item) { heard.push_back(item->id); },
  };
  TrayIcon icon{.id = "status",
                .title = "Tavro",
                .tooltip = "3 mensagens",
                .icon = image,
                .menu = menu_item(MenuKind::Menu, "", "", {open_item, off, quit}),
                .visible = true,
                .menu_on_left_click = false};
  ASSERT_TRUE(backend_->show_tray(icon, hooks));
  ASSERT_FALSE(shell_calls.empty());
  EXPECT_EQ(shell_calls[0].message, static_cast<DWORD>(NIM_ADD));
  // The tip joins the title and the tooltip with " - ". The title alone is the name, and the
  // tooltip changes with the state.
  EXPECT_EQ(shell_calls[0].tip, L"Tavro - 3 mensagens");
  // The shell picks the icon's number, so the test takes it from the recorded call and uses it to
  // address the clicks.
  const UINT number = shell_calls[0].icon;

  // A left click is the page's (the menu is for the right one); the right
  // click shows the menu, whose third item the user picks (the keys stop at
  // the disabled second one too).
  icon_event(number, NIN_SELECT);
  ASSERT_TRUE(pump_until([&] { return !heard.empty(); }));
  // Started before the right click, because the menu runs a loop of its own and no line after it
  // could choose an item while it is open.
  std::thread user = choose_from_menu(3);
  icon_event(number, WM_CONTEXTMENU);
  // The result is kept and the thread joined before it is asserted. An ASSERT that left the
  // function with the thread still running would end the whole program.
  const bool chosen = pump_until([&] { return heard.size() == 2; }, 20'000);
  user.join();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(heard, (std::vector<std::string>{"status Left", "sair"}));

  // Hidden, the icon leaves the area; shown again it comes back; removed,
  // it goes and hears nothing more.
  shell_calls.clear();
  icon.visible = false;
  ASSERT_TRUE(backend_->show_tray(icon, hooks));
  icon.visible = true;
  icon.tooltip = "nada novo";
  ASSERT_TRUE(backend_->show_tray(icon, hooks));
  backend_->remove_tray("status");
  // The same id is used throughout, so the calls are for one icon: hiding deletes it, showing adds
  // it and sets its version again, and removing deletes it for good.
  ASSERT_EQ(shell_calls.size(), 4u);  // delete, add, its version, delete
  EXPECT_EQ(shell_calls[0].message, static_cast<DWORD>(NIM_DELETE));
  EXPECT_EQ(shell_calls[1].message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(shell_calls[1].tip, L"Tavro - nada novo");
  EXPECT_EQ(shell_calls[3].message, static_cast<DWORD>(NIM_DELETE));
  // An event for the old number after the removal, as a late message from the desktop might be. It
  // must find no hook to call.
  icon_event(number, NIN_SELECT);
  pump_until([] { return false; }, 100);
  EXPECT_EQ(heard.size(), 2u);
}

std::wstring menu_text(HMENU menu, UINT position) {
  wchar_t text[128] = {};
  // Read by position, since separators and submenus have no useful command id. The text contains
  // the & of the access key and, after a tab, the shortcut.
  GetMenuStringW(menu, position, text, 128, MF_BYPOSITION);
  return text;
}

TEST_F(WebView2Notify, AMenuBarTakesItsRowFromTheWebViewAndItsCommandsReachTheModelsItems) {
  open(spec());
  HWND hwnd = environment_->parent_window;
  RECT before{};
  GetClientRect(hwnd, &before);
  auto save = menu_item(MenuKind::Normal, "salvar", "&Salvar");
  // The model's way of writing a shortcut that works on several platforms. On Windows the menu
  // shows it as "Ctrl+Shift+S".
  save->accelerator = "CmdOrCtrl+Shift+S";
  auto wrap = menu_item(MenuKind::Check, "quebrar", "&Quebrar linhas");
  auto close_item = std::make_shared<MenuNode>();
  close_item->kind = MenuKind::Predefined;
  close_item->predefined = PredefinedItem::CloseWindow;
  // Given a kind but no particular predefined item, so it keeps the model's default, which the
  // check on position 2 below expects to come out as a separator.
  auto separator = std::make_shared<MenuNode>();
  separator->kind = MenuKind::Predefined;
  auto file =
      menu_item(MenuKind::Submenu, "arquivo", "&Arquivo", {save, wrap, separator, close_item});
  auto bar = menu_item(MenuKind::Menu, "", "", {file});
  std::vector<std::string> clicked;
  auto heard = [&](const std::shared_ptr<MenuNode>& item) {
    clicked.push_back(item->id);
    // The hook changes only the model. That the visible menu then shows a tick proves that the
    // shell reads the item again after the hook has run.
    if (item->kind == MenuKind::Check) item->checked = !item->checked;
  };
  ASSERT_TRUE(window_->set_menu_bar(bar, heard));

  HMENU shown = GetMenu(hwnd);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(menu_text(shown, 0), L"&Arquivo");
  HMENU items = GetSubMenu(shown, 0);
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(GetMenuItemCount(items), 4);
  EXPECT_EQ(menu_text(items, 0), L"&Salvar\tCtrl+Shift+S");
  EXPECT_EQ(GetMenuState(items, 2, MF_BYPOSITION) & MF_SEPARATOR, static_cast<UINT>(MF_SEPARATOR));
  EXPECT_EQ(menu_text(items, 3), L"&Fechar janela");
  // The web view fills what the bar leaves of the window.
  RECT after{};
  GetClientRect(hwnd, &after);
  // The bar takes its height out of the client area, so the same outer window has less room for
  // the web view, and the controller's bounds must follow.
  EXPECT_LT(after.bottom, before.bottom);
  EXPECT_EQ(environment_->controller->bounds.bottom, after.bottom);

  // The user picks items: each reaches the page's hook by the model's id,
  // from the main loop; a check item shows its new state.
  for (UINT position : {0u, 1u}) {
    // Takes the command id from the menu actually shown and sends it as a click would. The hook is
    // not called inside the send, which the check after the loop relies on.
    SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(GetMenuItemID(items, static_cast<int>(position)), 0),
                 0);
  }
  EXPECT_TRUE(clicked.empty());
  ASSERT_TRUE(pump_until([&] { return clicked.size() == 2; }));
  EXPECT_EQ(clicked, (std::vector<std::string>{"salvar", "quebrar"}));
  EXPECT_EQ(GetMenuState(items, 1, MF_BYPOSITION) & MF_CHECKED, static_cast<UINT>(MF_CHECKED));

  // The item's accelerator, pressed in the page of the shown window, is a
  // click too; with other modifiers it is not.
  window_->show();
  auto& controller = *environment_->controller.get();
  BYTE keys[256] = {};
  ASSERT_TRUE(GetKeyboardState(keys));
  // Plays S with Ctrl and, if asked, Shift, and releases both afterwards so that later steps start
  // from a clean key table.
  auto press = [&](bool shift) {
    keys[VK_CONTROL] = 0x80;
    keys[VK_SHIFT] = shift ? 0x80 : 0;
    SetKeyboardState(keys);
    auto args = own(new KeyArgs('S'));
    controller.keys->Invoke(&controller, args.get());
    keys[VK_CONTROL] = keys[VK_SHIFT] = 0;
    SetKeyboardState(keys);
    return args->handled;
  };
  // Ctrl+S lacks the Shift of the item's shortcut, so it is not handled and no click is added.
  EXPECT_FALSE(press(false));
  EXPECT_TRUE(press(true));
  ASSERT_TRUE(pump_until([&] { return clicked.size() == 3; }));
  EXPECT_EQ(clicked.back(), "salvar");

  // F10 opens the bar for the keyboard, which Escape leaves again.
  bool in_menu = false;
  const DWORD loop_thread = GetCurrentThreadId();
  // Watches from another thread, because an open menu bar keeps the loop's thread in the system's
  // own menu loop. Both helper values are taken beforehand, as GetCurrentThreadId would name the
  // wrong thread in here.
  std::thread user([&in_menu, loop_thread, hwnd] {
    const ULONGLONG deadline = GetTickCount64() + 10'000;
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    while (GetTickCount64() < deadline) {
      // Asks the system whether the loop's thread is in menu mode, which works from outside that
      // thread.
      if (GetGUIThreadInfo(loop_thread, &info) && (info.flags & GUI_INMENUMODE)) {
        in_menu = true;
        break;
      }
      Sleep(20);
    }
    // Posted twice because one Escape may only close an opened menu and leave the bar itself
    // active. They are posted even if menu mode was not seen, so the loop is not left in it.
    for (int i = 0; i < 2; ++i) PostMessageW(hwnd, WM_KEYDOWN, VK_ESCAPE, 0);
  });
  auto f10 = own(new KeyArgs(VK_F10));
  controller.keys->Invoke(&controller, f10.get());
  EXPECT_TRUE(f10->handled);
  pump_until([&] { return in_menu; }, 10'000);
  user.join();
  EXPECT_TRUE(in_menu);

  // Set again after a change, the bar shows the change; taken away, the
  // web view has the whole window again.
  save->enabled = false;
  save->text = "Salvar &como";
  ASSERT_TRUE(window_->set_menu_bar(bar, heard));
  // The submenu is fetched again after the bar was set anew; the earlier handle belongs to the bar
  // that was replaced.
  items = GetSubMenu(GetMenu(hwnd), 0);
  EXPECT_EQ(menu_text(items, 0), L"Salvar &como\tCtrl+Shift+S");
  EXPECT_TRUE(GetMenuState(items, 0, MF_BYPOSITION) & MF_GRAYED);
  // A null menu takes the bar away. The bounds then return to the height measured before there was
  // one.
  ASSERT_TRUE(window_->set_menu_bar(nullptr, heard));
  EXPECT_EQ(GetMenu(hwnd), nullptr);
  EXPECT_EQ(environment_->controller->bounds.bottom, before.bottom);
}

TEST_F(WebView2Notify, APopupMenuShowsOverAShownWindowOnlyAndOutsideTheEnginesCallback) {
  open(spec());
  auto first = menu_item(MenuKind::Normal, "um", "Um");
  auto second = menu_item(MenuKind::Normal, "dois", "Dois");
  auto menu = menu_item(MenuKind::Menu, "", "", {first, second});
  std::vector<std::string> clicked;
  auto heard = [&](const std::shared_ptr<MenuNode>& item) { clicked.push_back(item->id); };
  auto hidden = window_->popup_menu(menu, std::pair(10.0, 10.0), heard);
  ASSERT_FALSE(hidden);
  // Refused at once with an error, and nothing is queued, so the menu does not turn up when the
  // window is shown later.
  EXPECT_EQ(hidden.error(), "the window is hidden");

  window_->show();
  std::thread user = choose_from_menu(2);
  // Answered at once; the menu's own loop runs later, from the main loop.
  ASSERT_TRUE(window_->popup_menu(menu, std::pair(10.0, 10.0), heard));
  // Kept in a variable so that the thread is joined before the assertion can leave the test.
  const bool chosen = pump_until([&] { return !clicked.empty(); }, 20'000);
  user.join();
  ASSERT_TRUE(chosen);
  EXPECT_EQ(clicked, std::vector<std::string>{"dois"});
}

// ---- the shell's own start-up on this window layer --------------------------

// The seams of the shell's start-up over the stand-in `environment`, its
// diagnostics written to `err`; a test adds what it plays after the set-up.
StartupSeams seams_over(const Ref<Environment>& environment, std::ostream& err) {
  // The environment is captured by its Ref and so stays alive as long as the seams; `err` is
  // stored as a pointer, and the caller has to keep the stream until the run is over. No data
  // folder is given, so nothing is saved between runs.
  StartupSeams seams;
  seams.build_context = [] { return build_context(); };
  seams.make_backend = [environment] {
    return webview2::make_backend(Ref<ICoreWebView2Environment>::share(environment.get()),
                                  std::nullopt);
  };
  seams.diagnostics = &err;
  return seams;
}

// The boot page tells the shell it is ready, as its script does.
void post_shell_ready(WebView& webview) {
  // Sent from the private origin, which is how the shell can tell its own boot page from a service
  // page. The event's name and payload are inside the body, as JSON text.
  webview.post("tavro://localhost/index.html",
               Json{{"kind", "invoke"},
                    {"document", "boot"},
                    {"id", 1},
                    {"cmd", "plugin:event|emit"},
                    {"query", ""},
                    {"body", R"({"event":"shell-ready","payload":null})"}}
                   .dump());
}

// What one start of the shell left behind, gathered so that a test can check it after the engine
// and COM are gone. The code starts at -1, which neither outcome of the watcher uses.
struct StartupRun {
  int code = -1;
  std::string diagnostics;
  bool hidden_at_setup = false;
  bool revealed = false;
  std::chrono::steady_clock::duration revealed_after{};
  std::vector<Json> answers;  // what the top document was sent
};

// Runs the shell's start-up on the WebView2 backend over the stand-in engine.
// Once the set-up step has run, the engine's controller is ready and
// `boot_page` plays the boot page; the run ends when the window is shown, or
// after a bound.
StartupRun start_shell(const std::function<void(Environment&)>& boot_page) {
  // These tests have no fixture, so COM is opened here and closed again before the function
  // returns.
  EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  auto environment = own(new Environment);
  StartupRun run;
  std::ostringstream err;
  std::thread watcher;
  const auto started = std::chrono::steady_clock::now();
  StartupSeams seams = seams_over(environment, err);
  // Called by the shell during run(), once the window has been asked for and before the loop is
  // left to itself. It may capture locals by reference because run() returns before they go.
  seams.after_setup = [&](const fw::AppHandle& app) {
    environment->complete();
    // Looked at after the controller is ready but before the boot page speaks, so a window shown
    // too early by the set-up itself is noticed.
    run.hidden_at_setup =
        environment->parent_window != nullptr && !IsWindowVisible(environment->parent_window);
    boot_page(*environment.get());
    // Watched from a thread of its own, so that the loop goes on
    // undisturbed.
    HWND hwnd = environment->parent_window;
    // The handle and the app handle are copied into the thread, while `run` is shared. The result
    // is read only after the join below, when the thread has finished writing.
    watcher = std::thread([&run, hwnd, app, started] {
      const auto deadline = started + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        if (IsWindowVisible(hwnd)) {
          run.revealed = true;
          run.revealed_after = std::chrono::steady_clock::now() - started;
          break;
        }
        Sleep(10);
      }
      // Ends the loop in both cases, with 0 when the window was seen and 1 when the 20 seconds ran
      // out, so the run cannot go on for ever waiting for a window.
      app.exit(run.revealed ? 0 : 1);
    });
  };
  run.code = tavro::run(seams);
  // If the shell fails before its set-up step, no watcher was started and there is nothing to
  // join.
  if (watcher.joinable()) watcher.join();
  run.answers = environment->webview->posted;
  run.diagnostics = err.str();
  CoUninitialize();
  return run;
}

TEST(WebView2Startup, TheBootPagesShellReadyRevealsTheHiddenMainWindow) {
  StartupRun run = start_shell([](Environment& engine) {
    ASSERT_EQ(engine.webview->navigated.size(), 1u);
    EXPECT_EQ(engine.webview->navigated[0], "tavro://localhost/index.html");
    post_shell_ready(*engine.webview.get());
  });
  EXPECT_EQ(run.code, 0) << run.diagnostics;
  EXPECT_TRUE(run.hidden_at_setup);
  EXPECT_TRUE(run.revealed);
  // The boot page's call was admitted and answered.
  ASSERT_FALSE(run.answers.empty());
  // Shows that the document key "boot" from the posted message comes back in the answer, and that
  // the private origin passed the access check.
  EXPECT_EQ(run.answers[0]["document"], "boot");
  EXPECT_EQ(run.answers[0]["resolved"], true) << run.answers[0].dump();
}

TEST(WebView2Startup, WithoutShellReadyTheWindowIsRevealedAfterThreeSecondsAndNotBefore) {
  StartupRun run = start_shell([](Environment&) {});
  EXPECT_EQ(run.code, 0) << run.diagnostics;
  EXPECT_TRUE(run.hidden_at_setup);
  EXPECT_TRUE(run.revealed);
  // Allows 100 ms less than the three seconds for timers that are not exact. The time counts from
  // before the start of run(), so slow starting can only make it longer.
  EXPECT_GE(run.revealed_after, std::chrono::milliseconds(2900));
}

// ---- the engine's events: nested frames, its own zoom, a lost browser -------

class ProcessFailedArgs final : public stand_in::Stub_ICoreWebView2ProcessFailedEventArgs {
 public:
  explicit ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

class BrowserExitedArgs final : public stand_in::Stub_ICoreWebView2BrowserProcessExitedEventArgs {
 public:
  HRESULT STDMETHODCALLTYPE
  get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* kind) override {
    *kind = COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED;
    return S_OK;
  }
};

// `child` appears inside `parent`, as the engine reports a nested frame.
void nest(const Ref<Frame>& parent, const Ref<Frame>& child) {
  // The shell must have subscribed to the parent's nested frames first, which it does when the
  // parent is reported to it. Frames are therefore nested from the outside in.
  auto created = own(new FrameCreatedArgs(child.get()));
  parent->child_created->Invoke(parent.get(), created.get());
}

// The first of the two signs of a lost browser, given by the web view. The overload below gives
// the other, from the environment. The engine sends them separately, so tests use either one or
// both.
void lose_browser(WebView& webview) {
  auto args = own(new ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED));
  webview.process_failed->Invoke(&webview, args.get());
}

void lose_browser(Environment& environment) {
  auto args = own(new BrowserExitedArgs);
  environment.browser_exited->Invoke(&environment, args.get());
}

// Frames at every depth are watched as themselves: a call is judged by the
// origin of the frame's own document, whatever its parent's, and answered
// there alone; an event reaches a nested listener as a first-level one;
// and a frame's documents go with any frame above it.
TEST_F(WebView2Backend, NestedFramesAreJudgedByTheirOwnDocumentsAndGoWithTheirParent) {
  open(spec());
  auto outer = own(new Frame);
  auto same = own(new Frame);     // the service's, inside `outer`
  auto foreign = own(new Frame);  // another site's, inside `outer`
  auto deep = own(new Frame);     // the service's again, inside `foreign`
  auto created = own(new FrameCreatedArgs(outer.get()));
  webview().frame_created->Invoke(&webview(), created.get());
  ASSERT_TRUE(outer->child_created);
  nest(outer, same);
  nest(outer, foreign);
  ASSERT_TRUE(foreign->child_created);
  nest(foreign, deep);
  ASSERT_TRUE(same->message && foreign->message && deep->message);

  // The source decides: `deep` sits inside a foreign frame and is still answered with success,
  // while `foreign` sits inside the same outer frame as `same` and is refused.
  struct Case {
    Frame* frame;
    const char* source;
    const char* document;
    bool answered;
  } cases[] = {
      {same.get(), "https://app.tavro.example/nested", "same-doc", true},
      {foreign.get(), "https://evil.example/ad", "foreign-doc", false},
      {deep.get(), "https://app.tavro.example/deep", "deep-doc", true},
  };
  for (const auto& c : cases) c.frame->post(c.source, call(c.document, 1, "save_download"));
  // A refusal is a message as well, so the wait is for one posted message in each of the three
  // frames.
  ASSERT_TRUE(pump_until([&] {
    return std::all_of(std::begin(cases), std::end(cases),
                       [](const Case& c) { return !c.frame->posted.empty(); });
  }));
  EXPECT_EQ(calls_, (std::vector<std::string>{"save_download from https://app.tavro.example",
                                              "save_download from https://app.tavro.example"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    ASSERT_EQ(c.frame->posted.size(), 1u);
    EXPECT_EQ(c.frame->posted[0]["document"], c.document);
    EXPECT_EQ(c.frame->posted[0]["resolved"], c.answered);
    c.frame->posted.clear();
  }
  // Neither the outer frame nor the top document asked for anything, so an answer here would mean
  // that it had been sent to the wrong place.
  EXPECT_TRUE(outer->posted.empty());
  EXPECT_TRUE(webview().posted.empty());

  const PageEvent event{
      "inbox-changed",
      R"({"unread":3})",
      {PageListener{7, "inbox-changed", "main", "deep-doc", "https://app.tavro.example"},
       PageListener{8, "inbox-changed", "main", "same-doc", "https://app.tavro.example"}}};
  std::vector<std::string> gone;
  // Two listeners in one event. Each frame gets a single message with the number of its own
  // listener, and the foreign frame between them gets none.
  window_->deliver_event(event, [&](std::vector<std::string> keys) { gone = std::move(keys); });
  ASSERT_EQ(deep->posted.size(), 1u);
  EXPECT_EQ(deep->posted[0]["id"], 7);
  ASSERT_EQ(same->posted.size(), 1u);
  EXPECT_EQ(same->posted[0]["id"], 8);
  EXPECT_TRUE(foreign->posted.empty());

  // `outer` goes, and every frame inside it with it; a frame reported inside
  // it afterwards is not kept.
  outer->destroyed->Invoke(outer.get(), nullptr);
  for (Frame* frame : {same.get(), deep.get()}) frame->posted.clear();
  window_->deliver_event(event, [&](std::vector<std::string> keys) { gone = std::move(keys); });
  ASSERT_TRUE(pump_until([&] { return !gone.empty(); }));
  // All documents inside `outer` are named, in alphabetical order, including "foreign-doc", which
  // was not listening. `outer` made no call, so it has no key to report.
  EXPECT_EQ(gone, (std::vector<std::string>{"deep-doc", "foreign-doc", "same-doc"}));
  EXPECT_TRUE(same->posted.empty());
  EXPECT_TRUE(deep->posted.empty());
  auto late = own(new Frame);
  nest(outer, late);
  EXPECT_FALSE(late->message);
  deep->post("https://app.tavro.example/deep", call("deep-doc", 2, "save_download"));
  pump_until([] { return false; }, 200);
  EXPECT_EQ(calls_.size(), 2u);
}

// Ctrl with the wheel is the engine's own zoom: each of its steps becomes
// one of the shell's levels in the same direction, held at the last, and
// the level is kept once the gesture rests, for the next window.
TEST_F(WebView2Backend, TheEnginesOwnZoomLandsOnTheShellsLevelsAndIsKept) {
  open(spec());
  auto& controller = *environment_->controller.get();
  ASSERT_TRUE(controller.zoom_changed);
  const std::filesystem::path file = data_folder_ / "zoom-level";
  // The pair is the level the engine arrives at and the one the shell puts in its place. From 1.25
  // the engine's 1.33 is a step up, so the next level, 1.5; from 2.5 its 2.4 is a step down, so
  // 2.0. At 3.0 the engine's 4.0 finds no higher level and stays.
  struct Step {
    double engine, shell;
  } steps[] = {
      {1.1, 1.1}, {1.25, 1.25}, {1.33, 1.5}, {1.75, 1.75}, {2.0, 2.0}, {2.5, 2.5},
      {3.0, 3.0}, {4.0, 3.0},   {2.5, 2.5},  {2.4, 2.0},   {2.0, 2.0},  // the shell's own level
                                                                        // coming back changes
                                                                        // nothing
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.engine);
    // The engine has already changed the zoom when it raises the event, so the value is stored
    // first. The handler then overwrites it with the shell's level.
    controller.zoom = step.engine;
    controller.zoom_changed->Invoke(&controller, nullptr);
    EXPECT_DOUBLE_EQ(controller.zoom, step.shell);
    // Not on the disk at each step of the gesture.
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  auto kept = [&] {
    std::ifstream saved(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(saved), std::istreambuf_iterator<char>()};
    // While the file is missing the stream gives an empty text, which parses to something other
    // than the level waited for, so the loop below just keeps asking.
    return parse_zoom_file(text);
  };
  ASSERT_TRUE(pump_until([&] { return kept() == 2.0; }));

  // A new page that the engine gives a level of its own for its site is
  // put back at the shell's; the wheel's next step goes on from there.
  webview().content_loading->Invoke(&webview(), nullptr);
  // Without the report of a new page, 1.0 after 2.0 would be read as a wheel step down. Coming
  // right after it, the change is taken for the engine's own setting for the site and undone.
  controller.zoom = 1.0;
  controller.zoom_changed->Invoke(&controller, nullptr);
  EXPECT_DOUBLE_EQ(controller.zoom, 2.0);
  controller.zoom = 2.5;
  controller.zoom_changed->Invoke(&controller, nullptr);
  EXPECT_DOUBLE_EQ(controller.zoom, 2.5);
  ASSERT_TRUE(pump_until([&] { return kept() == 2.5; }));

  // The next window opens at that level.
  auto next = own(new Environment);
  // A second backend on the same data folder, with only the scheme wired, which is enough to make
  // a window. It learns the level from the file, since it shares nothing else with the first.
  auto made =
      webview2::make_backend(Ref<ICoreWebView2Environment>::share(next.get()), data_folder_);
  ASSERT_TRUE(made) << made.error();
  auto backend = std::move(made).value();
  Backend::Wiring wiring;
  wiring.private_scheme = "tavro";
  ASSERT_TRUE(backend->wire(std::move(wiring)));
  auto window = backend->create_window(spec());
  ASSERT_TRUE(window) << window.error();
  next->complete();
  EXPECT_DOUBLE_EQ(next->controller->zoom, 2.5);
}

// The browser process took the web view with it: its two signs start one
// new environment, the window gets a new web view with every handler and
// the page scripts again, the application is told as of a lost page, and
// what the old documents asked and listened for is forgotten.
TEST_F(WebView2Backend, ALostBrowserProcessIsMadeAgainAndTheNewWebViewAnswers) {
  open(spec());
  webview().post(kServicePage, call("top-doc", 1, "save_download"));
  ASSERT_TRUE(pump_until([&] { return !webview().posted.empty(); }));

  // Both signs of the same loss arrive. The 200 ms of loop below give a second renewal the time to
  // appear, and there must be just one.
  lose_browser(webview());
  lose_browser(*environment_.get());
  ASSERT_TRUE(pump_until([&] { return !renewals_.empty(); }));
  pump_until([] { return false; }, 200);
  EXPECT_EQ(renewals_.size(), 1u);
  EXPECT_TRUE(lost_pages_.empty());  // told once the new web view is there
  std::vector<std::string> gone;
  // The document that had called before the loss is reported as gone, so its listeners can be
  // dropped although no navigation told of its end.
  window_->deliver_event(
      PageEvent{"inbox-changed",
                "null",
                {PageListener{7, "inbox-changed", "main", "top-doc", "https://app.tavro.example"}}},
      [&](std::vector<std::string> keys) { gone = std::move(keys); });
  ASSERT_TRUE(pump_until([&] { return !gone.empty(); }));
  EXPECT_EQ(gone, std::vector<std::string>{"top-doc"});

  auto renewed = own(new Environment);
  // Plays the arrival of the new environment. The backend asks it for a controller at once and for
  // the same window, which the next check confirms through the parent handle.
  renewals_[0](
      webview2::EnvironmentOutcome{S_OK, Ref<ICoreWebView2Environment>::share(renewed.get())});
  EXPECT_EQ(renewed->parent_window, environment_->parent_window);
  renewed->complete();
  ASSERT_TRUE(pump_until([&] { return !lost_pages_.empty(); }));
  EXPECT_EQ(lost_pages_, std::vector<std::string>{"main"});
  WebView& again = *renewed->webview.get();
  ASSERT_EQ(again.scripts.size(), 1u);
  EXPECT_NE(again.scripts[0].find("__tavroInvoke"), std::string::npos);
  EXPECT_TRUE(again.navigation && again.new_window && again.frame_created && again.download);
  EXPECT_TRUE(renewed->controller->visible);
  EXPECT_TRUE(renewed->browser_exited);

  const std::size_t before = webview().posted.size();
  again.post(kServicePage, call("new-doc", 1, "save_download"));
  ASSERT_TRUE(pump_until([&] { return !again.posted.empty(); }));
  EXPECT_EQ(again.posted[0]["document"], "new-doc");
  EXPECT_EQ(again.posted[0]["resolved"], true);
  // The old web view must get nothing more; its count is compared with the one taken before the
  // new document's call.
  EXPECT_EQ(webview().posted.size(), before);

  // A lost page alone keeps the web view: the application is told, and no
  // new engine is made.
  auto render = own(new ProcessFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED));
  // Here only the page's process ended. The web view is still usable, so the application hears of
  // the lost page for the second time while the number of renewals stays at one.
  again.process_failed->Invoke(&again, render.get());
  ASSERT_TRUE(pump_until([&] { return lost_pages_.size() == 2; }));
  EXPECT_EQ(renewals_.size(), 1u);
}

// Runs the loop as the application does until it ends, pressing OK in the
// message box it shows; the loop's exit code.
int run_until_ended(Backend& backend, std::wstring* shown) {
  // Shared between this thread and the guard, hence atomic. It tells the guard that the loop has
  // ended and that it need not step in.
  std::atomic<bool> ended{false};
  std::thread user = answer_message_box(IDOK, shown);
  std::thread guard([&] {
    // Up to 30 seconds in steps of 50 ms, so a finished run is noticed quickly. If the loop does
    // not end by itself, the guard ends it with -1, and the caller fails on the code instead of
    // hanging.
    for (int waited = 0; waited < 30'000 && !ended; waited += 50) Sleep(50);
    if (!ended) backend.exit(-1);
  });
  const int code = backend.run(nullptr);
  ended = true;
  user.join();
  guard.join();
  return code;
}

// The engine cannot be had again, because its new browser ended too before
// the web view was made, or because no new environment could be made: the
// user is told in a message box and the run ends with 103, never leaving a
// window without a web view and without a word.
TEST_F(WebView2Backend, AnEngineThatCannotBeMadeAgainEndsTheRunWithAMessage) {
  open(spec());
  lose_browser(webview());
  ASSERT_TRUE(pump_until([&] { return !renewals_.empty(); }));
  auto renewed = own(new Environment);
  // The new environment is accepted, but complete() is not called, so there is no web view yet
  // when its browser is lost as well.
  renewals_[0](
      webview2::EnvironmentOutcome{S_OK, Ref<ICoreWebView2Environment>::share(renewed.get())});
  ASSERT_TRUE(renewed->browser_exited);
  lose_browser(*renewed.get());
  std::wstring shown;
  EXPECT_EQ(run_until_ended(*backend_, &shown), 103);
  EXPECT_NE(shown.find(L"não pôde ser iniciado de novo"), std::wstring::npos);
  // Still one: a loss during the remaking is not answered with another attempt. The application
  // has not been told of a lost page either, because no new web view came.
  EXPECT_EQ(renewals_.size(), 1u);
  EXPECT_TRUE(lost_pages_.empty());
}

TEST_F(WebView2Backend, AFailedNewEnvironmentEndsTheRunWithAMessage) {
  open(spec());
  lose_browser(*environment_.get());
  ASSERT_TRUE(pump_until([&] { return !renewals_.empty(); }));
  // An outcome with an error code and no environment. The browser had been lost by the
  // environment's sign alone, which is enough to start the remaking.
  renewals_[0](webview2::EnvironmentOutcome{E_FAIL, nullptr});
  std::wstring shown;
  EXPECT_EQ(run_until_ended(*backend_, &shown), 103);
  EXPECT_NE(shown.find(L"não pôde ser iniciado de novo"), std::wstring::npos);
}

// An engine that keeps ending is made again three times in a minute, and
// the fourth loss ends the run as a failed remake does.
TEST_F(WebView2Backend, AnEngineThatKeepsEndingIsNotMadeAgainForEver) {
  open(spec());
  // Follows the environment in use, since each loss has to be reported by the latest one.
  Ref<Environment> current = environment_;
  for (std::size_t loss = 1; loss <= 3; ++loss) {
    SCOPED_TRACE(loss);
    lose_browser(*current.get());
    ASSERT_TRUE(pump_until([&] { return renewals_.size() == loss; }));
    current = own(new Environment);
    renewals_.back()(
        webview2::EnvironmentOutcome{S_OK, Ref<ICoreWebView2Environment>::share(current.get())});
    current->complete();
    // Waits until the remake is complete before the next loss. A loss earlier than that would be
    // the other case, which ends the run at once.
    ASSERT_TRUE(pump_until([&] { return lost_pages_.size() == loss; }));
  }
  lose_browser(*current.get());
  std::wstring shown;
  EXPECT_EQ(run_until_ended(*backend_, &shown), 103);
  // The fourth loss, inside the same minute, asked for no further environment: three renewals were
  // requested and three is where it stops.
  EXPECT_EQ(renewals_.size(), 3u);
}

// ---- the window's controls --------------------------------------------------

TEST_F(WebView2Backend, TheMaximizeToggleMaximizesAShownWindowAndGivesItsSizeBack) {
  open(spec());
  HWND hwnd = environment_->parent_window;
  // A hidden window is not shown by it.
  EXPECT_FALSE(window_->toggle_maximize());
  EXPECT_FALSE(IsWindowVisible(hwnd));

  window_->show();
  RECT before{};
  // The outer rectangle before maximising, compared edge by edge at the end. The way back must
  // restore the position as well as the size.
  GetWindowRect(hwnd, &before);
  ASSERT_TRUE(window_->toggle_maximize());
  EXPECT_TRUE(IsZoomed(hwnd));
  EXPECT_EQ(window_->query("is_maximized"), Json(true));
  RECT client{};
  GetClientRect(hwnd, &client);
  // Maximising changes the client area, and the web view has to be resized with it to keep filling
  // the window.
  EXPECT_EQ(environment_->controller->bounds.right, client.right);

  ASSERT_TRUE(window_->toggle_maximize());
  EXPECT_FALSE(IsZoomed(hwnd));
  RECT after{};
  GetWindowRect(hwnd, &after);
  EXPECT_TRUE(EqualRect(&before, &after));
}

TEST_F(WebView2Backend, AMonitorIsFoundByAPointAndTheInspectorIsOffInThisBuild) {
  open(spec());
  MONITORINFO primary{};
  primary.cbSize = sizeof primary;
  GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &primary);
  const RECT& area = primary.rcMonitor;
  // The point lies 10.5 pixels inside the monitor's corner: page coordinates are doubles, so a
  // fraction has to be accepted.
  auto found = window_->monitor_at(area.left + 10.5, area.top + 10.5);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["size"],
            (Json{{"width", area.right - area.left}, {"height", area.bottom - area.top}}));
  EXPECT_EQ((*found)["position"], (Json{{"x", area.left}, {"y", area.top}}));
  EXPECT_TRUE((*found)["scaleFactor"].is_number());
  // The window was centred on the primary monitor, so asking for its current monitor must give the
  // same description as the point did.
  EXPECT_EQ(window_->query("current_monitor"), found);
  // Points no monitor can hold: far outside any desktop, too large for an integer, and not a
  // number. The last two cannot be converted to integer coordinates with a defined result, so they
  // have to be caught first. The answer is null, not an error.
  for (auto [x, y] : {std::pair{-1e7, -1e7}, std::pair{1e300, 0.0}, std::pair{std::nan(""), 0.0}}) {
    EXPECT_EQ(window_->monitor_at(x, y), Json(nullptr)) << x << ", " << y;
  }
  auto inspector = window_->toggle_inspector();
  ASSERT_FALSE(inspector);
  EXPECT_EQ(inspector.error(), "the inspector is off in this build");
}

// ---- a later start's hand-over to the running shell -------------------------

// The shell holds its instance on this window layer; once its window is
// shown, the user minimises it, and a later start (played here by a claim on
// the same folder) hands over: the window comes back, restored.
TEST(WebView2Instance, ALaterStartBringsTheMinimisedWindowBack) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("tavro-webview2-instance-" + std::to_string(GetCurrentProcessId()));
  auto environment = own(new Environment);
  std::ostringstream err;
  std::thread user;
  bool minimised = false, handed_over = false, restored = false;
  StartupSeams seams = seams_over(environment, err);
  // The shell's claim is pointed at a folder of this test, so it neither meets nor disturbs an
  // instance that may be running on the same machine.
  seams.claim_instance = [&](std::string_view) { return platform::claim_instance(folder); };
  seams.after_setup = [&](const fw::AppHandle& app) {
    environment->complete();
    HWND hwnd = environment->parent_window;
    // Reveals the window as a normal start does. The thread below waits for that before it
    // minimises anything.
    post_shell_ready(*environment->webview.get());
    user = std::thread([&, hwnd, app] {
      // Polls up to 1000 times with 10 ms between, about ten seconds, and asks once more at the
      // end, so its result is the state at the moment it returns.
      const auto until = [](const std::function<bool()>& done) {
        for (int i = 0; i < 1000 && !done(); ++i) Sleep(10);
        return done();
      };
      if (until([&] { return IsWindowVisible(hwnd) != FALSE; })) {
        // The window belongs to the loop's thread. The asynchronous call only asks for the change
        // and does not wait for that thread; the polling after it does the waiting.
        ShowWindowAsync(hwnd, SW_MINIMIZE);
        minimised = until([&] { return IsIconic(hwnd) != FALSE; });
      }
      if (minimised) {
        // The second claim on the folder plays the later start. The variant it returns must say
        // that the running shell took over, within the five seconds given.
        handed_over = std::holds_alternative<platform::HandedOver>(
            platform::claim_instance(folder, std::chrono::seconds(5)));
        restored = until([&] { return !IsIconic(hwnd) && IsWindowVisible(hwnd); });
      }
      // Outside the conditions, so the loop ends even when a step failed, and the three flags then
      // show how far the scenario got.
      app.exit(0);
    });
  };
  const int code = tavro::run(seams);
  // The flags are written by the thread, so it is joined before they are read, and before the
  // folder it claims on is removed.
  if (user.joinable()) user.join();
  CoUninitialize();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  EXPECT_EQ(code, 0) << err.str();
  ASSERT_TRUE(minimised);
  EXPECT_TRUE(handed_over);
  EXPECT_TRUE(restored);
}

}  // namespace

// The shell's extension in the web content process. It offers the bridge's
// page script one function: hand a large base64 argument to the shell already
// decoded, in a memory file, instead of as text inside the call.
//
// Text in a call travels through several copies in the engine on its way to
// the shell; a memory file goes to the shell's process as it is, and the shell
// can write it into a file without reading it. The decoder is the shell's
// own, so the bytes are exactly those the shell would have decoded; text it
// refuses goes the usual way and the shell reports the fault.

#include <JavaScriptCore/JavaScript.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "core/base64.h"
#include "framework/gtk/content_protocol.h"

namespace {

using tavro::fw::gtk::kHandoverFunction;
using tavro::fw::gtk::kHandoverMessage;

WebKitWebExtension* extension = nullptr;

// Anonymous memory for the text of one argument, given back at once after.
// Huge pages, where the system allows them, spare a page fault per 4 KiB.
class Scratch {
 public:
  explicit Scratch(std::size_t size) : size_(size) {
    void* data = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return;
    data_ = static_cast<char*>(data);
    madvise(data_, size_, MADV_HUGEPAGE);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    if (data_) munmap(data_, size_);
  }
  char* data() const { return data_; }

 private:
  std::size_t size_;
  char* data_ = nullptr;
};

// A new memory file holding `bytes`, or -1. It is written, never mapped, so
// the shell can seal it against any further change.
int memory_file_with(std::string_view bytes) {
  const int fd = memfd_create("tavro-handover", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      close(fd);
      return -1;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return fd;
}

// The page's `done` callback, kept alive until the shell answers.
struct Pending {
  JSGlobalContextRef context;
  JSObjectRef done;
};

Pending* keep(JSContextRef context, JSObjectRef done) {
  JSGlobalContextRef global = JSContextGetGlobalContext(context);
  JSGlobalContextRetain(global);
  JSValueProtect(global, done);
  return new Pending{global, done};
}

// Calls done(name), or done(null) without a name, and lets the callback go.
void settle(Pending* pending, const char* name) {
  JSGlobalContextRef context = pending->context;
  JSValueRef argument = JSValueMakeNull(context);
  if (name && *name) {
    JSStringRef text = JSStringCreateWithUTF8CString(name);
    argument = JSValueMakeString(context, text);
    JSStringRelease(text);
  }
  JSObjectCallAsFunction(context, pending->done, nullptr, 1, &argument, nullptr);
  JSValueUnprotect(context, pending->done);
  JSGlobalContextRelease(context);
  delete pending;
}

void on_shell_answer(GObject* page, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
  const char* name = nullptr;
  const char* refused = nullptr;
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
    g_variant_get(parameters, "(&s&s)", &name, &refused);
  }
  if (refused && *refused) g_warning("the shell refused a handover: %s", refused);
  if (error) {
    g_warning("a handover did not reach the shell: %s", error->message);
    g_error_free(error);
  }
  settle(pending, name);
  if (reply) g_object_unref(reply);
}

// __tavroHandOver(text, done)
JSValueRef hand_over(JSContextRef context, JSObjectRef function, JSObjectRef, std::size_t count,
                     const JSValueRef arguments[], JSValueRef*) {
  JSValueRef undefined = JSValueMakeUndefined(context);
  if (count < 2 || !JSValueIsObject(context, arguments[1])) return undefined;
  JSObjectRef done = JSValueToObject(context, arguments[1], nullptr);
  if (!done || !JSObjectIsFunction(context, done)) return undefined;
  Pending* pending = keep(context, done);

  const auto page_id = reinterpret_cast<std::uintptr_t>(JSObjectGetPrivate(function));
  WebKitWebPage* page = webkit_web_extension_get_page(extension, page_id);
  if (!page || !JSValueIsString(context, arguments[0])) {
    settle(pending, nullptr);
    return undefined;
  }

  int fd = -1;
  std::size_t decoded_size = 0;
  {
    JSStringRef text = JSValueToStringCopy(context, arguments[0], nullptr);
    const std::size_t length = text ? JSStringGetLength(text) : 0;
    Scratch scratch(length + 1);
    // Only ASCII text converts to one byte per character; anything else is
    // no base64 and goes as text.
    const bool ascii = text && scratch.data() &&
                       JSStringGetUTF8CString(text, scratch.data(), length + 1) == length + 1;
    if (text) JSStringRelease(text);
    if (ascii) {
      // Decoding in place: the decoder never writes ahead of what it read.
      auto decoded =
          tavro::base64::decode_into(std::string_view(scratch.data(), length), scratch.data());
      if (decoded) {
        decoded_size = *decoded;
        fd = memory_file_with(std::string_view(scratch.data(), decoded_size));
      }
    }
  }
  if (fd < 0) {
    settle(pending, nullptr);
    return undefined;
  }
  GUnixFDList* files = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      kHandoverMessage, g_variant_new("(t)", static_cast<guint64>(decoded_size)), files);
  g_object_unref(files);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_shell_answer, pending);
  return undefined;
}

JSClassRef hand_over_class() {
  static JSClassRef kind = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "TavroHandOver";
    definition.callAsFunction = hand_over;
    return JSClassCreate(&definition);
  }();
  return kind;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef context = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!context) return;
  auto* page_id = reinterpret_cast<void*>(static_cast<std::uintptr_t>(webkit_web_page_get_id(page)));
  JSObjectRef function = JSObjectMake(context, hand_over_class(), page_id);
  JSStringRef name = JSStringCreateWithUTF8CString(kHandoverFunction);
  // Not enumerable, and deletable: the bridge's script takes it away.
  JSObjectSetProperty(context, JSContextGetGlobalObject(context), name, function,
                      kJSPropertyAttributeDontEnum, nullptr);
  JSStringRelease(name);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* self) {
  extension = self;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}

// The shell's extension in the web content process. It offers the bridge's
// page script one function: hand a large base64 argument to the shell already
// decoded, in a memory file, instead of as text inside the call.
//
// Text in a call travels through several copies in the engine on its way to
// the shell; a memory file goes to the shell's process as it is, and the shell
// can write it into a file without reading it. Here the text is read a piece
// at a time, so this process never holds a second copy of it either. The
// decoder is the shell's own, so the bytes are exactly those the shell would
// have decoded; text it refuses goes the usual way and the shell reports the
// fault.

#include <JavaScriptCore/JavaScript.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "framework/gtk/content_protocol.h"

namespace {

using tavro::fw::gtk::kHandoverFunction;
using tavro::fw::gtk::kHandoverMessage;

WebKitWebExtension* extension = nullptr;

// A new, empty memory file. It is written, never mapped, so the shell can
// seal it against any further change.
int new_memory_file() {
  return memfd_create("tavro-handover", MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The text is decoded a piece at a time: a substring of a JS string shares its
// characters, so no copy of the whole text is made here. Each piece is
// converted into one small buffer, decoded in place and appended to the
// memory file. A multiple of four symbols, so groups never straddle pieces.
constexpr std::size_t kPieceSymbols = std::size_t{1} << 20;

// `slice(text, start, end)`, made when the frame's window is new, from the
// engine's own String.prototype.substring and Reflect.apply: page scripts,
// which run later, cannot change what it does.
constexpr const char* kSliceSource =
    "((apply, substring) => (text, start, end) => apply(substring, text, [start, end]))"
    "(Reflect.apply, String.prototype.substring)";
constexpr const char* kSliceProperty = "slice";

// The memory file with the decoded bytes of the string `text`, or -1 when
// `text` is no canonical base64 (or the file cannot be written).
int decode_into_memory_file(JSContextRef context, JSObjectRef slice, JSValueRef text,
                            std::size_t& decoded_size) {
  JSStringRef whole = JSValueToStringCopy(context, text, nullptr);
  if (!whole) return -1;
  const std::size_t length = JSStringGetLength(whole);
  JSStringRelease(whole);

  const int fd = new_memory_file();
  if (fd < 0) return -1;
  auto give_up = [fd] {
    close(fd);
    return -1;
  };
  std::string buffer(kPieceSymbols + 1, '\0');
  decoded_size = 0;
  for (std::size_t start = 0;; start += kPieceSymbols) {
    const std::size_t end = std::min(length, start + kPieceSymbols);
    const std::size_t count = end - start;
    JSValueRef bounds[] = {text, JSValueMakeNumber(context, static_cast<double>(start)),
                           JSValueMakeNumber(context, static_cast<double>(end))};
    JSValueRef piece = JSObjectCallAsFunction(context, slice, nullptr, 3, bounds, nullptr);
    JSStringRef symbols = piece ? JSValueToStringCopy(context, piece, nullptr) : nullptr;
    if (!symbols) return give_up();
    // Only ASCII converts to one byte per character; anything else is no
    // base64 and goes as text.
    const bool ascii = JSStringGetLength(symbols) == count &&
                       JSStringGetUTF8CString(symbols, buffer.data(), count + 1) == count + 1;
    JSStringRelease(symbols);
    if (!ascii) return give_up();
    auto decoded =
        tavro::base64::decode_into(std::string_view(buffer.data(), count), buffer.data());
    if (!decoded) return give_up();
    // Padding belongs at the end of the whole text only: a piece before the
    // last one must decode to three bytes for every four symbols.
    const bool last = end == length;
    if (!last && *decoded != count / 4 * 3) return give_up();
    if (!write_all(fd, std::string_view(buffer.data(), *decoded))) return give_up();
    decoded_size += *decoded;
    if (last) return fd;
  }
}

// What the hand-over function of one frame knows: its page, to reach the
// shell, and its frame, to say whose bytes they are.
struct Caller {
  guint64 page_id;
  WebKitFrame* frame;  // a reference of our own
};

// The origin ("scheme://host[:port]") of the document the frame shows, as the
// engine serialises it in the Origin header of the frame's calls, or empty
// when the document has no such origin of its own (about:, data:, blob:).
// The shell keeps the bytes for this origin and lets only calls that carry
// the same Origin take them.
//
// The frame's URL comes from the engine's own frame object, not from the
// page: a page script can neither change it nor speak for this process. Page
// scripts are hostile here, not native code inside the content process, so
// what this process reports about its frames can be trusted as far as the
// engine's own Origin header can.
std::string origin_of(WebKitFrame* frame) {
  const char* url = frame ? webkit_frame_get_uri(frame) : nullptr;
  if (!url) return "";
  g_autoptr(GUri) parsed = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return "";
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (!scheme || !host || !*host) return "";
  std::string origin = std::string(scheme) + "://";
  // An IPv6 address keeps its brackets in an origin.
  origin += std::strchr(host, ':') ? "[" + std::string(host) + "]" : std::string(host);
  const int port = g_uri_get_port(parsed);
  if (port > 0 && !(port == 443 && g_str_equal(scheme, "https")) &&
      !(port == 80 && g_str_equal(scheme, "http"))) {
    origin += ":" + std::to_string(port);
  }
  return origin;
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

  const auto* caller = static_cast<const Caller*>(JSObjectGetPrivate(function));
  WebKitWebPage* page =
      caller ? webkit_web_extension_get_page(extension, caller->page_id) : nullptr;
  const std::string origin = caller ? origin_of(caller->frame) : "";
  if (!page || origin.empty() || !JSValueIsString(context, arguments[0])) {
    settle(pending, nullptr);
    return undefined;
  }

  JSStringRef slice_name = JSStringCreateWithUTF8CString(kSliceProperty);
  JSValueRef slice_value = JSObjectGetProperty(context, function, slice_name, nullptr);
  JSStringRelease(slice_name);
  JSObjectRef slice = slice_value && JSValueIsObject(context, slice_value)
                          ? JSValueToObject(context, slice_value, nullptr)
                          : nullptr;
  std::size_t decoded_size = 0;
  const int fd = slice ? decode_into_memory_file(context, slice, arguments[0], decoded_size) : -1;
  if (fd < 0) {
    settle(pending, nullptr);
    return undefined;
  }
  GUnixFDList* files = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      kHandoverMessage, g_variant_new("(ts)", static_cast<guint64>(decoded_size), origin.c_str()),
      files);
  g_object_unref(files);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_shell_answer, pending);
  return undefined;
}

JSClassRef hand_over_class() {
  static JSClassRef kind = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "TavroHandOver";
    definition.callAsFunction = hand_over;
    definition.finalize = [](JSObjectRef function) {
      auto* caller = static_cast<Caller*>(JSObjectGetPrivate(function));
      if (!caller) return;
      g_object_unref(caller->frame);
      delete caller;
    };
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
  auto* caller = new Caller{webkit_web_page_get_id(page), WEBKIT_FRAME(g_object_ref(frame))};
  JSObjectRef function = JSObjectMake(context, hand_over_class(), caller);
  JSStringRef source = JSStringCreateWithUTF8CString(kSliceSource);
  JSValueRef slice = JSEvaluateScript(context, source, nullptr, nullptr, 0, nullptr);
  JSStringRelease(source);
  if (!slice) return;
  JSStringRef slice_name = JSStringCreateWithUTF8CString(kSliceProperty);
  JSObjectSetProperty(
      context, function, slice_name, slice,
      kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum | kJSPropertyAttributeDontDelete,
      nullptr);
  JSStringRelease(slice_name);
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

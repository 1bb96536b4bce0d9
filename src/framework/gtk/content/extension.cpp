// The shell's extension in the web content process. It offers the bridge's
// page script three functions: send a call to the shell as a message that
// names the calling frame's origin (see "Calls" below); hand a large base64
// argument to the shell already decoded, in a memory file, instead of as text
// inside the call; and register the document for the shell's events, which
// it then delivers into that document alone (see "Events" below). It also
// stops the requests to the bridge scheme of frames that may not call the
// command they name (see "Bridge requests" below).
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
#include <libsoup/soup.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/trace.h"
#include "core/url.h"
#include "framework/bridge/callers.h"
#include "framework/gtk/content_protocol.h"

namespace {

using tavro::fw::gtk::kAskingFrameGoneMessage;
using tavro::fw::gtk::kBridgeScheme;
using tavro::fw::gtk::kDragMessage;
using tavro::fw::gtk::kDropFunction;
using tavro::fw::gtk::kDropMessage;
using tavro::fw::gtk::kEditingMessage;
using tavro::fw::gtk::kEventFunction;
using tavro::fw::gtk::kEventMessage;
using tavro::fw::gtk::kFrameMessage;
using tavro::fw::gtk::kHandoverFunction;
using tavro::fw::gtk::kHandoverMessage;
using tavro::fw::gtk::kInvokeFunction;
using tavro::fw::gtk::kInvokeMessage;
using tavro::fw::gtk::kMaxMessageArguments;
using tavro::fw::gtk::kNotificationFailedListener;
using tavro::fw::gtk::kNotificationFailedMessage;
using tavro::fw::gtk::kRequestKeyParameter;
using tavro::fw::gtk::kRequestKeyProperty;

WebKitWebExtension* extension = nullptr;

// Who may call each command at all, as the shell said when this process
// started (see "Bridge requests" below).
std::optional<tavro::fw::CallerTable> callers;

// The table never changes, and a page's calls come in runs of one command
// from one frame: the last answer is kept, so that a run of calls does not
// parse the same origin again and again.
bool admitted(std::string_view command, std::string_view origin) {
  static std::string last_command;
  static std::string last_origin;
  static bool last_answer = false;
  if (!callers) return false;
  if (command != last_command || origin != last_origin) {
    last_answer = callers->admits(command, origin);
    last_command = command;
    last_origin = origin;
  }
  return last_answer;
}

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

// What the functions made for one document know: its page, to reach the
// shell, its frame, to say whose call or bytes they are, and which of the
// frame's documents it is.
struct Caller {
  guint64 page_id;
  WebKitFrame* frame;  // a reference of our own
  std::uint64_t serial;
};

// The origin the engine gave the document `serial` of the frame, while the
// frame still shows that document, or null (see "Events").
const std::string* document_origin(WebKitFrame* frame, std::uint64_t serial);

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
std::string origin_of_frame(WebKitFrame* frame) {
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

// The origin a call or a hand-over made through the caller's functions
// speaks for: that of the frame's document, while that document is still the
// one the functions were made for. A script of another document can hold on
// to them (a parent of the same origin takes a frame's functions and sends
// the frame elsewhere); once the frame shows another document they speak for
// nobody, so that they can never borrow the origin of what came after.
//
// The frame's URL and the origin the engine gave the document when it began
// must agree. A document's origin need not be its URL's: an about:blank
// frame's is its parent's. Such a document speaks for nobody here, and its
// calls go as requests, which speak for the origin the engine gave the
// document (see "Bridge requests"). A document whose origin is opaque (a
// sandboxed frame) speaks for "null", which the shell admits to nothing.
std::string origin_of(const Caller* caller) {
  const std::string* given = caller ? document_origin(caller->frame, caller->serial) : nullptr;
  if (!given) return "";
  if (*given == "null") return *given;
  std::string origin = origin_of_frame(caller->frame);
  return origin == *given ? origin : "";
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

JSValueRef js_string(JSContextRef context, const char* text) {
  JSStringRef string = JSStringCreateWithUTF8CString(text);
  JSValueRef value = JSValueMakeString(context, string);
  JSStringRelease(string);
  return value;
}

// Calls done(arguments...) and lets the callback go. What it throws is the
// page's own affair.
void settle(Pending* pending, std::size_t count, const JSValueRef arguments[]) {
  JSGlobalContextRef context = pending->context;
  JSObjectCallAsFunction(context, pending->done, nullptr, count, arguments, nullptr);
  JSValueUnprotect(context, pending->done);
  JSGlobalContextRelease(context);
  delete pending;
}

// Calls done(name), or done(null) without a name.
void settle(Pending* pending, const char* name) {
  JSValueRef argument =
      name && *name ? js_string(pending->context, name) : JSValueMakeNull(pending->context);
  settle(pending, 1, &argument);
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
  const std::string origin = origin_of(caller);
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

void forget_caller(JSObjectRef function) {
  auto* caller = static_cast<Caller*>(JSObjectGetPrivate(function));
  if (!caller) return;
  g_object_unref(caller->frame);
  delete caller;
}

// The class of a native function made for one document: it holds a Caller
// of its own, which goes when the function is collected.
JSClassRef caller_class(const char* name, JSObjectCallAsFunctionCallback call) {
  JSClassDefinition definition = kJSClassDefinitionEmpty;
  definition.className = name;
  definition.callAsFunction = call;
  definition.finalize = forget_caller;
  return JSClassCreate(&definition);
}

// A function of the class `kind` made for the document `serial` of `frame`.
JSObjectRef caller_function(JSContextRef context, JSClassRef kind, WebKitWebPage* page,
                            WebKitFrame* frame, std::uint64_t serial) {
  return JSObjectMake(
      context, kind,
      new Caller{webkit_web_page_get_id(page), WEBKIT_FRAME(g_object_ref(frame)), serial});
}

JSClassRef hand_over_class() {
  static JSClassRef kind = caller_class("TavroHandOver", hand_over);
  return kind;
}

// ----------------------------------------------------------------- Calls
//
// A call goes to the shell as a user message of this page, which names the
// origin of the calling frame's document as the engine's frame object records
// it: the page passes only the command, its arguments and its hand-overs, and
// nothing it passes or changes takes part in saying who is calling. The shell
// judges the call by that origin, as it judges a call on the bridge scheme by
// the engine's Origin header. This road has no resource load, response object
// or CORS check on the way, and so costs a fraction of a request.

// The UTF-8 text of the JS string `value`, or nothing when it is longer than
// `limit` (in UTF-16 units, and again in bytes), holds a lone surrogate or a
// NUL character: such a call goes as a request instead, which refuses it or
// carries it exactly.
std::optional<std::string> utf8_text(JSContextRef context, JSValueRef value, std::size_t limit) {
  if (!JSValueIsString(context, value)) return std::nullopt;
  JSStringRef string = JSValueToStringCopy(context, value, nullptr);
  if (!string) return std::nullopt;
  const std::size_t length = JSStringGetLength(string);
  const JSChar* characters = JSStringGetCharactersPtr(string);
  std::optional<std::string> text;
  glong written = 0;
  // The conversion would end the text at a NUL character without a word, so
  // that "app_version\0x" would call app_version: such text is looked for
  // first.
  gchar* converted =
      length > limit || std::find(characters, characters + length, JSChar{0}) != characters + length
          ? nullptr
          : g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(characters),
                            static_cast<glong>(length), nullptr, &written, nullptr);
  JSStringRelease(string);
  if (!converted) return std::nullopt;
  const auto size = static_cast<std::size_t>(written);
  if (size <= limit && std::strlen(converted) == size) text.emplace(converted, size);
  g_free(converted);
  return text;
}

void on_invoke_answer(GObject* page, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  JSGlobalContextRef context = pending->context;
  GError* error = nullptr;
  g_autoptr(WebKitUserMessage) reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
    gboolean resolved = FALSE;
    const char* json = nullptr;
    g_variant_get(parameters, "(b&s)", &resolved, &json);
    JSValueRef arguments[] = {JSValueMakeBoolean(context, resolved), js_string(context, json)};
    settle(pending, 2, arguments);
  } else {
    JSValueRef arguments[] = {JSValueMakeNull(context),
                              js_string(context, error ? error->message : "no answer")};
    settle(pending, 2, arguments);
  }
  g_clear_error(&error);
}

// The phase trace's mark of the first call of the top document since it
// started: the moment its script reached the bridge.
bool first_call_traced = false;

// Command names and hand-over lists are short; anything longer goes as a
// request, whose refusal says what is wrong with it.
constexpr std::size_t kMaxCallName = 4096;

// __tavroInvoke(command, query, body, done); see kInvokeFunction.
JSValueRef invoke(JSContextRef context, JSObjectRef function, JSObjectRef, std::size_t count,
                  const JSValueRef arguments[], JSValueRef*) {
  JSValueRef declined = JSValueMakeBoolean(context, false);
  if (count < 4 || !JSValueIsObject(context, arguments[3])) return declined;
  JSObjectRef done = JSValueToObject(context, arguments[3], nullptr);
  if (!done || !JSObjectIsFunction(context, done)) return declined;
  const auto* caller = static_cast<const Caller*>(JSObjectGetPrivate(function));
  WebKitWebPage* page =
      caller ? webkit_web_extension_get_page(extension, caller->page_id) : nullptr;
  const std::string origin = origin_of(caller);
  if (!page || origin.empty()) return declined;
  auto command = utf8_text(context, arguments[0], kMaxCallName);
  auto query = utf8_text(context, arguments[1], kMaxCallName);
  if (!command || !query) return declined;
  // A call that nothing admits from this origin is refused by the shell's
  // access check before it looks at the arguments: it goes without them,
  // however large they are, and the page gets the check's own refusal.
  auto body = callers && !admitted(*command, origin)
                  ? std::optional<std::string>("{}")
                  : utf8_text(context, arguments[2], kMaxMessageArguments);
  if (!body) return declined;
  WebKitUserMessage* message = webkit_user_message_new(
      kInvokeMessage,
      g_variant_new("(ssss)", origin.c_str(), command->c_str(), query->c_str(), body->c_str()));
  if (!first_call_traced && webkit_frame_is_main_frame(caller->frame)) {
    tavro::trace_phase("first-call");
    first_call_traced = true;
  }
  webkit_web_page_send_message_to_view(page, message, nullptr, on_invoke_answer,
                                       keep(context, done));
  return JSValueMakeBoolean(context, true);
}

JSClassRef invoke_class() {
  static JSClassRef kind = caller_class("TavroInvoke", invoke);
  return kind;
}

// ---------------------------------------------------------------- Events
//
// The shell names, for each event, the documents that listen: a document is
// known by a key that this process makes when the document's window object
// is new and gives to the bridge's page script of that document alone. The
// event goes to the delivery function that document registered, only while
// its frame still holds it, and only while the frame's URL still has the
// origin the document listened from. A page that holds the top frame, a
// parent or a sibling frame, or the next document in the same frame, never
// sees it: the payload only ever reaches the function of the document that
// listened.

struct Document {
  std::uint64_t serial;  // tells this document from earlier ones of the frame
  std::uint64_t page_id;
  WebKitFrame* frame;  // not owned; the entry goes when the frame does
  std::string key;
  std::string origin;                    // as the engine serialises it; "null" when opaque
  std::string request_key;               // names the document in its bridge requests
  JSGlobalContextRef context = nullptr;  // held while `deliver` is
  JSObjectRef deliver = nullptr;
  // Requests for the location, camera or microphone that a subframe's
  // document made and that have not been settled (see "Asking frames").
  int asking = 0;
};

// The current document of each frame, by frame id.
std::map<std::uint64_t, Document> documents;
std::uint64_t last_serial = 0;

// 128 random bits as hex: a key no other document can guess.
std::string new_document_key() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    filled += static_cast<std::size_t>(got);
  }
  static const char digits[] = "0123456789abcdef";
  std::string key;
  for (unsigned char byte : bytes) {
    key += digits[byte >> 4];
    key += digits[byte & 0xf];
  }
  return key;
}

void release(Document& document) {
  if (document.deliver) JSValueUnprotect(document.context, document.deliver);
  if (document.context) JSGlobalContextRelease(document.context);
  document.deliver = nullptr;
  document.context = nullptr;
}

void tell_asking_document_gone(Document& document);

void on_frame_gone(gpointer frame_id, GObject*) {
  auto it = documents.find(reinterpret_cast<std::uintptr_t>(frame_id));
  if (it == documents.end()) return;
  tell_asking_document_gone(it->second);
  release(it->second);
  documents.erase(it);
}

const std::string* document_origin(WebKitFrame* frame, std::uint64_t serial) {
  auto it = documents.find(webkit_frame_get_id(frame));
  return it != documents.end() && it->second.serial == serial ? &it->second.origin : nullptr;
}

// The document's origin as the engine serialises it (window.origin), read
// when its window is new, before any script of the page has run and could
// put something of its own in that place. Empty when it cannot be read.
std::string engine_origin(JSGlobalContextRef context) {
  JSStringRef name = JSStringCreateWithUTF8CString("origin");
  JSValueRef value = JSObjectGetProperty(context, JSContextGetGlobalObject(context), name, nullptr);
  JSStringRelease(name);
  if (!value || !JSValueIsString(context, value)) return "";
  JSStringRef text = JSValueToStringCopy(context, value, nullptr);
  if (!text) return "";
  std::string origin(JSStringGetMaximumUTF8CStringSize(text), '\0');
  origin.resize(JSStringGetUTF8CString(text, origin.data(), origin.size()));
  JSStringRelease(text);
  if (!origin.empty()) origin.pop_back();  // the terminating NUL
  return origin;
}

// A new document in `frame`: the frame's earlier document, if any, will get
// no more events, whatever the shell still believes about it, and its
// functions no longer speak for the frame.
const Document& begin_document(JSGlobalContextRef context, WebKitWebPage* page,
                               WebKitFrame* frame) {
  const std::uint64_t frame_id = webkit_frame_get_id(frame);
  auto it = documents.find(frame_id);
  if (it == documents.end()) {
    g_object_weak_ref(G_OBJECT(frame), on_frame_gone,
                      reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(frame_id)));
    it = documents.emplace(frame_id, Document{}).first;
  } else {
    tell_asking_document_gone(it->second);
    release(it->second);
  }
  it->second = Document{++last_serial,      webkit_web_page_get_id(page), frame,
                        new_document_key(), engine_origin(context),       new_document_key()};
  return it->second;
}

// __tavroEvents(deliver): the first call in a document registers its
// delivery function and answers the document's key; any later call, or one
// made from a document that has since been replaced, answers null.
JSValueRef register_document(JSContextRef context, JSObjectRef function, JSObjectRef,
                             std::size_t count, const JSValueRef arguments[], JSValueRef*) {
  const auto serial = reinterpret_cast<std::uintptr_t>(JSObjectGetPrivate(function));
  JSValueRef refused = JSValueMakeNull(context);
  if (count < 1 || !JSValueIsObject(context, arguments[0])) return refused;
  JSObjectRef deliver = JSValueToObject(context, arguments[0], nullptr);
  if (!deliver || !JSObjectIsFunction(context, deliver)) return refused;
  for (auto& [frame_id, document] : documents) {
    if (document.serial != serial) continue;
    if (document.deliver) return refused;
    document.context = JSContextGetGlobalContext(context);
    JSGlobalContextRetain(document.context);
    JSValueProtect(document.context, deliver);
    document.deliver = deliver;
    JSStringRef key = JSStringCreateWithUTF8CString(document.key.c_str());
    JSValueRef value = JSValueMakeString(context, key);
    JSStringRelease(key);
    return value;
  }
  return refused;
}

JSClassRef register_document_class() {
  static JSClassRef kind = [] {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = "TavroEvents";
    definition.callAsFunction = register_document;
    return JSClassCreate(&definition);
  }();
  return kind;
}

// ----------------------------------------------------------------- Drops
//
// The engine hands a page's drop handlers no files (its DataTransfer gives
// file access on no platform but Apple's), so the shell opens the files the
// user dropped and sends them here, just before the engine's own drop
// arrives. The bridge's page script takes them in the engine's (trusted)
// drop event and makes File objects of them for the page. Only the shell's
// descriptors of the dropped files ever come here: nothing a page names is
// opened.

struct DroppedFile {
  std::string name;
  std::string type;
  gint64 modified = 0;
  int fd = -1;
};

struct PageDrag {
  std::vector<std::string> types;  // of the files dragged over the page now
  std::vector<DroppedFile> dropped;
  guint expiry = 0;
};

std::map<std::uint64_t, PageDrag> drags;

void forget_dropped(PageDrag& drag) {
  for (DroppedFile& file : drag.dropped) {
    if (file.fd >= 0) close(file.fd);
  }
  drag.dropped.clear();
  if (drag.expiry != 0) g_source_remove(drag.expiry);
  drag.expiry = 0;
}

void drag_changed(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(as)"))) return;
  PageDrag& drag = drags[webkit_web_page_get_id(page)];
  // A new drag, or the end of one: what an earlier drop left untaken goes.
  forget_dropped(drag);
  drag.types.clear();
  g_autoptr(GVariantIter) types = nullptr;
  const char* type = nullptr;
  g_variant_get(parameters, "(as)", &types);
  while (g_variant_iter_next(types, "&s", &type)) drag.types.emplace_back(type);
}

// The files of a drop are for the drop event that follows at once. A page
// that takes no drop (nothing there listens) leaves them; they go soon.
constexpr guint kDroppedFilesSeconds = 5;

void files_dropped(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a(ssx))"))) return;
  const std::uint64_t page_id = webkit_web_page_get_id(page);
  PageDrag& drag = drags[page_id];
  forget_dropped(drag);
  // The drop ends the drag.
  drag.types.clear();
  g_autoptr(GVariantIter) files = nullptr;
  const char* name = nullptr;
  const char* type = nullptr;
  gint64 modified = 0;
  g_variant_get(parameters, "(a(ssx))", &files);
  const int count = fds ? g_unix_fd_list_get_length(fds) : 0;
  for (int index = 0; g_variant_iter_next(files, "(&s&sx)", &name, &type, &modified); ++index) {
    // The list keeps its own descriptors; each one here is a duplicate.
    const int fd = index < count ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    if (fd < 0) continue;
    drag.dropped.push_back({name, type, modified, fd});
  }
  drag.expiry = g_timeout_add_seconds(
      kDroppedFilesSeconds,
      +[](gpointer data) -> gboolean {
        auto it = drags.find(reinterpret_cast<std::uintptr_t>(data));
        if (it != drags.end()) {
          it->second.expiry = 0;
          forget_dropped(it->second);
        }
        return G_SOURCE_REMOVE;
      },
      reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(page_id)));
}

// The bytes of the file in a new Uint8Array, read at once; the page's File
// constructor copies them. (The engine refuses array buffers over memory of
// its callers' own, such as a mapping of the file.) A file that cannot be
// read whole gives an empty array.
JSValueRef file_bytes(JSContextRef context, int fd) {
  struct stat info {};
  const std::size_t size = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0
                               ? static_cast<std::size_t>(info.st_size)
                               : 0;
  JSObjectRef array = JSObjectMakeTypedArray(context, kJSTypedArrayTypeUint8Array, size, nullptr);
  if (!array || size == 0) return array ? array : JSValueMakeNull(context);
  auto* bytes = static_cast<char*>(JSObjectGetTypedArrayBytesPtr(context, array, nullptr));
  std::size_t done = 0;
  while (bytes && done < size) {
    const ssize_t got = pread(fd, bytes + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done == size) return array;
  return JSObjectMakeTypedArray(context, kJSTypedArrayTypeUint8Array, 0, nullptr);
}

// __tavroDrop(what); see kDropFunction.
JSValueRef drop_function(JSContextRef context, JSObjectRef function, JSObjectRef, std::size_t count,
                         const JSValueRef arguments[], JSValueRef*) {
  const auto* caller = static_cast<const Caller*>(JSObjectGetPrivate(function));
  auto it = caller ? drags.find(caller->page_id) : drags.end();
  auto what = count > 0 ? utf8_text(context, arguments[0], 16) : std::nullopt;
  if (it == drags.end() || !what) return JSObjectMakeArray(context, 0, nullptr, nullptr);
  PageDrag& drag = it->second;
  std::vector<JSValueRef> items;
  if (*what == "types") {
    for (const std::string& type : drag.types) items.push_back(js_string(context, type.c_str()));
  } else if (*what == "take") {
    for (const DroppedFile& file : drag.dropped) {
      JSValueRef parts[] = {js_string(context, file.name.c_str()),
                            js_string(context, file.type.c_str()),
                            JSValueMakeNumber(context, static_cast<double>(file.modified)),
                            file_bytes(context, file.fd)};
      items.push_back(JSObjectMakeArray(context, 4, parts, nullptr));
    }
    forget_dropped(drag);
  }
  return JSObjectMakeArray(context, items.size(), items.data(), nullptr);
}

JSClassRef drop_class() {
  static JSClassRef kind = caller_class("TavroDrop", drop_function);
  return kind;
}

// A notification of one of the page's documents that the desktop could not
// show; see kNotificationFailedMessage. Each document's script looks for it
// among its own notifications.
void notification_failed(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) return;
  const char* payload = nullptr;
  g_variant_get(parameters, "(&s)", &payload);
  const std::uint64_t page_id = webkit_web_page_get_id(page);
  std::vector<std::pair<JSGlobalContextRef, JSObjectRef>> targets;
  for (const auto& [frame_id, document] : documents) {
    if (document.page_id == page_id && document.deliver) {
      targets.emplace_back(document.context, document.deliver);
    }
  }
  // Page code runs in the calls and may drop documents: each function and
  // its context are held until its call is done.
  for (auto& [context, deliver] : targets) {
    JSGlobalContextRetain(context);
    JSValueProtect(context, deliver);
  }
  for (auto& [context, deliver] : targets) {
    JSValueRef arguments[] = {JSValueMakeNumber(context, kNotificationFailedListener),
                              js_string(context, ""), js_string(context, payload)};
    JSObjectCallAsFunction(context, deliver, nullptr, 3, arguments, nullptr);
    JSValueUnprotect(context, deliver);
    JSGlobalContextRelease(context);
  }
}

// Answers `message` once the top document of `page` has produced a frame;
// see kFrameMessage: a task queued from an animation frame runs once that
// frame's rendering is done. The frame is asked for in a world of the
// extension's own, where no page script can replace the functions.
void answer_after_frame(WebKitWebPage* page, WebKitUserMessage* message) {
  static WebKitScriptWorld* world = webkit_script_world_new_with_name("tavro-frames");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_autoptr(JSCContext) context =
      frame ? webkit_frame_get_js_context_for_script_world(frame, world) : nullptr;
  if (!context) return;
  g_autoptr(JSCValue) wait = jsc_context_evaluate(
      context, "(done) => requestAnimationFrame(() => setTimeout(() => done(), 0))", -1);
  // The function holds the message until it is called or its document
  // goes; either way the shell hears back.
  g_autoptr(JSCValue) done = jsc_value_new_function(
      context, nullptr, G_CALLBACK(+[](gpointer data) {
        webkit_user_message_send_reply(WEBKIT_USER_MESSAGE(data),
                                       webkit_user_message_new(kFrameMessage, nullptr));
      }),
      g_object_ref(message), g_object_unref, G_TYPE_NONE, 0);
  if (!wait || !jsc_value_is_function(wait)) return;
  g_autoptr(JSCValue) ignored = jsc_value_function_call(wait, JSC_TYPE_VALUE, done, G_TYPE_NONE);
}

// One event for the listening documents of `page`; see kEventMessage.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kNotificationFailedMessage) == 0) {
    notification_failed(page, message);
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(kNotificationFailedMessage, nullptr));
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), kFrameMessage) == 0) {
    answer_after_frame(page, message);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), kDragMessage) == 0) {
    drag_changed(page, message);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), kDropMessage) == 0) {
    files_dropped(page, message);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), kEventMessage) != 0) return FALSE;
  GVariantBuilder gone;
  g_variant_builder_init(&gone, G_VARIANT_TYPE("as"));
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssa(sst))"))) {
    const char* event = nullptr;
    const char* payload = nullptr;
    GVariantIter* listeners = nullptr;
    g_variant_get(parameters, "(&s&sa(sst))", &event, &payload, &listeners);
    const std::uint64_t page_id = webkit_web_page_get_id(page);
    const char* key = nullptr;
    const char* origin = nullptr;
    guint64 id = 0;
    while (g_variant_iter_next(listeners, "(&s&st)", &key, &origin, &id)) {
      const Document* target = nullptr;
      for (const auto& [frame_id, document] : documents) {
        if (document.key == key && document.page_id == page_id) target = &document;
      }
      if (!target) {
        g_variant_builder_add(&gone, "s", key);
        continue;
      }
      // The document is still the frame's; its URL can still change without
      // a new document (history.pushState), but never to another origin.
      const char* uri = webkit_frame_get_uri(target->frame);
      const auto now = tavro::url::origin(uri ? uri : "");
      if (!target->deliver || !now || *now != origin) continue;
      // The call runs page code, which may add or remove frames and so drop
      // this very entry: the function and its context are held for the call,
      // and nothing found above is used after it.
      JSGlobalContextRef context = JSGlobalContextRetain(target->context);
      JSObjectRef deliver = target->deliver;
      JSValueProtect(context, deliver);
      JSValueRef arguments[] = {JSValueMakeNumber(context, static_cast<double>(id)),
                                js_string(context, event), js_string(context, payload)};
      // What a listener throws is the page's own affair.
      JSObjectCallAsFunction(context, deliver, nullptr, 3, arguments, nullptr);
      JSValueUnprotect(context, deliver);
      JSGlobalContextRelease(context);
    }
    g_variant_iter_free(listeners);
  }
  webkit_user_message_send_reply(
      message, webkit_user_message_new(kEventMessage, g_variant_new("(as)", &gone)));
  return TRUE;
}

// ------------------------------------------------------- Bridge requests
//
// A call the extension cannot carry goes to the bridge scheme as a request,
// and the engine hands the request's whole body to the shell's process
// before the shell's own code sees it. So a request to the bridge scheme is
// stopped here, before it leaves this process, unless it comes from a
// document whose origin may call the command it names: whatever a refused
// frame sends never reaches the shell. Any other resource load is left
// alone.
//
// The engine tells this process neither the frame nor the Origin header of a
// request to a scheme of its own. So each document's bridge script is given
// a key of the document's own (kRequestKeyProperty), which it puts in the
// request's query (kRequestKeyParameter); the request speaks for the origin
// the engine gave that document, while it is its frame's current one. A
// request without a known key (a page's own fetch, a worker's) is stopped. A
// document's scripts can read its key, but it names nothing but their own
// origin; the shell judges the request by the engine's Origin header as
// before.

// The origin of the current document of `page` whose request key is `key`,
// or nothing.
const std::string* origin_of_request_key(std::uint64_t page_id, std::string_view key) {
  if (key.empty()) return nullptr;
  for (const auto& [frame_id, document] : documents) {
    if (document.page_id == page_id && document.request_key == key) return &document.origin;
  }
  return nullptr;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*,
                         gpointer) {
  const char* uri = webkit_uri_request_get_uri(request);
  const std::size_t scheme = std::strlen(kBridgeScheme);
  if (!uri || g_ascii_strncasecmp(uri, kBridgeScheme, scheme) != 0 || uri[scheme] != ':') {
    return FALSE;
  }
  g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  const char* path = parsed ? g_uri_get_path(parsed) : nullptr;
  const auto command = tavro::fw::command_from_path(path ? path : "");
  const char* query = parsed ? g_uri_get_query(parsed) : nullptr;
  std::string key;
  if (query) {
    GUriParamsIter params;
    g_uri_params_iter_init(&params, query, -1, "&", G_URI_PARAMS_NONE);
    char* name = nullptr;
    char* value = nullptr;
    while (g_uri_params_iter_next(&params, &name, &value, nullptr)) {
      g_autofree char* owned_name = name;
      g_autofree char* owned_value = value;
      if (g_strcmp0(name, kRequestKeyParameter) == 0 && value) key = value;
    }
  }
  const std::string* origin = origin_of_request_key(webkit_web_page_get_id(page), key);
  // TRUE stops the load.
  return !(origin && command && admitted(*command, *origin));
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

// -------------------------------------------------------------- Per frame

// Puts `function` on the window, not enumerable and deletable: the bridge's
// script takes it away before any page script runs.
void put_on_window(JSGlobalContextRef context, const char* property, JSObjectRef function) {
  JSStringRef name = JSStringCreateWithUTF8CString(property);
  JSObjectSetProperty(context, JSContextGetGlobalObject(context), name, function,
                      kJSPropertyAttributeDontEnum, nullptr);
  JSStringRelease(name);
}

void install_event_registration(JSGlobalContextRef context, const Document& document) {
  // Without a key the document cannot register, and so gets no events.
  if (document.key.empty()) return;
  put_on_window(
      context, kEventFunction,
      JSObjectMake(context, register_document_class(),
                   reinterpret_cast<void*>(static_cast<std::uintptr_t>(document.serial))));
}

// ------------------------------------------------------- Foreign frames
//
// The engine tells the shell neither the frame nor the origin that asks for
// the location, the camera or the microphone: a request is known only as
// the page's. A frame of another origin than the page's may ask when the
// page lets it (<iframe allow="geolocation">), and its request would then be
// put to the user, and the answer kept, in the page's name. So in a frame
// whose document is not of the top document's origin these requests are
// refused in the frame itself, as the engine refuses them without the page's
// leave, and never reach the shell. The functions are replaced when the
// frame's window is new, before any script of the frame has run, in every
// window of such a frame (one it makes inside itself too), so that no script
// of it can reach the engine's own.
constexpr const char* kRefuseInFrameSource = R"JS((() => {
  const later = setTimeout;
  const apply = Reflect.apply;
  const replace = (owner, name, value) => {
    if (!owner || !Object.getOwnPropertyDescriptor(owner, name)) return;
    Object.defineProperty(owner, name,
                          {value, writable: false, enumerable: true, configurable: false});
  };
  const refusal = (message) => new DOMException(message, 'NotAllowedError');
  if (typeof Geolocation === 'function') {
    const Failure = typeof GeolocationPositionError === 'function' ?
        GeolocationPositionError.prototype : Object.prototype;
    const denied = () => Object.defineProperties(Object.create(Failure), {
      code: {value: 1, enumerable: true},
      message: {value: 'User denied Geolocation', enumerable: true},
    });
    const tell = (failed) => {
      if (typeof failed === 'function') apply(later, globalThis, [() => failed(denied()), 0]);
    };
    let watches = 0;
    replace(Geolocation.prototype, 'getCurrentPosition', function getCurrentPosition(found, failed) {
      tell(failed);
    });
    replace(Geolocation.prototype, 'watchPosition', function watchPosition(found, failed) {
      tell(failed);
      return ++watches;
    });
  }
  if (typeof MediaDevices === 'function') {
    replace(MediaDevices.prototype, 'getUserMedia', function getUserMedia() {
      return Promise.reject(refusal('The request is not allowed in this frame.'));
    });
    // Only a frame that may use a camera or microphone learns their names.
    replace(MediaDevices.prototype, 'enumerateDevices', function enumerateDevices() {
      return Promise.resolve([]);
    });
  }
  for (const name of ['getUserMedia', 'webkitGetUserMedia']) {
    replace(Navigator.prototype, name, function (constraints, found, failed) {
      if (typeof failed === 'function') {
        apply(later, globalThis, [() => failed(refusal('The request is not allowed in this frame.')), 0]);
      }
    });
  }
})())JS";

// ------------------------------------------------------- Asking frames
//
// A subframe of the page's own origin may ask, and its question is put in
// the page's name, rightly. But when that frame goes (it is removed, or its
// document is replaced) before the user answers, the question is moot, and
// the engine does not tell the shell. So in such a frame the requests are
// counted while unsettled, and the shell hears when a document goes with one
// unsettled (kAskingFrameGoneMessage). The functions are wrapped when the
// window is new, before any script of the frame runs; a script of the frame
// that goes round them only keeps its own question up longer.
constexpr const char* kCountAsksSource = R"JS(((note) => {
  const apply = Reflect.apply;
  const then = Promise.prototype.then;
  const wrap = (owner, name, wrapper) => {
    const original = owner && Object.getOwnPropertyDescriptor(owner, name);
    if (!original || typeof original.value !== 'function') return;
    Object.defineProperty(owner, name, Object.assign({}, original,
                                                     {value: wrapper(original.value)}));
  };
  const absent = (value) => value === undefined || value === null;
  // The document is going: removed with its frame, or replaced. The
  // listener is the window's first, and no script of the frame can reach it.
  apply(EventTarget.prototype.addEventListener, globalThis, ['pagehide', () => note(0)]);
  if (typeof Geolocation === 'function') {
    for (const name of ['getCurrentPosition', 'watchPosition']) {
      wrap(Geolocation.prototype, name, (original) => ({[name](found, failed, ...rest) {
        // What the engine itself refuses is left to it.
        if (typeof found !== 'function' || !(absent(failed) || typeof failed === 'function')) {
          return apply(original, this, [found, failed, ...rest]);
        }
        let settled = false;
        const settle = () => { if (!settled) { settled = true; note(-1); } };
        const heard = (callback) => function (value) {
          settle();
          if (typeof callback === 'function') return apply(callback, this, [value]);
        };
        note(1);
        try {
          return apply(original, this, [heard(found), heard(failed), ...rest]);
        } catch (error) {
          settle();
          throw error;
        }
      }})[name]);
    }
  }
  if (typeof MediaDevices === 'function') {
    wrap(MediaDevices.prototype, 'getUserMedia', (original) => ({getUserMedia(...args) {
      note(1);
      let asked;
      try {
        asked = apply(original, this, args);
      } catch (error) {
        note(-1);
        throw error;
      }
      const settle = () => note(-1);
      apply(then, asked, [settle, settle]);
      return asked;
    }}).getUserMedia);
  }
}))JS";

// note(step): counts a request of the document `serial` as begun (+1) or
// settled (-1), or (0) tells that the document is going.
JSValueRef note_ask(JSContextRef context, JSObjectRef function, JSObjectRef, std::size_t count,
                    const JSValueRef arguments[], JSValueRef*) {
  const auto serial = reinterpret_cast<std::uintptr_t>(JSObjectGetPrivate(function));
  if (count >= 1 && JSValueIsNumber(context, arguments[0])) {
    const double step = JSValueToNumber(context, arguments[0], nullptr);
    for (auto& [frame_id, document] : documents) {
      if (document.serial != serial) continue;
      if (step == 0) {
        tell_asking_document_gone(document);
      } else {
        document.asking = std::max(0, document.asking + (step > 0 ? 1 : -1));
      }
    }
  }
  return JSValueMakeUndefined(context);
}

// A class of native functions that run `call` with the number they were
// made with.
JSClassRef native_function_class(const char* name, JSObjectCallAsFunctionCallback call) {
  JSClassDefinition definition = kJSClassDefinitionEmpty;
  definition.className = name;
  definition.callAsFunction = call;
  return JSClassCreate(&definition);
}

// Runs `source`, a script whose value is a function, and calls that function
// with a native function of `kind` that carries `number`.
void install_with_native(JSGlobalContextRef context, const char* source, JSClassRef kind,
                         std::uint64_t number) {
  JSStringRef script = JSStringCreateWithUTF8CString(source);
  JSValueRef install = JSEvaluateScript(context, script, nullptr, nullptr, 0, nullptr);
  JSStringRelease(script);
  JSObjectRef function = install ? JSValueToObject(context, install, nullptr) : nullptr;
  if (!function || !JSObjectIsFunction(context, function)) return;
  JSValueRef native =
      JSObjectMake(context, kind, reinterpret_cast<void*>(static_cast<std::uintptr_t>(number)));
  JSObjectCallAsFunction(context, function, nullptr, 1, &native, nullptr);
}

void count_asks_in_frame(JSGlobalContextRef context, const Document& document) {
  static JSClassRef kind = native_function_class("TavroAsking", note_ask);
  install_with_native(context, kCountAsksSource, kind, document.serial);
}

void tell_asking_document_gone(Document& document) {
  if (document.asking == 0 || !extension) return;
  document.asking = 0;
  WebKitWebPage* page = webkit_web_extension_get_page(extension, document.page_id);
  if (!page) return;
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(kAskingFrameGoneMessage, nullptr), nullptr, nullptr, nullptr);
}

// ---- The first field typed into ----------------------------------------
//
// The shell is told once, at the first focus in a field the user can type
// into, that the spelling check is wanted (see kEditingMessage). Until then
// every document of the process listens for it, with the engine's own
// functions taken before any script of the page has run; the listener goes
// once it has heard.

bool editing_told = false;

constexpr const char* kWatchEditingSource = R"JS(((tell) => {
  const apply = Reflect.apply;
  const add = EventTarget.prototype.addEventListener;
  const remove = EventTarget.prototype.removeEventListener;
  const path = Event.prototype.composedPath;
  const Input = HTMLInputElement;
  const editable = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'isContentEditable').get;
  const type = Object.getOwnPropertyDescriptor(Input.prototype, 'type').get;
  const untyped = new Set(['button', 'checkbox', 'color', 'file', 'hidden', 'image', 'radio',
                           'range', 'reset', 'submit']);
  const typed = (node) => {
    if (node instanceof HTMLTextAreaElement) return true;
    if (node instanceof Input) return !untyped.has(apply(type, node, []));
    return node instanceof HTMLElement && apply(editable, node, []);
  };
  const listener = (event) => {
    if (!typed(apply(path, event, [])[0])) return;
    apply(remove, globalThis, ['focusin', listener, true]);
    tell();
  };
  apply(add, globalThis, ['focusin', listener, true]);
}))JS";

JSValueRef note_editing(JSContextRef context, JSObjectRef function, JSObjectRef, std::size_t,
                        const JSValueRef[], JSValueRef*) {
  if (editing_told || !extension) return JSValueMakeUndefined(context);
  const auto page_id =
      static_cast<guint64>(reinterpret_cast<std::uintptr_t>(JSObjectGetPrivate(function)));
  WebKitWebPage* page = webkit_web_extension_get_page(extension, page_id);
  if (!page) return JSValueMakeUndefined(context);
  editing_told = true;
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kEditingMessage, nullptr),
                                       nullptr, nullptr, nullptr);
  return JSValueMakeUndefined(context);
}

void watch_editing(JSGlobalContextRef context, WebKitWebPage* page) {
  if (editing_told) return;
  static JSClassRef kind = native_function_class("TavroEditing", note_editing);
  install_with_native(context, kWatchEditingSource, kind, webkit_web_page_get_id(page));
}

// Whether `frame` shows a document of another origin than its page's top
// document (or one whose origin cannot be told).
bool is_foreign_frame(WebKitWebPage* page, WebKitFrame* frame, const Document& document) {
  if (webkit_frame_is_main_frame(frame)) return false;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* top = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  const auto found = top ? documents.find(webkit_frame_get_id(top)) : documents.end();
  if (found == documents.end() || found->second.origin.empty() || document.origin.empty() ||
      found->second.origin == "null") {
    return true;
  }
  return found->second.origin != document.origin;
}

void refuse_requests_in_frame(JSGlobalContextRef context) {
  JSStringRef source = JSStringCreateWithUTF8CString(kRefuseInFrameSource);
  JSEvaluateScript(context, source, nullptr, nullptr, 0, nullptr);
  JSStringRelease(source);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef context = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!context) return;
  if (webkit_frame_is_main_frame(frame)) {
    tavro::trace_phase("document");
    first_call_traced = false;
  }
  const Document& document = begin_document(context, page, frame);
  if (is_foreign_frame(page, frame, document)) {
    refuse_requests_in_frame(context);
  } else if (!webkit_frame_is_main_frame(frame)) {
    count_asks_in_frame(context, document);
  }
  install_event_registration(context, document);
  watch_editing(context, page);
  const std::uint64_t serial = document.serial;
  JSObjectRef invoke_function = caller_function(context, invoke_class(), page, frame, serial);
  JSStringRef key_name = JSStringCreateWithUTF8CString(kRequestKeyProperty);
  JSObjectSetProperty(
      context, invoke_function, key_name, js_string(context, document.request_key.c_str()),
      kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum | kJSPropertyAttributeDontDelete,
      nullptr);
  JSStringRelease(key_name);
  put_on_window(context, kInvokeFunction, invoke_function);
  put_on_window(context, kDropFunction,
                caller_function(context, drop_class(), page, frame, serial));
  JSObjectRef function = caller_function(context, hand_over_class(), page, frame, serial);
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
  put_on_window(context, kHandoverFunction, function);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* self, const GVariant* data) {
  tavro::trace_phase("content-start");
  extension = self;
  // The shell's table of callers; without one, no request to the bridge
  // scheme leaves this process.
  auto* variant = const_cast<GVariant*>(data);
  if (variant && g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING)) {
    gsize size = 0;
    const char* text = g_variant_get_string(variant, &size);
    if (auto table = tavro::fw::CallerTable::from_text(std::string_view(text, size))) {
      callers.emplace(std::move(table).value());
    } else {
      g_warning("the shell's table of callers is unreadable: %s", table.error().c_str());
    }
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(self, "page-created", G_CALLBACK(on_page_created), nullptr);
}

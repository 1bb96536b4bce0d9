#pragma once

// What the shell and its extension in the web content process say to each
// other.

#include <cstddef>

namespace tavro::fw::gtk {

// The scheme of the bridge's requests (see kInvokeFunction).
inline constexpr const char* kBridgeScheme = "tavro-ipc";

// Content process -> shell: "(ssss)" a page's call: the origin of the calling
// frame's document, read from the engine's own record of that frame; the
// command as the page named it; the hand-overs it takes, in the bridge's query
// form ("handover=<name>:<key>&..."); and the JSON text of its arguments. The
// answer is "(bs)": whether the call resolved, and the JSON text of its value.
inline constexpr const char* kInvokeMessage = "tavro-invoke";

// The most bytes of arguments a call may carry in an invoke message. The
// message arrives whole, before the access check can look at it, so a larger
// call goes as a request to the bridge scheme instead, whose body the shell
// reads only once the check has admitted the call.
inline constexpr std::size_t kMaxMessageArguments = 64 * 1024;

// The function the extension puts on every frame's window for the bridge's
// page script, which takes it away again before any page script runs:
// __tavroInvoke(command, query, body, done) sends the call as an invoke
// message and answers true, and later calls done(resolved, jsonText), or
// done(null, why) when no answer came. It answers false, and sends nothing,
// when the call cannot go that way: the frame's document has no origin of its
// own (about:blank, data:, blob:), the document is no longer the frame's, or
// the arguments are larger than kMaxMessageArguments. The bridge then sends it
// to the bridge scheme, where the engine's Origin header speaks for the frame.
// A call that no grant admits from the frame's origin always goes as a
// message, without its arguments, which the access check never reads.
inline constexpr const char* kInvokeFunction = "__tavroInvoke";

// The property of the kInvokeFunction function that holds its document's
// request key, and the query parameter of a request to the bridge scheme
// that carries it: the extension lets such a request leave the content
// process only when the document of that key may call the command.
inline constexpr const char* kRequestKeyProperty = "key";
inline constexpr const char* kRequestKeyParameter = "document";

// Content process -> shell: "(ts)" the size of the decoded bytes and the
// origin of the frame that hands them over, with the memory file that holds
// them as the message's only file. The answer is "(ss)": the name a call
// takes them by, or empty and why they were refused.
inline constexpr const char* kHandoverMessage = "tavro-handover";

// The function the extension puts on every frame's window for the bridge's
// page script, which takes it away again before any page script runs:
// __tavroHandOver(text, done) calls done(name) once the decoded bytes of the
// base64 `text` are with the shell, or done(null) when `text` is no
// canonical base64 or could not be handed over (it then goes as text).
inline constexpr const char* kHandoverFunction = "__tavroHandOver";

// The file name of the extension in the private folder the shell writes it
// to at start (content_module.h).
inline constexpr const char* kExtensionModule = "libtavro-content.so";

// Shell -> content process: "(ssa(sst))" an event's name, its payload as
// JSON text, and for each listener the key of its document, the origin that
// document listened from and the listener's id. The extension calls each
// document's delivery function only while the document still holds its frame
// with that origin. The answer is "(as)": the keys of documents that are gone.
inline constexpr const char* kEventMessage = "tavro-event";

// The function the extension puts on every frame's window for the bridge's
// page script, which takes it away before any page script runs:
// __tavroEvents(deliver) registers the document's delivery function,
// deliver(id, event, payloadText), and returns the document's key. Only its
// first call in a document does anything; later ones return null.
inline constexpr const char* kEventFunction = "__tavroEvents";

// Shell -> content process: "(s)" the JSON text of {"title", "body", "tag",
// "whole"} of a page's web notification that the desktop could not show
// ("whole" false: each text is only the beginning of the notification's).
// The engine has no way to tell the page so, as it does for a notification
// it may not show, so the extension hands it to the delivery function of
// every document of the page (see kEventFunction) under the listener number
// kNotificationFailedListener; the bridge's page script fires the error
// event of the document's own notification of that title, body and tag.
// Answered, without a payload, once the documents have heard: the shell lets
// the engine close the notification only then, since the page's script
// forgets a notification once it is closed.
inline constexpr const char* kNotificationFailedMessage = "tavro-notification-failed";
inline constexpr double kNotificationFailedListener = -1;

// Content process -> shell, no payload: a subframe's document went (its
// frame was removed, or it was replaced) while a request of it for the
// location, camera or microphone was unsettled. The engine names no frame
// with a request, so the shell withdraws the questions the page has open
// (unanswered, nothing kept); the page may ask again. No answer.
inline constexpr const char* kAskingFrameGoneMessage = "tavro-asking-frame-gone";

// Content process -> shell, no payload, once in the process's life: a
// document of the page put the focus in a field the user can type into. The
// shell reads the spelling check's dictionaries only then, which holds it
// for a while and takes memory that a page nobody types into never needs.
// No answer.
inline constexpr const char* kEditingMessage = "tavro-editing";

// Shell -> content process, no payload: answered (no payload either) once
// the page's top document has rendered a frame since the message arrived. A
// page that is not shown renders none, and its answer waits; a document that
// goes first answers with the engine's error for a message nobody handled.
inline constexpr const char* kFrameMessage = "tavro-frame";

// Shell -> content process, while the user drags files from another program
// over the web view: "(as)" the media types of the files, one for each, as
// the drag enters; an empty list once it has left or ended. The bridge's page
// script adds "Files" to the types of the engine's drag events meanwhile, as
// browsers do. No answer.
inline constexpr const char* kDragMessage = "tavro-drag";

// Shell -> content process, as the user drops files on the web view, before
// the engine hands the drop to the page: "(a(ssx))" for each dropped regular
// file its name, its media type and its time of last change (milliseconds
// since 1970), with one read-only descriptor of the file in the message's
// list for each, in the same order. The files are the ones the user dragged,
// opened by the shell; no page names a path. The extension keeps them for
// the next drop event a document of the page receives from the engine, and a
// short while only. No answer.
inline constexpr const char* kDropMessage = "tavro-drop";

// The function the extension puts on every frame's window for the bridge's
// page script, which takes it away before any page script runs:
// __tavroDrop("types") answers the media types of the files being dragged
// over the page (an empty array when none are); __tavroDrop("take") answers
// the files of the drop under way as [name, type, lastModified, Uint8Array]
// arrays and forgets them, so that only the first document to take them,
// the one the engine dropped on, gets them.
inline constexpr const char* kDropFunction = "__tavroDrop";

}  // namespace tavro::fw::gtk

/*
 * Keeps two lists of listeners behind one mutex, the shell's handlers and the pages'
 * registrations, and matches an emitted event against both by its exact name. Shell handlers are
 * called from within dispatch, in the order they were registered; for pages, dispatch only hands
 * back copies of the matching entries, and its caller has to reach them. Both lists draw their ids
 * from one counter that starts at 1, so an id taken from one list finds nothing in the other.
 */
#include "framework/bridge/event_bus.h"

#include <algorithm>

namespace tavro::fw {

EventId EventBus::listen(std::string event, EventHandler handler) {
  std::lock_guard lock(mutex_);
  EventId id = next_id();
  // The handler sits behind a shared pointer so that dispatch can hold on to it after the lock is
  // released, even if unlisten drops this entry meanwhile.
  shell_.push_back({id, std::move(event), std::make_shared<EventHandler>(std::move(handler))});
  return id;
}

void EventBus::unlisten(EventId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(shell_, [id](const ShellListener& l) { return l.id == id; });
}

Result<EventId> EventBus::listen_page(std::string event, std::string webview, std::string document,
                                      std::string origin) {
  std::lock_guard lock(mutex_);
  // Counting and adding happen under one lock, so two threads cannot both take the last place. The
  // count covers all documents of the web view together: with 1023 held one more is accepted, with
  // 1024 it is refused and no id is used up.
  const auto held = std::count_if(pages_.begin(), pages_.end(),
                                  [&](const PageListener& l) { return l.webview == webview; });
  if (static_cast<std::size_t>(held) >= kMaxPageListeners) {
    return fail("too many event listeners on this page (at most " +
                std::to_string(kMaxPageListeners) + ")");
  }
  EventId id = next_id();
  pages_.push_back(
      {id, std::move(event), std::move(webview), std::move(document), std::move(origin)});
  return id;
}

void EventBus::unlisten_page(std::string_view webview, std::string_view document, EventId id) {
  std::lock_guard lock(mutex_);
  std::erase_if(pages_, [&](const PageListener& l) {
    // The id alone is not enough, as ids are small running numbers. A call whose web view or
    // document differs removes nothing and reports nothing.
    return l.id == id && l.webview == webview && l.document == document;
  });
}

void EventBus::forget_documents(std::string_view webview,
                                const std::vector<std::string>& documents) {
  std::lock_guard lock(mutex_);
  std::erase_if(pages_, [&](const PageListener& l) {
    return l.webview == webview &&
           std::find(documents.begin(), documents.end(), l.document) != documents.end();
  });
}

void EventBus::forget_page(std::string_view webview) {
  std::lock_guard lock(mutex_);
  std::erase_if(pages_, [&](const PageListener& l) { return l.webview == webview; });
}

std::vector<PageListener> EventBus::dispatch(std::string_view event, const Json& payload,
                                             std::string_view only_webview) {
  // Both lists are snapshots. A listener removed once the lock is released is still called or
  // returned this time, and one added by a handler first hears the next event.
  std::vector<std::pair<EventId, std::shared_ptr<EventHandler>>> shell;
  std::vector<PageListener> pages;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : shell_) {
      if (l.event == event) shell.emplace_back(l.id, l.handler);
    }
    for (const auto& l : pages_) {
      if (l.event == event && (only_webview.empty() || l.webview == only_webview)) {
        pages.push_back(l);
      }
    }
  }
  // Handlers run outside the lock: a handler may listen or emit in turn.
  for (const auto& [id, handler] : shell) {
    (*handler)(Json{{"event", event}, {"id", id}, {"payload", payload}});
  }
  return pages;
}

bool is_valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '/' || c == ':' || c == '_';
  });
}

}  // namespace tavro::fw

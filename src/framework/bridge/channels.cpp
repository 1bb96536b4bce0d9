/*
 * Carries messages from running commands to the page that reads them, one pending read at a time.
 * An entry is made by whichever comes first, the command's open or the page's fetch; send queues a
 * message or answers the waiting read, and the last release ends the channel. The entries are
 * shared under mutex_, and replies are collected in Delivery values and sent after unlocking, so
 * that a reply never runs with the lock held. A serial tells one life of an id from the next.
 */
#include "framework/bridge/channels.h"

#include <algorithm>

namespace tavro::fw {

// One opening of a channel. Its destructor gives back the use that open counted, so copying is
// disabled: a copy would release twice. Holding the hub by shared pointer keeps it alive until
// then.
struct Channel::Use {
  std::shared_ptr<ChannelHub> hub;
  std::string id;
  std::uint64_t serial;
  Use(std::shared_ptr<ChannelHub> owner, std::string channel_id, std::uint64_t entry_serial)
      : hub(std::move(owner)), id(std::move(channel_id)), serial(entry_serial) {}
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() { hub->release(id, serial); }
};

void Channel::send(const Json& message) const {
  use_->hub->send(use_->id, use_->serial, message);
}

const std::string& Channel::id() const {
  return use_->id;
}

// Upper-case digits are refused, so an id has one spelling as a map key.
bool is_valid_channel_id(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

namespace {

bool same_page(const std::string& webview, const PageOrigin& origin, const Invoke& call) {
  return webview == call.webview && origin.kind == call.origin.kind &&
         origin.url == call.origin.url;
}

}  // namespace

// Does nothing without a reply, which lets fetch call it even when the read was left waiting.
void ChannelHub::Delivery::send() const {
  if (reply) reply->resolve(Json{{"messages", messages}, {"end", end}});
}

// Finds the caller's entry or makes one, and must be called with the mutex held. A null result
// comes with a refusal text. Reads that lapse on the way go into ended, for the caller to send
// after unlocking.
ChannelHub::Entry* ChannelHub::find_owned(const std::string& id, const Invoke& call,
                                          std::string& refusal, std::vector<Delivery>& ended) {
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    if (!same_page(it->second.webview, it->second.origin, call)) {
      refusal = "the channel " + id + " belongs to another page";
      return nullptr;
    }
    return &it->second;
  }
  // Lapsed entries go before the count, so that they do not use up the page's allowance.
  drop_unopened(ended);
  if (held_by(call.webview, call.origin) >= kPerOrigin) {
    refusal = "too many channels are open";
    return nullptr;
  }
  Entry& entry = entries_[id];
  // A fresh serial makes holders of an earlier channel with this id harmless: their sends and
  // releases no longer match.
  entry.serial = ++last_serial_;
  entry.webview = call.webview;
  entry.origin = call.origin;
  entry.made = clock_();
  return &entry;
}

std::size_t ChannelHub::held_by(std::string_view webview, const PageOrigin& origin) const {
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const auto& pair) {
        const Entry& entry = pair.second;
        return entry.webview == webview && entry.origin.kind == origin.kind &&
               entry.origin.url == origin.url;
      }));
}

// Removes entries that a page began to read but no command opened within kUnopenedFor. A read
// waiting on one is answered with no messages and the end, so the page is not left hanging.
void ChannelHub::drop_unopened(std::vector<Delivery>& ended) {
  const auto now = clock_();
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& entry = it->second;
    if (entry.opened || now - entry.made < kUnopenedFor) {
      ++it;
      continue;
    }
    if (entry.waiting) ended.push_back({entry.waiting, Json::array(), true});
    it = entries_.erase(it);
  }
}

Result<Channel> ChannelHub::open(const Invoke& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end()) {
    return invalid_arg(call, key,
                       "command " + call.command + " missing required key " + std::string(key));
  }
  const Json& marker = *it;
  const auto id_of = [&]() -> const Json* {
    // The marker must be an object with exactly one member, kMarker, holding a string; anything
    // else is reported as a wrong type.
    if (!marker.is_object() || marker.size() != 1) return nullptr;
    auto id = marker.find(kMarker);
    return id != marker.end() && id->is_string() ? &*id : nullptr;
  };
  const Json* id_value = id_of();
  if (!id_value) return invalid_arg_type(call, key, marker, "a channel");
  const auto& id = id_value->get_ref<const std::string&>();
  if (!is_valid_channel_id(id)) {
    return invalid_arg(call, key, "invalid channel id " + Json(id).dump());
  }

  std::uint64_t serial = 0;
  std::vector<Delivery> ended;
  std::string refusal;
  {
    std::lock_guard lock(mutex_);
    if (Entry* entry = find_owned(id, call, refusal, ended)) {
      // A channel that ended but whose page has not read the end yet is
      // simply taken up again: the page goes on reading it.
      entry->opened = true;
      // Counted under the lock, and matched by the release of the Use built below.
      ++entry->uses;
      serial = entry->serial;
    }
  }
  // Sent before the refusal is looked at, because these reads belong to other entries and are gone
  // from the map even if this open fails.
  for (const auto& delivery : ended) delivery.send();
  if (!refusal.empty()) return invalid_arg(call, key, refusal);
  return Channel(std::make_shared<Channel::Use>(shared_from_this(), id, serial));
}

void ChannelHub::fetch(const Invoke& call) {
  auto id = string_arg(call, "id");
  if (!id) {
    call.reply->reject(id.error());
    return;
  }
  if (!is_valid_channel_id(*id)) {
    call.reply->reject(invalid_arg(call, "id", "invalid channel id " + Json(*id).dump()).text);
    return;
  }
  Delivery delivery;
  std::vector<Delivery> ended;
  std::string refusal;
  {
    std::lock_guard lock(mutex_);
    Entry* entry = find_owned(*id, call, refusal, ended);
    if (entry && entry->waiting) {
      refusal = "the channel " + *id + " is already being read";
    } else if (entry && entry->queue.empty() && !entry->ended()) {
      entry->waiting = call.reply;
    } else if (entry) {
      delivery.reply = call.reply;
      for (auto& message : entry->queue) delivery.messages.push_back(std::move(message));
      entry->queue.clear();
      // The queue and the end travel in one answer. After the end the entry is erased, and a later
      // use of the id starts afresh.
      delivery.end = entry->ended();
      if (delivery.end) entries_.erase(*id);
    }
  }
  for (const auto& gone : ended) gone.send();
  if (!refusal.empty()) {
    call.reply->reject(refusal);
    return;
  }
  delivery.send();
}

// With defer_ set, messages sent in a burst share one answer: of three sends to a waiting read,
// the first queues and schedules, the others only queue, and answer_waiting delivers all three.
// Without defer_, a waiting read is answered at once with the single message.
void ChannelHub::send(const std::string& id, std::uint64_t serial, const Json& message) {
  Delivery delivery;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // The channel may have been forgotten, or its id taken by a newer entry; the message is then
    // dropped.
    if (it == entries_.end() || it->second.serial != serial) return;
    Entry& entry = it->second;
    if (!entry.waiting || defer_) {
      entry.queue.push_back(message);
      if (!entry.waiting || entry.answer_pending) return;
      entry.answer_pending = true;
    } else {
      // A read waits only while the queue is empty.
      delivery.reply = std::move(entry.waiting);
      entry.waiting = nullptr;
      delivery.messages.push_back(message);
    }
  }
  // No reply at this point means an answer has to be scheduled. The task holds the hub alive and
  // carries the serial, since the entry may be gone when it runs.
  if (!delivery.reply) {
    defer_([hub = shared_from_this(), id, serial] { hub->answer_waiting(id, serial); });
    return;
  }
  delivery.send();
}

void ChannelHub::answer_waiting(const std::string& id, std::uint64_t serial) {
  Delivery delivery;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.serial != serial) return;
    Entry& entry = it->second;
    // Cleared before the early return, or later sends would believe an answer was still on its way
    // and schedule none.
    entry.answer_pending = false;
    if (!entry.waiting || entry.queue.empty()) return;
    delivery.reply = std::move(entry.waiting);
    entry.waiting = nullptr;
    for (auto& queued : entry.queue) delivery.messages.push_back(std::move(queued));
    entry.queue.clear();
  }
  delivery.send();
}

void ChannelHub::release(const std::string& id, std::uint64_t serial) {
  Delivery delivery;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.serial != serial) return;
    Entry& entry = it->second;
    // The count drops first, whatever follows. With no read waiting the entry stays, so the page's
    // next fetch still receives the queued messages and the end.
    if (--entry.uses > 0 || !entry.waiting) return;
    delivery.reply = std::move(entry.waiting);
    // Messages still waiting for the main thread go with the end.
    for (auto& queued : entry.queue) delivery.messages.push_back(std::move(queued));
    delivery.end = true;
    entries_.erase(it);
  }
  delivery.send();
}

// Drops the web view's channels whatever their origin, along with their queued messages. Commands
// may still hold such a channel; their later sends and releases find no matching entry and do
// nothing.
void ChannelHub::forget_page(std::string_view webview) {
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.webview != webview) {
        ++it;
        continue;
      }
      if (it->second.waiting)
        deliveries.push_back({std::move(it->second.waiting), Json::array(), true});
      it = entries_.erase(it);
    }
  }
  for (const auto& delivery : deliveries) delivery.send();
}

}  // namespace tavro::fw

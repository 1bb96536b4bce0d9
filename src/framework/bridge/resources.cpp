/*
 * Keeps type-erased shared values per window under growing numbers, with one mutex guarding every
 * lookup and change. A command takes a ticket from page() when it starts, and add_erased() files
 * its result only while the window's generation still equals the ticket's. get_erased() and
 * take_erased() find a value again by window, number and type, while close() needs no type.
 * forget_page() empties a window and raises its generation, which makes older tickets fail.
 */
#include "framework/bridge/resources.h"

#include <vector>

namespace tavro::fw {

std::string invalid_rid(Rid rid) {
  return "resource id " + std::to_string(rid) + " is invalid";
}

ResourceTable::Page ResourceTable::page(std::string_view window) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  // A window without an entry reads as generation 0, the value a new WindowTable starts with, so a
  // ticket taken before the first resource still matches.
  return {std::string(window), it == windows_.end() ? 0 : it->second.generation};
}

Result<Rid> ResourceTable::add_erased(const Page& page, std::type_index type,
                                      std::shared_ptr<const void> value, const Bounds& bounds) {
  // What makes room is released after the lock (declared before it), as in
  // forget_page().
  std::vector<std::shared_ptr<const void>> released;
  std::lock_guard lock(mutex_);
  WindowTable& table = windows_[page.window];
  if (table.generation != page.generation) return fail("the page went away");
  auto& slots = table.slots;
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  for (auto it = slots.begin(); it != slots.end();) {
    // A null key never matches, so unkeyed values are not replaced here, only counted.
    if (it->second.type == type && bounds.key && it->second.key == bounds.key) {
      released.push_back(std::move(it->second.value));
      it = slots.erase(it);
      continue;
    }
    if (it->second.type == type) {
      ++count;
      bytes += it->second.size;
    }
    ++it;
  }
  const auto full = [&] {
    // Testing the size first keeps the subtraction below from wrapping. With max_bytes 100, size
    // 30 and 80 bytes kept, 80 > 70 holds and the oldest is released.
    return count >= bounds.max_count || bounds.size > bounds.max_bytes ||
           bytes > bounds.max_bytes - bounds.size;
  };
  // Numbers grow, so the map's order is the order of age.
  for (auto it = slots.begin(); it != slots.end() && full();) {
    if (it->second.type != type) {
      ++it;
      continue;
    }
    --count;
    bytes -= it->second.size;
    released.push_back(std::move(it->second.value));
    it = slots.erase(it);
  }
  // One counter serves all windows, so a number is not given out again after its resource is
  // released.
  const Rid rid = ++last_rid_;
  slots.emplace(rid, Slot{type, std::move(value), bounds.key, bounds.size});
  return rid;
}

Result<std::shared_ptr<const void>> ResourceTable::get_erased(std::string_view window, Rid rid,
                                                              std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto table = windows_.find(window);
  if (table == windows_.end()) return fail(invalid_rid(rid));
  auto slot = table->second.slots.find(rid);
  if (slot == table->second.slots.end() || slot->second.type != type) {
    return fail(invalid_rid(rid));
  }
  return slot->second.value;
}

Result<std::shared_ptr<const void>> ResourceTable::take_erased(std::string_view window, Rid rid,
                                                               std::type_index type) {
  std::lock_guard lock(mutex_);
  auto table = windows_.find(window);
  if (table == windows_.end()) return fail(invalid_rid(rid));
  auto slot = table->second.slots.find(rid);
  if (slot == table->second.slots.end() || slot->second.type != type) {
    return fail(invalid_rid(rid));
  }
  auto value = std::move(slot->second.value);
  table->second.slots.erase(slot);
  return value;
}

bool ResourceTable::close(std::string_view window, Rid rid) {
  std::lock_guard lock(mutex_);
  auto table = windows_.find(window);
  return table != windows_.end() && table->second.slots.erase(rid) > 0;
}

void ResourceTable::forget_page(std::string_view window) {
  // The values are released outside the lock: downloaded bytes can be large,
  // and a value's destructor may be anything.
  std::map<Rid, Slot> released;
  {
    std::lock_guard lock(mutex_);
    auto table = windows_.find(window);
    if (table == windows_.end()) {
      // Without this entry, a ticket of generation 0 taken earlier would still match after the
      // page went away.
      windows_[std::string(window)].generation = 1;
      return;
    }
    released.swap(table->second.slots);
    ++table->second.generation;
  }
}

}  // namespace tavro::fw

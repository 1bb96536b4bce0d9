#pragma once

// Objects that a command hands a page by number (a "rid") so that a later
// command can take them up again: an update offer, downloaded bytes. Each
// window has its own numbers, and they live only as long as the page they
// were made for: a resource is released when a command uses it up, when the
// page closes it, when the window's web view commits a new document, or when
// the window closes. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "core/result.h"

namespace tavro::fw {

using Rid = std::uint64_t;

class ResourceTable {
 public:
  // The document a window shows right now. A command that will add its
  // result later notes it when it starts, so that a result that comes after
  // the page went away is not handed to the page that followed it.
  struct Page {
    std::string window;
    std::uint64_t generation = 0;
  };
  Page page(std::string_view window) const;

  // What one page may keep of one kind of resource. Adding one first
  // releases the page's resource of the same kind kept under the same `key`
  // (a newer result replaces an older one), then the page's oldest of that
  // kind until the new one fits both limits.
  struct Bounds {
    const void* key = nullptr;  // none: replaces nothing
    std::size_t max_count = SIZE_MAX;
    // The new resource's size, and the most its kind may hold together.
    std::uint64_t size = 0;
    std::uint64_t max_bytes = UINT64_MAX;
  };

  // Resources are kept immutable, so that a command may go on using one
  // that the page has released meanwhile.
  // Keeps `value` for `page` under a new number; fails when the page has
  // gone away meanwhile.
  template <typename T>
  Result<Rid> add(const Page& page, std::shared_ptr<const T> value, const Bounds& bounds) {
    return add_erased(page, std::type_index(typeid(T)), std::move(value), bounds);
  }
  // The same without bounds. (Not a default argument: Bounds is not complete
  // until the class is, and clang refuses its initialisers there.)
  template <typename T>
  Result<Rid> add(const Page& page, std::shared_ptr<const T> value) {
    return add(page, std::move(value), Bounds{});
  }

  // The resource `rid` of `window`, which must be a T; it stays in the table.
  template <typename T>
  Result<std::shared_ptr<const T>> get(std::string_view window, Rid rid) const {
    auto found = get_erased(window, rid, std::type_index(typeid(T)));
    if (!found) return std::move(found).take_error();
    return std::static_pointer_cast<const T>(std::move(*found));
  }

  // The same, released from the table: a command uses it up.
  template <typename T>
  Result<std::shared_ptr<const T>> take(std::string_view window, Rid rid) {
    auto found = take_erased(window, rid, std::type_index(typeid(T)));
    if (!found) return std::move(found).take_error();
    return std::static_pointer_cast<const T>(std::move(*found));
  }

  // Releases `rid` of `window`; false when there is no such resource.
  bool close(std::string_view window, Rid rid);

  // The window's page went away (a new document, or the window closed): all
  // its resources are released.
  void forget_page(std::string_view window);

 private:
  struct Slot {
    std::type_index type;
    std::shared_ptr<const void> value;
    const void* key = nullptr;
    std::uint64_t size = 0;
  };
  struct WindowTable {
    std::uint64_t generation = 0;
    std::map<Rid, Slot> slots;
  };

  Result<Rid> add_erased(const Page& page, std::type_index type, std::shared_ptr<const void> value,
                         const Bounds& bounds);
  Result<std::shared_ptr<const void>> get_erased(std::string_view window, Rid rid,
                                                 std::type_index type) const;
  Result<std::shared_ptr<const void>> take_erased(std::string_view window, Rid rid,
                                                  std::type_index type);

  mutable std::mutex mutex_;
  std::map<std::string, WindowTable, std::less<>> windows_;
  Rid last_rid_ = 0;
};

// The failure text for a number that names no resource of the expected kind.
std::string invalid_rid(Rid rid);

}  // namespace tavro::fw

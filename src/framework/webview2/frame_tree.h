#pragma once

// The frames of a window's page that the engine told us of, at any depth:
// the top document and every embedded frame under it, each with the
// documents that called from it. A frame is known by a number of its own,
// never by the engine's pointer, which a later frame may be given again.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/webview2/com.h"

namespace tavro::fw::webview2 {

struct FrameEntry {
  Ref<ICoreWebView2Frame2> frame;  // none for the top document
  std::string source;              // the address of its document, from its last message
  std::vector<std::string> documents;
};

// The entry's documents are gone: their keys are added to `gone`, and the
// entry holds none until its next document calls.
void forget_documents(FrameEntry& entry, std::vector<std::string>& gone);

class FrameTree {
 public:
  using Id = std::uint64_t;
  // The top document's own number: first-level frames are its children.
  static constexpr Id kTop = 0;

  FrameEntry& top() { return top_; }
  // A frame under `parent`; nothing when the parent is not (or no longer)
  // known, so that a frame of a frame already gone is never kept.
  std::optional<Id> add(Id parent, Ref<ICoreWebView2Frame2> frame);
  FrameEntry* find(Id id);
  // The frame's documents and those of every frame under it, which lived in
  // its document, are gone; the frames stay known.
  void forget(Id id, std::vector<std::string>& gone);
  // The frame is gone, and every frame under it with it.
  void remove(Id id, std::vector<std::string>& gone);
  // Every document of the page is gone (the top frame has a new one).
  void forget_all(std::vector<std::string>& gone);
  // Every frame is gone with the web view that held them.
  void clear(std::vector<std::string>& gone);
  // The entry that holds the document with this key, at any depth.
  FrameEntry* entry_of_document(const std::string& document);
  std::size_t frame_count() const { return frames_.size(); }
  // Runs `visit` on the top document's entry, then on every frame's.
  template <typename Visit>
  void for_each(Visit visit) {
    visit(top_);
    for (auto& [id, node] : frames_) visit(node.entry);
  }

 private:
  struct Node {
    Id parent = kTop;
    FrameEntry entry;
  };
  // The frame and everything under it, the frame first.
  std::vector<Id> subtree(Id id) const;

  FrameEntry top_;
  std::map<Id, Node> frames_;
  Id next_ = kTop + 1;
};

}  // namespace tavro::fw::webview2

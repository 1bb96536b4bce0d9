#include "framework/webview2/frame_tree.h"

#include <algorithm>
#include <utility>

namespace tavro::fw::webview2 {

void forget_documents(FrameEntry& entry, std::vector<std::string>& gone) {
  entry.source.clear();
  gone.insert(gone.end(), entry.documents.begin(), entry.documents.end());
  entry.documents.clear();
}

std::optional<FrameTree::Id> FrameTree::add(Id parent, Ref<ICoreWebView2Frame2> frame) {
  if (parent != kTop && !frames_.contains(parent)) return std::nullopt;
  const Id id = next_++;
  frames_[id] = Node{parent, FrameEntry{std::move(frame), {}, {}}};
  return id;
}

FrameEntry* FrameTree::find(Id id) {
  if (id == kTop) return &top_;
  auto found = frames_.find(id);
  return found == frames_.end() ? nullptr : &found->second.entry;
}

std::vector<FrameTree::Id> FrameTree::subtree(Id id) const {
  std::vector<Id> ids{id};
  // Parents are always older than their children, so one pass in order of
  // the numbers finds every generation below the ones already found.
  for (const auto& [child, node] : frames_) {
    if (child > id && std::find(ids.begin(), ids.end(), node.parent) != ids.end()) {
      ids.push_back(child);
    }
  }
  return ids;
}

void FrameTree::forget(Id id, std::vector<std::string>& gone) {
  if (!find(id)) return;
  for (Id each : subtree(id)) forget_documents(*find(each), gone);
}

void FrameTree::remove(Id id, std::vector<std::string>& gone) {
  if (id == kTop || !frames_.contains(id)) return;
  for (Id each : subtree(id)) {
    forget_documents(frames_.at(each).entry, gone);
    frames_.erase(each);
  }
}

void FrameTree::forget_all(std::vector<std::string>& gone) {
  forget_documents(top_, gone);
  for (auto& [id, node] : frames_) forget_documents(node.entry, gone);
}

void FrameTree::clear(std::vector<std::string>& gone) {
  forget_all(gone);
  frames_.clear();
}

FrameEntry* FrameTree::entry_of_document(const std::string& document) {
  auto holds = [&](const FrameEntry& entry) {
    return std::find(entry.documents.begin(), entry.documents.end(), document) !=
           entry.documents.end();
  };
  if (holds(top_)) return &top_;
  for (auto& [id, node] : frames_) {
    if (holds(node.entry)) return &node.entry;
  }
  return nullptr;
}

}  // namespace tavro::fw::webview2

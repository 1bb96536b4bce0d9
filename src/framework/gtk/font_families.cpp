/*
 * Lists the installed font families once on a background thread, then answers whether a given
 * family is among them. The constructor starts that thread, and a question blocks until the list
 * is published under the mutex. Each question expands the family through fontconfig's substitution
 * rules and compares the resulting names with the list.
 */
#include "framework/gtk/font_families.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>

namespace tavro::fw::gtk {
namespace {

const FcChar8* fc_text(const char* s) {
  return reinterpret_cast<const FcChar8*>(s);
}

// The names fontconfig's configuration binds strongly to `family`, the name
// itself first.
std::vector<std::string> strong_names(const std::string& family) {
  std::vector<std::string> names;
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return {family};
  FcPatternAddString(pattern, FC_FAMILY, fc_text(family.c_str()));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcValue value;
  FcValueBinding binding;
  for (int i = 0; FcPatternGetWithBinding(pattern, FC_FAMILY, i, &value, &binding) == FcResultMatch;
       ++i) {
    if (value.type != FcTypeString || binding == FcValueBindingWeak) continue;
    names.emplace_back(reinterpret_cast<const char*>(value.u.s));
  }
  FcPatternDestroy(pattern);
  if (names.empty()) names.push_back(family);
  return names;
}

}  // namespace

// The thread is the last member declared, so the mutex, flag and list it uses exist before it
// starts.
FontFamilies::FontFamilies() : reader_([this] { read_installed(); }) {}

FontFamilies::~FontFamilies() {
  // The thread writes to this object's members, and destroying a thread still joinable would end
  // the process.
  reader_.join();
}

void FontFamilies::read_installed() {
  std::vector<std::string> families;
  FcPattern* any = FcPatternCreate();
  FcObjectSet* family_only = FcObjectSetBuild(FC_FAMILY, nullptr);
  // An empty pattern matches every font.
  FcFontSet* fonts = any && family_only ? FcFontList(nullptr, any, family_only) : nullptr;
  for (int f = 0; fonts && f < fonts->nfont; ++f) {
    FcChar8* name = nullptr;
    // One font may carry several family names, so each index is read until fontconfig reports no
    // more.
    for (int i = 0; FcPatternGetString(fonts->fonts[f], FC_FAMILY, i, &name) == FcResultMatch;
         ++i) {
      families.emplace_back(reinterpret_cast<const char*>(name));
    }
  }
  if (fonts) FcFontSetDestroy(fonts);
  if (family_only) FcObjectSetDestroy(family_only);
  if (any) FcPatternDestroy(any);
  std::lock_guard lock(mutex_);
  // With no list at all, every family counts as there, and nothing is
  // left out of any stack.
  installed_ = std::move(families);
  // Set even when the listing failed; otherwise callers would wait forever.
  ready_ = true;
  read_.notify_all();
}

bool FontFamilies::available(std::string_view family) {
  std::unique_lock lock(mutex_);
  read_.wait(lock, [this] { return ready_; });
  if (installed_.empty()) return true;
  std::vector<std::string> names = strong_names(std::string(family));
  // The engine takes -apple-system for the desktop's own font.
  if (family == "-apple-system") {
    std::vector<std::string> system = strong_names("system-ui");
    names.insert(names.end(), system.begin(), system.end());
  }
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
    return std::any_of(installed_.begin(), installed_.end(), [&](const std::string& have) {
      // Case is ignored: "arial" matches an installed "Arial".
      return FcStrCmpIgnoreCase(fc_text(name.c_str()), fc_text(have.c_str())) == 0;
    });
  });
}

}  // namespace tavro::fw::gtk

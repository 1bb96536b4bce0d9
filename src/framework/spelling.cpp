/*
 * Reduces locale names to the dictionary names the spelling checker can use. Each name is cut at
 * its encoding or modifier, tested for the shape of a language tag and added unless it is already
 * listed.
 */
#include "framework/spelling.h"

#include <algorithm>
#include <string_view>

namespace tavro::fw {

namespace {

bool is_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

// "ll", "lll", "ll_CC" or "lll_CC": what a dictionary is named by.
bool is_language(std::string_view name) {
  // Without an underscore the position is npos, so substr takes the whole name.
  const std::size_t underscore = name.find('_');
  const std::string_view language = name.substr(0, underscore);
  if (language.size() < 2 || language.size() > 3 || !std::ranges::all_of(language, is_lower)) {
    return false;
  }
  if (underscore == std::string_view::npos) return true;
  const std::string_view country = name.substr(underscore + 1);
  return country.size() == 2 && std::ranges::all_of(country, is_upper);
}

}  // namespace

std::vector<std::string> spelling_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> languages;
  auto add = [&languages](std::string_view name) {
    if (is_language(name) && std::ranges::find(languages, name) == languages.end()) {
      languages.emplace_back(name);
    }
  };
  for (const std::string& name : locale_names) {
    std::string_view text = name;
    // "de_DE@euro" becomes "de_DE"; "C" has nothing to cut and then fails the length test.
    text = text.substr(0, text.find_first_of(".@"));
    add(text);
  }
  // Added last, so a locale that already named it keeps its place in the order.
  add(kApplicationLanguage);
  return languages;
}

}  // namespace tavro::fw

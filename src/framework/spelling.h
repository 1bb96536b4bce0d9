#pragma once

// The languages the web view checks spelling in: Brazilian Portuguese, which
// the application is written in, and the languages of the user's locale, as
// the dictionaries name them ("pt_BR", "en_US", "de").

#include <string>
#include <vector>

namespace tavro::fw {

inline constexpr const char* kApplicationLanguage = "pt_BR";

// `locale_names` are the user's locale names, most wanted first, as the C
// library's locale variables give them ("en_US.UTF-8", "de_DE@euro", "C").
// Answers the languages in that order with their encoding and modifier
// dropped, the application's language among them (first when the locale
// names none), each once; "C" and "POSIX", which name no language, are
// left out, and so is anything that is no language tag.
std::vector<std::string> spelling_languages(const std::vector<std::string>& locale_names);

}  // namespace tavro::fw

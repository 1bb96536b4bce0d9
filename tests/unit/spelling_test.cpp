/*
 * Checks how the names of a locale become the list of spelling languages: codeset and modifier are
 * cut off, repeats and names that are no language are dropped, and pt_BR is added at the end
 * unless it is there.
 */
#include "framework/spelling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::fw {
namespace {

TEST(SpellingLanguages, TheLocaleFirstThenBrazilianPortugueseEachOnce) {
  struct Case {
    std::vector<std::string> locale;
    std::vector<std::string> languages;
  };
  // In the first row "en_US.UTF-8" and "en_US" both give en_US, which is kept once.
  const std::vector<Case> cases = {
      // What GLib answers for LANG=en_US.UTF-8.
      {{"en_US.UTF-8", "en_US", "en.UTF-8", "en", "C"}, {"en_US", "en", "pt_BR"}},
      {{"pt_BR.UTF-8", "pt_BR", "pt.UTF-8", "pt", "C"}, {"pt_BR", "pt"}},
      {{"de_DE.ISO-8859-15@euro", "de_DE@euro", "de_DE", "de", "C"}, {"de_DE", "de", "pt_BR"}},
      {{"C"}, {"pt_BR"}},
      {{"POSIX"}, {"pt_BR"}},
      {{}, {"pt_BR"}},
      // Nothing that is no language tag reaches the engine.
      {{"../../etc/passwd", "EN_us", "e", "english", "en_USA", "en_", "_US", ""}, {"pt_BR"}},
      {{"ast_ES.UTF-8", "ast"}, {"ast_ES", "ast", "pt_BR"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spelling_languages(c.locale), c.languages) << testing::PrintToString(c.locale);
  }
}

}  // namespace
}  // namespace tavro::fw

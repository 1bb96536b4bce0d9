#include "framework/font_stack.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tavro::fw {
namespace {

// A machine with two families, named as fontconfig would find them.
bool have(std::string_view family) {
  static const std::set<std::string, std::less<>> kInstalled = {"DejaVu Sans", "Roboto"};
  return kInstalled.contains(family);
}

TEST(FontStack, LeavesOutOnlyWhatTheMachineLacks) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      // The boot page's stacks.
      {"body { font-family: ui-sans-serif, system-ui, -apple-system, \"Segoe UI\", Roboto, "
       "sans-serif; }",
       "body { font-family: Roboto, sans-serif; }"},
      {"code{font-family:ui-monospace, SFMono-Regular, Menlo, monospace}",
       "code{font-family:monospace}"},
      // Quoted and unquoted names alike; the spaces around the value stay.
      {"a { font-family:  'DejaVu Sans' , \"Nope\"  ; }", "a { font-family:  'DejaVu Sans'  ; }"},
      // Generic families and the engine's own names are never looked up.
      {"a{font-family: Nope, -webkit-body, serif, Cursive}",
       "a{font-family: -webkit-body, serif, Cursive}"},
      // Nothing left that the engine could draw: the list stays whole.
      {"a{font-family: Nope, Nada}", "a{font-family: Nope, Nada}"},
      // A single family is never touched, nor is anything that is not a
      // plain list of names.
      {"a{font-family: Nope}", "a{font-family: Nope}"},
      {"a{font-family: Nope, serif !important}", "a{font-family: Nope, serif !important}"},
      {"a{font-family: var(--f), Nope, serif}", "a{font-family: var(--f), Nope, serif}"},
      {"a{font-family: \"A\\\"B\", Nope, serif}", "a{font-family: \"A\\\"B\", serif}"},
      // Other properties that end in the same words are not lists of
      // families.
      {"a{--my-font-family: Nope, serif; font-family-x: Nope, serif}",
       "a{--my-font-family: Nope, serif; font-family-x: Nope, serif}"},
      // A quote that never closes is left as it is.
      {"a{font-family: Nope, serif} b{font-family: \"Nope, serif}",
       "a{font-family: serif} b{font-family: \"Nope, serif}"},
      // In a document, a style element's lists; a style attribute (whose
      // quotes are the markup's) and the text are left as they are.
      {"<p style=\"font-family: Nope, Roboto\">font-family: x</p>"
       "<style>p{font-family: Nope, Roboto}</style><p>font-family and more</p>",
       "<p style=\"font-family: Nope, Roboto\">font-family: x</p>"
       "<style>p{font-family: Roboto}</style><p>font-family and more</p>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(prune_font_stacks(c.text, have), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace tavro::fw

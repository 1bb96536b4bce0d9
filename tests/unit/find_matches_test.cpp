#include "framework/find_matches.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace tavro::fw {
namespace {

// One answer of the engine, or the bar emptied, and what the bar says then.
struct Answer {
  enum Kind { Found, Stepped, NotFound, Cleared } kind;
  FindStep step = FindStep::First;
  unsigned count = 0;
  const char* label = "";
};

Answer found(unsigned count, const char* label) {
  return {Answer::Found, FindStep::First, count, label};
}
Answer next(const char* label) {
  return {Answer::Stepped, FindStep::Next, 0, label};
}
Answer previous(const char* label) {
  return {Answer::Stepped, FindStep::Previous, 0, label};
}

void replay(const char* what, const std::vector<Answer>& answers) {
  FindMatches matches;
  EXPECT_EQ(matches.label(), "") << what;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& a = answers[i];
    if (a.kind == Answer::Found) matches.found(a.count);
    if (a.kind == Answer::Stepped) matches.stepped(a.step);
    if (a.kind == Answer::NotFound) matches.not_found();
    if (a.kind == Answer::Cleared) matches.clear();
    EXPECT_EQ(matches.label(), a.label) << what << ", answer " << i;
  }
}

TEST(FindMatches, CountsTheShownMatchAsTheUserStepsRound) {
  replay("forwards and round",
         {found(3, "1 de 3"), next("2 de 3"), next("3 de 3"), next("1 de 3")});
  replay("backwards and round",
         {found(5, "1 de 5"), previous("5 de 5"), previous("4 de 5"), next("5 de 5")});
  replay("a single match", {found(1, "1 de 1"), next("1 de 1"), previous("1 de 1")});
  replay("a new text starts again from the first",
         {found(5, "1 de 5"), next("2 de 5"), found(2, "1 de 2")});
  replay("nothing found, then the text emptied",
         {found(4, "1 de 4"),
          {Answer::NotFound, FindStep::First, 0, "Nenhum resultado"},
          found(0, "Nenhum resultado"),
          {Answer::Cleared, FindStep::First, 0, ""}});
  replay("a step with no count yet says nothing",
         {next(""),
          {Answer::NotFound, FindStep::First, 0, "Nenhum resultado"},
          previous("Nenhum resultado")});
}

TEST(FindMatches, BeyondTheMatchesCountedThePlaceIsNotMadeUp) {
  FindMatches matches;
  matches.found(UINT_MAX);
  EXPECT_EQ(matches.label(), "1 de mais de 1000");
  matches.stepped(FindStep::Next);
  EXPECT_EQ(matches.label(), "2 de mais de 1000");
  // Round backwards from the first: somewhere past the thousandth.
  matches.stepped(FindStep::Previous);
  matches.stepped(FindStep::Previous);
  EXPECT_EQ(matches.label(), "mais de 1000");
  matches.stepped(FindStep::Next);
  EXPECT_EQ(matches.label(), "mais de 1000");
  matches.found(UINT_MAX);
  for (int i = 1; i < 1000; ++i) matches.stepped(FindStep::Next);
  EXPECT_EQ(matches.label(), "1000 de mais de 1000");
  matches.stepped(FindStep::Next);
  EXPECT_EQ(matches.label(), "mais de 1000");
  matches.found(UINT_MAX);
  EXPECT_EQ(matches.label(), "1 de mais de 1000");
}

}  // namespace
}  // namespace tavro::fw

#pragma once

// What the window's find bar says of the matches of its text: how many there
// are and which one is shown, as the user steps through them. The engine
// counts the matches of a new search only, and tells of a step no more than
// that it found one, so the shown match is counted here, step by step from
// the first.

#include <string>

namespace tavro::fw {

// Which search the engine answers: a new text from the start of the page, or
// a step to the next or previous match of the same text, wrapping around.
enum class FindStep { First, Next, Previous };

class FindMatches {
 public:
  // The engine counts no further than this; it reports more as "more".
  static constexpr unsigned kMostCounted = 1000;

  // A new search found `count` matches (more than kMostCounted: any larger
  // number) and shows the first.
  void found(unsigned count);
  // A step to the next or previous match found one.
  void stepped(FindStep step);
  // A search found nothing.
  void not_found();
  // The text was emptied, or the bar closed: nothing to say.
  void clear();

  // The bar's words: "2 de 5", "Nenhum resultado", or nothing. Beyond the
  // matches counted the place is lost, and the words are "mais de 1000"
  // until the next new search.
  std::string label() const;

 private:
  enum class State { Nothing, None, Some };
  State state_ = State::Nothing;
  unsigned count_ = 0;    // up to kMostCounted + 1, which means "more"
  unsigned current_ = 0;  // 1-based; 0 past the ones counted
};

}  // namespace tavro::fw

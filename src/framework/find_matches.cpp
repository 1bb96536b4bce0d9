#include "framework/find_matches.h"

#include <algorithm>

namespace tavro::fw {

void FindMatches::found(unsigned count) {
  if (count == 0) {
    not_found();
    return;
  }
  state_ = State::Some;
  count_ = std::min(count, kMostCounted + 1);
  current_ = 1;
}

void FindMatches::stepped(FindStep step) {
  // A step with no count to go by (its new search has not been answered)
  // says nothing yet.
  if (state_ != State::Some || step == FindStep::First) return;
  if (current_ == 0) return;  // somewhere past the ones counted: where, nobody knows
  const bool more = count_ > kMostCounted;
  if (step == FindStep::Next) {
    if (current_ < std::min(count_, kMostCounted)) {
      ++current_;
    } else {
      current_ = more ? 0 : 1;
    }
  } else if (current_ > 1) {
    --current_;
  } else {
    current_ = more ? 0 : count_;
  }
}

void FindMatches::not_found() {
  state_ = State::None;
  count_ = 0;
  current_ = 0;
}

void FindMatches::clear() {
  state_ = State::Nothing;
  count_ = 0;
  current_ = 0;
}

std::string FindMatches::label() const {
  switch (state_) {
    case State::Nothing:
      return "";
    case State::None:
      return "Nenhum resultado";
    case State::Some:
      break;
  }
  if (count_ > kMostCounted) {
    const std::string more = "mais de " + std::to_string(kMostCounted);
    return current_ == 0 ? more : std::to_string(current_) + " de " + more;
  }
  return std::to_string(current_) + " de " + std::to_string(count_);
}

}  // namespace tavro::fw

#pragma once

// Which font families this machine has, as the engine's font matching sees
// them: a family is there when one of the names fontconfig binds strongly
// to it (the name itself, or an alias the configuration makes the same) is
// the family of an installed font. A weak alias, which fontconfig adds to
// every name as a last resort, does not count: the engine does not accept
// it either, and goes on to the next family of the stack.

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavro::fw::gtk {

class FontFamilies {
 public:
  // Starts reading the installed families on a thread of its own, so that
  // the first question waits for at most what is left of it.
  FontFamilies();
  ~FontFamilies();
  FontFamilies(const FontFamilies&) = delete;
  FontFamilies& operator=(const FontFamilies&) = delete;

  // Whether the engine would find `family`. Main thread or any other.
  bool available(std::string_view family);

 private:
  void read_installed();

  std::mutex mutex_;
  std::condition_variable read_;
  bool ready_ = false;
  std::vector<std::string> installed_;
  std::thread reader_;
};

}  // namespace tavro::fw::gtk

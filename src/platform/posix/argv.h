#pragma once

// The argument vector an exec or a spawn takes: `first` (the name the
// program runs under), then `args`, then the null that ends it. The pointers
// lead into the strings given, which must outlive the vector's use.

#include <string>
#include <vector>

namespace tavro::platform::posix {

inline std::vector<char*> argv_of(const char* first, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(first));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace tavro::platform::posix

#pragma once

// One running shell per data folder (and so per application identifier).
// The first start holds the instance: a lock on a file in the data folder
// itself, where nobody but the user may enter, and a local channel on which
// later starts ask it to present its window (a socket beside the lock on
// POSIX systems, a named pipe of the user's on Windows).
// Whatever runtime or temporary folder a start sees, two starts on one data
// folder meet at the same lock.
// A later start that reaches a running holder hands over and ends; the
// holder's lock ends with its process, so what a killed shell leaves behind
// is recognised as stale and taken over by the next start.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

namespace tavro::platform {

class Instance {
 public:
  // Called on a thread of the instance's own for each start that asks; true
  // when the request was taken (the window presented). Only processes of the
  // same user are ever heard, and nothing they send is read.
  using Request = std::function<bool()>;

  virtual ~Instance() = default;
  // Starts answering later starts.
  virtual void serve(Request request) = 0;
  // Stops answering: later starts find no holder to hand over to and wait
  // for the lock instead. The lock itself is kept.
  virtual void stop_serving() = 0;
  // Gives the instance up: the socket removed, the lock released. Also done
  // at destruction.
  virtual void release() = 0;
};

// The names the instance uses in the data folder; they are not data.
inline constexpr std::string_view kInstanceFileNames[] = {"instance.lock", "instance.socket"};

// The start reached a running holder, which took the request.
struct HandedOver {};

// Claims the instance of the data folder `data_folder` for this process
// (made, with mode 0700, when it is missing; refused when it is a link or
// not this user's), or hands over to the process that holds it. While the
// holder is ending (it answers no more but still holds the lock), the claim
// is tried again for up to `patience`. Fails when the holder neither
// answers nor ends in that time, when the lock's place holds something
// other than a plain file (both `held_elsewhere`: the start must not run
// beside another), or when no instance can be kept at all (the text says
// which).
struct InstanceUnavailable {
  std::string reason;
  bool held_elsewhere = false;  // a holder exists but does not answer
};
using Claim = std::variant<std::unique_ptr<Instance>, HandedOver, InstanceUnavailable>;
Claim claim_instance(const std::filesystem::path& data_folder,
                     std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace tavro::platform

#pragma once

// The settings of one posix_spawn, destroyed on every path, and the signal
// state of a fresh program for the child.

#include <signal.h>
#include <spawn.h>

namespace tavro::platform::posix {

class SpawnSettings {
 public:
  SpawnSettings() {
    initialised_ = ::posix_spawn_file_actions_init(&actions_) == 0 &&
                   ::posix_spawnattr_init(&attributes_) == 0;
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }

  bool initialised() const { return initialised_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

  // The child starts with no signal blocked and every one at its default,
  // not with whatever this process blocks or ignores. 0, or the error.
  int reset_signals() {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = ::posix_spawnattr_setsigmask(&attributes_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attributes_, &all);
    if (rc == 0) {
      rc = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool initialised_ = false;
};

}  // namespace tavro::platform::posix

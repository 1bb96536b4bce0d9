#pragma once

// The first start of a new version is watched by a small program of its own
// (first_start_main.cpp), built without any shared library and carried
// inside the shell, which starts it from memory. A restart into the new
// version then starts the watcher directly, and a start of the proven
// program that finds a candidate waiting turns itself into the watcher:
// neither keeps the whole shell loaded while the candidate proves itself.
// A build that carries no watcher (sanitized builds, Windows) watches in
// the proven program itself.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/result.h"
#include "framework/updater/trial.h"

namespace tavro::fw::update {

// The name the watcher runs under.
inline constexpr const char* kWatcherName = "tavro-first-start";

// The watcher's bytes, as the build made them; empty in a build without one.
std::span<const std::uint8_t> watcher_image();

// The time the first start of a new version has to prove itself: a build
// setting, kept in the executable as text so that a packager (or a test)
// can change it in a built file.
std::chrono::milliseconds proof_deadline();

// What this start of the self-updating program would watch: its file, its
// version, state folder, deadline and arguments. Nothing when this build
// does not update its own executable, or this process is no program whose
// cycle it could judge (started under a candidate's name, its file gone).
std::optional<FirstStartSeams> this_first_start();

// Runs the watcher in this process's place for `seams`. Returns only when it
// could not, with why.
Error become_watcher(const FirstStartSeams& seams);

// A restart while a candidate waits for this program: the watcher is
// started at once, and the candidate from it. False when nothing waits or
// the watcher could not start: the program is then started as usual.
bool restart_into_candidate();

}  // namespace tavro::fw::update

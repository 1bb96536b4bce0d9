// The update check of a 5 MiB manifest from a local HTTPS server: time and
// the process's peak memory growth, beside the bare download of the same
// file through the same client as the floor.
//
//   update_check_bench [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "framework/updater/check.h"
#include "framework/updater/http.h"
#include "results.h"
#include "update_server.h"

namespace {

using namespace tavro::fw::update;

using tavro::bench::median;

// Kilobytes of a line of /proc/self/status ("VmRSS:", "VmHWM:").
long status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matches the key only at the start of a line. atol then skips the blanks after the colon and
    // stops at the unit, so a line "VmHWM:   5120 kB" gives 5120.
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  // Reached when no line starts with the key, or when the file did not open and the first getline
  // failed.
  return -1;
}

// Starts a new peak: the kernel sets the high-water mark back to the
// current resident size.
void reset_peak() {
  // The temporary stream is destroyed at the end of the statement, which flushes the write, so the
  // reset is done before the caller reads any figure.
  std::ofstream("/proc/self/clear_refs") << "5";
}

// One timed run: wall time, and how far the peak resident size rose above the resident size at its
// start.
struct Sample {
  double ms;
  long growth_kib;
};

// Growth counts only new resident memory: pages the allocator kept from earlier work and hands out
// again add nothing. With 20480 KiB before and a peak of 31744, it is 11264 KiB.
template <typename Work>
Sample measure(Work&& work) {
  reset_peak();
  // Read after the reset and before the clock starts, so that parsing the status file stays out of
  // the time.
  const long before = status_kib("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  work();
  const auto stop = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(stop - start).count(),
          status_kib("VmHWM:") - before};
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number reads as 0 and is raised to 1, so the medians have at least one sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  tavro::test::UpdateServer server;

  const std::size_t size = 5 * 1024 * 1024;
  tavro::Json manifest = {
      {"version", "2.0.0"},
      {"pub_date", "2026-12-16T04:00:00Z"},
      {"platforms",
       {{"linux-x86_64", {{"url", server.https("/file/installer.bin")}, {"signature", "c2ln"}}}}}};
  // The 11 bytes are what the new member adds besides its value: "notes" in quotes (7), a colon,
  // two quotes and a comma. The dumped text is thus exactly 5242880 bytes.
  manifest["notes"] = std::string(size - manifest.dump().size() - 11, 'n');
  const std::string text = manifest.dump();
  server.put("latest.json", text);

  RequestOptions options;
  options.ca_file = server.ca();
  const CheckRequest request{.endpoints = {server.https("/file/latest.json")},
                             .inputs = {.current = tavro::Version::parse("0.1.2").value(),
                                        .target = "linux",
                                        .arch = "x86_64",
                                        .kind = "unknown"},
                             .request = options};

  std::vector<double> check_ms, floor_ms;
  std::vector<long> check_kib, floor_kib;
  // Runs one round more than asked, since round 0 is dropped: 9 runs take 10 rounds.
  for (int run = 0; run <= runs; ++run) {
    const Sample floor = measure([&] {
      std::size_t received = 0;
      http::Handlers handlers;
      handlers.piece = [&](std::span<const std::uint8_t> piece) {
        // Pieces are counted and not kept, so the floor's growth leaves out holding the body.
        received += piece.size();
        return true;
      };
      auto head = http::get(server.https("/file/latest.json"), {}, options, handlers);
      if (!head || received != text.size()) std::abort();
    });
    const Sample full = measure([&] {
      auto offer = check(request);
      // A check that succeeds but offers no update also aborts, so that a shorter path is not
      // timed as a whole check.
      if (!offer || !offer->has_value()) std::abort();
    });
    if (run == 0) continue;  // a warm-up round: connections, TLS sessions, the allocator
    floor_ms.push_back(floor.ms);
    floor_kib.push_back(floor.growth_kib);
    check_ms.push_back(full.ms);
    check_kib.push_back(full.growth_kib);
  }

  std::printf("update check of a %zu-byte manifest over local https, %d runs each, medians:\n",
              text.size(), runs);
  std::printf("  download only (floor): %8.1f ms, peak growth %6.1f MiB\n", median(floor_ms),
              median(floor_kib) / 1024.0);
  std::printf("  whole check          : %8.1f ms, peak growth %6.1f MiB\n", median(check_ms),
              median(check_kib) / 1024.0);
  std::printf("  check / floor, time  : %8.2f\n", median(check_ms) / median(floor_ms));
  std::printf(
      "  peak growth / manifest size: %5.2f\n",
      median(check_kib) * 1024.0 / static_cast<double>(text.size()));

  std::vector<double> growth;
  for (long kib : check_kib) {
    // KiB to multiples of the manifest: 10240 KiB * 1024 / 5242880 = 2.0.
    growth.push_back(static_cast<double>(kib) * 1024.0 / static_cast<double>(text.size()));
  }
  const char* section = "Update check of a 5 MiB manifest, in process";
  tavro::bench::record({.section = section,
                        .figure = "whole check",
                        .unit = "ms",
                        .ours = {"check", check_ms},
                        .peer = tavro::bench::Contestant{"download only, same client", floor_ms}});
  tavro::bench::record({.section = section,
                        .figure = "peak memory growth",
                        .unit = "x the manifest",
                        .ours = {"check", growth}});
  return 0;
}

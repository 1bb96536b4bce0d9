// How fast this machine writes into memory that a process has just allocated,
// against memory it has written before, for a buffer the size of the base64
// text of 64 MiB (the save_download benchmark's file). Every fresh page costs
// a page fault; in some virtual machines that costs far more than the write
// itself, and a pipeline that copies a large text into new buffers several
// times is then bound by it. This puts a figure on that for BENCHMARKS.md.

#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "results.h"

namespace {

constexpr std::size_t kBytes = 89478488;
constexpr int kRepetitions = 9;

using tavro::bench::median;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  std::vector<double> fresh, warm;
  for (int rep = 0; rep < kRepetitions; ++rep) {
    // mmap, so that every round gets pages the process has never touched,
    // whatever the C library keeps for reuse.
    void* raw = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return 1;
    auto* buffer = static_cast<char*>(raw);
    auto start = std::chrono::steady_clock::now();
    std::memset(buffer, rep + 1, kBytes);
    fresh.push_back(seconds_since(start));
    start = std::chrono::steady_clock::now();
    std::memset(buffer, rep + 2, kBytes);
    warm.push_back(seconds_since(start));
    munmap(raw, kBytes);
  }
  std::printf("writing %zu bytes, %d runs, medians:\n", kBytes, kRepetitions);
  std::printf("  into fresh memory   %8.1f ms  %8.0f MB/s\n", median(fresh) * 1e3,
              kBytes / median(fresh) / 1e6);
  std::printf("  into touched memory %8.1f ms  %8.0f MB/s\n", median(warm) * 1e3,
              kBytes / median(warm) / 1e6);
  return 0;
}

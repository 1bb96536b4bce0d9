// Cost of storing a large file through store_file beside the bare minimum: one
// open, one write loop and one close of the same bytes into the same folder.
// 64 MiB of random bytes, several runs of each in turn; the medians are
// printed in MB/s (1 MB = 10^6 bytes) with the ratio of the two. store_file
// writes straight from the caller's buffer, so the two should stay close.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib/downloads.h"
#include "results.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBytes = 64u << 20;
constexpr int kRepetitions = 9;

using tavro::bench::median;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "downloads_bench: %s\n", what);
  std::exit(1);
}

void write_plainly(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) die("open failed");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written <= 0) die("write failed");
    done += static_cast<std::size_t>(written);
  }
  ::close(fd);
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "tavro-downloads-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("no temporary folder");
  const fs::path folder = pattern;
  ::setenv("XDG_DOWNLOAD_DIR", folder.c_str(), 1);

  std::string bytes(kBytes, '\0');
  std::mt19937_64 generator(7);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const auto value = generator();
    std::copy_n(reinterpret_cast<const char*>(&value), 8, bytes.data() + i);
  }

  using Clock = std::chrono::steady_clock;
  std::vector<double> stored_seconds;
  std::vector<double> plain_seconds;
  for (int run = 0; run < kRepetitions; ++run) {
    auto start = Clock::now();
    const tavro::Result<std::string> stored =
        tavro::store_file("large.bin", bytes, [](const tavro::Json&) {});
    stored_seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (!stored.ok()) die(stored.error().c_str());
    fs::remove(*stored);

    const fs::path plain = folder / "plain.bin";
    start = Clock::now();
    write_plainly(plain, bytes);
    plain_seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    fs::remove(plain);
  }
  fs::remove_all(folder);

  const double stored_rate = static_cast<double>(kBytes) / median(stored_seconds) / 1e6;
  const double plain_rate = static_cast<double>(kBytes) / median(plain_seconds) / 1e6;
  std::printf("store_file     %8.1f MB/s\n", stored_rate);
  std::printf("open+write     %8.1f MB/s\n", plain_rate);
  std::printf("ratio          %8.2f\n", stored_rate / plain_rate);

  const double size = static_cast<double>(kBytes);
  tavro::bench::record(
      {.section = "store_file (64 MiB)",
       .figure = "write throughput",
       .unit = "MB/s",
       .ours = {"store_file", tavro::bench::megabytes_per_second(stored_seconds, size)},
       .peer = tavro::bench::Contestant{"open + write + close",
                                        tavro::bench::megabytes_per_second(plain_seconds, size)}});
  return 0;
}

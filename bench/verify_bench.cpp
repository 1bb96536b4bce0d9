// Speed of the update signature check beside minisign's own: a 256 MiB file
// of random bytes, signed prehashed by minisign with a key made for the run,
// verified several times by each in turn. Medians are printed in MB/s
// (1 MB = 10^6 bytes) with the ratio to minisign, both by wall-clock time
// and by CPU time (user + system), which a busy shared machine disturbs
// far less.
//
// Contestants:
//   - SignatureCheck fed from the file: read in 1 MiB pieces and hashed as
//     they come, then finished; the same work as `minisign -V` does.
//   - SignatureCheck fed from memory in 64 KiB pieces, as a download hands
//     it its body; no file reading at all.
//   - `minisign -V -q` on the same file (process start included, a few
//     milliseconds).

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/base64.h"
#include "framework/updater/minisign.h"
#include "results.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytes = 256u << 20;
constexpr int kRepetitions = 7;

using tavro::bench::median;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "verify_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void run(const fs::path& folder, const std::string& command) {
  const std::string line = "cd '" + folder.string() + "' && " + command + " </dev/null >/dev/null";
  if (std::system(line.c_str()) != 0) die("failed: " + command);
}

// Wall-clock and CPU seconds of one verification.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// User and system time of the children waited for so far (the shell and
// the minisign it runs).
double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class Stopwatch {
 public:
  explicit Stopwatch(double (*cpu)()) : cpu_(cpu), wall_start_(Clock::now()), cpu_start_(cpu()) {}
  Timing stop() const {
    return {std::chrono::duration<double>(Clock::now() - wall_start_).count(), cpu_() - cpu_start_};
  }

 private:
  double (*cpu_)();
  Clock::time_point wall_start_;
  double cpu_start_;
};

Timing verify_from_file(const fs::path& path, const std::string& key, const std::string& sig) {
  const Stopwatch watch(process_cpu_seconds);
  auto check = tavro::fw::update::SignatureCheck::start(key, sig);
  if (!check) die(check.error());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open failed");
  std::vector<std::uint8_t> piece(1u << 20);
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) die("read failed");
    if (got == 0) break;
    check->update({piece.data(), static_cast<std::size_t>(got)});
  }
  ::close(fd);
  // The prehashed form does not read the whole again.
  auto verified = check->finish({});
  if (!verified) die(verified.error());
  return watch.stop();
}

Timing verify_from_memory(const std::string& bytes, const std::string& key,
                          const std::string& sig) {
  const Stopwatch watch(process_cpu_seconds);
  auto check = tavro::fw::update::SignatureCheck::start(key, sig);
  if (!check) die(check.error());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  constexpr std::size_t kPiece = 64u << 10;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    check->update({data + at, std::min(kPiece, bytes.size() - at)});
  }
  auto verified = check->finish({data, bytes.size()});
  if (!verified) die(verified.error());
  return watch.stop();
}

Timing verify_with_minisign(const fs::path& folder) {
  const Stopwatch watch(children_cpu_seconds);
  run(folder, "minisign -V -q -p k.pub -m installer.bin -x installer.bin.minisig");
  return watch.stop();
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "tavro-verify-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("no temporary folder");
  const fs::path folder = pattern;

  std::string bytes(kBytes, '\0');
  std::mt19937_64 generator(11);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const auto value = generator();
    std::copy_n(reinterpret_cast<const char*>(&value), 8, bytes.data() + i);
  }
  std::ofstream(folder / "installer.bin", std::ios::binary) << bytes;
  run(folder, "minisign -G -W -p k.pub -s k.sec 2>/dev/null");
  run(folder, "minisign -S -s k.sec -m installer.bin -x installer.bin.minisig 2>/dev/null");
  fs::remove(folder / "k.sec");
  const std::string key = tavro::base64::encode(read_file(folder / "k.pub"));
  const std::string sig = tavro::base64::encode(read_file(folder / "installer.bin.minisig"));

  // One untimed round of each, so that the file sits in the page cache and
  // minisign's binary and libraries are loaded.
  verify_from_file(folder / "installer.bin", key, sig);
  verify_with_minisign(folder);

  std::vector<Timing> ours_file, ours_memory, theirs;
  for (int round = 0; round < kRepetitions; ++round) {
    ours_file.push_back(verify_from_file(folder / "installer.bin", key, sig));
    ours_memory.push_back(verify_from_memory(bytes, key, sig));
    theirs.push_back(verify_with_minisign(folder));
  }
  fs::remove_all(folder);

  auto rate = [](const std::vector<Timing>& timings, double Timing::*which) {
    std::vector<double> seconds;
    for (const Timing& t : timings) seconds.push_back(t.*which);
    return static_cast<double>(kBytes) / median(seconds) / 1e6;
  };
  std::printf("%-32s %12s %12s\n", "", "wall MB/s", "CPU MB/s");
  auto row = [&](const char* name, const std::vector<Timing>& timings) {
    std::printf("%-32s %12.1f %12.1f\n", name, rate(timings, &Timing::wall),
                rate(timings, &Timing::cpu));
  };
  row("SignatureCheck, from the file", ours_file);
  row("SignatureCheck, from memory", ours_memory);
  row("minisign -V", theirs);
  auto ratio = [&](const char* name, const std::vector<Timing>& timings) {
    std::printf("%-32s %12.3f %12.3f\n", name,
                rate(timings, &Timing::wall) / rate(theirs, &Timing::wall),
                rate(timings, &Timing::cpu) / rate(theirs, &Timing::cpu));
  };
  ratio("ratio, from the file / minisign", ours_file);
  ratio("ratio, from memory / minisign", ours_memory);

  auto rates = [](const std::vector<Timing>& timings, double Timing::*which) {
    std::vector<double> seconds;
    for (const Timing& t : timings) seconds.push_back(t.*which);
    return tavro::bench::megabytes_per_second(seconds, static_cast<double>(kBytes));
  };
  const struct {
    const char* figure;
    double Timing::*time;
  } kClocks[] = {{"verification throughput, CPU time", &Timing::cpu},
                 {"verification throughput, wall time", &Timing::wall}};
  for (const auto& clock : kClocks) {
    tavro::bench::record(
        {.section = "Update signature check (256 MiB, prehashed)",
         .figure = clock.figure,
         .unit = "MB/s",
         .ours = {"SignatureCheck, from the file", rates(ours_file, clock.time)},
         .peer = tavro::bench::Contestant{"minisign -V", rates(theirs, clock.time)},
         .target = {{"ratio_min", 0.9}}});
  }
  return 0;
}

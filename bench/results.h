#pragma once
// Figures a benchmark hands to the report that bench/run writes: one JSON
// line per figure, appended to the file the environment names
// (TAVRO_BENCH_RESULTS). Run by hand, a benchmark records nothing. The
// fields are those of bench/results.py, which documents them.

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tavro::bench {

struct Contestant {
  std::string name;
  std::vector<double> samples;
};

struct Figure {
  std::string section;
  std::string figure;
  std::string unit;
  Contestant ours;
  std::optional<Contestant> peer;
  nlohmann::json target;  // null, or {"ratio_min": r}, {"ratio_max": r}, {"min": v}, {"max": v}
  std::string chart;
  std::string note;
};

inline void record(const Figure& f) {
  const char* path = std::getenv("TAVRO_BENCH_RESULTS");
  if (!path || !*path) return;
  nlohmann::json entry = {{"section", f.section},
                          {"figure", f.figure},
                          {"unit", f.unit},
                          {"ours", {{"name", f.ours.name}, {"samples", f.ours.samples}}}};
  if (f.peer) entry["peer"] = {{"name", f.peer->name}, {"samples", f.peer->samples}};
  if (!f.target.is_null()) entry["target"] = f.target;
  if (!f.chart.empty()) entry["chart"] = f.chart;
  if (!f.note.empty()) entry["note"] = f.note;
  std::ofstream(path, std::ios::app) << entry.dump() << '\n';
}

// Turns durations in seconds into throughput in MB/s of `bytes`.
inline std::vector<double> megabytes_per_second(const std::vector<double>& seconds, double bytes) {
  std::vector<double> rates;
  rates.reserve(seconds.size());
  for (double s : seconds) rates.push_back(bytes / s / 1e6);
  return rates;
}

}  // namespace tavro::bench

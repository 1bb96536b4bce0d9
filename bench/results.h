#pragma once
// Figures a benchmark hands to the report that bench/run writes: one JSON
// line per figure, appended to the file the environment names
// (TAVRO_BENCH_RESULTS). Run by hand, a benchmark records nothing. The
// fields are those of bench/results.py, which documents them.

#include <algorithm>
#include <cmath>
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
  int failed = 0;  // runs that gave no sample; the figure then misses its target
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
  const auto contestant = [](const Contestant& c) {
    nlohmann::json entry = {{"name", c.name}, {"samples", c.samples}};
    if (c.failed > 0) entry["failed"] = c.failed;
    return entry;
  };
  nlohmann::json entry = {
      {"section", f.section}, {"figure", f.figure}, {"unit", f.unit}, {"ours", contestant(f.ours)}};
  if (f.peer) entry["peer"] = contestant(*f.peer);
  if (!f.target.is_null()) entry["target"] = f.target;
  if (!f.chart.empty()) entry["chart"] = f.chart;
  if (!f.note.empty()) entry["note"] = f.note;
  std::ofstream(path, std::ios::app) << entry.dump() << '\n';
}

// The median: the middle value, or the mean of the two middle ones of an
// even count (as Python's statistics.median, which the report uses); NaN
// when there are none.
template <typename T>
double median(std::vector<T> values) {
  if (values.empty()) return std::nan("");
  const std::size_t half = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + half, values.end());
  const double upper = static_cast<double>(values[half]);
  if (values.size() % 2 == 1) return upper;
  const double lower = static_cast<double>(*std::max_element(values.begin(), values.begin() + half));
  return (lower + upper) / 2;
}

// Turns durations in seconds into throughput in MB/s of `bytes`.
inline std::vector<double> megabytes_per_second(const std::vector<double>& seconds, double bytes) {
  std::vector<double> rates;
  rates.reserve(seconds.size());
  for (double s : seconds) rates.push_back(bytes / s / 1e6);
  return rates;
}

}  // namespace tavro::bench

#include "framework/zoom.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <span>
#include <system_error>

#include "platform/fs.h"

namespace tavro::fw {

namespace fs = std::filesystem;

namespace {

// Levels come back from the engine as the numbers they were set to, but a
// level typed into the file by hand may sit a hair off a step.
constexpr double kSameLevel = 1e-6;

// More than any level the file ever holds; a longer file is not ours.
constexpr std::size_t kLongestFile = 32;

}  // namespace

double zoomed(double level, ZoomStep step) {
  if (step == ZoomStep::Reset) return kDefaultZoom;
  if (!std::isfinite(level)) level = kDefaultZoom;
  if (step == ZoomStep::In) {
    for (double candidate : kZoomLevels) {
      if (candidate > level + kSameLevel) return candidate;
    }
    return kZoomLevels.back();
  }
  for (auto it = kZoomLevels.rbegin(); it != kZoomLevels.rend(); ++it) {
    if (*it < level - kSameLevel) return *it;
  }
  return kZoomLevels.front();
}

std::string zoom_file_text(double level) {
  char digits[32];
  const auto written = std::to_chars(digits, digits + sizeof digits, level);
  return std::string(digits, written.ptr) + "\n";
}

std::optional<double> parse_zoom_file(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  // Plain decimal digits with at most one point between them: from_chars
  // alone would also take exponents, "inf" and "nan".
  bool point = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point && i > 0 && i + 1 < text.size()) {
      point = true;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  double level = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  if (level < kZoomLevels.front() - kSameLevel || level > kZoomLevels.back() + kSameLevel) {
    return std::nullopt;
  }
  return level;
}

double load_zoom(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return kDefaultZoom;
  char text[kLongestFile + 1];
  in.read(text, sizeof text);
  const auto size = static_cast<std::size_t>(in.gcount());
  if (size > kLongestFile) return kDefaultZoom;
  return parse_zoom_file(std::string_view(text, size)).value_or(kDefaultZoom);
}

Result<void> save_zoom(const fs::path& file, double level) {
  const std::string text = zoom_file_text(level);
  // The user's alone, whether it is new or replaces the one before.
  return platform::place_file(
      file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
}

}  // namespace tavro::fw

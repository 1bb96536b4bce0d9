#pragma once

// The page zoom of the application's window: the levels a user steps through
// with the keyboard and the wheel, and the level kept in the application's
// data folder for the next start. The window layer only applies the level
// and reads the keys; what the level is and how it is kept are decided here.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavro::fw {

inline constexpr double kDefaultZoom = 1.0;

// The levels a step lands on, 30 % to 300 %: close together around the
// default, where a step is most often wanted, and wider apart beyond.
inline constexpr std::array<double, 13> kZoomLevels = {0.3,  0.5, 0.67, 0.8, 0.9, 1.0, 1.1,
                                                       1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

enum class ZoomStep { In, Out, Reset };

// The level after `step` from `level`: the next level above or below it (a
// level between two steps goes to the nearer one in that direction), held
// at the first and the last, or the default for Reset. A level outside the
// range counts as the end it passed; one that is not a number as the
// default.
double zoomed(double level, ZoomStep step);

// The file in the application's data folder that keeps its level.
inline constexpr std::string_view kZoomFileName = "zoom-level";

// The level as the file holds it: the number in plain decimal, the same in
// every locale, and a line break.
std::string zoom_file_text(double level);

// The level that the file's text holds, or nothing when the text is not one
// number of the range in that form (a damaged or foreign file).
std::optional<double> parse_zoom_file(std::string_view text);

// The level kept in `file`; the default when there is none or when it cannot
// be read or understood.
double load_zoom(const std::filesystem::path& file);

// Keeps `level` in `file`, which only the user may read and write. The file
// is replaced whole in one step, so a crash at any moment leaves the level
// before or the new one, never a part of either. The failure text is the
// system's, with the path.
Result<void> save_zoom(const std::filesystem::path& file, double level);

}  // namespace tavro::fw

#pragma once

// The font stacks of a page's styles, cut down to the families a machine
// can draw. An engine looks each family of a stack up at every size and
// weight it draws, in order, until one is found; a family that does not
// exist is looked up for nothing, again and again. Leaving out the families
// that do not exist draws the same glyphs with fewer lookups, as long as
// "exists" is judged the way the engine judges it (the window layer knows
// how) and no stack is ever left without a family it had.

#include <functional>
#include <string>
#include <string_view>

namespace tavro::fw {

// Whether the machine has a family, given by its name as a style names it
// (without quotes, its spaces as written).
using FamilyAvailable = std::function<bool(std::string_view family)>;

// `text` (a style sheet, or a document with styles in it) with every
// `font-family` declaration's list cut down to the families `available`
// admits. The generic families the engine resolves itself (`serif`,
// `sans-serif`, `monospace`, ...) and the engine's own `-webkit-` names are
// always kept, as is every family of a list none of whose families would be
// left. Everything else in the text is kept byte for byte.
std::string prune_font_stacks(std::string_view text, const FamilyAvailable& available);

}  // namespace tavro::fw

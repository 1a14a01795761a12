#pragma once
// The cursor the X server shows for the pointer, read through XFixes: kept
// apart from the tests, whose framework's names Xlib's macros clash with.

#include <string>

namespace x_cursor {

// The name of the pointer's cursor on the display (from $DISPLAY when
// empty); "" when it has none or the display cannot be opened.
std::string CursorName(const std::string& display = "");

}  // namespace x_cursor

// Stand-in for the skin windows until they exist: no window runs a script.

#include "skin/skinwindow.h"

bool SkinWindow_ExecuteScript(void*, const char*, const char*) { return false; }

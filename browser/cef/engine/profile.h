#pragma once
// The engine profile's own settings, written before the engine starts.

#include <string>

namespace browser::cef::engine {

// Every content server's frame is cross-site to the skin's own origin, and
// Chromium by default gives cross-site frames neither cookies nor credential
// challenges. The profile allows them, as the engine the skins were written
// for does. The Preferences file of profile_name (Chromium's "Default" when
// empty) under profile_folder is made or updated; its other settings are kept
// as they are. False, with the reason logged, when it could not be.
bool AllowCrossSiteFrames(const std::string& profile_folder, const std::string& profile_name);

// Developer tools open in a window of their own rather than docked beside a
// page that the engine never shows beside them; the same file, the same
// rules.
bool UndockDeveloperTools(const std::string& profile_folder, const std::string& profile_name);

}  // namespace browser::cef::engine

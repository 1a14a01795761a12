#pragma once
// The desktop's link to the program's URL schemes: a desktop entry that
// names the program as the handler of "x-scheme-handler/<scheme>", so that
// opening such a URL starts the program with the URL as its argument (and a
// second start hands it to the running instance).

#include <string>
#include <vector>

namespace host {

// Writes "<applications>/kethralauncher.desktop" when it is missing or
// differs; applications is $XDG_DATA_HOME/applications (default
// ~/.local/share/applications) when empty. Schemes that are no valid URL
// scheme are left out. True when the file holds the entry afterwards.
bool RegisterUrlSchemes(const std::vector<std::string>& schemes, const std::string& executable,
                        const std::string& name, std::string applications = {});

namespace internal {
// The entry's text; empty when no scheme is valid or the executable path
// cannot be written into an entry.
std::string DesktopEntryText(const std::vector<std::string>& schemes, const std::string& executable,
                             const std::string& name);
}  // namespace internal

}  // namespace host

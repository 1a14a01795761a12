#pragma once
// What a second start, or a URL opened through the program's schemes, hands
// to the running instance: a JSON object {"args": [...]} that arrives there
// as "SkinApp" "NewCommandLine".

#include <optional>
#include <string>
#include <string_view>

namespace host {

// The message is at most this long: the single-instance channel's size less
// its terminator.
inline constexpr size_t kHandOverMax = 4095;

// The arguments after the program path that a running instance may receive,
// as the JSON message; empty when none is left. Trailing arguments that
// would not fit are dropped whole (never a cut text), and counted.
std::string BuildHandOverMessage(int argc, const char* const* argv, int* dropped);

// The single-instance hand-over of this process's command line; true.
bool PostCommandLineParams();

// The "--open" argument for a URL, quoted so that it stays one argument;
// nothing for a URL with control characters.
std::optional<std::string> OpenUrlArgument(std::string_view url);

// A URL opened through one of the program's URL schemes: recorded on the
// command line (unless one is there) and handed to the skin; false when the
// URL is refused.
bool OpenUrl(std::string_view url);

}  // namespace host

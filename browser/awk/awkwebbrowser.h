#pragma once
// The native browser host: skin pages in WebKitGTK views. Its table fills
// the web browser interface; each handle owns at most one view, placed over
// the skin window's own content view and sized with it. Pages reach native
// classes through the skin web server's "instances/", never through this
// host; native calls reach the page as ExecuteScript. Main thread only.

#include <cstdint>
#include <string>
#include <string_view>

struct WebBrowserInterface;

inline constexpr uint32_t kAWKWebBrowserClassId = 0x10b356f2;

namespace browser::awk {

// The host's operation table.
const WebBrowserInterface* GetInterface();

// The script that runs the page's callback: DispatchInteropCallback with
// name and payload as single-quoted literals.
std::string CallbackScript(std::string_view name, std::string_view payload);
// A single-quoted script literal of text: backslash, quote, CR and LF
// escaped with a backslash.
std::string QuoteScriptString(std::string_view text);
// Whether a view of this window configuration asks for Java: "awk.enableJava"
// when present, else "awk.java".
bool JavaRequested(void* windowConfig);

namespace internal {
// The handle's WebKitWebView, null while not embedded.
void* GetView(void* handle);
}  // namespace internal

}  // namespace browser::awk

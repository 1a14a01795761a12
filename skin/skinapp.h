#pragma once
// The skin application as the skin package, the content handler, the
// in-process content requests and the skin web server ask of it: the
// content URL under which the browser loads the skin, the development
// server, its macro expansion, the embedded data store, its instance id (the
// sender of its notifications) and whether the skin is shown by the
// Chromium Embedded Framework, the address of a window's page and which
// window is the main one.
//
// This build links the stand-in (skinapp_standin.cpp): no content URL (a
// test sets one through the seam below), no development server, only the
// built-in macros, an empty data store (a test may set one), a fixed
// instance id, the framework off and no main window (tests may set the
// last four). The skin application replaces it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The content URL; empty while there is none. Valid until the next
// configuration load.
const char* SkinApp_GetContentUrl();
// Whether the URL's host (and port) is the content URL's; false while there
// is no content URL.
bool SkinApp_IsContentUrl(const char* url);
// The development server's URL, empty when there is none.
std::string SkinApp_GetDevServer();
std::string SkinApp_ExpandString(std::string_view text);
// The data store of the file at path (null: this executable), checked as
// the configuration asks; empty when there is none or it fails its check.
std::vector<uint8_t> SkinApp_GetDataStore(const char* path);
const char* SkinApp_GetInstanceId();
bool SkinApp_GetCEFEnabled();
// The page address of a window: its configuration's "url", expanded, with
// the query "window=<instanceId>" joined to it.
std::string SkinApp_GetWindowUrl(const char* instanceId, void* config);
// Whether the window is the first of the application's window list.
bool SkinApp_IsMainWindow(void* window);

namespace skin::internal {
// Seams of the stand-in for tests: the content URL, the data store, the
// development server, the framework switch and the main window.
void SkinApp_SetContentUrl(std::string_view url);
void SkinApp_SetDataStore(std::vector<uint8_t> bytes);
void SkinApp_SetDevServer(std::string_view url);
void SkinApp_SetCEFEnabled(bool enabled);
// The window that counts as the main window (null: none).
void SkinApp_SetMainWindow(void* window);
}  // namespace skin::internal

#pragma once
// The skin application as the skin package, the content handler, the
// in-process content requests and the skin web server ask of it: the
// content URL under which the browser loads the skin, the development
// server, its macro expansion, the embedded data store, its instance id (the
// sender of its notifications) and whether the skin is shown by the
// Chromium Embedded Framework.
//
// This build links the stand-in (skinapp_standin.cpp): no content URL (a
// test sets one through the seam below), no development server, only the
// built-in macros, an empty data store (a test may set one), a fixed
// instance id and the framework off (tests may set the last three). The
// skin application replaces it.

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

namespace skin::internal {
// Seams of the stand-in for tests: the content URL, the data store, the
// development server and the framework switch.
void SkinApp_SetContentUrl(std::string_view url);
void SkinApp_SetDataStore(std::vector<uint8_t> bytes);
void SkinApp_SetDevServer(std::string_view url);
void SkinApp_SetCEFEnabled(bool enabled);
}  // namespace skin::internal

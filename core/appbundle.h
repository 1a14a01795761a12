#pragma once
// Application and framework bundles: a folder named "*.app" with
// "Contents/Info.plist", or "*.framework" with "Resources/Info.plist". The
// property list supplies the bundle's product information under the names
// the executable facade reads ("FileVersion", "ProductVersion",
// "ProductName", "LegalCopyright", "CompanyName"), followed by all of its
// own keys.

// The extension is ".app" or ".framework" (without case) and the bundle's
// "Info.plist" exists.
bool AppBundle_IsValid(const char* path);
// For a valid bundle, fills the dictionary from its property list (binary
// or XML); true when the property list loaded.
bool AppBundle_GetInfoDictionary(const char* path, void* dictionary);

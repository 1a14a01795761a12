#pragma once
// The native message box as localisation uses it: the replaceable override
// through which every box passes, the default box, and its console form.
//
// Stand-in (nativeui_standin.cpp) until the native UI lands: the default box
// never shows a window and answers on the console as NativeUI_MessageBoxCmdLine
// does. The native UI's own functions of the same names replace this file
// and its source; callers then include the native UI's header instead.
//
// Flags: buttons in the low four bits (0 OK, 1 OK-Cancel, 3 Yes-No-Cancel,
// 4 Yes-No), plus 0x10 error or 0x30 warning. Answers: 1 OK, 2 Cancel,
// 6 Yes, 7 No.

using NativeMessageBoxFunction = int (*)(void* window, const char* text, const char* caption, int flags);

// Installs the function every box goes through (null: none); true.
bool NativeUI_MessageBoxOverride(NativeMessageBoxFunction function);
// The override when one is installed, else the default box.
int NativeWindow_MessageBox(void* window, const char* text, const char* caption, int flags);
int NativeWindow_MessageBoxDefault(void* window, const char* text, const char* caption, int flags);
// Logs "caption: text" at debug and answers without showing anything: 2 for
// the button sets 1 and 3, 7 for 4, 0 otherwise.
int NativeUI_MessageBoxCmdLine(const char* text, const char* caption, int flags);

#pragma once
// A tracked object of the skin window class for interop tests: the bridge
// reads only its header to know a window id from any other.

#include "core/class.h"
#include "core/interop.h"
#include "skin/skinwindow.h"

struct FakeWindow {
  FakeWindow() {
    header.Init(kSkinWindowClassId, [](void**) { return true; });
    Class_TrackInstance(&header);
  }
  ~FakeWindow() {
    Interop_RemoveInstancesActiveInRequester(&header);
    Class_UntrackInstance(&header);
  }
  FakeWindow(const FakeWindow&) = delete;
  FakeWindow& operator=(const FakeWindow&) = delete;
  const char* id() const { return Class_ConvertToInstanceId(&header); }
  ClassStruct header;
};

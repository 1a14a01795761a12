#pragma once
// A skin web server for the benches, pumped by hand as the host's tick
// would: started with child access (the benches' clients are our children)
// and pumped until it listens.

#include <string>

#include "core/eventqueue.h"
#include "core/thread.h"
#include "skin/skinwebserver.h"

namespace bench {

struct PumpedSkinServer {
  void* server = SkinWebServer_Create();
  std::string address;  // "http://127.0.0.1:<port>/"

  PumpedSkinServer() {
    SkinWebServer_SetEnableChildAccess(server, 1);
    SkinWebServer_Start(server);
    while (SkinWebServer_GetAddressPath(server).empty()) Pass();
    address = SkinWebServer_GetAddressPath(server);
  }
  ~PumpedSkinServer() {
    if (server) SkinWebServer_Delete(&server);
  }
  PumpedSkinServer(const PumpedSkinServer&) = delete;
  PumpedSkinServer& operator=(const PumpedSkinServer&) = delete;

  // One pass of the main loop's share of the server's work.
  void Pass() const {
    SkinWebServer_Process(server);
    EventQueue_Flush(nullptr);
    Thread_Wait(1);
  }
};

}  // namespace bench

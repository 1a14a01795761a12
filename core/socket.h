#pragma once
// Machine identity for macros and the start-up log: host name, and the IPv4
// and MAC addresses of the primary network adapter.

#include <iosfwd>
#include <string>

// The host name; empty when it cannot be read.
std::string Socket_GetLocalMachineName();
// "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X" of the primary adapter; all zeros when none.
std::string Socket_GetMACAddress();
// Macro keys machineName, macAddress and intranetIP.
bool Socket_ExpandKey(const char* key, const char* args, std::ostream& out);

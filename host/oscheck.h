#pragma once
// Whether the system is recent enough to run the program. On Linux that is
// the kernel: the distribution's version number says nothing comparable.

namespace host {

// True when the running kernel may run the program, or when its release
// cannot be read.
bool CheckOsMinVersion();

// The same for a given kernel release text ("6.1.0-18-amd64").
bool IsOsVersionSupported(const char* release);

}  // namespace host

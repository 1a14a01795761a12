#pragma once
// Small PE32+ programs from binutils-mingw-w64, made once per test program
// beside the certificates of x509_fixture.h: "unsigned.exe", "signed.exe"
// (osslsigncode, SHA-256, by "leaf", whose extended key usage includes code
// signing, with its chain to "root") and "tls.exe" (by "leaf-tls", a TLS
// server certificate only, with the same chain).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/core/test_util.h"
#include "tests/core/x509_fixture.h"

namespace signed_pe_fixture {

inline constexpr const char* kMake = R"SH(set -e
cat ../leaf.pem ../inter.pem ../root.pem > chain.pem
cat ../leaf-tls.pem ../inter.pem ../root.pem > tls-chain.pem
printf '.text\n.globl _start\n_start:\n  ret\n' > start.s
x86_64-w64-mingw32-as start.s -o start.o
x86_64-w64-mingw32-ld -e _start --subsystem console -o unsigned.exe start.o
osslsigncode sign -certs chain.pem -key ../leaf.key -h sha256 -in unsigned.exe -out signed.exe >/dev/null
osslsigncode sign -certs tls-chain.pem -key ../leaf-tls.key -h sha256 -in unsigned.exe -out tls.exe >/dev/null
)SH";

// The folder of the programs; empty when they could not be made (reported).
inline const std::string& Dir() {
  static const std::string dir = [] {
    const std::string certs = x509_fixture::Dir();
    if (certs.empty()) return std::string();
    const std::string out = certs + "/signed-pe";
    std::filesystem::create_directories(out);
    test_util::WriteFile(out + "/make.sh", kMake);
    std::string log;
    if (test_util::RunCommand("cd " + out + " && sh make.sh", &log) != 0) {
      ADD_FAILURE() << "making the signed programs failed: " << log;
      return std::string();
    }
    return out;
  }();
  return dir;
}

inline std::string Path(const std::string& name) { return Dir() + "/" + name + ".exe"; }

}  // namespace signed_pe_fixture

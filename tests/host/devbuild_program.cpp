// The main program as a developer build runs it, for the tests that need
// one: CI builds no developer build, so this program turns the developer
// build's switch on before the normal run.

#include "core/developerbuild.h"
#include "host/hostmain.h"

int main(int argc, char** argv) {
  core::internal::SetDeveloperBuild(true);
  return Host_Main(argc, argv);
}

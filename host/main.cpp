#include "core/debug.h"

int main(int, char**) {
  Debug_Init("host.developer.log", nullptr, Debug_BuildInitFlags(nullptr));
  return Debug_Remove();
}

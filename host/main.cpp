/*
 * Passes the arguments to Host_Main and returns its result as exit status.
 */
#include "host/hostmain.h"

int main(int argc, char** argv) { return Host_Main(argc, argv); }

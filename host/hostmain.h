#pragma once
// The whole run of the main program, from its command line to its exit
// code: main's body, kept in the start-up library so that test programs
// can run it too.

int Host_Main(int argc, char** argv);

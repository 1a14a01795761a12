#pragma once
// The first four built-in macro expanders: machine, user and module facts
// ({temp}, {cpuCount}, {env:NAME,default}), string functions ({substring:},
// {replace:}, {if:}), 64-bit arithmetic ({math:mul,6,7}, {div:7,2}) and time
// stamps and the command line ({timeStamp:0}, {commandLine}).
//
// Each writes the value and answers true, or declines with false without
// writing. Keys are compared without ASCII case.

#include <ostream>

bool ExpandPlatform(const char* key, const char* args, std::ostream& out);
bool ExpandBasic(const char* key, const char* args, std::ostream& out);
bool ExpandMath(const char* key, const char* args, std::ostream& out);
bool ExpandCore(const char* key, const char* args, std::ostream& out);

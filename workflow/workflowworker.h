#pragma once
// The elevated workflow worker's start-up. The user-interface process
// launches this program with "--wfworker" and "--wfendpoint" (its end point
// URL without the key) through the elevation command, and writes the
// one-time key as one line into the worker's standard input: a command line
// or an environment can be read by any local user. The worker reads the
// key, points its standard input and output at /dev/null, runs the workflow
// application until it is disconnected and ends with the recorded exit
// code. The process's threads, queues and socket engine are the host's.

#include <optional>
#include <string>

namespace workflow::worker {
// Seconds the worker waits for its key.
inline constexpr double kKeyTimeout = 10;
// Exit codes of a worker that could not start.
inline constexpr int kExitBadEndPoint = 2;
inline constexpr int kExitNoKey = 3;

// One line of 32 hexadecimal digits read from fd within timeout seconds;
// nothing when the line is missing, late or not a key.
std::optional<std::string> ReadKey(int fd, double timeout);
// Whether "--wfendpoint" names an end point without a path: a key there
// would have been on the command line.
bool EndPointIsBare(const std::string& url);
}  // namespace workflow::worker

// The worker's start: checks the end point, reads the key from standard
// input, points standard input and output at /dev/null and hands the key to
// the workflow application. 0, or the exit code of a worker that cannot
// start (logged).
int WorkflowWorker_TakeKey(const char* commandLine);

// Runs the worker to its end (commandLine null: this process's); returns the
// exit code.
int WorkflowWorker_Run(const char* commandLine);

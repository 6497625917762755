// What the user reads about the command line: the usage text and the exit
// status each kind of failure ends the run with (both also in the manual).
#pragma once

#include "failure.h"

namespace fileclient
{

// The text of --help.
extern const char* const USAGE_TEXT;

// Exit statuses, one for each kind of failure.
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_LOCAL = 3;
constexpr int EXIT_NETWORK = 4;
constexpr int EXIT_SERVER = 5;
constexpr int EXIT_PROTOCOL = 6;
constexpr int EXIT_TLS = 7;

// The one place that turns the run's failure into the exit status.
int exit_status(Failure failure);

} // namespace fileclient

// The commands, run once the command line is read: list, get and mirror,
// each over connections as the options say.
#pragma once

#include "failure.h"
#include "options.h"

namespace fileclient
{

// Runs the command of `options` (LIST, GET or MIRROR); its failure is
// recorded in `failure`.
bool run(const Options& options, Failure& failure);

} // namespace fileclient

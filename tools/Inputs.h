// What the command line names for the tool to read before any transfer
// starts, and the values it completes as curl does (with a warning).
#pragma once

#include "Options.h"

namespace cli {

// -H @FILE: the file's lines take the place of the argument, in order (a line
// ends at CR or LF; empty lines are left out; "@-" reads standard input). A
// file that cannot be read adds nothing, with a warning, as in curl.
// -r NUMBER (without '-') becomes "NUMBER-", a range with other characters
// than digits, '-' and ',' is sent as it is; both with a warning.
// Warnings go to standard error unless -s.
void ReadInputs(Options& options);

}  // namespace cli

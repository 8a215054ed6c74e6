// sndiag-cli's command line: the table of its commands and options, from
// which its parser, its --help and every COMMAND --help are made. A new
// command is a new entry here and a handler in main.cpp.
#pragma once

#include "tools/command_line/command_line.h"

namespace sn::cli {

const cmdline::Program& commandLineTable();

}  // namespace sn::cli

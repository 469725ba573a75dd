// The program's life cycle: the log file and its banner, the back end, the application context
// (built on a thread with an 8 MiB stack), the window and its event loop. SIGTERM, SIGINT and
// SIGHUP ask the window to close, which runs the close handling as a window close does.
#pragma once

namespace kavriconverter_lib::app {

// Runs the program until the window has closed and returns the exit status. `argv` may hold
// "--automation" (WebDriver control; see automation.hpp). A fatal start-up error is written to
// standard error only and gives status 101.
int run(int argc, char** argv);

}  // namespace kavriconverter_lib::app

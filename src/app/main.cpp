#include <cstdio>
#include <cstdlib>

#include "app/startup.hpp"

// Threads that are still running (conversions, the preview, commands) end with the process:
// nothing is joined once the window has closed. Every log line is already flushed.
int main(int argc, char** argv) {
    int status = kavriconverter_lib::app::run(argc, argv);
    std::fflush(nullptr);
    std::_Exit(status);
}

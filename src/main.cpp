#include <csignal>

#include "session/session.h"

int main(int argc, char** argv)
{
    // A write past a file-size limit then fails with EFBIG and is reported like any other
    // failed write, instead of killing the process half way through an output file.
    std::signal(SIGXFSZ, SIG_IGN);
    session_main(argc, argv);
}

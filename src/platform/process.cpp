/*
 * Ends the process after running any installed exit hook and flushing every output stream.
 */
#include "platform/process.h"

#include <cstdio>
#include <cstdlib>

namespace {
ExitHook exit_hook = nullptr;
}

void set_exit_hook(ExitHook hook) { exit_hook = hook; }

void process_exit(int code)
{
    if (exit_hook)
        exit_hook(code);
    std::fflush(nullptr);
    std::exit(code);
}

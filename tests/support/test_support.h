// Shared test helpers: exits that unwind back into the test, and a clean process state.
//
// Every unit test runs with the exit hook (process_exit throws ProcessExit) and the virtual
// clock switched on when the test program starts; a fixture starts from a clean process with
// reset_process_state() (session/state.h), which also puts virtual time back to 0.
#pragma once
#include <string>

#include "session/state.h"

// Thrown by the exit hook in place of ending the process.
struct ProcessExit {
    int code;
};

// Runs fn and returns the exit code it ended with, or -1 when it returned normally.
template <class Fn>
int exit_code_of(Fn&& fn)
{
    try {
        fn();
    } catch (const ProcessExit& e) {
        return e.code;
    }
    return -1;
}

// A fresh empty folder under the system temp folder, made the current directory for the test;
// the previous current directory is restored by leave_temp_cwd().
std::string enter_temp_cwd();
void leave_temp_cwd();

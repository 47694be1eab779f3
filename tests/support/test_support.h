// Shared test helpers: exits that unwind back into the test, and a clean process state.
#pragma once
#include <string>

// Thrown by the exit hook in place of ending the process.
struct ProcessExit {
    int code;
};

// Installs the exit hook (process_exit throws ProcessExit), switches to the virtual clock,
// and resets options, image info, key queue and screen model to their start values.
void reset_world();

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

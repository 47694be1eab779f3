// Ending the process. Unit tests install a hook that unwinds back into the test instead.
#pragma once

[[noreturn]] void process_exit(int code);

// The hook must not return (tests throw from it). nullptr restores the real exit.
using ExitHook = void (*)(int code);
void set_exit_hook(ExitHook hook);

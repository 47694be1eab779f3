// Child processes: a program started with an argument list, its other standard streams on
// /dev/null so that it never draws on our screen nor reads our keys. Every child is reaped.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

enum class ChildPipe {
    TO_STDIN,      // we write what the child reads on its standard input
    FROM_STDOUT,   // we read what the child writes on its standard output
};

// A running child and our end of its pipe. Going out of scope closes the pipe and waits for
// the child to end.
struct Child {
    pid_t pid = -1;   // -1: not started, or already waited for
    int fd = -1;      // our end of the pipe

    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();
};

// Starts the program at path argv[0]. A child with pid -1 when it could not be started.
Child spawn_child(const std::vector<std::string>& argv, ChildPipe pipe);
// Writes all of `data` to the child's standard input; false when the child no longer reads
// (it has ended or closed its input). Never raises SIGPIPE.
bool write_to_child(Child& child, const std::string& data);
// How long wait_child waits for a child to end before it kills it: a helper such as the
// printer spooler must never hold the program (a print may be asked for during a transfer).
constexpr unsigned CHILD_END_WAIT_MS = 2000;
// Closes our end of the pipe and waits for the child, at most limit_ms; a child still running
// then is killed. Its exit status, 128 + the signal that ended it, or -1 when it never ran.
int wait_child(Child& child, unsigned limit_ms = CHILD_END_WAIT_MS);
// Starts the program at path argv[0] on its own, not waited for: it is handed to the system
// at once (its parent ends at once and is reaped here). False when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

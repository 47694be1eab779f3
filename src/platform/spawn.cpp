/*
 * Starts child programs, hands the caller one end of a pipe tied to the child's standard input or
 * output, and reaps every child it starts. spawn_child fills a Child, write_to_child feeds it, and
 * wait_child ends it; the Child destructor also runs wait_child. wait_child closes our pipe end
 * before waiting, so a child reading its input sees end of file and can finish. When the time
 * limit passes, the child is killed and then reaped. spawn_detached forks a go-between that starts
 * the program and exits at once, so only the go-between is waited for here.
 */
#include "platform/spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The list points into argv's own strings, so argv must outlive it. The trailing nullptr is the
// end mark that exec and posix_spawn expect.
std::vector<char*> argument_list(const std::vector<std::string>& argv)
{
    std::vector<char*> list;
    for (const std::string& a : argv)
        list.push_back(const_cast<char*>(a.c_str()));
    list.push_back(nullptr);
    return list;
}

// A normal exit gives its code, and a signal gives 128 plus its number, e.g. SIGKILL (9) gives
// 137. Any other status gives -1.
int exit_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Blocks until the child ends, retrying when a signal interrupts the wait. Any other waitpid
// error, such as a pid that is not our child, gives -1.
int wait_for(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return exit_status(status);
}

// Waits for pid to end, at most limit_ms; then kills it and reaps it.
int wait_for(pid_t pid, unsigned limit_ms)
{
    // waitpid has no timeout, so the child is polled every 10 ms until the deadline.
    constexpr auto POLL = std::chrono::milliseconds(10);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    int status = 0;
    for (;;) {
        // With WNOHANG, a result of 0 means the child is still running.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return exit_status(status);
        if (r < 0 && errno != EINTR)
            return -1;
        // The deadline is checked after the poll, so a child that ended just in time is still
        // reported with its own status.
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(POLL);
    }
    ::kill(pid, SIGKILL);
    // After SIGKILL the blocking wait reaps the child, normally giving 137.
    return wait_for(pid);
}

}  // namespace

// The moved-from object is left at -1, so its destructor closes nothing and waits for nothing.
Child::Child(Child&& other) noexcept : pid(other.pid), fd(other.fd)
{
    other.pid = -1;
    other.fd = -1;
}

Child::~Child() { wait_child(*this); }

Child spawn_child(const std::vector<std::string>& argv, ChildPipe pipe)
{
    Child child;
    int fds[2];
    // O_CLOEXEC keeps our end of the pipe out of the child. The dup2 below gives the child a copy
    // of its end without that flag.
    if (argv.empty() || ::pipe2(fds, O_CLOEXEC) != 0)
        return child;
    const bool to_stdin = pipe == ChildPipe::TO_STDIN;
    const int child_end = to_stdin ? fds[0] : fds[1];
    const int our_end = to_stdin ? fds[1] : fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in order: all three streams go to /dev/null first, then the dup2 replaces
    // the piped one.
    for (int stream = 0; stream <= 2; ++stream)
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, child_end, to_stdin ? 0 : 1);
    std::vector<char*> list = argument_list(argv);
    pid_t pid = -1;
    // argv[0] is used as a path, not searched for in PATH.
    const int failed = ::posix_spawn(&pid, list[0], &actions, nullptr, list.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(child_end);
    // The child's end is already closed in this process; here our end goes too, and the returned
    // Child keeps pid -1.
    if (failed) {
        ::close(our_end);
        return child;
    }
    child.pid = pid;
    child.fd = our_end;
    return child;
}

bool write_to_child(Child& child, const std::string& data)
{
    if (child.fd < 0)
        return false;
    // SIGPIPE is ignored only for the length of the write, so a child that has stopped reading
    // gives a failed write instead of ending this process.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    const char* p = data.data();
    size_t left = data.size();
    while (left) {
        const ssize_t n = ::write(child.fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        // A short write loops for the rest; an error leaves left non-zero, which gives false.
        if (n <= 0)
            break;
        p += n;
        left -= size_t(n);
    }
    ::sigaction(SIGPIPE, &old, nullptr);
    return left == 0;
}

int wait_child(Child& child, unsigned limit_ms)
{
    if (child.fd >= 0)
        ::close(child.fd);
    // fd and pid are reset, so a second call, or the destructor after an explicit call, does
    // nothing and returns -1.
    child.fd = -1;
    if (child.pid < 0)
        return -1;
    const int status = wait_for(child.pid, limit_ms);
    child.pid = -1;
    return status;
}

bool spawn_detached(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return false;
    std::vector<char*> list = argument_list(argv);
    // The go-between starts the program and ends; the program's parent is then the system's
    // reaper. Only calls that are safe after fork run in the go-between and the program.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;
    const pid_t between = ::fork();
    if (between < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    // The go-between takes a new session and forks the program, then exits with 0 when that fork
    // worked and 1 when it did not.
    if (between == 0) {
        ::close(report[0]);
        ::setsid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The program's three standard streams all go to /dev/null before exec.
            const int null = ::open("/dev/null", O_RDWR);
            for (int stream = 0; stream <= 2; ++stream)
                ::dup2(null, stream);
            ::execv(list[0], list.data());
            const char failed = 1;   // the report pipe closes at exec: nothing read is success
            (void)!::write(report[1], &failed, 1);
            ::_exit(127);
        }
        ::_exit(pid < 0 ? 1 : 0);
    }
    ::close(report[1]);
    // started is true only when the go-between exited with 0. Its exit does not say whether exec
    // worked; the report pipe tells that.
    const bool started = wait_for(between) == 0;
    char failed = 0;
    ssize_t n;
    // The read ends only when every write end is closed: ours was closed above, the go-between has
    // exited, and the program's copy closes at exec or after writing its failure byte. So n == 0
    // means exec succeeded and n == 1 means it failed.
    while ((n = ::read(report[0], &failed, 1)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    return started && n == 0;
}

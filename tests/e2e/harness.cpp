/*
 * Starts the binaries under test as child processes and drives them. run_program feeds standard
 * input through pipes and polls standard output and error. It types replies and paced keys, and
 * sends signals, once given text appears, and kills the child's whole process group at the
 * deadline. run_vtrelw fills in the loader's default environment first. Sim runs the simulator
 * with its output in sim.log, waits for its ready file and reaps it in stop or the destructor.
 * TempDir, hex_from_image and json_number are file and text helpers for the tests.
 */
#include "e2e/harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;

// The pointers point into v's own buffers, so v must outlive the result and must not be changed
// meanwhile. The trailing nullptr ends the list as execve and execv require.
std::vector<char*> c_strings(std::vector<std::string>& v)
{
    std::vector<char*> out;
    for (auto& s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Only PATH, HOME, LANG and TERM come from this process; extra entries override them. The map
// sorts the entries by name and lets each name appear once.
std::vector<std::string> child_env(const std::map<std::string, std::string>& extra)
{
    std::map<std::string, std::string> env;
    for (const char* keep : {"PATH", "HOME", "LANG", "TERM"})
        if (const char* v = std::getenv(keep))
            env[keep] = v;
    for (const auto& [k, v] : extra)
        env[k] = v;
    std::vector<std::string> out;
    for (const auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}
}  // namespace

std::string vtrelw_path() { return VTRELW_BIN; }
std::string sim_path() { return VTREL_SIM_BIN; }
std::string source_dir() { return VTREL_SOURCE_DIR; }

// If any pipe cannot be made, r returns with exit_code -1 and no child is started.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& opt)
{
    RunResult r;
    ::signal(SIGPIPE, SIG_IGN);   // a child that ends early must not take the test with it
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec, so that a child started by another thread at the same time does not keep
    // this child's pipes open (the dup2 in the child clears the flag on 0, 1 and 2).
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        return r;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = child_env(opt.env);
    // Built before fork, so the child does not allocate between fork and execve.
    auto argv_c = c_strings(argv);
    auto env_c = c_strings(env);
    auto start = Clock::now();
    pid_t pid = ::fork();
    // Its own process group lets the timeout's kill(-pid) reach anything the child started as
    // well.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            ::close(fd);
        // Exit code 126 means setup failed in the child and 127 means execve failed; run_program
        // reports both as ordinary exit codes.
        if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0)
            ::_exit(126);
        // Only the soft limit is lowered; the hard limit stays as read.
        if (opt.file_size_limit != 0) {
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = opt.file_size_limit;
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(126);
        }
        ::execve(program.c_str(), argv_c.data(), env_c.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // stdin_data goes in one write before polling starts, so a text larger than the pipe buffer
    // waits here until the child reads it.
    if (!opt.stdin_data.empty()) {
        ssize_t n = ::write(in_pipe[1], opt.stdin_data.data(), opt.stdin_data.size());
        (void)n;
    }
    // reply_from and signal_from hold the offset in r.out just past the last match. A later entry
    // fires only on text that appears after it, even if it is the same text.
    size_t next_reply = 0;
    size_t reply_from = 0;
    size_t next_signal = 0;
    size_t signal_from = 0;
    size_t next_paced = 0;
    Clock::time_point paced_due{};   // when the next paced key string is typed; unset until seen
    // With nothing left to type, standard input closes at once, so the child sees its end right
    // after stdin_data.
    if (!opt.stdin_open && opt.replies.empty() && opt.paced_keys.empty()) {
        ::close(in_pipe[1]);
        in_pipe[1] = -1;
    }
    ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    // For example, timeout_s 20 gives a deadline 20000 ms after start.
    auto deadline = start + std::chrono::milliseconds(static_cast<int>(opt.timeout_s * 1000));
    bool out_open = true, err_open = true;
    int status = 0;
    bool reaped = false;
    while (true) {
        pollfd p[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        // poll wakes at least every 50 ms, so reaping and the deadline are checked even while the
        // child is silent. A paced key that is due sooner shortens the wait, down to 0.
        int wait_ms = 50;
        if (next_paced < opt.paced_keys.size() && paced_due != Clock::time_point{})
            wait_ms = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(paced_due - Clock::now()).count(), 0, 50));
        ::poll(p, 2, wait_ms);
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            int fd = i == 0 ? out_pipe[0] : err_pipe[0];
            bool& open = i == 0 ? out_open : err_open;
            std::string& sink = i == 0 ? r.out : r.err;
            // Reads until EAGAIN or EINTR, which leave the stream for the next round. End of file
            // or any other error marks the stream closed.
            while (open) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0)
                    sink.append(buf, static_cast<size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    open = false;
                else
                    break;
            }
        }
        // Several replies may fire in one pass when their texts are already in the output. After
        // the last reply, standard input closes unless stdin_open is set.
        while (next_reply < opt.replies.size() && in_pipe[1] >= 0 &&
               r.out.find(opt.replies[next_reply].first, reply_from) != std::string::npos) {
            reply_from = r.out.find(opt.replies[next_reply].first, reply_from) + opt.replies[next_reply].first.size();
            const std::string& keys = opt.replies[next_reply].second;
            ssize_t n = ::write(in_pipe[1], keys.data(), keys.size());
            (void)n;
            if (++next_reply == opt.replies.size() && !opt.stdin_open) {
                ::close(in_pipe[1]);
                in_pipe[1] = -1;
            }
        }
        // The first due time starts when paced_after appears anywhere in the output.
        if (next_paced < opt.paced_keys.size() && paced_due == Clock::time_point{} &&
            r.out.find(opt.paced_after) != std::string::npos)
            paced_due = Clock::now() + std::chrono::milliseconds(opt.paced_keys[0].first);
        // Each later due time adds its pause to the previous due time, not to now, so delays do
        // not add up. For pauses 200, 200 and 200, the keys go at 200, 400 and 600 ms after the
        // text was seen.
        while (next_paced < opt.paced_keys.size() && paced_due != Clock::time_point{} && in_pipe[1] >= 0 &&
               Clock::now() >= paced_due) {
            const std::string& keys = opt.paced_keys[next_paced].second;
            ssize_t n = ::write(in_pipe[1], keys.data(), keys.size());
            (void)n;
            if (++next_paced < opt.paced_keys.size())
                paced_due += std::chrono::milliseconds(opt.paced_keys[next_paced].first);
        }
        // Signals go to the child alone, not its group, and only while it has not been reaped.
        while (next_signal < opt.signals.size() && !reaped &&
               r.out.find(opt.signals[next_signal].first, signal_from) != std::string::npos) {
            signal_from = r.out.find(opt.signals[next_signal].first, signal_from) + opt.signals[next_signal].first.size();
            ::kill(pid, opt.signals[next_signal].second);
            ++next_signal;
        }
        struct rusage usage;
        // WNOHANG keeps the loop polling; the rusage of the reaped child gives its user and system
        // CPU time.
        if (!reaped && ::wait4(pid, &status, WNOHANG, &usage) == pid) {
            reaped = true;
            r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        }
        // The loop waits for both pipes to reach end of file after the exit, so the last output is
        // kept. A descendant holding a pipe open keeps the run going until the deadline.
        if (reaped && !out_open && !err_open)
            break;
        // At the deadline the group is killed and exit_code stays -1.
        if (Clock::now() > deadline) {
            r.timed_out = true;
            ::kill(-pid, SIGKILL);
            if (!reaped)
                ::waitpid(pid, &status, 0);
            reaped = true;
            break;
        }
    }
    if (in_pipe[1] >= 0)
        ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A child ended by a signal also leaves exit_code at -1.
    if (!r.timed_out && WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    return r;
}

// Without a cwd, the temporary folder defaults to /tmp/temp.
RunResult run_vtrelw(const std::vector<std::string>& args, const RunOptions& opt)
{
    RunOptions o = opt;
    if (!o.env.count("VTREL_UI"))
        o.env["VTREL_UI"] = "plain";
    if (!o.env.count("VTREL_TEMP_DIR"))
        o.env["VTREL_TEMP_DIR"] = (o.cwd.empty() ? std::string("/tmp") : o.cwd) + "/temp";
    return run_program(vtrelw_path(), args, o);
}

// mkdtemp replaces the XXXXXX with a unique name and creates the folder for this user only.
TempDir::TempDir()
{
    char tmpl[] = "/tmp/vtrel-e2e-XXXXXX";
    path = ::mkdtemp(tmpl);
}

// The folder of a failed test is kept and its path printed. Removal errors are ignored through ec.
TempDir::~TempDir()
{
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    bool failed = info && info->result() && info->result()->Failed();
    if (failed) {
        std::fprintf(stderr, "kept test folder %s\n", path.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// A stale ready file is removed first, so only this run's file counts. The simulator is ready once
// the file holds a complete first line, which becomes endpoint. start returns false if the child
// exits first or the deadline passes; the destructor still kills a child left running.
bool Sim::start(const std::vector<std::string>& args, const std::string& cwd, double ready_timeout_s)
{
    std::string ready = cwd + "/sim.ready";
    std::remove(ready.c_str());
    log_path = cwd + "/sim.log";
    std::vector<std::string> argv{sim_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--ready-file");
    argv.push_back(ready);
    auto argv_c = c_strings(argv);
    pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        // If sim.log cannot be opened, the child keeps the inherited output.
        int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
        }
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::execv(argv_c[0], argv_c.data());
        ::_exit(127);
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(ready_timeout_s * 1000));
    while (Clock::now() < deadline) {
        std::string text = read_text(ready);
        if (!text.empty() && text.find('\n') != std::string::npos) {
            endpoint = text.substr(0, text.find('\n'));
            return true;
        }
        int status;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Sends SIGTERM and waits up to timeout_s for the exit code. After that it sends SIGKILL and
// returns -1, as it does for a death by signal.
int Sim::stop(double timeout_s)
{
    if (pid <= 0)
        return -1;
    ::kill(pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
    int status = 0;
    while (Clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
    return -1;
}

// A simulator still running is killed and reaped, so none outlives its Sim.
Sim::~Sim()
{
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
    }
}

// Each checksum is the two's complement of the record's byte sum. For segment 1, the sum is
// 2+4+0x00+0x01 = 7, giving ":020000040001F9". An image with no byte other than 0xFF gives only
// the end record.
std::string hex_from_image(const std::vector<uint8_t>& image, uint32_t base, size_t record_bytes,
                           const char* line_end)
{
    std::string out;
    char line[80];
    // No address has this upper half, so the first written record always gets its extended address
    // record.
    uint32_t segment = 0xFFFFFFFF;
    for (size_t off = 0; off < image.size(); off += record_bytes) {
        size_t n = std::min<size_t>(record_bytes, image.size() - off);
        bool blank = true;
        for (size_t i = 0; i < n; ++i)
            blank = blank && image[off + i] == 0xFF;
        if (blank)
            continue;
        // Only the low 16 bits of addr go into the data record; the upper half travels in the
        // extended address record.
        uint32_t addr = base + static_cast<uint32_t>(off);
        if ((addr >> 16) != segment) {
            segment = addr >> 16;
            unsigned sum = 2 + 4 + (segment >> 8) + (segment & 0xFF);
            std::snprintf(line, sizeof line, ":02000004%04X%02X", segment, (0x100 - (sum & 0xFF)) & 0xFF);
            out += line;
            out += line_end;
        }
        unsigned sum = static_cast<unsigned>(n) + ((addr >> 8) & 0xFF) + (addr & 0xFF);
        std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(n), addr & 0xFFFF);
        out += line;
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(line, sizeof line, "%02X", image[off + i]);
            out += line;
            sum += image[off + i];
        }
        std::snprintf(line, sizeof line, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
        out += line;
        out += line_end;
    }
    out += ":00000001FF";
    out += line_end;
    return out;
}

// Finds the first occurrence of the quoted key anywhere in the text. It skips only spaces after
// the colon and reads true and false as 1 and 0. strtol gives 0 for text that is not a number.
long json_number(const std::string& json, const std::string& key)
{
    std::string pat = "\"" + key + "\"";
    size_t at = json.find(pat);
    if (at == std::string::npos)
        return -1;
    at = json.find(':', at + pat.size());
    if (at == std::string::npos)
        return -1;
    ++at;
    while (at < json.size() && json[at] == ' ')
        ++at;
    if (json.compare(at, 4, "true") == 0)
        return 1;
    if (json.compare(at, 5, "false") == 0)
        return 0;
    return std::strtol(json.c_str() + at, nullptr, 10);
}

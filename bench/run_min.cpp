// Benchmark timer: runs a command a number of times and prints the shortest wall time in
// milliseconds and the largest peak resident set in KiB ("<ms> <kib>"). The command is
// started with posix_spawn, so the figure is the whole run of the program (loading, dynamic
// linking, start-up, work, exit) with as little of the timer's own cost as possible.
//   run_min <runs> <program> [arguments...]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: run_min <runs> <program> [arguments...]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    double best = -1;
    long peak_kib = 0;
    for (int i = 0; i < runs; ++i) {
        timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        pid_t pid;
        if (posix_spawnp(&pid, argv[2], &actions, nullptr, argv + 2, environ) != 0) {
            std::perror("run_min: spawn");
            return 1;
        }
        int status;
        struct rusage ru;
        if (wait4(pid, &status, 0, &ru) != pid) {
            std::perror("run_min: wait");
            return 1;
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        double ms = double(t1.tv_sec - t0.tv_sec) * 1e3 + double(t1.tv_nsec - t0.tv_nsec) / 1e6;
        if (best < 0 || ms < best)
            best = ms;
        if (ru.ru_maxrss > peak_kib)
            peak_kib = ru.ru_maxrss;
    }
    std::printf("%.3f %ld\n", best, peak_kib);
    return 0;
}

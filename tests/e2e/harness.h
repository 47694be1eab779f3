// Runs the real binaries as child processes: the loader with its plain renderer, and the
// device simulator on a pseudo-terminal or on TCP.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "support/files.h"

struct RunResult {
    int exit_code = -1;        // -1: killed at the time limit
    bool timed_out = false;
    std::string out;
    std::string err;
    double seconds = 0;
    double cpu_seconds = 0;    // user + system time of the process
};

struct RunOptions {
    std::string cwd;
    std::map<std::string, std::string> env;   // added to a clean environment
    std::string stdin_data;                   // then standard input ends
    bool stdin_open = false;                  // keep standard input open (never ends) instead
    double timeout_s = 60;
    // Typed once standard output shows the text (in order), e.g. a menu key after the menu.
    std::vector<std::pair<std::string, std::string>> replies;
    // Typed once standard output shows paced_after: each key string after its pause in ms from
    // the one before (the first from when the text was seen), e.g. Esc three times 0.2 s apart.
    std::string paced_after;
    std::vector<std::pair<int, std::string>> paced_keys;
    // Sent to the process once standard output shows the text (in order), e.g. SIGINT mid-transfer.
    std::vector<std::pair<std::string, int>> signals;
    // File-size limit of the child in bytes (as `ulimit -f` sets it); 0: as inherited.
    unsigned long long file_size_limit = 0;
};

// Runs program with args; VTREL_UI=plain and a private VTREL_TEMP_DIR are set unless given.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& opt);
RunResult run_vtrelw(const std::vector<std::string>& args, const RunOptions& opt);

// A fresh folder for one test, removed by the destructor unless the test failed.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

bool exists(const std::string& path);

// The device simulator, started in the background; stop() ends it and waits for its files.
struct Sim {
    int pid = -1;
    std::string endpoint;   // pty path or tcp:127.0.0.1:<port>
    std::string log_path;
    bool start(const std::vector<std::string>& args, const std::string& cwd, double ready_timeout_s = 10);
    int stop(double timeout_s = 10);
    ~Sim();
};

std::string vtrelw_path();
std::string sim_path();
std::string source_dir();

// Intel HEX text of an image: records of record_bytes (at most 255; a record must not cross
// a 64 KiB boundary), blank (all 0xFF) records left out, an extended linear address record
// before each 64 KiB segment, and the end record; each line ended by line_end.
std::string hex_from_image(const std::vector<uint8_t>& image, uint32_t base = 0, size_t record_bytes = 16,
                           const char* line_end = "\n");

// A numeric field of the simulator's JSON wire log ("key": n); -1 when absent.
long json_number(const std::string& json, const std::string& key);

// The command line: the text split as given and, through an indirection file, as the file's
// first line; then the switches applied. Everything happens in a private temporary folder
// (names with a path separator are skipped), and an end of the run unwinds back here.
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_feed.h"
#include "session/options.h"
#include "session/state.h"

namespace {
struct RunEnded {};
[[noreturn]] void unwind(int) { throw RunEnded{}; }

std::string work_dir;
void remove_work_dir() { std::filesystem::remove_all(work_dir); }

// The limits every accepted argument list keeps.
void check_limits(const std::vector<std::string>& args, size_t text_max)
{
    size_t bytes = 0, chars = 0;
    for (const std::string& a : args) {
        bytes += a.size() + 1;
        chars += a.size();
    }
    if (args.size() > static_cast<size_t>(MAX_ARGUMENTS) || bytes > static_cast<size_t>(MAX_ARGUMENT_BYTES) ||
        chars > text_max)
        __builtin_trap();
}

void apply(const std::vector<std::string>& args)
{
    options_reset();
    link_state.comms_handle = -1;
    link_state.comms_handle_given = false;
    link_open(1, 19200);   // the peer again: an earlier end of a run closed it
    try {
        apply_options(args);
    } catch (const RunEnded&) {
        return;
    }
    if (options.image_file.size() > static_cast<size_t>(MAX_IMAGE_PATH))
        __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        char tmpl[] = "/tmp/vtrel-fuzz-cmdline-XXXXXX";
        if (!::mkdtemp(tmpl))
            std::abort();
        work_dir = tmpl;
        std::atexit(remove_work_dir);
        install_session_hooks();   // a run that ends takes the session's way out
        return true;
    }();
    (void)ready;
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find_first_of("/\\") != std::string::npos)
        return 0;   // every file name stays inside the folder
    // Inside the folder only while the input runs: the fuzzer's own files stay where it put them.
    int home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || ::chdir(work_dir.c_str()) != 0)
        std::abort();
    // A link peer takes whatever an ending run sends to a -CH handle.
    FuzzFeed feed(nullptr, 0);
    set_exit_hook(&unwind);

    std::vector<std::string> args;
    std::string error;
    if (split_command_line(text, &args, &error)) {
        check_limits(args, text[0] == '@' ? static_cast<size_t>(MAX_INDIRECTION_CHARS) : text.size());
        apply(args);
    }
    { std::ofstream("args.txt", std::ios::binary) << text; }
    if (split_command_line("@args.txt", &args, &error)) {
        check_limits(args, static_cast<size_t>(MAX_INDIRECTION_CHARS));
        apply(args);
    } else {
        quiet_switch(args);
    }
    options_reset();
    link_state.comms_handle = -1;
    link_state.comms_handle_given = false;
    if (::fchdir(home) != 0)
        std::abort();
    ::close(home);
    return 0;
}

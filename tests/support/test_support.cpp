#include "support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "console/keys.h"
#include "console/screen.h"
#include "image/image.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "session/options.h"

namespace {
[[noreturn]] void throw_exit(int code) { throw ProcessExit{code}; }
std::string saved_cwd;
}  // namespace

void reset_world()
{
    set_exit_hook(&throw_exit);
    clock_use_virtual(true);
    options_reset();
    image_info_reset();
    keys_reset();
    console_reset();
}

std::string enter_temp_cwd()
{
    char tmpl[] = "/tmp/vtrel-test-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    saved_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    return dir;
}

void leave_temp_cwd()
{
    if (!saved_cwd.empty())
        std::filesystem::current_path(saved_cwd);
}

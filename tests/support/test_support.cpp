#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/process.h"

namespace {
[[noreturn]] void throw_exit(int code) { throw ProcessExit{code}; }
std::string saved_cwd;

struct UnitTestProcess : ::testing::Environment {
    void SetUp() override
    {
        set_exit_hook(&throw_exit);
        clock_use_virtual(true);
    }
};
const auto* const unit_test_process = ::testing::AddGlobalTestEnvironment(new UnitTestProcess);
}  // namespace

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

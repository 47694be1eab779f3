// Common set-up for the modem tests: a clean world in virtual time, a fresh current folder, the
// trace open (into a file the test can read) and the status row texts collected.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "console/screen.h"
#include "link/link.h"
#include "link/modem.h"
#include "session/options.h"
#include "support/test_support.h"

class ModemTest : public ::testing::Test {
protected:
    static inline std::vector<std::string> statuses;
    std::string dir;

    static void record_status(const char* text) { statuses.push_back(text); }

    void SetUp() override
    {
        reset_process_state();
        statuses.clear();
        dir = enter_temp_cwd();
        std::filesystem::create_directory(dir + "/trace");
        ::setenv("VTREL_TEMP_DIR", (dir + "/trace").c_str(), 1);
        debug_window_open();
        call_state.status_callback = &record_status;
        options.port = 1;
        options.modem_baud = 9600;
        options.modem_baud_fixed = true;
    }

    void TearDown() override
    {
        debug_window_close();
        leave_temp_cwd();
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(dir, ec);
    }

    std::string trace_text() const
    {
        if (trace.file)
            std::fflush(trace.file);
        return read_text(trace.file_path);
    }
};

// Command words written one character at a time, against the scripted peer in virtual time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "console/screen.h"
#include "link/link.h"
#include "link/paced.h"
#include "platform/clock.h"
#include "session/state.h"
#include "support/scripted_peer.h"
#include "support/test_support.h"

namespace {

// The trace goes to DEBUG.TXT in the test's own temporary folder, which VTREL_TEMP_DIR points to.
class PacedWrite : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        reset_process_state();
        dir = enter_temp_cwd();
        ::setenv("VTREL_TEMP_DIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        // The trace and the link are closed before the folder is left and removed, so no open file
        // points into a deleted folder.
        debug_window_close();
        link_close();
        ::unsetenv("VTREL_TEMP_DIR");
        leave_temp_cwd();
        std::filesystem::remove_all(dir);
    }
    // Reads the whole trace file as it is on disk, so the caller must close the trace first to
    // flush it.
    std::string traced() const
    {
        std::ifstream f(dir + "/DEBUG.TXT");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

// link_write_paced sends each character as its own write and waits the given time after each one.
// Four characters at 100 ms take 400 ms of virtual clock, and afterwards the link's per-character
// delay is 0.
TEST_F(PacedWrite, OneCharacterAtATimeThenFullSpeed)
{
    ScriptedPeer dev;
    ASSERT_TRUE(link_open(3, 19200));
    debug_window_open();
    link_state.char_delay_ms = 30;   // whatever pacing the link had, the command leaves none
    const uint32_t t0 = clock_ms();
    link_write_paced("...X", 100, true);
    EXPECT_EQ(dev.written_text(), "...X");
    EXPECT_EQ(dev.write_sizes, (std::vector<size_t>{1, 1, 1, 1}));
    EXPECT_EQ(clock_ms() - t0, 400u);
    EXPECT_EQ(link_state.char_delay_ms, 0);

    // When the last argument is false, the bytes are paced the same way but not traced: two
    // characters add 200 ms, for 600 ms in all.
    link_write_paced("\r\r", 100, false);   // on the wire, not in the trace
    EXPECT_EQ(dev.written_text(), "...X\r\r");
    EXPECT_EQ(clock_ms() - t0, 600u);
    debug_window_close();
    // Only the first, traced command is in the trace.
    EXPECT_EQ(traced(), "...X");

    // With char_delay_ms now 0, ordinary text goes out as one 2-byte write and the clock does not
    // move.
    link_write_text("AB");
    EXPECT_EQ(dev.write_sizes.back(), 2u);
    EXPECT_EQ(clock_ms() - t0, 600u);
}

}  // namespace

// Keys from a script against the simulated logger: Esc pressed during the paced commands of
// the signature read, and line ends typed at the port prompt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/logger_bench.h"

namespace {
using namespace e2e;

TEST(KeysE2E, TripleEscDuringTheSignatureReadAbortsBeforeTheErase)
{
    Bench b;
    ASSERT_TRUE(b.start({}));
    // The signature read pauses 0.5 s, then sends each of its two read commands at 100 ms a
    // character (1.1 s each) and reads the answer (about 0.17 s) in between. The three presses,
    // 0.2 s apart, fall on both sides of the end of the first answer: read only after the
    // second command's pacing, the last would seem more than 1 s after the one before.
    RunOptions opt;
    opt.paced_after = "Getting Boot Signature";
    opt.paced_keys = {{1550, "\x1b"}, {200, "\x1b"}, {200, "\x1b"}};
    RunResult r = b.load({"-C5", "-Nfw.hex", "-QX"}, opt);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "3| User Aborted !!!")) << r.out;
    EXPECT_FALSE(contains(r.out, "Successful Upload")) << r.out;
    EXPECT_EQ(read_text(b.dir.file("vtrelw.err")), "Update Failure");
    std::string wire = b.wire();
    EXPECT_FALSE(contains(wire, "BOOTU")) << "the logger was erased";
    EXPECT_EQ(json_number(wire, "data_records"), 0);
    // The logger still holds its code: its signature is where it was.
    std::string flash = read_text(b.dir.file("flash.bin"));
    ASSERT_GT(flash.size(), SIG_AT + 8);
    EXPECT_EQ(flash.substr(SIG_AT, 6), "M9TEST");
}

TEST(KeysE2E, ScriptedLineEndAnswersThePortPrompt)
{
    // printf '7\n' | vtrelw -QX: port 7 is taken, and it is not in the port table.
    for (const char* line_end : {"\n", "\r\n", "\r"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(line_end)));
        TempDir dir;
        write_text(dir.file("fw.hex"), hex_from_image(signed_image("M9TEST", 0x02)));
        write_text(dir.file("COMPORTS.INI"), "7 " + dir.file("no-such-tty") + "\n");
        RunOptions opt;
        opt.cwd = dir.path;
        opt.env["VTREL_COMPORTS"] = dir.file("COMPORTS.INI");
        opt.stdin_data = std::string("7") + line_end;
        RunResult r = run_vtrelw({"-Nfw.hex", "-QX"}, opt);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Com Port Number: 7_")) << r.out;
        EXPECT_EQ(read_text(dir.file("vtrelw.err")), "Com Port 7 Not Available") << r.out << r.err;
    }
}

}  // namespace

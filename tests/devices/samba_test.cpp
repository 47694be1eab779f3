// The SAM-BA monitor loader against a scripted monitor in virtual time: the commands as the
// chip's ROM takes them, the applet mailbox calls, and what the flash applet's WRITEs leave in
// the flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "console/keys.h"
#include "console/screen.h"
#include "devices/arm_load.h"
#include "devices/blobs.h"
#include "devices/samba.h"
#include "image/image.h"
#include "platform/clock.h"
#include "platform/options.h"
#include "support/scripted_peer.h"
#include "support/test_support.h"

namespace {

// An image byte pattern whose neighbours differ, never 0.
uint8_t pattern(uint32_t i) { return static_cast<uint8_t>((i * 131 + 17) % 251 + 1); }

std::string hex(uint32_t value, int digits = 8)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// One monitor command as the chip takes it.
struct Command {
    char op;                     // 'N', 'W', 'w', 'S', 'G'
    uint32_t address = 0;
    uint32_t value = 0;
    std::string length_text;     // Send data: the length as written
    std::vector<uint8_t> data;   // Send data: the bytes that followed
};

// The peer's writes as monitor commands. Each command must be one whole write in its exact
// form (upper-case hex digits), and a Send data's bytes the next write, as many as it named;
// anything else fails the test.
std::vector<Command> commands_of(const ScriptedPeer& peer)
{
    static const std::regex write_word("W([0-9A-F]{8}),([0-9A-F]{8})#");
    static const std::regex read_word("w([0-9A-F]{8}),#");
    static const std::regex send_data("S([0-9A-F]{8}),([0-9A-F]{2,})#");
    static const std::regex go("G([0-9A-F]{8})#");
    std::vector<Command> out;
    size_t at = 0;
    size_t data_due = 0;
    for (size_t size : peer.write_sizes) {
        const std::string piece = peer.written.substr(at, size);
        at += size;
        std::smatch m;
        if (data_due != 0) {
            EXPECT_EQ(size, data_due) << "Send data bytes in one write";
            out.back().data.assign(piece.begin(), piece.end());
            data_due = 0;
        } else if (piece == "N#") {
            out.push_back({'N'});
        } else if (std::regex_match(piece, m, write_word)) {
            out.push_back({'W', uint32_t(std::stoul(m[1], nullptr, 16)), uint32_t(std::stoul(m[2], nullptr, 16))});
        } else if (std::regex_match(piece, m, read_word)) {
            out.push_back({'w', uint32_t(std::stoul(m[1], nullptr, 16))});
        } else if (std::regex_match(piece, m, send_data)) {
            out.push_back({'S', uint32_t(std::stoul(m[1], nullptr, 16)), 0, m[2]});
            data_due = std::stoul(m[2], nullptr, 16);
        } else if (std::regex_match(piece, m, go)) {
            out.push_back({'G', uint32_t(std::stoul(m[1], nullptr, 16))});
        } else {
            ADD_FAILURE() << "not a monitor command: \"" << piece << "\"";
        }
    }
    EXPECT_EQ(data_due, 0u) << "Send data without its bytes";
    return out;
}

// One line a command, an applet call folded into one line: "run" with the mailbox words as
// written from its first word up, then the number of mailbox words read back from the first up.
std::vector<std::string> summary(const std::vector<Command>& commands, uint32_t mailbox, uint32_t applet)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < commands.size();) {
        const Command& c = commands[i];
        if (c.op == 'W' && c.address == mailbox) {
            std::string line = "run";
            size_t j = i;
            for (; j < commands.size() && commands[j].op == 'W' && commands[j].address == mailbox + 4 * (j - i); ++j)
                line += " " + hex(commands[j].value);
            if (j < commands.size() && commands[j].op == 'G' && commands[j].address == applet) {
                uint32_t reads = 0;
                for (++j; j < commands.size() && commands[j].op == 'w' && commands[j].address == mailbox + 4 * reads; ++j)
                    ++reads;
                out.push_back(line + "; read " + std::to_string(reads));
                i = j;
                continue;
            }
        }
        switch (c.op) {
        case 'N': out.push_back("N#"); break;
        case 'W': out.push_back("W " + hex(c.address) + " " + hex(c.value)); break;
        case 'w': out.push_back("w " + hex(c.address)); break;
        case 'S': out.push_back("S " + hex(c.address) + " " + c.length_text); break;
        default: out.push_back("G " + hex(c.address)); break;
        }
        ++i;
    }
    return out;
}

// The chip as the commands leave it: RAM from the Send data commands, and the flash written
// by every applet run whose mailbox holds WRITE (buffer, count, offset) when it is started.
struct Chip {
    uint32_t ram_base;
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x40000, 0xEE);   // stale contents
    std::vector<uint8_t> flash;
    std::vector<std::vector<uint8_t>> at_applet;   // data sent to the applet address, in order

    void run(const std::vector<Command>& commands, uint32_t mailbox, uint32_t applet)
    {
        uint32_t word[8] = {};
        for (const Command& c : commands) {
            if (c.op == 'W' && c.address >= mailbox && c.address < mailbox + 32)
                word[(c.address - mailbox) / 4] = c.value;
            if (c.op == 'S') {
                if (c.address == applet)
                    at_applet.push_back(c.data);
                ASSERT_LE(c.address - ram_base + c.data.size(), ram.size());
                std::copy(c.data.begin(), c.data.end(), ram.begin() + (c.address - ram_base));
            }
            if (c.op == 'G' && word[0] == 0x02) {
                const uint32_t buffer = word[2], count = word[3], offset = word[4];
                ASSERT_LE(buffer - ram_base + count, ram.size());
                flash.resize(std::max<size_t>(flash.size(), size_t(offset) + count), 0xFF);
                std::copy_n(ram.begin() + (buffer - ram_base), count, flash.begin() + offset);
            }
        }
    }
};

std::string init_run(int reads)
{
    return "run 00000000 FFFFFFFF 00000000 00000004 00000000 00000000 00000000; read " + std::to_string(reads);
}

std::string write_run(uint32_t buffer, uint32_t count, uint32_t offset, int reads)
{
    return "run 00000002 FFFFFFFF " + hex(buffer) + " " + hex(count) + " " + hex(offset) + "; read " +
           std::to_string(reads);
}

std::vector<uint8_t> blob(DeviceBlob which)
{
    std::vector<uint8_t> bytes;
    std::string problem;
    EXPECT_TRUE(load_device_blob(which, &bytes, &problem)) << problem;
    return bytes;
}

class Samba : public ::testing::Test {
protected:
    std::string dir;
    ScriptedPeer monitor{false};

    void SetUp() override
    {
        reset_process_state();
        dir = enter_temp_cwd();
        ::setenv("VTREL_TEMP_DIR", dir.c_str(), 1);
        ::unsetenv("VTREL_BLOBS");
        erase_image_bytes(&primary_image, 0, IMAGE_SIZE);
        primary_image.lowest = 0xFFFFFFFF;
        primary_image.highest = 0;
    }
    void TearDown() override
    {
        monitor.detach();
        debug_window_close();
        ::unsetenv("VTREL_TEMP_DIR");
        ::unsetenv("VTREL_BLOBS");
        ::unsetenv("VTREL_COMPORTS");
        reset_process_state();
        leave_temp_cwd();
        std::filesystem::remove_all(dir);
    }

    // An image of `size` bytes from offset 0; the bytes after it are not the image's.
    static void image_of(uint32_t size)
    {
        for (uint32_t i = 0; i < size; ++i)
            primary_image.bytes[i] = pattern(i);
        std::fill_n(primary_image.bytes + size, 0x100, 0xA5);
        primary_image.lowest = 0;
        primary_image.highest = size - 1;
    }

    std::string traced() const
    {
        if (trace.file)
            std::fflush(trace.file);
        return read_text(dir + "/DEBUG.TXT");
    }
};

TEST_F(Samba, WholeSequenceForEachChip)
{
    struct Case {
        const char* name;
        uint16_t equipment;
        uint32_t size;
        std::vector<std::string> binary;   // the lines after the second applet's INIT
    } cases[] = {
        {"SAMV7, one chunk and one byte", 150, 0x8001,
         {"S 20402980 8000", "S 2040A980 01", write_run(0x20402980, 0x8001, 0, 3)}},
        {"SAMV7, one whole window", 150, 0x20000,
         {"S 20402980 8000", "S 2040A980 8000", "S 20412980 8000", "S 2041A980 8000",
          write_run(0x20402980, 0x20000, 0, 3)}},
        {"SAMV7, a window and one byte", 150, 0x20001,
         {"S 20402980 8000", "S 2040A980 8000", "S 20412980 8000", "S 2041A980 8000",
          write_run(0x20402980, 0x20000, 0, 3), "S 20402980 01", write_run(0x20402980, 1, 0x20000, 3)}},
        {"SAM4, one chunk and one byte", 138, 0xA201,
         {"S 20001C40 A200", write_run(0x20001C40, 0xA200, 0, 1), "S 20001C40 01",
          write_run(0x20001C40, 1, 0xA200, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool samv7 = c.equipment == 150;
        const uint32_t applet = samv7 ? 0x20401000 : 0x20001000;
        const uint32_t mailbox = applet + 0x40;
        const std::vector<uint8_t> applet1 = blob(samv7 ? BLOB_SAMV7_INIT : BLOB_SAM4_INIT);
        const std::vector<uint8_t> applet2 = blob(samv7 ? BLOB_SAMV7_FLASH : BLOB_SAM4_FLASH);
        image_of(c.size);
        monitor.clear_written();
        monitor.open(9, 115200);

        EXPECT_TRUE(samba_program(c.equipment));

        const std::vector<Command> commands = commands_of(monitor);
        std::vector<std::string> expected = {
            "N#", "w 400E0640", "w 400E0740",
            "S " + hex(applet) + " " + hex(uint32_t(applet1.size()), 2), init_run(samv7 ? 5 : 1),
            "S " + hex(applet) + " " + hex(uint32_t(applet2.size()), 2), init_run(samv7 ? 5 : 1)};
        expected.insert(expected.end(), c.binary.begin(), c.binary.end());
        expected.push_back(samv7 ? "run 00000006 FFFFFFFF 00000001 00000001; read 2"
                                 : "run 00000006 FFFFFFFF 00000001 00000001; read 0");
        expected.push_back(samv7 ? "W 400E1800 A500000D" : "W 400E1400 A500000D");
        EXPECT_EQ(summary(commands, mailbox, applet), expected);

        Chip chip{samv7 ? 0x20400000u : 0x20000000u};
        chip.run(commands, mailbox, applet);
        EXPECT_EQ(chip.at_applet, (std::vector<std::vector<uint8_t>>{applet1, applet2}));
        // The flash holds the image and nothing after it.
        EXPECT_EQ(chip.flash.size(), c.size);
        EXPECT_TRUE(chip.flash == std::vector<uint8_t>(primary_image.bytes, primary_image.bytes + c.size));
        link_close();
    }
}

TEST_F(Samba, TraceShowsEachStep)
{
    debug_window_open();
    image_of(0x8001);
    monitor.open(9, 115200);
    monitor.send({'X', 0x12, 0x34, 0x56, 0x78});   // 'X', then the answer to the first word read
    ASSERT_TRUE(samba_program(150));
    const std::string text = traced();
    const std::string applet1 = hex(uint32_t(blob(BLOB_SAMV7_INIT).size()), 4);
    const std::string lines[] = {
        "              RD @ 400E0640 = 12345678\n",
        "Load Applet1\n   ->Ram      WR @ 20401000 = " + applet1 + " bytes\n",
        "   Init       WR @ 20401040 = 00000000\n              WR @ 20401044 = FFFFFFFF\n",
        "              GO @ 20401000\n              RD @ 20401040 = 00000000\n",
        "Load Binary\n   ->Ram      WR @ 20402980 = 8000 bytes\n",
        "   Flash WR   WR @ 20401040 = 00000002\n",
        "Set Reboot From Flash\n   GPNVM      WR @ 20401040 = 00000006\n",
        "Software Reset\n              WR @ 400E1800 = A500000D\n",
    };
    for (const std::string& line : lines)
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find("source "), std::string::npos);
}

TEST_F(Samba, ReadWordKeepsTheLastFourBytesOfAFixedHundredMilliseconds)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> answer;
        uint32_t at_ms;
        uint32_t value;
        size_t left;   // bytes still unread afterwards
    } cases[] = {
        {"four bytes", {0x12, 0x34, 0x56, 0x78}, 0, 0x12345678, 0},
        {"five bytes: the last four count", {0xAB, 0x12, 0x34, 0x56, 0x78}, 0, 0x12345678, 0},
        {"two bytes", {0xAB, 0xCD}, 0, 0x0000ABCD, 0},
        {"late in the window", {0x12, 0x34, 0x56, 0x78}, 90, 0x12345678, 0},
        {"after the window", {0x12, 0x34, 0x56, 0x78}, 100, 0, 4},
        {"silence", {}, 0, 0, 0},
    };
    debug_window_open();
    monitor.open(9, 115200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        monitor.clear_written();
        monitor.clear_pending();
        if (!c.answer.empty())
            monitor.send_after(c.at_ms, c.answer);
        const uint32_t start = clock_ms();

        EXPECT_EQ(samba_read_word(0x400E0640), c.value);

        EXPECT_EQ(clock_ms() - start, 100u);
        EXPECT_EQ(monitor.written, "w400E0640,#");
        EXPECT_EQ(monitor.pending(), c.left);
        EXPECT_NE(traced().find("              RD @ 400E0640 = " + hex(c.value) + "\n"), std::string::npos);
    }
}

TEST_F(Samba, NonInteractiveModePausesASecondUnlessTheMonitorAnswersX)
{
    struct Case {
        const char* name;
        const char* answer;
        uint32_t pause_ms;   // from "N#" to the next command
    } cases[] = {
        {"X at 300 ms", "X", 300},
        {"another byte", "Y", 990},
        {"silence", "", 990},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        monitor.detach();
        reset_process_state();   // virtual time 0: the wait counts whole 55 ms ticks from there
        image_of(1);
        monitor.clear_written();
        monitor.write_ms.clear();
        monitor.clear_pending();
        monitor.open(9, 115200);
        if (*c.answer)
            monitor.send_after(300, c.answer);

        ASSERT_TRUE(samba_program(138));

        ASSERT_EQ(monitor.written.substr(0, 3), "N#w");
        EXPECT_EQ(monitor.write_ms[2] - monitor.write_ms[0], c.pause_ms);
        link_close();
    }
}

// Esc while the image goes into the flash stops before the next chunk: the chip is neither set
// to boot from its half-written flash nor reset, so it stays in its ROM monitor.
TEST_F(Samba, EscapeStopsBeforeTheNextChunk)
{
    image_of(0x20001);
    monitor.responder = [](ScriptedPeer& p, const std::vector<uint8_t>&) {
        if (p.written_ends_with("S20402980,8000#"))
            push_key(KEY_ESC);
    };
    monitor.open(9, 115200);
    EXPECT_FALSE(samba_program(150));
    EXPECT_EQ(console_row_trimmed(3), "User Aborted !!!");
    const std::vector<Command> commands = commands_of(monitor);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back().op, 'S') << "nothing after the chunk that was being sent";
    EXPECT_EQ(commands.back().address, 0x20402980u);
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const Command& c) { return c.op == 'S'; }), 3)
        << "the two applets and one chunk";
}

TEST_F(Samba, RefusedReplacementAppletSendsNothing)
{
    struct Case {
        const char* name;
        uint16_t equipment;
        const char* file;
        size_t size;
        bool used;
    } cases[] = {
        {"SAMV7 flash applet reaching into the image buffer", 150, "samv7_flash", 0x1981, false},
        {"empty SAM4 first applet", 138, "sam4_init", 0, false},
        {"SAMV7 first applet of one whole chunk", 150, "samv7_init", 0x8000, true},
    };
    ::setenv("VTREL_BLOBS", dir.c_str(), 1);
    image_of(0x10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.file + ".bin";
        std::string bytes(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i)
            bytes[i] = static_cast<char>(pattern(uint32_t(i) + 7));
        write_text(path, bytes);
        console_status(2, "");
        console_status(3, "");
        monitor.clear_written();
        monitor.open(9, 115200);

        EXPECT_EQ(samba_program(c.equipment), c.used);

        if (c.used) {
            const std::vector<Command> commands = commands_of(monitor);
            ASSERT_GE(commands.size(), 4u);
            EXPECT_EQ(commands[3].length_text, "8000");
            EXPECT_EQ(commands[3].data, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        } else {
            EXPECT_EQ(monitor.written, "");
            EXPECT_NE(console_row_trimmed(2).find(path), std::string::npos) << console_row_trimmed(2);
            EXPECT_EQ(console_row_trimmed(3), "Failed");
        }
        link_close();
        std::filesystem::remove(path);
    }
}

// No logger answers but the chip's ROM monitor is present: in engineering mode the load goes
// through the monitor and succeeds once the logger comes back after the reset.
TEST_F(Samba, LoadWithoutBootLoaderGoesThroughTheMonitor)
{
    const std::string table = dir + "/COMPORTS.INI";
    ::setenv("VTREL_COMPORTS", table.c_str(), 1);
    write_text(table, "9 tcp:127.0.0.1:9 AT91 USB to Serial\n");
    options.arm_target = 1;
    options.port = 0;
    options.engineering_mode = true;
    update_header.fw_family = 138;
    image_of(0x100);
    // After the reset the monitor's port goes and the logger's appears.
    monitor.responder = [&](ScriptedPeer& p, const std::vector<uint8_t>&) {
        if (p.written_ends_with("W400E1400,A500000D#"))
            write_text(table, "12 tcp:127.0.0.1:9 KVX Device\n");
    };
    monitor.attach();

    EXPECT_EQ(arm_load(), 12);

    EXPECT_EQ(monitor.last_port, 9);
    EXPECT_EQ(monitor.last_baud, 115200u);
    EXPECT_EQ(monitor.written.substr(0, 2), "N#");
    EXPECT_EQ(console_row_trimmed(3), "Successful Upload (Com12)");
    EXPECT_FALSE(link_is_open());
}

} // namespace

// Recovery of an Omnark through its chip's ROM monitor, end to end: no logger answers, the
// engineering switch lets the loader look for the monitor's port, flash the image through the
// applets and wait for the logger's own firmware to come back on the port table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "tools/updwriter.h"

namespace {

constexpr int MONITOR_PORT = 7;
constexpr int RETURN_PORT = 9;
constexpr uint32_t FLASH_SIZE = 0x40000;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An image of `size` bytes from flash offset 0 with data in its first and last bytes and
// nowhere 0xFF, so that every byte of it shows in the flash.
std::vector<uint8_t> firmware(uint32_t size, uint8_t seed)
{
    std::vector<uint8_t> image(size);
    for (uint32_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>((i * seed + (i >> 9)) % 0xFF);
    image.front() = 0x3C;
    image.back() = 0xA7;
    return image;
}

struct MonitorBench {
    TempDir dir;
    Sim sim;
    std::vector<uint8_t> image;

    // The monitor of the given chip row on its port, the container of `family` in fw.upd.
    bool start(int row, uint16_t family, uint32_t size, const std::vector<std::string>& extra = {})
    {
        image = firmware(size, static_cast<uint8_t>(family));
        updwriter::Header h = updwriter::simple_header(
            family, 2, updwriter::section_from_bytes(image.data(), 0, size - 1, 32));
        if (!updwriter::write_container(dir.file("fw.upd"), {h}))
            return false;
        std::vector<std::string> args{"--mode", "samba", "--samba-row", std::to_string(row),
                                      "--flash-size", std::to_string(FLASH_SIZE),
                                      "--port-number", std::to_string(MONITOR_PORT),
                                      "--return-number", std::to_string(RETURN_PORT), "--return-ms", "500",
                                      "--comports", dir.file("COMPORTS.INI"), "--memory-out", dir.file("flash.bin"),
                                      "--wire-log", dir.file("wire.json"), "--max-seconds", "200"};
        args.insert(args.end(), extra.begin(), extra.end());
        return sim.start(args, dir.path);
    }

    RunResult load()
    {
        RunOptions opt;
        opt.cwd = dir.path;
        opt.env["VTREL_COMPORTS"] = dir.file("COMPORTS.INI");
        opt.timeout_s = 150;
        return run_vtrelw({"-^", "-CS", "-Nfw.upd", "-QX"}, opt);
    }

    std::string wire()
    {
        sim.stop();
        return read_text(dir.file("wire.json"));
    }

    // The internal flash holds the image from offset 0 over its whole length, and stays
    // erased after it.
    void expect_flash_holds_image()
    {
        std::string flash = read_text(dir.file("flash.bin"));
        ASSERT_EQ(flash.size(), FLASH_SIZE);
        size_t bad = 0;
        for (uint32_t i = 0; i < image.size(); ++i)
            bad += static_cast<uint8_t>(flash[i]) != image[i];
        EXPECT_EQ(bad, 0u) << "image bytes differing in the flash";
        size_t written_after = 0;
        for (uint32_t i = image.size(); i < FLASH_SIZE; ++i)
            written_after += static_cast<uint8_t>(flash[i]) != 0xFF;
        EXPECT_EQ(written_after, 0u) << "flash bytes after the image's end no longer erased";
    }
};

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(SambaE2E, BothChipRowsAreFlashedAndTheLoggerComesBack)
{
    struct Case {
        int row;
        uint16_t family;
        uint32_t size;
        size_t writes;   // applet WRITE calls the image takes
        std::vector<std::string> transport;
    } cases[] = {
        // Four 32 KiB chunks fill one 128 KiB window; the bytes past it go in a second one.
        {1, 150, 0x20000 + 0x123, 2, {}},
        // One WRITE for each chunk of 0xA200 bytes; the chip behind a network serial adapter.
        {2, 138, 0xA200 + 0x41, 2, {"--tcp", "0"}},
    };
    for (const Case& c : cases) {
        MonitorBench b;
        ASSERT_TRUE(b.start(c.row, c.family, c.size, c.transport)) << read_text(b.sim.log_path);
        RunResult r = b.load();
        EXPECT_EQ(r.exit_code, 0) << "row " << c.row << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "3| Successful Upload (Com" + std::to_string(RETURN_PORT) + ")"))
            << "row " << c.row << "\n" << r.out;
        std::string wire = b.wire();
        EXPECT_TRUE(contains(wire, "\"state\":\"logger\"")) << "row " << c.row << ": the chip did not boot its flash";
        EXPECT_EQ(count(wire, "\"command\":\"write\""), c.writes) << "row " << c.row;
        EXPECT_EQ(json_number(wire, "out_of_range_bytes"), 0) << "row " << c.row;
        b.expect_flash_holds_image();
    }
}

TEST(SambaE2E, NoMonitorOnAnyPortEndsAfterTheSearch)
{
    TempDir dir;
    write_text(dir.file("COMPORTS.INI"), "");
    std::vector<uint8_t> image = firmware(0x400, 150);
    ASSERT_TRUE(updwriter::write_container(
        dir.file("fw.upd"), {updwriter::simple_header(150, 2, updwriter::section_from_bytes(image.data(), 0, 0x3FF))}));
    RunOptions opt;
    opt.cwd = dir.path;
    opt.env["VTREL_COMPORTS"] = dir.file("COMPORTS.INI");
    RunResult r = run_vtrelw({"-^", "-CS", "-Nfw.upd", "-QX"}, opt);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Can't Find Omnark !!!")) << r.out;
    EXPECT_FALSE(contains(r.out, "Programming Device")) << r.out;
    EXPECT_EQ(read_text(dir.file("vtrelw.err")), "Update Failure");
    EXPECT_GE(r.seconds, 4.5) << "the monitor is looked for during five seconds";
    EXPECT_LT(r.seconds, 15);
}

TEST(SambaE2E, ChipThatIsNotResetNeverComesBack)
{
    // The monitor takes the whole image but ignores the reset: the logger's firmware never
    // shows up, and the wait for it ends the run as a failure.
    MonitorBench b;
    ASSERT_TRUE(b.start(1, 150, 0x1000, {"--fault", "no-reset"}));
    RunResult r = b.load();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(contains(r.out, "Can't Find Omnark !!!")) << r.out;
    EXPECT_FALSE(contains(r.out, "Successful Upload")) << r.out;
    std::string wire = b.wire();
    EXPECT_TRUE(contains(wire, "\"state\":\"monitor\"")) << wire.substr(0, 600);
}

}  // namespace

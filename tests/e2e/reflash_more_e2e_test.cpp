// More end-to-end runs of the loader against the simulated logger: read-back of code and RAM,
// boot-loader-loader containers, the clock frame, the speed fallback, user abort, the port
// list and an inherited serial descriptor.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/harness.h"
#include "e2e/logger_bench.h"

namespace {
using namespace e2e;

// Splits text on '\n' and drops one trailing '\r' from each line, so CR LF and LF files compare
// alike. A last line without a newline is still kept, and a final '\n' adds no empty line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        out.push_back(line);
    }
    return out;
}

// Checks a read-back file: the two extended address records where they belong, 8192 data
// records of 16 bytes with addresses 0..0x1FFF0 in order and good checksums, each holding
// memory[base + file address].
void expect_readback_file(const std::string& text, const std::string& memory, uint32_t base)
{
    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 8194u);
    EXPECT_EQ(lines[0], ":020000040000FA");
    EXPECT_EQ(lines[4097], ":020000040001F9");
    ASSERT_GE(memory.size(), base + 0x20000u);
    size_t bad_format = 0, bad_data = 0;
    uint32_t address = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (i == 4097)
            continue;
        const std::string& l = lines[i];
        char head[16];
        std::snprintf(head, sizeof head, ":10%04X00", address & 0xFFFF);
        // 43 characters are the colon plus 21 bytes in hex: count, two address bytes, type, 16
        // data bytes and the checksum. A bad record still advances the address, so the records
        // after it are checked at their own addresses.
        if (l.size() != 43 || l.compare(0, 9, head) != 0) {
            ++bad_format;
            address += 16;
            continue;
        }
        unsigned sum = 0;
        // All 21 bytes, the checksum included, must add up to 0 modulo 256.
        for (size_t k = 1; k < 43; k += 2)
            sum += static_cast<unsigned>(std::stoul(l.substr(k, 2), nullptr, 16));
        if ((sum & 0xFF) != 0)
            ++bad_format;
        for (uint32_t k = 0; k < 16; ++k) {
            // The data bytes start at character 9, after the colon, count, address and type.
            unsigned b = static_cast<unsigned>(std::stoul(l.substr(9 + 2 * k, 2), nullptr, 16));
            if (b != static_cast<uint8_t>(memory[base + address + k]))
                ++bad_data;
        }
        address += 16;
    }
    EXPECT_EQ(bad_format, 0u) << "records with a wrong layout, address or checksum";
    EXPECT_EQ(bad_data, 0u) << "bytes differing from the logger's memory";
}

TEST(ReflashMoreE2E, ReadBackOfCodeAndRamFromThePortPrompt)
{
    // Code: flash preloaded with a pattern that differs in every 64 KiB half.
    Bench code;
    std::string pattern(0x20000, '\0');
    // (i >> 16) * 0x55 changes every byte between the two 64 KiB halves, and (i >> 9) changes it
    // every 512 bytes. A read-back that mixes up halves or blocks then shows up as wrong data.
    for (uint32_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>((i * 31 + (i >> 9) + (i >> 16) * 0x55) & 0xFF);
    write_text(code.dir.file("pattern.bin"), pattern);
    ASSERT_TRUE(code.start({"--memory-in", code.dir.file("pattern.bin")}));

    // RAM: loaded first with rows at the start of the read and past its first 64 KiB.
    Bench ram;
    ASSERT_TRUE(ram.start({}));
    // Only the first 0x800 bytes and the row range 0x10000..0x100FF hold data. The 0xFF rows
    // between them are left out of the HEX file, which is based at 0x60000.
    std::vector<uint8_t> ram_rows(0x10100, 0xFF);
    for (uint32_t i = 0; i < 0x800; ++i)
        ram_rows[i] = static_cast<uint8_t>(i * 13 + 1);
    for (uint32_t i = 0x10000; i < 0x10100; ++i)
        ram_rows[i] = static_cast<uint8_t>(i * 5 + 3);
    write_text(ram.dir.file("ram.hex"), hex_from_image(ram_rows, 0x60000));

    RunOptions opt;
    opt.timeout_s = 240;
    RunResult code_run, ram_load, ram_run;
    // Each bench has its own directory and simulator, so both runs go on in parallel. The code run
    // names no file on its command line and answers the port prompt with the script ^C5 and a CR.
    std::thread code_thread([&] {
        RunOptions o = opt;
        o.stdin_data = "^C5\r";
        code_run = code.load({}, o);
    });
    // Within this thread the RAM load ends before the read-back starts, so the read sees the
    // loaded rows.
    std::thread ram_thread([&] {
        ram_load = ram.load({"-C5", "-Rram.hex", "-QX", "-B19200"});
        RunOptions o = opt;
        o.stdin_data = "^R5\r";
        ram_run = ram.load({}, o);
    });
    code_thread.join();
    ram_thread.join();

    EXPECT_EQ(code_run.exit_code, 1) << code_run.out << code_run.err;   // a read-back always ends with 1
    EXPECT_TRUE(contains(code_run.out, "Reading Logger Code -> fw-code.hex")) << code_run.out;
    EXPECT_TRUE(contains(code_run.out, "Read Successful")) << code_run.out;
    code.sim.stop();
    std::string flash = read_text(code.dir.file("flash.bin"));
    ASSERT_EQ(flash.compare(0x200, 0x1FE00, pattern, 0x200, 0x1FE00), 0) << "the logger holds the pattern";
    // The read-back is checked against the flash file itself, so it must match the logger even in
    // the first 0x200 bytes, which the pattern check above leaves out.
    expect_readback_file(read_text(code.dir.file("fw-code.hex")), flash, 0);

    ASSERT_EQ(ram_load.exit_code, 0) << ram_load.out;
    EXPECT_EQ(ram_run.exit_code, 1) << ram_run.out << ram_run.err;
    EXPECT_TRUE(contains(ram_run.out, "Read Successful")) << ram_run.out;
    // The RAM read-back writes fw-ram.hex only, never the code file.
    EXPECT_FALSE(exists(ram.dir.file("fw-code.hex")));
    std::string wire = ram.wire();
    EXPECT_TRUE(contains(wire, "...600PDAD7")) << "RAM is read from page 0x600 in data memory";
    std::string ram_image = read_text(ram.dir.file("ram.bin"));
    // 0x80000 is the read's base 0x60000 plus the 0x20000 bytes the read-back file covers.
    ASSERT_GE(ram_image.size(), 0x80000u);
    // Byte 1 of each loaded block, at 0x60001 and 0x70001, shows that both 64 KiB segments of the
    // load arrived.
    EXPECT_EQ(static_cast<uint8_t>(ram_image[0x60001]), ram_rows[1]) << "the RAM load reached the logger";
    EXPECT_EQ(static_cast<uint8_t>(ram_image[0x70001]), ram_rows[0x10001]);
    expect_readback_file(read_text(ram.dir.file("fw-ram.hex")), ram_image, 0x60000);
}

TEST(ReflashMoreE2E, BootLoaderLoaderContainerLoadsInThreePasses)
{
    // The logger's boot-loader is at level 1; the container's main firmware needs level 2. Its
    // alternative section is the boot-loader loader: marked as such, with the new boot region
    // above its code. Passes: the loader's code, its boot region, then the main firmware.
    Bench b;
    ASSERT_TRUE(b.start({}, "M9TEST", 0x02));
    // The main image has flags 0x01 and seed 7. The alternative has flags 0x03, which sets the
    // boot-loader-loader bit, and seed 13, so its code bytes differ from the main firmware.
    std::vector<uint8_t> main_image = signed_image("M9TEST", 0x06, 0x01, 7);
    std::vector<uint8_t> alt_image = signed_image("M9TEST", 0x06, 0x03, 13);
    // The alternative grows to 0x8400 bytes, and the added 0x8000..0x83FF block is its boot
    // region, matching the "Boot Code = 008000 -> 0083FF" line expected below.
    alt_image.resize(0x8400, 0xFF);
    for (uint32_t i = 0x8000; i < 0x8400; ++i)
        alt_image[i] = static_cast<uint8_t>(i * 11 + 5);
    ASSERT_TRUE(write_update_file(b.dir.file("bll.upd"), 100, main_image, &alt_image));

    RunResult r = b.load({"-C5", "-Nbll.upd", "-QX"}, RunOptions{.timeout_s = 240});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "BLL Code = 000000 -> ")) << r.out;
    EXPECT_TRUE(contains(r.out, "Boot Code = 008000 -> 0083FF")) << r.out;
    EXPECT_TRUE(contains(r.out, "Preparing For Boot Reflash")) << r.out;
    EXPECT_TRUE(contains(r.out, "Preparing For Final F/W")) << r.out;

    std::string wire = b.wire();
    std::vector<std::string> words = wire_commands(wire);
    std::vector<std::string> loads;
    // The counted loads are kept in the filter so that any stray ...PSTNFW or ...PSTNRM would
    // break the expected three passes.
    for (const auto& w : words)
        if (w == "...BOOTU" || w == "...BOOTB" || w == "...PSTNFW" || w == "...PSTNRM")
            loads.push_back(w);
    EXPECT_EQ(loads, (std::vector<std::string>{"...BOOTU", "...BOOTB", "...BOOTU"}));
    EXPECT_EQ(json_number(wire, "records_rejected"), 0);

    // The main firmware over the code range, the loader's boot region above it.
    std::string flash = read_text(b.dir.file("flash.bin"));
    ASSERT_GE(flash.size(), alt_image.size());
    size_t bad = 0;
    // The main image's flags are 0x01, so the bit the loader clears is already clear, and the code
    // range compares byte for byte.
    for (uint32_t i = 0; i <= CODE_END; ++i)
        bad += static_cast<uint8_t>(flash[i]) != main_image[i];
    for (uint32_t i = 0x8000; i < 0x8400; ++i)
        bad += static_cast<uint8_t>(flash[i]) != alt_image[i];
    EXPECT_EQ(bad, 0u) << "flash bytes differing from the main firmware and the new boot region";
}

// Reads text of the form YYYY-MM-DDTHH:MM:SSZ as UTC: timegm ignores TZ. Text that does not match
// gives -1.
time_t parse_utc(const std::string& text)
{
    std::tm t{};
    if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t))
        return -1;
    return timegm(&t);
}

TEST(ReflashMoreE2E, Family103ContainerSetsTheLoggerClockToUtc)
{
    Bench b;
    ASSERT_TRUE(b.start({}));
    ASSERT_TRUE(write_update_file(b.dir.file("fw.upd"), 103, b.image));
    RunOptions opt;
    opt.env["TZ"] = "XST-9";   // a local time nine hours off UTC must not leak into the logger's clock
    // The clock sent must fall between the times taken before and after the run, with 2 s of slack
    // on each side.
    time_t before = std::time(nullptr);
    RunResult r = b.load({"-C5", "-Nfw.upd", "-QX"}, opt);
    time_t after = std::time(nullptr);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::string wire = b.wire();
    size_t at = wire.find("\"utc\":\"");
    ASSERT_NE(at, std::string::npos) << "no clock frame reached the logger";
    // The clock is set after the signature check and before the erase.
    ASSERT_NE(wire.find("JXJKJO"), std::string::npos);
    EXPECT_LT(wire.find("JXJKJO"), wire.find("BOOTU"));
    // 7 skips the `"utc":"` prefix, and 20 is the length of a time such as 2000-01-01T00:00:00Z.
    time_t sent = parse_utc(wire.substr(at + 7, 20));
    EXPECT_GE(sent, before - 2);
    EXPECT_LE(sent, after + 2);
    // The identification row: family, variant, version.
    std::string flash = read_text(b.dir.file("flash.bin"));
    ASSERT_GE(flash.size(), 0x1F7F0u);
    // 0x67 is 103, the family; 0x01 is the 1 passed to simple_header; 3 and 7 are the version set
    // in write_update_file.
    EXPECT_EQ(flash.substr(0x1F7EC, 4), std::string("\x67\x01\x03\x07", 4));
    b.expect_flash_holds_image();
}

TEST(ReflashMoreE2E, SignatureTimeoutFallsBackToTheSecondSpeed)
{
    Bench b;
    // No speed in the signature: the family's 9600 is tried first, with 19200 to fall back to.
    ASSERT_TRUE(b.start({"--baud", "19200"}, "M9TEST", 0x00));
    ASSERT_TRUE(write_update_file(b.dir.file("fw.upd"), 102, b.image));
    RunResult r = b.load({"-C5", "-Nfw.upd", "-QX"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The first speed's signature read must time out before the fallback succeeds.
    EXPECT_TRUE(contains(r.out, "TIMEOUT !!!")) << r.out;
    EXPECT_TRUE(contains(r.out, "Successful Upload")) << r.out;
    std::string wire = b.wire();
    // Both speeds appear in the order tried: 9600 first, then 19200.
    EXPECT_TRUE(contains(wire, "\"line_speeds_seen\":[9600,19200]")) << wire.substr(0, 400);
    EXPECT_EQ(json_number(wire, "final_p_sent"), 1);
    b.expect_flash_holds_image();
}

TEST(ReflashMoreE2E, EscOrInterruptDuringTransferAbortsTheLoad)
{
    struct Case {
        const char* name;
        bool quiet;
        bool signal;
        const char* keys;
        bool aborts;
    } cases[] = {
        {"Esc", false, false, "\x1b", true},
        {"three Esc quiet", true, false, "\x1b\x1b\x1b", true},
        {"one Esc quiet", true, false, "\x1b", false},   // quiet mode ignores a single stray Esc
        {"SIGINT quiet", true, true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        // Paced at 115200 so that the transfer lasts several seconds.
        ASSERT_TRUE(b.start({"--baud", "115200", "--throttle"}, "M9TEST", 0x03));
        RunOptions opt;
        opt.stdin_open = true;
        opt.timeout_s = 90;
        if (c.signal)
            opt.signals = {{"progress 20%", SIGINT}};
        else
            opt.replies = {{"progress 20%", c.keys}};
        std::vector<std::string> args{"-C5", "-Nfw.hex"};
        if (c.quiet)
            args.push_back("-QX");
        RunResult r = b.load(args, opt);
        EXPECT_FALSE(r.timed_out);
        // The single Esc in quiet mode must leave the load to finish normally, so the abort checks
        // are skipped.
        if (!c.aborts) {
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            EXPECT_TRUE(contains(r.out, "Successful Upload")) << r.out;
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "User Aborted !!!")) << r.out;
        EXPECT_FALSE(contains(r.out, "Successful Upload"));
        std::string wire = b.wire();
        EXPECT_EQ(json_number(wire, "end_records"), 0);
        EXPECT_EQ(json_number(wire, "final_p_sent"), 0);
        EXPECT_LT(json_number(wire, "data_records"), 1500) << "the transfer went on after the abort";
        // The signature read sends two commands, and the erase one: three in all. A retry would
        // add more.
        EXPECT_EQ(wire_commands(wire).size(), 3u) << "one signature read and one erase, no second attempt";
    }
}

TEST(ReflashMoreE2E, APortOfAListThatNobodyLoadsFailsTheRun)
{
    Bench b;
    ASSERT_TRUE(b.start({}));
    // Only port 5 has a simulated logger. Port 7 is never loaded, which fails the run even though
    // port 5 succeeds.
    RunResult r = b.load({"-C5,7", "-Nfw.hex", "-QX"});
    EXPECT_TRUE(contains(r.out, "3| Successful Upload")) << r.out;   // port 5 itself is loaded
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.err, "port 7")) << r.err;
    EXPECT_EQ(json_number(b.wire(), "final_p_sent"), 1);
}

TEST(ReflashMoreE2E, ListPortsShowsTablePtyAndTcpEntries)
{
    TempDir dir;
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // grantpt and unlockpt make the slave side usable, so ptsname gives a device path that exists
    // while the ports are listed.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string pty = ::ptsname(master);
    write_text(dir.file("COMPORTS.INI"), "# bench\n7 " + pty + " Field logger bench\n12 tcp:127.0.0.1:40001 Site gateway\n"
                                         "9 /dev/ttyVTRELNONE Gone\n");
    RunOptions opt;
    opt.cwd = dir.path;
    // The run starts in the directory holding COMPORTS.INI; no VTREL_COMPORTS is set here.
    RunResult r = run_vtrelw({"--list-ports"}, opt);
    ::close(master);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    auto has = [&](const std::string& l) {
        for (const auto& x : lines)
            if (x == l)
                return true;
        return false;
    };
    // Whole lines are compared, so each entry's description must be printed as written in the
    // table.
    EXPECT_TRUE(has("7 " + pty + " Field logger bench")) << r.out;
    EXPECT_TRUE(has("12 tcp:127.0.0.1:40001 Site gateway")) << r.out;
    EXPECT_FALSE(contains(r.out, "/dev/ttyVTRELNONE")) << "a device that is not there is not offered";
}

TEST(ReflashMoreE2E, InheritedSerialDescriptorIsUsedWithoutOpeningThePort)
{
    Bench b;
    ASSERT_TRUE(b.start({}));
    int fd = ::open(b.sim.endpoint.c_str(), O_RDWR | O_NOCTTY);   // inherited: no close-on-exec
    ASSERT_GE(fd, 0) << b.sim.endpoint;
    // The descriptor number follows -CH, so the loader uses the port the test opened.
    RunResult r = b.load({"-CH" + std::to_string(fd), "-Nfw.hex", "-QX"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Successful Upload")) << r.out;
    // F_GETFD returns 0 only for a descriptor that is still open and has no close-on-exec flag.
    EXPECT_EQ(::fcntl(fd, F_GETFD), 0) << "the test's own descriptor is still open";
    ::close(fd);
    std::string wire = b.wire();
    // One connection means the loader worked through the inherited descriptor and never opened the
    // port itself.
    EXPECT_EQ(json_number(wire, "connections"), 1) << "only the parent opened the port";
    EXPECT_EQ(json_number(wire, "final_p_sent"), 1);
    b.expect_flash_holds_image();
}
}  // namespace

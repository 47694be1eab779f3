// The ARM load session in virtual time: the port list as the port table describes it, the
// identity check, and the waits, against the simulator's ARM boot-loader as the link's peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "console/keys.h"
#include "console/screen.h"
#include "devices/arm_frames.h"
#include "devices/arm_load.h"
#include "devices/arm_program.h"
#include "image/image.h"
#include "platform/clock.h"
#include "platform/options.h"
#include "support/sim_peer.h"
#include "support/test_support.h"

namespace {

class ArmLoad : public ::testing::Test {
protected:
    std::string dir;
    std::unique_ptr<SimPeer> logger;

    void SetUp() override
    {
        reset_process_state();
        dir = enter_temp_cwd();
        ::setenv("VTREL_COMPORTS", (dir + "/ports.ini").c_str(), 1);
        ports("");
        erase_image_bytes(&primary_image, 0, IMAGE_SIZE);
        for (uint32_t a = 0x4000; a <= 0x43FF; ++a)
            primary_image.bytes[a] = static_cast<uint8_t>(a * 7 + 1);
        primary_image.lowest = 0x4000;
        primary_image.highest = 0x43FF;
    }
    void TearDown() override
    {
        logger.reset();
        ::unsetenv("VTREL_COMPORTS");
        reset_process_state();
        leave_temp_cwd();
        std::filesystem::remove_all(dir);
    }

    // The port table; TCP entries count as present ports, so they stand for USB serial ports.
    void ports(const std::string& lines) { std::ofstream(dir + "/ports.ini") << lines; }

    // The image's identity, as its container's header gives it.
    static void image_identity(uint16_t family, uint16_t variant, uint16_t target)
    {
        update_header.fw_family = family;
        update_header.fw_variant = variant;
        options.arm_target = target;
    }

    SimPeer& device(unsigned target, unsigned hardware_id, unsigned variant, unsigned version_major = 3)
    {
        sim::Options opt;
        opt.mode = "arm";
        opt.arm_target = target == 5 ? 5 : 1;
        opt.hardware_id = hardware_id;
        opt.variant = variant;
        opt.version_major = version_major;
        logger = std::make_unique<SimPeer>(opt);
        logger->peer.attach();
        return *logger;
    }
};

TEST_F(ArmLoad, PortSearchesMatchDescriptionsCaseSensitively)
{
    ports("9003 tcp:127.0.0.1:1003 Modem\n"
          "9004 tcp:127.0.0.1:1004 kvx device\n"
          "9005 tcp:127.0.0.1:1005 KVX Telvik (bench)\n"
          "9006 tcp:127.0.0.1:1006 Atmel EVK1XXX board\n"
          "9009 tcp:127.0.0.1:1009 KVX Device\n");
    std::vector<uint16_t> numbers;
    std::vector<std::string> descriptions;
    ASSERT_TRUE(enumerate_ports(&numbers, &descriptions));
    // The machine's own serial ports come first; the table's follow in number order.
    ASSERT_GE(numbers.size(), 5u);
    const size_t at = numbers.size() - 5;
    EXPECT_EQ(std::vector<uint16_t>(numbers.begin() + at, numbers.end()), (std::vector<uint16_t>{9003, 9004, 9005, 9006, 9009}));
    EXPECT_EQ(descriptions[at + 2], "KVX Telvik (bench)");

    struct Case {
        const char* a;
        const char* b;
        uint16_t found;
    } cases[] = {
        {"KVX Device", "EVK1XXX", 9006},   // the first port that holds either text
        {"KVX Device", "KVX Device", 9009},
        {"KVX Telvik", "EVK1XXX", 9005},
        {"AT91", "AT91", 0},
        {"kvx DEVICE", "evk1xxx", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(find_port_by_name(c.a, c.b), c.found) << c.a << " / " << c.b;

    options.port = 9005;
    EXPECT_EQ(port_has_name("KVX Telvik"), 9005);
    EXPECT_EQ(port_has_name("KVX Device"), 0);
    options.port = 9009;
    EXPECT_EQ(port_has_name("KVX Device"), 9009);
}

TEST_F(ArmLoad, IdentityCheck)
{
    struct Case {
        const char* name;
        uint16_t family, variant, target;
        unsigned hardware_id, logger_variant;
        bool debug;
        bool passes;
    } cases[] = {
        {"plain HEX image", 0, 0, 1, 138, 2, false, false},
        {"plain HEX image, debug", 0, 0, 1, 138, 2, true, true},
        {"same family and variant", 138, 2, 1, 138, 2, false, true},
        {"other family", 139, 2, 1, 138, 2, false, false},
        {"hub variant 5 takes variant 1", 140, 1, 3, 140, 5, false, true},
        {"hub variant 5 takes variant 2", 140, 2, 2, 140, 5, false, true},
        {"hub variant 5 does not take 3", 140, 3, 3, 140, 5, false, false},
        {"the Omnark has no shared variant", 138, 1, 1, 138, 5, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_process_state();
        image_identity(c.family, c.variant, c.target);
        options.arm_debug = c.debug;
        options.port = 4;
        options.baud_rate = 19200;
        device(c.target, c.hardware_id, c.logger_variant);
        arm_load();
        if (c.passes) {
            EXPECT_NE(console_row_trimmed(3), "SIGNATURE ERROR!!");
        } else {
            EXPECT_EQ(console_row_trimmed(3), "SIGNATURE ERROR!!");
            char identity[40];
            std::snprintf(identity, sizeof identity, "FW-%03u-%03u V3.90", c.hardware_id, c.logger_variant);
            EXPECT_EQ(console_row_trimmed(2), identity);
            EXPECT_FALSE(link_is_open());
        }
    }
}

// A logger found by its description is reprogrammed and reopened on its own port, and the
// Kp8 Hub of target 4 is reported on that port at the end, not as lost.
TEST_F(ArmLoad, LoggerFoundByDescriptionKeepsItsPort)
{
    for (uint16_t target : {2, 4}) {
        SCOPED_TRACE(target);
        reset_process_state();
        ports("3 tcp:127.0.0.1:1003 Modem\n8 tcp:127.0.0.1:1008 KVX Device\n");
        image_identity(140, 2, target);
        options.baud_rate = 115200;
        SimPeer& hub = device(target, 140, 2, 0x81);
        EXPECT_EQ(arm_load(), 8);
        EXPECT_EQ(hub.peer.last_port, 8) << "reopened on the port the logger was found on";
        EXPECT_EQ(console_row_trimmed(3), "Successful Upload (Com8)");
        EXPECT_EQ(hub.flash().at(0x4000), primary_image.bytes[0x4000]);
        EXPECT_EQ(hub.flash().at(0x43FF), primary_image.bytes[0x43FF]);
    }
}

TEST_F(ArmLoad, NoLoggerFound)
{
    image_identity(138, 2, 1);
    ports("3 tcp:127.0.0.1:1003 Modem\n");
    uint32_t t0 = clock_ms();
    EXPECT_EQ(arm_load(), 0);
    EXPECT_EQ(console_row_trimmed(3), "Can't Find Omnark !!!");
    EXPECT_LT(clock_ms() - t0, 1000u) << "without engineering mode nothing is waited for";

    // In engineering mode the chip's ROM monitor is looked for, for five seconds.
    options.engineering_mode = true;
    t0 = clock_ms();
    EXPECT_EQ(arm_load(), 0);
    EXPECT_EQ(console_row_trimmed(3), "Can't Find Omnark !!!");
    EXPECT_GE(clock_ms() - t0, 5000u);
    EXPECT_LT(clock_ms() - t0, 6000u);
}

TEST_F(ArmLoad, WaitsEndOnEscape)
{
    options.arm_target = 1;
    push_key(KEY_ESC);
    uint32_t t0 = clock_ms();
    EXPECT_EQ(wait_for_logger(false, 10, 60), 0);
    EXPECT_LT(clock_ms() - t0, 1000u);

    // -K: Esc at the first prompt gives up before anything is looked for or sent.
    flush_keys();
    reset_process_state();
    image_identity(138, 2, 1);
    options.unbrick = true;
    options.port = 4;
    SimPeer& omnark = device(1, 138, 2);
    push_key(KEY_ESC);
    EXPECT_EQ(exit_code_of([] { arm_load(); }), -1);
    EXPECT_EQ(console_row_trimmed(3), "User Aborted !!!");
    EXPECT_TRUE(omnark.peer.written.empty());

    // -K with an image of another logger ends the run.
    flush_keys();
    image_identity(138, 7, 1);
    EXPECT_EQ(exit_code_of([] { arm_load(); }), 1);
    EXPECT_EQ(console_row_trimmed(3), "Can Only Unbrick Omnark with External Atmel Flash");
}

} // namespace

namespace {

// After the hex-record part of a container, the ARM part goes over the same link: the whole
// code range of the file's signature, its last row included, then the end command.
TEST_F(ArmLoad, FollowOnLoadSendsTheWholeCodeRange)
{
    image_info.file_signature = make_signature("ARM", "", 0x4000, 0x43FF);
    SimPeer& logger = device(1, 138, 2);
    logger.peer.open(4, 115200);
    EXPECT_NE(arm_follow_on_load(), 0u);
    EXPECT_TRUE(logger.peer.wrote("...LSOJJC"));
    const std::vector<uint8_t> flash = logger.flash();
    ASSERT_GE(flash.size(), 0x4400u);
    EXPECT_TRUE(std::equal(flash.begin() + 0x4000, flash.begin() + 0x4400, primary_image.bytes + 0x4000));
    EXPECT_EQ(console_row_trimmed(2), "Programming Device ...");

    // A signature whose range lies outside the image sends nothing.
    logger.peer.clear_written();
    image_info.file_signature = make_signature("ARM", "", 0x4000, IMAGE_SIZE);
    EXPECT_EQ(arm_follow_on_load(), 0u);
    EXPECT_FALSE(logger.peer.wrote(std::string(1, '\x0A')));
}

} // namespace

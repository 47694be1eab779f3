// The ARM frame layer against the simulator's ARM boot-loader in virtual time: the loader's
// frames and the device's, written apart, must understand each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "devices/arm_frames.h"
#include "platform/options.h"
#include "support/sim_peer.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t BLOCK_AT = 0x00404000;             // an Omnark code address
// BLOCK_AT minus 0x00400000 is 0x4000, so the block lies at offset 0x4000 of the window that
// starts here; the flash checks below read it there.
constexpr uint32_t WIRE_BASE = 0x80400000;            // where the boot-loader sees it: bit 31 inverted
// 1000 is 0x3E8, so requests carry the length as the bytes E8 03, and the report names it as
// "1000".
constexpr size_t BLOCK_SIZE = 1000;

// Each search restarts one past the last hit, so overlapping matches count: "aa" in "aaa" gives 2.
size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t i = text.find(needle); i != std::string::npos; i = text.find(needle, i + 1))
        ++n;
    return n;
}

// A block that opens and closes with framing bytes and holds them all through its body.
std::vector<uint8_t> escape_worthy_block()
{
    std::vector<uint8_t> block(BLOCK_SIZE);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 7 + 3);
    // i runs 0, 97, …, 970, so the last index written is 971, inside the 1000 bytes.
    for (size_t i = 0; i < block.size(); i += 97)
        block[i + 1] = 0x1B;
    // These three writes come after the loops, so they win. Index 0 becomes 0x0A, the last two
    // bytes become 0x1B and 0x0D, and the escape-prone values sit at both ends.
    block.front() = 0x0A;
    block[block.size() - 2] = 0x1B;
    block.back() = 0x0D;
    return block;
}

// Writes the block at BLOCK_AT, reads it back, and compares the whole block.
void expect_round_trip(const std::vector<uint8_t>& block)
{
    // An ASSERT failing here leaves only this helper. The calling test goes on to its report
    // checks.
    ASSERT_TRUE(arm_write_memory(BLOCK_AT, block.data(), static_cast<uint16_t>(block.size())));
    ASSERT_TRUE(arm_read_memory(BLOCK_AT, static_cast<uint16_t>(block.size())));
    // The read reply's data starts at ARM_READ_DATA_INDEX in the shared frame_buffer. This
    // compares the whole 1000 bytes against what was written.
    EXPECT_EQ(std::vector<uint8_t>(frame_buffer.bytes + ARM_READ_DATA_INDEX,
                                   frame_buffer.bytes + ARM_READ_DATA_INDEX + block.size()),
              block);
}

// The simulated boot-loader maps its memory at WIRE_BASE unless a case overrides memory_base. The
// faults are moved in unchanged.
sim::Options arm_device(std::vector<sim::Fault> faults = {})
{
    sim::Options opt;
    opt.mode = "arm";
    opt.memory_base = WIRE_BASE;
    opt.faults = std::move(faults);
    return opt;
}

class ArmSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Host-side globals are cleared before each test sets its own. Target 1 at 115200 is the
        // default that cases override.
        reset_process_state();
        enter_temp_cwd();
        options.arm_target = 1;
        options.baud_rate = 115200;
    }
    void TearDown() override
    {
        // Clearing again stops globals set by one test leaking into the next.
        reset_process_state();
        leave_temp_cwd();
    }
};

TEST_F(ArmSim, IdentityIsTheOneTheDeviceWasGiven)
{
    struct Case {
        unsigned hardware_id, variant, major, minor;
    } cases[] = {{138, 2, 3, 90}, {0x18A, 5, 1, 7}, {0x3FF, 0x3F, 0xFF, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardware_id);
        // A fresh SimPeer per case, so no identity carries over between cases.
        sim::Options opt = arm_device();
        opt.hardware_id = c.hardware_id;
        opt.variant = c.variant;
        opt.version_major = c.major;
        opt.version_minor = c.minor;
        SimPeer logger(opt);
        logger.peer.open(1, 115200);
        ASSERT_TRUE(arm_get_info());
        EXPECT_EQ(logger_info.hardware_id, c.hardware_id);
        EXPECT_EQ(logger_info.variant, c.variant);
        EXPECT_EQ(logger_info.version_major, c.major);
        EXPECT_EQ(logger_info.version_minor, c.minor);
    }
}

TEST_F(ArmSim, WrittenBlockReadsBackAndLiesAtTheTranslatedAddress)
{
    const std::vector<uint8_t> block = escape_worthy_block();
    struct Case {
        const char* name;
        uint16_t target;          // the loader's and the boot-loader's
        uint32_t wire_base;       // where the boot-loader sees BLOCK_AT's 64 KiB
        const char* wire_address; // BLOCK_AT as the request carries it
    } cases[] = {
        {"Omnark: bit 31 inverted", 1, WIRE_BASE, "00404080"},
        {"Kp8 Hub: as given", 2, 0x00400000, "00404000"},
        {"target 5: as given, no length field", 5, 0x00400000, "00404000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Host and simulator are both given the target. The case's wire address only holds if both
        // translate BLOCK_AT the same way.
        options.arm_target = c.target;
        sim::Options opt = arm_device();
        opt.arm_target = c.target;
        opt.memory_base = c.wire_base;
        SimPeer logger(opt);
        logger.peer.open(1, 115200);

        expect_round_trip(block);

        const std::string report = logger.device.report();
        EXPECT_EQ(count_of(report, "\"check_ok\":false"), 0u) << report;
        // The report shows the address least-significant byte first. For Omnark, 0x00404000 with
        // bit 31 inverted is 0x80404000, carried as 00 40 40 80.
        EXPECT_EQ(count_of(report, std::string("\"what\":\"write 1000 at ") + c.wire_address + "\""), 1u);
        EXPECT_EQ(count_of(report, std::string("\"what\":\"read 1000 at ") + c.wire_address + "\""), 1u);
        const std::vector<uint8_t> memory = logger.flash();
        // One byte past the block is needed for the check at the block's end.
        ASSERT_GE(memory.size(), 0x4000 + block.size() + 1);
        EXPECT_EQ(std::vector<uint8_t>(memory.begin() + 0x4000, memory.begin() + 0x4000 + block.size()), block);
        // The bytes just before and just after stay 0xFF, so the write touched exactly the block.
        EXPECT_EQ(memory[0x3FFF], 0xFF);
        EXPECT_EQ(memory[0x4000 + block.size()], 0xFF);
    }
}

TEST_F(ArmSim, RefusedWritesAreRetriedUpToTheAttemptLimit)
{
    const std::vector<uint8_t> block = escape_worthy_block();
    struct Case {
        const char* name;
        unsigned version_minor;
        uint32_t baud;
        unsigned refused;
        bool written;
    } cases[] = {
        {"one refusal", 90, 115200, 1, true},
        {"nine refusals, the tenth attempt taken", 90, 115200, 9, true},
        {"ten refusals", 90, 115200, 10, false},
        {"early Omnark at 9600: nineteen refusals", 88, 9600, 19, true},
        {"early Omnark at 9600: twenty refusals", 88, 9600, 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<sim::Fault> faults;
        // Fault n refuses the n-th write request, so the first `refused` attempts fail in a row.
        for (unsigned n = 1; n <= c.refused; ++n)
            faults.push_back({"nak-write", n});
        sim::Options opt = arm_device(faults);
        opt.version_minor = c.version_minor;
        // Host baud and simulated line speed are set to the same value before the peer opens.
        options.baud_rate = c.baud;
        SimPeer logger(opt);
        logger.peer.open(1, c.baud);
        ASSERT_TRUE(arm_get_info());

        EXPECT_EQ(arm_write_memory(BLOCK_AT, block.data(), static_cast<uint16_t>(block.size())), c.written);
        const std::string report = logger.device.report();
        EXPECT_EQ(count_of(report, "\"what\":\"write refused: fault\""), c.refused);
        EXPECT_EQ(count_of(report, "\"what\":\"write 1000 at 00404080\""), c.written ? 1u : 0u);
        EXPECT_EQ(count_of(report, "\"check_ok\":false"), 0u);
        const std::vector<uint8_t> memory = logger.flash();
        ASSERT_GE(memory.size(), 0x4000 + block.size());
        // When every attempt is refused, the region stays at the unwritten value 0xFF.
        EXPECT_EQ(std::vector<uint8_t>(memory.begin() + 0x4000, memory.begin() + 0x4000 + block.size()),
                  c.written ? block : std::vector<uint8_t>(block.size(), 0xFF));
    }
}

TEST_F(ArmSim, LostOrSpoiltReplyFramesAreRetried)
{
    const std::vector<uint8_t> block = escape_worthy_block();
    // Replies in order: identity, write, read.
    struct Case {
        const char* name;
        sim::Fault fault;
        unsigned identities, writes, reads;
    } cases[] = {
        {"identity reply dropped", {"drop-reply", 1}, 2, 1, 1},
        {"write reply dropped", {"drop-reply", 2}, 1, 2, 1},
        {"read reply dropped", {"drop-reply", 3}, 1, 1, 2},
        {"identity reply spoilt", {"corrupt-reply", 1}, 2, 1, 1},
        {"write reply spoilt", {"corrupt-reply", 2}, 1, 2, 1},
        {"read reply spoilt", {"corrupt-reply", 3}, 1, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case injects one fault into one of the three replies, in the order identity, write,
        // read.
        SimPeer logger(arm_device({c.fault}));
        logger.peer.open(1, 115200);

        ASSERT_TRUE(arm_get_info());
        // The simulator's default identity reports hardware id 138.
        EXPECT_EQ(logger_info.hardware_id, 138);
        expect_round_trip(block);

        const std::string report = logger.device.report();
        EXPECT_NE(report.find("\"kind\":\"" + c.fault.kind + "\""), std::string::npos);
        // The requests the device took: each lost or spoilt reply brought the request again.
        EXPECT_EQ(count_of(report, "\"dir\":\"rx\",\"hex\":\"20\""), c.identities);
        // A write request is 0x23, then the address 00404080, then the length E803, then data, so
        // the pattern has no closing quote. A read request (0x22) ends at its length.
        EXPECT_EQ(count_of(report, "\"dir\":\"rx\",\"hex\":\"2300404080E803"), c.writes);
        EXPECT_EQ(count_of(report, "\"dir\":\"rx\",\"hex\":\"2200404080E803\""), c.reads);
        EXPECT_EQ(count_of(report, "\"what\":\"dropped\""), 0u);
    }
}

TEST_F(ArmSim, AppletAndRestartReachTheLine)
{
    SimPeer logger(arm_device());
    logger.peer.open(1, 115200);
    // The applet body carries 0x0A, 0x0D, 0x1B and 0xFF, so the frame layer must escape it for the
    // device to take it.
    const uint8_t applet[] = {0x34, 0x00, 0x0A, 0x0D, 0x1B, 0xFF};
    ASSERT_TRUE(arm_send_frame(applet, sizeof applet, nullptr, 0));
    // After the applet the simulated device runs at 19200 and has not re-enumerated.
    EXPECT_EQ(logger.device_baud, 19200u);
    EXPECT_NE(logger.device.report().find("\"command\":\"applet 5\""), std::string::npos);
    EXPECT_TRUE(logger.re_enumerations.empty());

    // Sending 0x2F leaves the device line at 0. The device re-enumerates once, with the flag true.
    const uint8_t end_run = 0x2F;
    ASSERT_TRUE(arm_send_frame(&end_run, 1, nullptr, 0));
    EXPECT_EQ(logger.device_baud, 0u);
    EXPECT_EQ(logger.re_enumerations, std::vector<bool>{true});
}

}  // namespace

// Whole serial boot-loader loads against the simulator's logger in virtual time: the device
// the end-to-end tests meet on a pseudo-terminal, here as the link's peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/screen.h"
#include "image/image.h"
#include "load/load.h"
#include "session/dispatch.h"
#include "session/options.h"
#include "support/sim_peer.h"
#include "support/test_support.h"

namespace {

constexpr uint32_t CODE_START = 0x100;
constexpr uint32_t CODE_END = 0x100FF;      // past a 64 KiB boundary
constexpr uint32_t SIGNATURE_AT = 0x80;
constexpr uint32_t OLD_FLASH_SIZE = 0x20000;

class SimLoggerLoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_process_state();
        enter_temp_cwd();
        options.port = 1;
        options.baud_rate = 19200;
    }
    void TearDown() override
    {
        reset_process_state();
        leave_temp_cwd();
    }
};

TEST_F(SimLoggerLoad, DirectReflashLeavesTheFileInTheWholeCodeRange)
{
    // The file: every code byte set, one blank row in the middle (not sent, so only the
    // logger's erase clears it).
    std::vector<uint8_t> image =
        image_with_signature(make_signature("M6012", "B", CODE_START, CODE_END, 0x01, 0x04), CODE_END + 1);
    for (uint32_t a = CODE_START; a <= CODE_END; ++a)
        image[a] = static_cast<uint8_t>(a % 251);
    std::fill(image.begin() + 0x8000, image.begin() + 0x8010, 0xFF);
    write_image_file("fw.upd", image, 0);
    // The logger's old flash: zeros everywhere, the same signature at SIGNATURE_AT.
    write_text("old.bin", std::string(OLD_FLASH_SIZE, '\0'));

    struct Case {
        const char* name;
        std::vector<sim::Fault> faults;
    } cases[] = {
        {"every record acknowledged", {}},
        {"acknowledgements lost and spoilt, a record lost", {{"drop-ack", 3}, {"corrupt-ack", 40}, {"lose-record", 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        options.image_file = "fw.upd";
        load_image(0, false);
        sim::Options opt;
        opt.mode = "logger";
        opt.memory_in = "old.bin";
        opt.signature = sim::SignatureArg{"M6012", "B", CODE_START, CODE_END, 0x01, 0x04, SIGNATURE_AT};
        opt.faults = c.faults;
        SimPeer logger(opt);
        logger.peer.open();

        EXPECT_EQ(dispatch_load(false), 1);
        EXPECT_EQ(options.result_code, 0);
        EXPECT_EQ(console_row_trimmed(3), "Successful Upload (Remote Upgradable V2)");
        for (const sim::Fault& f : c.faults)
            EXPECT_NE(logger.device.report().find("\"kind\":\"" + f.kind + "\""), std::string::npos) << f.kind;

        const std::vector<uint8_t> flash = logger.flash();
        ASSERT_GT(flash.size(), OLD_FLASH_SIZE);
        const auto [at, want] = std::mismatch(flash.begin() + CODE_START, flash.begin() + CODE_END + 1,
                                              image.begin() + CODE_START);
        EXPECT_EQ(at, flash.begin() + CODE_END + 1) << "first difference at 0x" << std::hex << (at - flash.begin());
        // The neighbours of the code range keep the old flash.
        EXPECT_EQ(flash[CODE_START - 1], 0x00);
        EXPECT_EQ(flash[CODE_END + 1], 0x00);
    }
}

}  // namespace

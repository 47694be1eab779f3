// A Cortex-M3 in the Unicorn emulator for running the device blobs the loader writes into ARM
// loggers: map RAM, load a blob, put the logger's peripherals behind callbacks, and call an
// entry point as the boot-loader would, with LR at a stop address and a bound on the number
// of instructions.
//
//     ThumbMachine m;
//     thumb_map_ram(m, 0x20000000, 0x10000);
//     thumb_write(m, 0x20001000, blob);
//     thumb_map_device(m, 0x40008000, 0x1000, read_register, write_register);
//     ThumbCall call = thumb_call(m, 0x2000108E, 0x20008000, 100000);
//     EXPECT_TRUE(call.returned) << call.problem;
//
// A call that returns has also kept SP and r4-r11, as an AAPCS caller expects.
#pragma once
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

struct uc_struct;

// Offsets are from the start of the device's window; size is the access's width in bytes.
using MmioRead = std::function<uint32_t(uint32_t offset, unsigned size)>;
using MmioWrite = std::function<void(uint32_t offset, unsigned size, uint32_t value)>;

struct MmioWindow {
    MmioRead read;
    MmioWrite write;
};

struct ThumbMachine {
    uc_struct* uc = nullptr;
    std::list<MmioWindow> windows;      // the callbacks' user data: their addresses stay put

    ThumbMachine();                     // a Cortex-M3 with nothing mapped but the stop page
    ~ThumbMachine();
    ThumbMachine(const ThumbMachine&) = delete;
    ThumbMachine& operator=(const ThumbMachine&) = delete;
};

struct ThumbCall {
    bool returned = false;              // reached the return address with SP and r4-r11 kept
    uint32_t r0 = 0;                    // the result register when it returned
    uint32_t pc = 0;                    // where it stopped
    std::string problem;                // why it did not return
};

// The stop address that entry points return to (a page of the machine's own).
constexpr uint32_t THUMB_RETURN_ADDRESS = 0x0FFF0000;

// Zero-filled RAM; base and size are multiples of 4 KiB.
void thumb_map_ram(ThumbMachine& m, uint32_t base, uint32_t size);
// A peripheral window; base and size are multiples of 4 KiB.
void thumb_map_device(ThumbMachine& m, uint32_t base, uint32_t size, MmioRead read, MmioWrite write);
void thumb_write(ThumbMachine& m, uint32_t address, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> thumb_read(ThumbMachine& m, uint32_t address, size_t size);
// Calls the Thumb function at entry with SP at stack_top, r0-r3 from args, LR at
// THUMB_RETURN_ADDRESS; stops there, on a fault, or after max_instructions.
ThumbCall thumb_call(ThumbMachine& m, uint32_t entry, uint32_t stack_top, uint64_t max_instructions,
                     const std::vector<uint32_t>& args = {});

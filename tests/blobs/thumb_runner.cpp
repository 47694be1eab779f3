/*
 * Runs Thumb code on a Unicorn Cortex-M3. The constructor maps a stop page of self-branches, the
 * map functions add RAM and device windows, and device accesses reach the window's MmioWindow
 * callbacks through mmio_read and mmio_write. thumb_call loads registers, runs until the stop
 * address, then checks SP and r4-r11. Any Unicorn failure in setup or memory access throws
 * std::runtime_error, while a failed run comes back as the call's problem text.
 */
#include "blobs/thumb_runner.h"

#include <cstdio>
#include <stdexcept>
#include <unicorn/unicorn.h>

namespace {

// Throws with the failed step's name, so a mapping or memory error stops the test instead of
// letting it pass on stale memory.
void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
}

// Unicorn hands over the offset from the window's base and the access width; the MmioWindow
// pointer is the user data given at mapping time.
uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* window)
{
    return static_cast<MmioWindow*>(window)->read(static_cast<uint32_t>(offset), size);
}

void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* window)
{
    static_cast<MmioWindow*>(window)->write(static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
}

uint32_t read_register(uc_engine* uc, int reg)
{
    uint32_t value = 0;
    check(uc_reg_read(uc, reg, &value), "uc_reg_read");
    return value;
}

void write_register(uc_engine* uc, int reg, uint32_t value)
{
    check(uc_reg_write(uc, reg, &value), "uc_reg_write");
}

const int callee_saved[] = {UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,
                            UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11};

} // namespace

ThumbMachine::ThumbMachine()
{
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), "uc_open");
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "cpu model");
    // The stop page is filled with branches to themselves: a run that gets past the stop
    // address spins there until the instruction bound.
    check(uc_mem_map(uc, THUMB_RETURN_ADDRESS, 0x1000, UC_PROT_ALL), "uc_mem_map");
    std::vector<uint8_t> spin(0x1000);
    for (size_t i = 0; i < spin.size(); i += 2) {
        spin[i] = 0xFE;
        spin[i + 1] = 0xE7;
    }
    thumb_write(*this, THUMB_RETURN_ADDRESS, spin);
}

ThumbMachine::~ThumbMachine()
{
    uc_close(uc);
}

void thumb_map_ram(ThumbMachine& m, uint32_t base, uint32_t size)
{
    check(uc_mem_map(m.uc, base, size, UC_PROT_ALL), "uc_mem_map");
}

void thumb_map_device(ThumbMachine& m, uint32_t base, uint32_t size, MmioRead read, MmioWrite write)
{
    // The window lives in a std::list, so its address, handed to Unicorn as user data, survives
    // later windows being added; a vector could move it and leave Unicorn a dangling pointer.
    MmioWindow& window = m.windows.emplace_back(MmioWindow{std::move(read), std::move(write)});
    check(uc_mmio_map(m.uc, base, size, mmio_read, &window, mmio_write, &window), "uc_mmio_map");
}

void thumb_write(ThumbMachine& m, uint32_t address, const std::vector<uint8_t>& bytes)
{
    check(uc_mem_write(m.uc, address, bytes.data(), bytes.size()), "uc_mem_write");
}

std::vector<uint8_t> thumb_read(ThumbMachine& m, uint32_t address, size_t size)
{
    std::vector<uint8_t> bytes(size);
    check(uc_mem_read(m.uc, address, bytes.data(), size), "uc_mem_read");
    return bytes;
}

ThumbCall thumb_call(ThumbMachine& m, uint32_t entry, uint32_t stack_top, uint64_t max_instructions,
                     const std::vector<uint32_t>& args)
{
    const int arg_registers[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
    // Registers beyond the given arguments are zeroed, and arguments past the fourth are ignored.
    for (size_t i = 0; i < 4; ++i)
        write_register(m.uc, arg_registers[i], i < args.size() ? args[i] : 0);
    // Values the caller would find again in r4-r11 after the call.
    for (size_t i = 0; i < 8; ++i)
        write_register(m.uc, callee_saved[i], 0xC0DE0400u + static_cast<uint32_t>(i));
    write_register(m.uc, UC_ARM_REG_SP, stack_top);
    // Bit 0 keeps the return in Thumb state; emulation stops at the even address itself.
    write_register(m.uc, UC_ARM_REG_LR, THUMB_RETURN_ADDRESS | 1);

    ThumbCall call;
    // A timeout of 0 means no time limit, so only the instruction count bounds the run.
    uc_err err = uc_emu_start(m.uc, entry | 1, THUMB_RETURN_ADDRESS, 0, max_instructions);
    call.pc = read_register(m.uc, UC_ARM_REG_PC);
    call.r0 = read_register(m.uc, UC_ARM_REG_R0);
    char where[64];
    snprintf(where, sizeof where, " (pc 0x%08X)", call.pc);
    if (err != UC_ERR_OK) {
        call.problem = std::string("fault: ") + uc_strerror(err) + where;
        return call;
    }
    // Without a fault, stopping elsewhere means the instruction count ran out, for instance while
    // spinning on the stop page or in a wait loop.
    if (call.pc != THUMB_RETURN_ADDRESS) {
        call.problem = "did not return within " + std::to_string(max_instructions) + " instructions" + where;
        return call;
    }
    if (read_register(m.uc, UC_ARM_REG_SP) != stack_top) {
        call.problem = "returned with SP moved";
        return call;
    }
    for (size_t i = 0; i < 8; ++i)
        if (read_register(m.uc, callee_saved[i]) != 0xC0DE0400u + i) {
            call.problem = "returned with r" + std::to_string(4 + i) + " changed";
            return call;
        }
    call.returned = true;
    return call;
}

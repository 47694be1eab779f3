/*
 * Simulates the SPI controller and its DataFlash for tests, driven by the ThumbMachine's register
 * accesses. A TDR write starts a shift and selects the chip, and polls of SR count the shift down.
 * end_transfer then hands the byte to dataflash_exchange, which appends it to command and answers
 * by opcode. When the select rises, dataflash_release commits a page program and sets busy, which
 * later status bytes count down. Misuse is appended to faults and the run goes on.
 */
#include "blobs/sam_dataflash.h"

#include <cstdio>

namespace {

// Register offsets and bits of the controller.
constexpr uint32_t CR = 0x00, MR = 0x04, RDR = 0x08, TDR = 0x0C, SR = 0x10, CSR0 = 0x30;
constexpr uint32_t CR_SPIEN = 1u << 0, CR_SPIDIS = 1u << 1, CR_SWRST = 1u << 7, CR_LASTXFER = 1u << 24;
constexpr uint32_t MR_MSTR = 1u << 0, MR_PS = 1u << 1, MR_PCSDEC = 1u << 2;
constexpr uint32_t SR_RDRF = 1u << 0, SR_TDRE = 1u << 1, SR_TXEMPTY = 1u << 9, SR_SPIENS = 1u << 16;
constexpr uint32_t CSR_CPOL = 1u << 0, CSR_NCPHA = 1u << 1, CSR_CSAAT = 1u << 3;

// The DataFlash's status byte: ready in bit 7, the AT45DB161's density code in bits 5..2.
constexpr uint8_t STATUS_READY = 0x80, STATUS_DENSITY = 0x2C;

// Busy refuses every opcode but 0xD7; never_ready keeps it so for good.
bool dataflash_busy(const SamDataFlash& port)
{
    return port.busy > 0 || port.never_ready;
}

void fault(SamDataFlash& port, const char* format, unsigned value)
{
    char text[128];
    snprintf(text, sizeof text, format, value);
    port.faults.emplace_back(text);
}

// Bits 21..10 of the three address bytes pick the page and bits 9..0 the byte: 0x01 0x0C 0x05
// gives page 67, byte 5.
uint32_t command_address(const SamDataFlash& port)
{
    return static_cast<uint32_t>(port.command[1]) << 16 | port.command[2] << 8 | port.command[3];
}

// One byte on the bus while the DataFlash is selected: the byte it sends back.
uint8_t dataflash_exchange(SamDataFlash& port, uint8_t in)
{
    size_t index = port.command.size();
    port.command.push_back(in);
    uint8_t opcode = port.command[0];
    // While busy, other bytes read 0xFF, and the fault is logged once, on the opcode.
    if (opcode != 0xD7 && dataflash_busy(port)) {
        if (index == 0)
            fault(port, "command 0x%02X while the DataFlash is busy", opcode);
        return 0xFF;
    }
    switch (opcode) {
    case 0xD7:
        if (index == 0)
            return 0xFF;
        if (port.never_ready)
            return STATUS_DENSITY;
        if (port.busy > 0) {
            --port.busy;
            return STATUS_DENSITY;
        }
        return STATUS_READY | STATUS_DENSITY;
    case 0x82:
        // Data bytes fill buffer 1 from the start byte and wrap at the page end: starting at 526,
        // the third data byte lands at 0.
        if (index >= 4)
            port.buffer1[((command_address(port) & 0x3FF) + index - 4) % DATAFLASH_PAGE_SIZE] = in;
        return 0xFF;
    case 0xD2:
        // The opcode, three address bytes and four don't-care bytes come first, so data starts at
        // index 8.
        if (index < 8)
            return 0xFF;
        {
            uint32_t address = command_address(port);
            return port.pages[(address >> 10) & 0xFFF][((address & 0x3FF) + index - 8) % DATAFLASH_PAGE_SIZE];
        }
    default:
        if (index == 0)
            fault(port, "opcode 0x%02X unknown to the DataFlash", opcode);
        return 0xFF;
    }
}

// The chip select goes up: a page program starts.
void dataflash_release(SamDataFlash& port)
{
    port.selected = false;
    // Only a 0x82 command with the part idle programs; any other rising select just deselects.
    if (port.command.empty() || port.command[0] != 0x82 || dataflash_busy(port))
        return;
    if (port.command.size() < 4) {
        fault(port, "page program ended after %u bytes, inside its address", static_cast<unsigned>(port.command.size()));
        return;
    }
    uint32_t address = command_address(port);
    // Byte addresses 528..1023 fit the ten bits but lie past the page; the fault is logged and the
    // program still goes ahead.
    if ((address & 0x3FF) >= DATAFLASH_PAGE_SIZE)
        fault(port, "page program at byte %u, past the page", address & 0x3FF);
    unsigned page = (address >> 10) & 0xFFF;
    port.pages[page] = port.buffer1;
    port.programmed.push_back(page);
    port.busy = port.busy_after_program;
}

// The controller starts shifting the byte in TDR, selecting the DataFlash if its settings
// address it.
void start_transfer(SamDataFlash& port)
{
    port.shifting = true;
    port.tdr_full = false;
    port.shift = port.tdr;
    port.shift_reads_left = SHIFT_STATUS_READS;
    if ((port.mr & (MR_MSTR | MR_PS | MR_PCSDEC)) != MR_MSTR)
        fault(port, "mode register 0x%08X: not master with a fixed, undecoded chip select", port.mr);
    // Mode 0 is CPOL 0 with NCPHA 1 and mode 3 is the reverse, so the two bits must differ; bits
    // 7..4 must be 0 and bits 15..8 nonzero.
    bool mode_0_or_3 = ((port.csr0 & CSR_CPOL) != 0) != ((port.csr0 & CSR_NCPHA) != 0);
    if ((port.csr0 & 0xF0) != 0 || !mode_0_or_3 || (port.csr0 >> 8 & 0xFF) == 0)
        fault(port, "chip select 0 register 0x%08X: not 8-bit SPI mode 0 or 3 with a clock", port.csr0);
    if ((port.mr >> 16 & 1) != 0)
        return;                         // another chip select: the DataFlash does not see it
    // The command restarts only when the select falls, so bytes sent while it is held append to
    // one command.
    if (!port.selected) {
        port.selected = true;
        port.command.clear();
    }
}

void end_transfer(SamDataFlash& port)
{
    port.shifting = false;
    if (port.rdrf)
        fault(port, "received byte 0x%02X overwritten before RDR was read", port.rdr);
    port.rdr = port.selected ? dataflash_exchange(port, port.shift) : 0xFF;
    port.rdrf = true;
    // A byte queued in TDR during the shift starts at once, which keeps the select low between the
    // two bytes.
    if (port.tdr_full) {
        start_transfer(port);
        return;
    }
    if (port.selected && (port.release_after_transfer || (port.csr0 & CSR_CSAAT) == 0))
        dataflash_release(port);
    port.release_after_transfer = false;
}

uint32_t read_register(SamDataFlash& port, uint32_t offset)
{
    switch (offset) {
    case SR:
        if (port.controller_stuck)
            return 0;
        // The last counted poll completes the byte before the status is built, so that same read
        // already shows RDRF.
        if (port.shifting && --port.shift_reads_left == 0)
            end_transfer(port);
        return (port.rdrf ? SR_RDRF : 0) | (port.tdr_full ? 0 : SR_TDRE) |
               (port.tdr_full || port.shifting ? 0 : SR_TXEMPTY) | (port.enabled ? SR_SPIENS : 0);
    case RDR:
        port.rdrf = false;
        return port.rdr | (port.mr & 0xF0000);
    case MR:
        return port.mr;
    case CSR0:
        return port.csr0;
    default:
        fault(port, "read of SPI register 0x%02X", offset);
        return 0;
    }
}

void write_register(SamDataFlash& port, uint32_t offset, uint32_t value)
{
    switch (offset) {
    case CR:
        // Reset clears the mode and chip-select settings and any byte in flight, but not the
        // DataFlash's selection or command.
        if (value & CR_SWRST) {
            port.enabled = false;
            port.mr = port.csr0 = 0;
            port.tdr_full = port.shifting = port.rdrf = false;
        }
        if (value & CR_SPIEN)
            port.enabled = true;
        if (value & CR_SPIDIS)
            port.enabled = false;
        // With a byte queued or shifting, the select rises once the bytes in hand are out;
        // otherwise it rises at once.
        if (value & CR_LASTXFER) {
            if (port.tdr_full || port.shifting)
                port.release_after_transfer = true;
            else if (port.selected)
                dataflash_release(port);
        }
        break;
    case MR:
        port.mr = value;
        break;
    case CSR0:
        port.csr0 = value;
        break;
    case TDR:
        if (!port.enabled) {
            fault(port, "TDR written (0x%02X) with the controller disabled", value & 0xFF);
            break;
        }
        if (port.tdr_full)
            fault(port, "TDR written (0x%02X) before TDRE", value & 0xFF);
        port.tdr = static_cast<uint8_t>(value);
        port.tdr_full = true;
        // A stuck controller keeps the byte in TDR, so each later write faults as written before
        // TDRE.
        if (!port.shifting && !port.controller_stuck)
            start_transfer(port);
        break;
    default:
        fault(port, "write of SPI register 0x%02X", offset);
    }
}

} // namespace

// Both handlers log accesses other than 32 bits wide but still serve them.
void map_sam_dataflash(ThumbMachine& m, SamDataFlash& port)
{
    thumb_map_device(
        m, SAM_SPI_BASE, 0x1000,
        [&port](uint32_t offset, unsigned size) {
            if (size != 4)
                fault(port, "SPI register read %u bytes wide", size);
            return read_register(port, offset);
        },
        [&port](uint32_t offset, unsigned size, uint32_t value) {
            if (size != 4)
                fault(port, "SPI register written %u bytes wide", size);
            write_register(port, offset, value);
        });
}

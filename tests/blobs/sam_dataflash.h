// The Omnark's SPI controller (Atmel SAM3/SAM4 kind: the control, mode, data, status and chip
// select 0 registers) with an AT45DB161 DataFlash of 4096 pages of 528 bytes on chip select 0,
// seen from the device's side as a peripheral window of ThumbMachine.
//
// A transfer starts when TDR is written and ends after SHIFT_STATUS_READS reads of SR, which
// then show RDRF and TXEMPTY; RDR read earlier gives the previous byte. The chip select stays
// low between bytes only with CSAAT, and goes up after LASTXFER. The DataFlash takes
// 0x82 (program a page through buffer 1 with built-in erase, on the rising chip select),
// 0xD2 (read a page, after four don't-care bytes) and 0xD7 (status, repeated while selected;
// busy for busy_after_program status bytes after a program). Whatever a real part or the
// controller would not have taken is written to `faults`.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "blobs/thumb_runner.h"

constexpr uint32_t SAM_SPI_BASE = 0x40008000;
constexpr size_t DATAFLASH_PAGES = 4096;
constexpr size_t DATAFLASH_PAGE_SIZE = 528;
constexpr int SHIFT_STATUS_READS = 2;

struct SamDataFlash {
    // What a test may set up or break.
    std::vector<std::vector<uint8_t>> pages =
        std::vector<std::vector<uint8_t>>(DATAFLASH_PAGES, std::vector<uint8_t>(DATAFLASH_PAGE_SIZE, 0xFF));
    std::vector<uint8_t> buffer1 = std::vector<uint8_t>(DATAFLASH_PAGE_SIZE, 0xFF);
    long busy_after_program = 3;        // status bytes that read busy after a program
    bool never_ready = false;           // the status never shows ready
    bool controller_stuck = false;      // no transfer ever ends; SR reads 0

    // What happened.
    std::vector<std::string> faults;
    std::vector<unsigned> programmed;   // page numbers, in order
    long busy = 0;                      // status bytes still to read busy
    bool selected = false;              // chip select 0 low

    // The controller.
    bool enabled = false;
    uint32_t mr = 0, csr0 = 0;
    bool tdr_full = false, shifting = false, rdrf = false, release_after_transfer = false;
    uint8_t tdr = 0, shift = 0, rdr = 0;
    int shift_reads_left = 0;
    std::vector<uint8_t> command;       // the bytes the DataFlash took since it was selected
};

// Puts the controller at SAM_SPI_BASE.
void map_sam_dataflash(ThumbMachine& m, SamDataFlash& port);

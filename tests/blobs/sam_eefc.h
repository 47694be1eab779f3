// The enhanced embedded flash controller (EEFC) of Atmel's SAM4S and SAM E70/V7 chips with the
// flash behind it, seen from the device's side as two windows of ThumbMachine: the system
// controller's page (the controller's FMR, FCR, FSR and FRR; any other register written there,
// such as the watchdog's mode register, is noted in `system_writes`) and the flash at
// SAM_FLASH_BASE, whose reads give the flash and whose writes fill the latch buffer.
//
// Commands (FCR with key 0x5A; another key sets FCMDE and runs nothing): GETD (the descriptor
// in FRR), WP and EWP (the latch buffer programmed into the page: bits only go from 1 to 0
// without an erase), EPA (4, 8, 16 or 32 pages from a multiple of that count; 4 and 8 only in
// the two small sectors of the first 16 KiB, 32 not there), SLB/CLB, SGPB/CGPB/GGPB. A
// command on a locked region sets FLOCKE and changes nothing; an argument out of range sets
// FCMDE. FSR shows FRDY again after `busy_polls` reads (never, for a command started while
// `hangs`); FCMDE and FLOCKE clear when FSR is read or FCR written, FLERR when the next
// programming command starts. The latch buffer takes aligned 32-bit writes in ascending or
// descending order only, and is all ones after each programming command (not before the
// first). Whatever a real controller would not have taken
// (a command, a latch write or a flash read while busy, other access sizes) goes to `faults`.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "blobs/thumb_runner.h"

constexpr uint32_t SAM_FLASH_BASE = 0x00400000;
constexpr uint32_t SAM_FLASH_PAGE = 512;
constexpr uint32_t SAM_SYSTEM_CONTROLLER = 0x400E0000;     // the 8 KiB page the model answers
constexpr uint32_t EEFC_FSR_FRDY = 1u << 0, EEFC_FSR_FCMDE = 1u << 1, EEFC_FSR_FLOCKE = 1u << 2,
                   EEFC_FSR_FLERR = 1u << 3;

struct SamEefc {
    // What a test sets up or breaks.
    uint32_t eefc_base = 0;
    uint32_t flash_size = 0;
    uint32_t lock_region_size = 0;
    unsigned gpnvm_count = 0;
    std::vector<uint8_t> flash;         // flash_size bytes
    std::vector<bool> locked;           // one per lock region
    uint32_t gpnvm = 0;
    uint32_t fmr = 0;
    long busy_polls = 3;                // FSR reads that show busy after a command
    bool hangs = false;                 // the next command never ends: FRDY stays low
    bool verify_fails = false;          // every programming command ends with FLERR

    // What happened.
    std::vector<std::string> faults;
    std::vector<std::pair<uint8_t, uint32_t>> commands;     // FCMD and FARG of each FCR write with the key
    std::vector<std::pair<uint32_t, uint32_t>> system_writes;   // address, value

    // The controller.
    uint32_t errors = 0;                // FCMDE, FLOCKE, FLERR
    long busy = 0;
    std::vector<uint32_t> latch = std::vector<uint32_t>(SAM_FLASH_PAGE / 4, 0);
    int last_latch_word = -1;           // since the last command
    std::vector<uint32_t> result;       // what FRR gives next
    size_t result_next = 0;
};

// A controller at eefc_base with erased flash, nothing locked, no GPNVM bit set.
SamEefc make_sam_eefc(uint32_t eefc_base, uint32_t flash_size, uint32_t lock_region_size, unsigned gpnvm_count);
void map_sam_eefc(ThumbMachine& m, SamEefc& eefc);

// A device of the simulator as the link's peer, in virtual time. The device model is the one
// vtrel-sim serves on a pseudo-terminal or TCP; here every byte the link writes is handed to
// it as it arrives, what it sends is readable at once, its clock is the test's clock, and it
// ticks before every byte it takes and every read of the link (while the loader waits).
//
//     sim::Options opt;
//     opt.mode = "logger";
//     opt.signature = sim::SignatureArg{"M6012", "B", 0x100, 0x4FF, 1, 4, 0x40};
//     SimPeer logger(opt);                  // before link_open; detaches when destroyed
//     logger.peer.open();                   // the one scripted peer, with its record of writes
//     ... run the loader ...
//     std::vector<uint8_t> flash = logger.flash();
//
// Each open of the link counts as a new connection to the device (a half-typed command is
// forgotten), as on the pseudo-terminal. The line speed is not checked: a speed change of the
// device (the ARM applet's 19200) is only recorded, and so is a USB re-enumeration (there is no
// port table in virtual time).
#pragma once
#include <cstdint>
#include <vector>

#include "sim.h"
#include "support/scripted_peer.h"

struct SimPeer {
    sim::Options opt;    // the device keeps a reference: set it up before constructing
    ScriptedPeer peer{false};
    sim::Device device;
    unsigned device_baud = 0;               // the speed the device last said it talks at (0: any)
    std::vector<bool> re_enumerations;      // each time the device left the port table: comes back?

    explicit SimPeer(const sim::Options& options);
    SimPeer(const SimPeer&) = delete;
    SimPeer& operator=(const SimPeer&) = delete;

    // The device's whole flash as it writes it when it ends (its --memory-out file).
    std::vector<uint8_t> flash();
};

// The ROM monitor (SAM-BA) of the Atmel SAM chips in some Omnark loggers, reached when the
// logger's own boot-loader cannot be: its text commands, the RAM applets that run through a
// mailbox of 32-bit words at the applet's start + 0x40, and the whole sequence that puts the
// image into the chip's internal flash, makes the chip boot from flash and resets it.
//
// Nothing the monitor or the applets answer is checked: the logger coming back as a serial
// port afterwards is the only sign of success. Every command is one write on the link; the
// data of a Send data command is a second one.
#pragma once
#include <cstddef>
#include <cstdint>

#include "devices/blobs.h"

// The applet commands, in the order of the label and read-back tables.
enum SambaCommand { SAMBA_INIT, SAMBA_WRITE, SAMBA_GPNVM };

// One chip variant.
struct SambaTarget {
    uint32_t ram_base;
    uint32_t applet_address;   // both applets are loaded and started here
    uint32_t mailbox;          // applet_address + 0x40
    uint32_t flash_buffer;     // RAM that image data is sent to
    uint32_t chunk_size;       // largest single Send data command
    uint32_t write_window;     // most image bytes one WRITE puts into the flash
    uint32_t reset_register;   // the reset controller's control register
    DeviceBlob applet1;        // run through INIT only
    DeviceBlob applet2;        // the internal-flash applet: INIT, WRITE, GPNVM
    uint8_t mailbox_reads[3];  // words read back after each SambaCommand
};

// The row for an image's equipment code.
const SambaTarget& samba_target_for(uint16_t equipment_code);

void samba_write_word(uint32_t address, uint32_t value);
// The last four bytes that arrive within a fixed 100 ms, the first of them most significant.
uint32_t samba_read_word(uint32_t address);
void samba_send_data(uint32_t address, const uint8_t* data, size_t length);
void samba_go(uint32_t address);
// Fills the mailbox, starts the applet and reads the row's number of mailbox words back.
void samba_applet_call(SambaCommand command, uint32_t a0, uint32_t a1, uint32_t a2, const SambaTarget& target);
// Into RAM at applet_address followed by INIT (to_flash false), or into the flash from offset 0
// through the flash applet. False when Esc or a close request stopped it before a chunk.
bool samba_send(const uint8_t* data, size_t length, bool to_flash, const SambaTarget& target);
// The whole sequence on the open link: applets, primary_image from offset 0 to `highest`,
// boot from flash, reset. False, with the problem on status row 2 and nothing sent, when a
// replacement applet is refused; false with "User Aborted !!!" when Esc or a close request
// stopped it (the chip stays in its ROM monitor: neither the boot bit nor the reset is sent).
bool samba_program(uint16_t equipment_code);

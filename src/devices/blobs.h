// The device images built into the loader: code that the ARM loggers' boot-loaders are given
// to run. Each is committed as src/devices/blobs/<name>.bin beside its source and generator.
//
// Either can be replaced without a rebuild: when $VTREL_BLOBS names a folder that holds
// "<name>.bin", that file is used instead, after a size check.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t BOOT_BLOCK_SIZE = 512;          // MSP430 code for 0xFE00..0xFFFF
constexpr uint16_t BOOT_BLOCK_ADDRESS = 0xFE00;
constexpr size_t UNBRICK_ROUTINES_SIZE = 800;    // Thumb-2 code for the Omnark's RAM
constexpr uint32_t UNBRICK_ROUTINES_ADDRESS = 0x20001000;

// The applets for the ROM monitor (SAM-BA) of the Omnark's chips: for each chip a first applet
// run only through INIT and a flash applet (INIT, WRITE, GPNVM). Each fits in one of the
// monitor's Send data commands.
constexpr size_t SAMV7_APPLET_MAX = 0x8000;     // Cortex-M7, RAM at 0x20400000
constexpr size_t SAM4_APPLET_MAX = 0xA200;      // Cortex-M, RAM at 0x20000000
// The flash applet runs while the image is sent to the RAM after it: it must end before that
// buffer (0x20402980 and 0x20001C40, the applets being at 0x20401000 and 0x20001000).
constexpr size_t SAMV7_FLASH_APPLET_MAX = 0x1980;
constexpr size_t SAM4_FLASH_APPLET_MAX = 0xC40;

enum DeviceBlob {
    BLOB_BOOT_BLOCK,
    BLOB_UNBRICK_ROUTINES,
    BLOB_SAMV7_INIT,
    BLOB_SAMV7_FLASH,
    BLOB_SAM4_INIT,
    BLOB_SAM4_FLASH,
};

// The blob's bytes (the replacement from $VTREL_BLOBS when there is one). False when the
// replacement cannot be read or has the wrong size (the boot block and the unbrick routines
// must have exactly theirs, an applet from 1 byte to its maximum); *problem then names the
// file and why.
bool load_device_blob(DeviceBlob which, std::vector<uint8_t>* bytes, std::string* problem);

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

enum DeviceBlob { BLOB_BOOT_BLOCK, BLOB_UNBRICK_ROUTINES };

// The blob's bytes (the replacement from $VTREL_BLOBS when there is one). False when the
// replacement cannot be read or has the wrong size; *problem then names the file and why.
bool load_device_blob(DeviceBlob which, std::vector<uint8_t>* bytes, std::string* problem);

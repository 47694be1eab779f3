/*
 * Loaders for device families left out of this build: each shows its message on status row 3 and
 * returns 0 (false for select_radio_logger), while check_for_vigilorex shows nothing and returns
 * 1.
 */
#include "devices/not_built.h"

#include "console/screen.h"

namespace {
uint16_t not_available(const char* text)
{
    console_status(3, text);
    return 0;
}
}  // namespace

uint16_t load_usb_programmer() { return not_available("USB Programmer Not Available In This Build"); }
uint16_t load_peripheral() { return not_available("Peripheral Loader Not Available In This Build"); }
bool select_radio_logger() { return not_available("Radio Loader Not Available In This Build") != 0; }
uint16_t check_for_vigilorex() { return 1; }   // unknown: treat as a unit nearby, give up
uint16_t radio_download() { return not_available("Radio Loader Not Available In This Build"); }
uint16_t enter_radio_bootloader() { return not_available("Radio Loader Not Available In This Build"); }

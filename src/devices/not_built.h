// Loaders of device families that are not part of this build yet. Each says so on the
// screen and reports failure, so an attempt on such a device never ends as a success.
#pragma once
#include <cstdint>

uint16_t load_peripheral();
bool select_radio_logger();
uint16_t check_for_vigilorex();
uint16_t radio_download();
// 'B' radio logger: switch it into its boot-loader and run the radio download.
uint16_t enter_radio_bootloader();
// The external USB PIC programmer (the dispatcher's branch for PORT_USB_ICSP).
uint16_t load_usb_programmer();

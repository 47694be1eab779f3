// The session's options and state, filled from the command line and the prompts and read by
// every floor. The record lives here, at the bottom, so that no floor has to look upwards for
// it; the command line that fills it is parsed in session/options.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr uint16_t PORT_CONVERT_BIN = 10070;
constexpr uint16_t PORT_CHILD_HANDLE = 10072;
constexpr uint16_t PORT_CONVERT_HEX = 10073;
constexpr uint16_t PORT_USB_ICSP = 10085;
constexpr uint16_t PORT_CODE_SEARCH = 10083;   // -CS, replaced during parsing
constexpr uint16_t PORT_CODE_USB_ARM = 10080;  // -CP, replaced during parsing

constexpr int MAX_ARGUMENTS = 19;
constexpr int MAX_ARGUMENT_BYTES = 1000;       // each argument counted with its terminating zero
constexpr int MAX_INDIRECTION_CHARS = 499;
constexpr int MAX_IMAGE_PATH = 259;
constexpr uint32_t DEFAULT_BAUD = 19200;

constexpr const char* PRODUCT_NAME = "KVX Vantrel";
constexpr const char* PRODUCT_VERSION = "V4.14";

// `quiet`: -Q retries a failed load and skips the menu; -QX in addition never waits for a key
// and writes the final message to the error file.
constexpr uint16_t QUIET_OFF = 0;
constexpr uint16_t QUIET_RETRY = 1;
constexpr uint16_t QUIET_UNATTENDED = 2;
// `radio_serial` when the user reported the radio logger already in its boot-loader.
constexpr int32_t RADIO_SERIAL_IN_BOOT_LOADER = -1;

struct SessionOptions {
    uint16_t port = 0;
    std::string port_list;          // ",5,7"; empty when none
    bool has_port_list = false;
    uint32_t baud_rate = 0;
    uint16_t arm_target = 0;
    bool usb_serial = false;
    bool arm_debug = false;
    bool engineering_mode = false;
    bool dial_mode = false;
    bool modem_baud_fixed = false;
    uint32_t modem_baud = 0;
    std::FILE* phone_list = nullptr;
    bool unbrick = false;
    std::string image_file;         // at most MAX_IMAGE_PATH characters
    bool ram_load = false;
    int32_t radio_serial = 0;       // or RADIO_SERIAL_IN_BOOT_LOADER
    bool tile_windows = false;
    uint16_t quiet = 0;             // QUIET_OFF, QUIET_RETRY (-Q) or QUIET_UNATTENDED (-QX)
    bool read_code = false;
    bool read_ram = false;
    bool force_bll = false;
    uint16_t result_code = 0;
    bool debug_option = false;      // --debug: open the Debug Window at start
    bool list_call_failed = false;  // a call of the telephone-number list has failed
    bool copy_not_started = false;  // a port of -C<n>,<m>... has no copy loading it
};
extern SessionOptions options;

void options_reset();               // start values; a phone list still open is closed

// The window's caption: product name and version.
std::string caption_text();

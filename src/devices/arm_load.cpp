#include "devices/arm_load.h"

#include <algorithm>
#include <cstdio>

#include "console/keys.h"
#include "console/screen.h"
#include "devices/arm_frames.h"
#include "devices/arm_program.h"
#include "devices/blobs.h"
#include "devices/samba.h"
#include "image/image.h"
#include "link/link.h"
#include "link/paced.h"
#include "link/ports.h"
#include "load/load.h"
#include "platform/clock.h"
#include "platform/options.h"
#include "platform/session_end.h"

namespace {

// The descriptions the logger's USB serial function goes by, and the chip's ROM monitor's.
constexpr const char* LOGGER_NAME = "KVX Device";
constexpr const char* LOGGER_NAME_2 = "KVX Telvik";
constexpr const char* EVALUATION_KIT_NAME = "EVK1XXX";
constexpr const char* MONITOR_NAME = "AT91";
constexpr size_t PORT_DESCRIPTION_MAX = 255;

constexpr uint32_t SEARCH_TICK_MS = 200;
constexpr uint16_t OMNARK_TICKS_PER_SECOND = 5;   // progress ticks; other targets draw none
// The logger on a given port is asked for its identity after this text, sent slowly.
constexpr const char* POLL_TEXT = "......";
constexpr uint16_t POLL_CHAR_MS = 100;

constexpr uint16_t RETURN_SKIP_S = 10;            // the logger restarts before it is looked for
constexpr uint16_t RETURN_WAIT_S = 50;
constexpr uint16_t MONITOR_RETURN_WAIT_S = 60;
constexpr uint16_t MONITOR_SEARCH_S = 5;
constexpr uint16_t UNBRICK_PLUG_WAIT_S = 60;
constexpr uint32_t MONITOR_BAUD = 115200;
constexpr uint32_t OMNARK_FALLBACK_BAUD = 9600;
constexpr uint32_t HUB_FALLBACK_BAUD = 19200;
// Only the Omnark with its firmware in the external DataFlash can be recovered with -K.
constexpr uint16_t OMNARK_FAMILY = 138;
constexpr uint16_t OMNARK_EXTERNAL_FLASH_VARIANT = 2;
// A Kp8 Hub of variant 5 takes the images of variants 1 and 2.
constexpr uint16_t HUB_SHARED_VARIANT = 5;

constexpr const char* FOLLOW_ON_TEXT = "...LSOJJC";
constexpr uint32_t FOLLOW_ON_SETTLE_MS = 1000;
constexpr uint32_t FOLLOW_ON_STEPS = 400;
constexpr uint32_t FOLLOW_ON_STEP_MS = 100;
constexpr uint8_t END_PROGRAMMING = 0x2F;

void poll_text() { link_write_paced(POLL_TEXT, POLL_CHAR_MS, options.engineering_mode); }

bool hub_target() { return options.arm_target >= ARM_TARGET_KP8 && options.arm_target <= ARM_TARGET_KP8_BLOCKS; }

bool logger_matches_image()
{
    const UpdateHeader& h = update_header;
    if (h.fw_family == 0 || logger_info.hardware_id != h.fw_family)
        return false;
    if (logger_info.variant == h.fw_variant)
        return true;
    return hub_target() && logger_info.variant == HUB_SHARED_VARIANT && (h.fw_variant == 1 || h.fw_variant == 2);
}

// Asks for a key; false when the user pressed Esc or asked to close.
bool key_to_go_on()
{
    return wait_key() != KEY_ESC && !abort_requested();
}

// The -K procedure before the logger is looked for. False when the user gave up.
bool guide_unbrick()
{
    const UpdateHeader& h = update_header;
    console_status(2, "");
    if (h.fw_family != OMNARK_FAMILY || h.fw_variant != OMNARK_EXTERNAL_FLASH_VARIANT)
        end_session_now("Can Only Unbrick Omnark with External Atmel Flash");
    console_status(2, "Ensure Logger is Powered Down");
    console_status(3, "Press Enter When Ready");
    if (!key_to_go_on())
        return false;
    console_status(2, "Now Plug in the Logger USB Cable");
    if (!key_to_go_on())
        return false;
    console_status(2, "Waiting For Logger ...");
    wait_for_logger(false, 0, UNBRICK_PLUG_WAIT_S);
    return !abort_requested();
}

// The built-in image that this load will send, checked before anything goes to the logger:
// a replacement of the wrong size is refused here.
bool device_blob_usable()
{
    DeviceBlob blob;
    if (options.unbrick)
        blob = BLOB_UNBRICK_ROUTINES;
    else if (hub_target())
        blob = BLOB_BOOT_BLOCK;
    else
        return true;
    std::vector<uint8_t> bytes;
    std::string problem;
    if (load_device_blob(blob, &bytes, &problem))
        return true;
    console_status(2, problem.c_str());
    console_status(3, "Failed");
    return false;
}

// No logger found: in engineering mode, the chip's ROM monitor. The wait for the logger's
// return after it, in seconds; 0 when there is none (the reason is on status row 3).
uint16_t program_through_monitor()
{
    uint16_t monitor = 0;
    if (options.engineering_mode)
        monitor = wait_for_logger(true, MONITOR_SEARCH_S, MONITOR_SEARCH_S);
    if (monitor == 0 || !link_open(monitor, MONITOR_BAUD)) {
        console_status(3, "Can't Find Omnark !!!");
        return 0;
    }
    console_status(2, "Programming Device ...");
    console_status(3, "");
    const bool done = samba_program(update_header.fw_family);
    link_close();
    return done ? MONITOR_RETURN_WAIT_S : 0;
}

} // namespace

bool enumerate_ports(std::vector<uint16_t>* numbers, std::vector<std::string>* descriptions)
{
    numbers->clear();
    descriptions->clear();
    for (const PortEntry& e : port_list()) {
        if (e.unusable)
            continue;
        numbers->push_back(e.number);
        descriptions->push_back(e.description.substr(0, PORT_DESCRIPTION_MAX));
    }
    return true;
}

uint16_t find_port_by_name(const char* a, const char* b)
{
    std::vector<uint16_t> numbers;
    std::vector<std::string> descriptions;
    enumerate_ports(&numbers, &descriptions);
    for (size_t i = 0; i < numbers.size(); ++i)
        if (descriptions[i].find(a) != std::string::npos || descriptions[i].find(b) != std::string::npos)
            return numbers[i];
    return 0;
}

uint16_t port_has_name(const char* a)
{
    std::vector<uint16_t> numbers;
    std::vector<std::string> descriptions;
    enumerate_ports(&numbers, &descriptions);
    for (size_t i = 0; i < numbers.size(); ++i)
        if (numbers[i] == options.port && descriptions[i].find(a) != std::string::npos)
            return numbers[i];
    return 0;
}

uint16_t wait_for_logger(bool monitor_search, uint16_t skip, uint16_t seconds)
{
    // The Kp8 Hub of target 4 is not looked for: it is where it was programmed.
    if (options.arm_target == ARM_TARGET_KP8_BLOCKS)
        return options.port != 0 ? options.port : arm_link_port;
    const uint32_t per_second = options.arm_target == ARM_TARGET_OMNARK ? OMNARK_TICKS_PER_SECOND : 0;
    const uint32_t start = clock_ms();
    const uint32_t total_ms = uint32_t(seconds) * 1000;
    uint32_t tick = 0;
    uint32_t next_tick_ms = SEARCH_TICK_MS;
    while (clock_ms() - start < total_ms) {
        if (abort_requested())
            return 0;
        console_progress(3, tick, per_second * seconds, link_icon());
        uint16_t found = 0;
        if (monitor_search) {
            found = find_port_by_name(MONITOR_NAME, MONITOR_NAME);
        } else if (tick > per_second * skip) {
            if (options.usb_serial) {
                found = port_has_name(LOGGER_NAME);
                if (found == 0)
                    found = port_has_name(LOGGER_NAME_2);
            } else if (options.port != 0) {
                // A logger whose restart took its port away is asked again once it is back.
                if (!link_is_open())
                    link_open(options.port, options.baud_rate);
                poll_text();
                if (arm_get_info())
                    found = options.port;
            } else {
                found = find_port_by_name(LOGGER_NAME, EVALUATION_KIT_NAME);
                if (found == 0)
                    found = find_port_by_name(LOGGER_NAME_2, EVALUATION_KIT_NAME);
            }
        }
        if (found != 0)
            return found;
        const uint32_t until = std::min(next_tick_ms, total_ms);
        const uint32_t spent = clock_ms() - start;
        if (spent < until && !pause_unless_aborted(until - spent))
            return 0;
        ++tick;
        next_tick_ms += SEARCH_TICK_MS;
    }
    return 0;
}

uint16_t arm_load()
{
    const UpdateHeader& h = update_header;
    const FirmwareImage& image = primary_image;
    char text[96];
    if (h.fw_family != 0)
        std::snprintf(text, sizeof text, "FW-%03u-%03u V%u.%02u (%08X -> %08X)", h.fw_family, h.fw_variant,
                      h.version_major, h.version_minor, image.lowest, image.highest);
    else
        std::snprintf(text, sizeof text, "%08X -> %08X", image.lowest, image.highest);
    console_status(1, text);
    // A speed not chosen (-CS with a plain HEX image) is the usual one, also for every reopening.
    if (options.baud_rate == 0)
        options.baud_rate = DEFAULT_BAUD;

    if (!device_blob_usable())
        return 0;
    if (options.unbrick && !guide_unbrick()) {
        console_status(3, "User Aborted !!!");
        return 0;
    }

    uint16_t port = options.port;
    if (port == 0) {
        port = find_port_by_name(LOGGER_NAME, EVALUATION_KIT_NAME);
        if (port == 0)
            port = find_port_by_name(LOGGER_NAME_2, EVALUATION_KIT_NAME);
    }
    uint16_t return_wait_s = 0;
    if (port != 0 && link_open(port, options.baud_rate)) {
        // Every later reopening at another speed uses this port, also when it was found by
        // its description.
        arm_link_port = port;
        if (options.unbrick)
            arm_unbrick();
        if (options.port != 0)
            poll_text();
        if (!arm_get_info()) {
            uint32_t fallback = options.arm_target == ARM_TARGET_OMNARK ? OMNARK_FALLBACK_BAUD
                                : hub_target()                        ? HUB_FALLBACK_BAUD
                                                                      : 0;
            if (fallback != 0) {
                options.baud_rate = fallback;
                arm_reopen(fallback);
            }
            arm_get_info();
        }
        if (!options.arm_debug && !logger_matches_image()) {
            std::snprintf(text, sizeof text, "FW-%03u-%03u V%u.%02u", logger_info.hardware_id, logger_info.variant,
                          logger_info.version_major, logger_info.version_minor);
            console_status(2, text);
            console_status(3, "SIGNATURE ERROR!!");
            link_close();
            return 0;
        }
        if (!arm_program()) {
            link_close();
            console_status(3, "Can't Find Omnark !!!");
            return 0;
        }
        if (options.port == 0)
            link_close();
        return_wait_s = RETURN_WAIT_S;
    } else {
        return_wait_s = program_through_monitor();
        if (return_wait_s == 0)
            return 0;
    }

    uint16_t back = wait_for_logger(false, RETURN_SKIP_S, return_wait_s);
    if (back == 0) {
        console_status(3, "Can't Find Omnark !!!");
        return 0;
    }
    console_status(2, "");
    std::snprintf(text, sizeof text, "Successful Upload (Com%d)", back);
    console_status(3, text);
    return back;
}

uint16_t arm_follow_on_load()
{
    FirmwareImage& image = primary_image;
    if (!pause_unless_aborted(FOLLOW_ON_SETTLE_MS))
        return 0;
    console_progress(3, 0, image.highest, link_icon());
    link_write_paced(FOLLOW_ON_TEXT, POLL_CHAR_MS, options.engineering_mode);
    // The code range of the file's signature, its last row included.
    const uint32_t code_start = signature_code_start(image_info.file_signature);
    const uint32_t code_end = signature_code_end(image_info.file_signature);
    if (code_end < code_start || code_end >= IMAGE_SIZE)
        return 0;
    image.lowest = code_start;
    image.highest = code_end;
    if (abort_requested() || !arm_load_code())
        return 0;
    const uint8_t end = END_PROGRAMMING;
    arm_send_frame(&end, 1, nullptr, 0);
    console_status(2, "Programming Device ...");
    for (uint32_t step = 0; step < FOLLOW_ON_STEPS; ++step) {
        console_progress(3, step, FOLLOW_ON_STEPS, link_icon());
        if (!pause_unless_aborted(FOLLOW_ON_STEP_MS))
            break;
    }
    return 1;
}

// The older serial loggers with the hex-record boot-loader, over a direct cable or a modem
// call: call set-up, boot signature, signature check, erase, transfer, final report.
#include "devices/serial_logger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "console/keys.h"
#include "console/screen.h"
#include "devices/clock_probe.h"
#include "devices/arm_load.h"
#include "devices/not_built.h"
#include "image/image.h"
#include "link/link.h"
#include "link/modem.h"
#include "load/load.h"
#include "platform/clock.h"
#include "platform/options.h"
#include "platform/session_end.h"

namespace {

constexpr uint32_t MODEM_BAUD_PAGER = 2400;    // phone-list line starting with 'P'
constexpr uint32_t MODEM_BAUD_FAST = 9600;     // ... with 'G'
constexpr size_t COMPARED_BYTES_1 = 19;        // names and code start
constexpr size_t COMPARED_OFFSET_2 = 20;       // code end (flags and options are not compared)
constexpr size_t COMPARED_BYTES_2 = 3;

// Set when check_signature refused because the boot-loader is already current.
bool boot_loader_current = false;

void show_on_row2(const char* text) { console_status(2, text); }

// Reads the next number of the phone list and gives it to the call set-up. False when the
// run has ended (end of the list or a line that names no speed).
bool next_phone_number()
{
    std::string line;
    char first = 0;
    if (read_phone_list_line(options.phone_list, &line) && !line.empty())
        first = line[0];
    switch (first) {
    case 'P': case 'p':
        options.modem_baud = MODEM_BAUD_PAGER;
        break;
    case 'G': case 'g':
        options.modem_baud = MODEM_BAUD_FAST;
        break;
    default:
        // The end of the list ends the run; its exit code says whether any call failed.
        std::fclose(options.phone_list);
        options.phone_list = nullptr;
        options.result_code = options.list_call_failed ? 1 : 0;
        end_session(nullptr);
        return false;
    }
    options.modem_baud_fixed = true;
    line[0] = 'R';
    std::time_t now = wall_time();
    std::tm local{};
    localtime_r(&now, &local);
    upload_log_printf("%02u/%02u/%02u %02u:%02u:%02u %s - ", local.tm_mday, local.tm_mon + 1,
                      (local.tm_year + 1900) % 100, local.tm_hour, local.tm_min, local.tm_sec, line.c_str() + 1);
    set_call_target(line.c_str());
    return true;
}

// Sets up the call of a dialled load. False when the run cannot go on.
bool set_up_call()
{
    if (options.phone_list && !next_phone_number())
        return false;
    console_status(1, describe_signature(image_info.file_signature));
    if (call_text.size() > 1 && call_text[1] == 'F') {
        // A fixed line: no modem, the number is the link speed.
        uint32_t baud = static_cast<uint32_t>(std::strtoul(call_text.c_str() + 2, nullptr, 10));
        if (!link_open(options.port, baud)) {
            end_session("Cannot Connect!!");
            return false;
        }
        return true;
    }
    if (open_modem_link() != 0) {
        end_session("Com Port Unavailable");
        return false;
    }
    if (modem_connect(&show_on_row2, options.phone_list != nullptr) != CALL_CONNECTED) {
        modem_hangup();
        end_session("Cannot Connect!!");
        return false;
    }
    return true;
}

// In batch dialling the number's record line was begun at the call set-up; an attempt that
// ends before any transfer completes it with the reason on the screen, so the next number
// starts a line of its own.
void close_record_line(bool begun, const std::string& reason)
{
    if (begun)
        upload_log_printf("%s\n", reason.c_str());
}

// Esc or a close request before the transfer: the attempt ends with nothing more sent.
uint16_t aborted(bool record_begun)
{
    console_status(3, "User Aborted !!!");
    close_record_line(record_begun, "User Aborted !!!");
    return 0;
}

}  // namespace

uint16_t serial_logger_load(bool boot_pass)
{
    if (options.dial_mode && !set_up_call())
        return 0;
    const bool record_begun = options.dial_mode && options.phone_list != nullptr;

    ImageInfo& info = image_info;
    bool retried = false;
    for (;;) {
        if (abort_requested())
            return aborted(record_begun);
        console_status(1, describe_signature(info.file_signature));
        console_status(3, "");
        console_status(4, "");
        if (boot_pass || options.ram_load || info.orvanta_target)
            break;
        console_status(2, "Getting Boot Signature");
        if (read_logger_signature())
            break;
        console_status(3, "TIMEOUT !!!");
        if (info.fallback_baud == 0 || retried)
            break;
        std::swap(options.baud_rate, info.fallback_baud);
        link_open(options.port, options.baud_rate);
        retried = true;
        if (abort_requested())
            return aborted(record_begun);
    }
    // Esc pressed while the signature was read: the logger is not erased.
    if (abort_requested())
        return aborted(record_begun);

    std::string refusal;
    if (!check_signature(&refusal)) {
        close_record_line(record_begun, refusal);
        return boot_loader_current ? 1 : 0;
    }
    set_logger_clock();
    if (!boot_pass && !erase_logger()) {
        close_record_line(record_begun, console_row_trimmed(3));
        return 0;
    }

    char text[64] = "TIMEOUT !!!";
    uint16_t result;
    if (options.ram_load) {
        result = send_hex_file();
        std::snprintf(text, sizeof text, "%s", result ? "Successful RAM Load" : "Failed RAM Load");
    } else {
        result = send_image(boot_pass);
        if (result && info.header1_loaded) {
            load_image(0, false);
            result = arm_follow_on_load();
        }
        if (result) {
            if (info.logger_level)
                std::snprintf(text, sizeof text, "Successful Upload (Remote Upgradable V%u)", info.logger_level);
            else
                std::snprintf(text, sizeof text, "Successful Upload");
        }
    }
    if (abort_requested())
        std::snprintf(text, sizeof text, "User Aborted !!!");
    console_status(3, text);
    upload_log_printf("%s\n", text);
    console_beep();
    return result;
}

const char* describe_signature(const FirmwareSignature& s)
{
    static char text[160];
    const unsigned long lowest = primary_image.lowest;
    const unsigned long highest = primary_image.highest;
    if (options.ram_load) {
        std::snprintf(text, sizeof text, "RAM Load @ %u (%06lX -> %06lX)", options.baud_rate, lowest, highest);
        return text;
    }
    if (image_info.orvanta_target) {
        std::snprintf(text, sizeof text, "Orvanta @ %u (%06lX -> %06lX)", options.baud_rate, lowest, highest);
        return text;
    }
    char name[9] = {};
    std::memcpy(name, s.hw_name, 8);
    char suffix[9] = {};
    std::memcpy(suffix, s.hw_suffix, 8);
    suffix[std::strcspn(suffix, " ")] = 0;
    int n = std::snprintf(text, sizeof text, "%-9s%s", name, suffix);
    if (options.dial_mode) {
        n += std::snprintf(text + n, sizeof text - n, " @ %s", call_text.size() > 1 ? call_text.c_str() + 1 : "");
    } else if (s.options & 3) {
        n += std::snprintf(text + n, sizeof text - n, " @ %u", SPEED_OF_INDEX[s.options & 3]);
        image_info.fallback_baud = 0;   // the speed is known
    }
    if (n < static_cast<int>(sizeof text))
        std::snprintf(text + n, sizeof text - n, " (%06lX -> %06lX)",
                      static_cast<unsigned long>(signature_code_start(s)),
                      static_cast<unsigned long>(signature_code_end(s)));
    return text;
}

bool check_signature(std::string* reason)
{
    ImageInfo& info = image_info;
    boot_loader_current = false;
    auto refuse = [reason](int row, const char* text) {
        console_status(row, text);
        if (reason)
            *reason = text;
        return false;
    };
    info.logger_level = signature_level(info.logger_signature);
    if (!options.force_bll && info.logger_level >= info.required_level) {
        if (info.bll_image && !info.alt_section_loaded) {
            info.bll_image = 0;
            boot_loader_current = true;
            return refuse(2, "Boot Loader Update Not Required");
        }
        if (info.bll_image && info.alt_section_loaded)
            load_image(0, false);   // the logger needs only the main firmware
    } else if (options.dial_mode && info.logger_level == 0) {
        return refuse(2, "Logger Does Not Support Remote Reflash");
    }
    char text[200];
    std::snprintf(text, sizeof text, "Hardware: %s", describe_signature(info.logger_signature));
    console_status(2, text);

    const auto* file = reinterpret_cast<const uint8_t*>(&info.file_signature);
    const auto* logger = reinterpret_cast<const uint8_t*>(&info.logger_signature);
    if (std::memcmp(file, logger, COMPARED_BYTES_1) == 0 &&
        std::memcmp(file + COMPARED_OFFSET_2, logger + COMPARED_OFFSET_2, COMPARED_BYTES_2) == 0)
        return true;
    return refuse(3, "SIGNATURE ERROR!!");
}

void reset_serial_logger_state() { boot_loader_current = false; }

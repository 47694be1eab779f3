#include "session/session.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/dialogs.h"
#include "console/keys.h"
#include "console/renderer.h"
#include "console/screen.h"
#include "devices/clock_probe.h"
#include "image/image.h"
#include "link/link.h"
#include "link/ports.h"
#include "load/load.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "session/dispatch.h"
#include "session/options.h"
#include "session/state.h"

namespace {
constexpr uint32_t COPY_START_GAP_MS = 250;     // between the starts of two copies
constexpr uint32_t PORT_RETRY_PAUSE_MS = 500;   // before the port is tried again
constexpr int QUIET_LOAD_ATTEMPTS = 3;
constexpr uint32_t FINAL_FW_PAUSE_MS = 3000;    // before the final firmware of a two-stage load
constexpr size_t TITLE_MAX = 79;
constexpr long CFG_FLAGS_OFFSET = 86;           // ZR517.CFG: 16-bit flags; the bit of value 2 opens the Debug Window

bool is_special_port(uint16_t port)
{
    return port == PORT_CONVERT_BIN || port == PORT_CHILD_HANDLE || port == PORT_CONVERT_HEX || port == PORT_USB_ICSP;
}

void read_start_file()
{
    FilePtr f = open_file("ZR517.CFG", "rb");
    if (!f || std::fseek(f.get(), CFG_FLAGS_OFFSET, SEEK_SET) != 0)
        return;
    unsigned char b[2];
    if (std::fread(b, 1, 2, f.get()) == 2)
        debug_at_start = ((b[0] | b[1] << 8) & 2) != 0;
}

// A -QX among the refused arguments still asks for the error file.
[[noreturn]] void refuse_command_line(const std::vector<std::string>& args, const std::string& error)
{
    options.quiet = quiet_switch(args);
    refuse_run(error);
}

std::vector<std::string> command_line_arguments(int argc, char** argv)
{
    std::vector<std::string> args;
    std::string error;
    if (argc >= 2 && argv[1][0] == '@') {
        // The whole command-line text names the indirection file.
        std::string text = argv[1];
        for (int i = 2; i < argc; ++i)
            text += std::string(" ") + argv[i];
        if (!split_command_line(text, &args, &error))
            refuse_command_line(args, error);
        return args;
    }
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    if (!check_argument_limits(args, &error))
        refuse_command_line(args, error);
    return args;
}

// Long options of our own; the switch parser ignores them (their second character is '-').
void handle_long_options(const std::vector<std::string>& args)
{
    for (const std::string& a : args) {
        if (a == "--help") {
            std::fputs(usage_text().c_str(), stdout);
            process_exit(0);
        }
        if (a == "--version") {
            std::printf("vtrelw %s %s\n", PRODUCT_NAME, PRODUCT_VERSION);
            process_exit(0);
        }
        if (a == "--list-ports")
            process_exit(list_ports_main());
        if (a == "--debug")
            options.debug_option = true;
    }
}

void show_port_retry_or_end()
{
    uint32_t baud = options.baud_rate ? options.baud_rate : DEFAULT_BAUD;
    while (!link_open(options.port, baud)) {
        if (options.quiet == QUIET_UNATTENDED) {
            char msg[64];
            std::snprintf(msg, sizeof msg, "Com Port %d Not Available", options.port);
            end_session_now(msg);
        }
        console_status(3, "Port Not Available");
        console_status(4, "Press 'R' to Retry");
        int key = wait_key();
        if (key == 'R' || key == 'r') {
            console_status(3, "");
            console_status(4, "");
            sleep_ms(PORT_RETRY_PAUSE_MS);
            baud = options.baud_rate ? options.baud_rate : DEFAULT_BAUD;
            continue;
        }
        options.result_code = 1;
        end_session(nullptr);
    }
}
}  // namespace

uint16_t load_once();
bool list_load_advanced();

std::string window_title()
{
    std::string caption = caption_text();
    char buf[128];
    uint16_t port = options.port;
    if (port == PORT_USB_ICSP)
        std::snprintf(buf, sizeof buf, "%s USB", caption.c_str());
    else if (port == PORT_CONVERT_BIN)
        std::snprintf(buf, sizeof buf, "%s firmware.bin", caption.c_str());
    else if (port == PORT_CHILD_HANDLE)
        std::snprintf(buf, sizeof buf, "%s Child", caption.c_str());
    else if (port == PORT_CONVERT_HEX)
        std::snprintf(buf, sizeof buf, "%s firmware.hex", caption.c_str());
    else if (port != 0 && options.usb_serial)
        std::snprintf(buf, sizeof buf, "%s COM%u USB", caption.c_str(), port);
    else if (port != 0)
        std::snprintf(buf, sizeof buf, "%s COM%u", caption.c_str(), port);
    else
        std::snprintf(buf, sizeof buf, "%s", caption.c_str());
    std::string title = buf;
    if (options.has_port_list)
        title += " - Master";
    if (title.size() > TITLE_MAX)
        title.resize(TITLE_MAX);
    return title;
}

void close_session_link()
{
    if (link_is_open())
        drain_line();
    link_close();
}

int broadcast_key(int key)
{
    return key;
}

int start_copy(const std::string& command_line)
{
    (void)command_line;
    return -1;
}

// One load of a telephone-number list run. False when the load took no number from the list
// (a load that dials nobody): the list would never end, so the run ends instead.
bool list_load_advanced()
{
    long before = std::ftell(options.phone_list);
    load_once();
    return !options.phone_list || std::ftell(options.phone_list) != before;
}

uint16_t load_once()
{
    options.result_code = 0;
    console_status(1, "Reading File");
    bool want_alt = !(options.dial_mode || options.port == PORT_USB_ICSP || options.arm_target != 0);
    load_image(0, want_alt);
    if (options.dial_mode && image_info.bll_image)
        end_session_now("Cannot Remotely Update Boot Loader Code");
    if (options.port != 0 && image_info.peripheral_target != PERIPHERAL_USB_TRANSCEIVER &&
        image_info.peripheral_target != PERIPHERAL_VIGILOREX_4)
        prepare_target_link();
    uint16_t result = dispatch_load(false);
    if (!result || !image_info.bll_image)
        return result;
    result = dispatch_load(true);
    if (!result || !image_info.alt_section_loaded)
        return result;
    console_status(3, "Preparing For Final F/W");
    sleep_ms(FINAL_FW_PAUSE_MS);
    load_image(0, false);
    return dispatch_load(false);
}

void session_menu()
{
    int key = 0;
    if (abort_requested())
        return;
    bool reduced = options.port == PORT_USB_ICSP || options.arm_target != 0 || image_info.peripheral_target != 0 ||
                   image_info.radio_target != 0 || image_info.sonavelo_target != 0;
    while (key != KEY_ESC) {
        flush_keys();
        if (options.port == PORT_CONVERT_BIN)
            console_menu(4, {"Exit"});
        else if (reduced)
            console_menu(4, {"Load", "Exit"});
        else
            console_menu(4, {"Load", "Erase", "Exit"});
        if (options.phone_list) {
            key = 'L';
        } else {
            key = broadcast_key(wait_key());
            if (key == 0)
                key = broadcast_key(wait_key()) * 256;
            if (key < 256)
                key = std::toupper(key);
        }
        console_status(2, "");
        console_status(3, "");
        console_status(4, "");
        console_menu_hide();
        if (key == 'L' || key == KEY_F1) {
            if (options.port == PORT_CONVERT_BIN) {
                key = KEY_ESC;
            } else {
                options.radio_serial = 0;
                if (!options.phone_list)
                    load_once();
                else if (!list_load_advanced())
                    key = KEY_ESC;
            }
        } else if (key == 'E' || key == KEY_F2) {
            if (reduced)
                key = KEY_ESC;
            else
                erase_logger();
        } else if (key == KEY_F3) {
            key = KEY_ESC;
        }
        if (abort_requested())
            return;
    }
}

void session_main(int argc, char** argv)
{
    install_session_hooks();
    std::vector<std::string> args = command_line_arguments(argc, argv);
    handle_long_options(args);
    read_start_file();
    if (options.debug_option)
        debug_at_start = true;
    build_hex_table();
    // Said before the screen is up, where it stays readable after the run: a port the table
    // cannot give is "Not Available", and this says why.
    std::vector<std::string> port_warnings;
    port_table_read(&port_warnings);
    for (const std::string& w : port_warnings)
        std::fprintf(stderr, "vtrelw: %s\n", w.c_str());
    renderer = choose_renderer();
    install_close_signals();
    std::string caption = caption_text();
    console_open(caption.c_str());
    parse_options(args);
    // The terminal has no Close command to grey: a close request is a signal, taken at any
    // time. What quiet modes change is the Esc key, which then needs pressing three times.
    if (options.quiet != 0)
        input.close_disabled = true;
    console_set_title(window_title().c_str());
    if (options.has_port_list) {
        // Copies for the extra ports are started before this process opens its own port.
        for (size_t at = options.port_list.find(','); at != std::string::npos;
             at = options.port_list.find(',', at + 1)) {
            unsigned n = static_cast<unsigned>(std::strtoul(options.port_list.c_str() + at + 1, nullptr, 10));
            char cmd[400];
            std::snprintf(cmd, sizeof cmd, "vtrelw -n\"%s\" -c%u -t", options.image_file.c_str(), n);
            if (start_copy(cmd) != 0) {
                // This port will not be loaded: say so where the user can see it, and do not
                // let the run pass for a success.
                options.copy_not_started = true;
                trace_printf("Copy for COM%u not started\n", n);
                if (!renderer || std::strcmp(renderer->name, "plain") == 0)
                    std::fprintf(stderr, "vtrelw: no copy started for port %u; only port %u is loaded\n", n,
                                 options.port);
            }
            sleep_ms(COPY_START_GAP_MS);
        }
    }
    console_status(2, "Initialising Communication");
    if (!is_special_port(options.port) && !(options.arm_target != 0 && options.port == 0))
        show_port_retry_or_end();
    if (options.read_code || options.read_ram)
        read_back();
    image_info.fallback_baud = 0;
    if (options.quiet != 0 && options.phone_list) {
        // Unattended list: every number is called once; the end of the list ends the run.
        while (options.phone_list && !abort_requested() && list_load_advanced()) {
        }
    } else if (options.quiet != 0) {
        int attempts = options.engineering_mode ? 1 : QUIET_LOAD_ATTEMPTS;
        for (int i = 0; i < attempts; ++i) {
            load_once();
            if (options.result_code == 0 || abort_requested())
                break;
        }
        if (options.result_code != 0) {
            if (options.quiet == QUIET_UNATTENDED)
                end_session("Update Failure");
            if (abort_requested()) {
                console_status(3, "User Aborted !!!");
            } else {
                message_box("Update Failed.\n\nPlease check your connections and try again.", caption.c_str(),
                            BoxKind::Warning);
            }
        }
    } else {
        load_once();
        session_menu();
    }
    end_run();
}

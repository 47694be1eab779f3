// One load attempt: the loader is chosen from the port code and from what identification found
// out about the image. Each family's load lives with the family; a new loader plugs in here.
#include "session/dispatch.h"

#include "devices/arm_load.h"
#include "devices/not_built.h"
#include "devices/serial_logger.h"
#include "image/image.h"
#include "link/modem.h"
#include "platform/options.h"

namespace {

uint16_t finish(uint16_t result)
{
    if (options.dial_mode)
        modem_hangup();
    options.result_code = result ? 0 : 1;
    if (!result && options.dial_mode)
        options.list_call_failed = true;
    return result;
}

}  // namespace

uint16_t dispatch_load(bool boot_pass)
{
    const ImageInfo& info = image_info;
    uint16_t result;
    if (options.port == PORT_USB_ICSP) {
        result = load_usb_programmer();
    } else if (options.port == PORT_CONVERT_BIN) {
        result = export_bin();
    } else if (options.port == PORT_CONVERT_HEX) {
        result = export_hex();
    } else if (options.arm_target != 0) {
        result = arm_load();
    } else if (info.peripheral_target != 0) {
        result = load_peripheral();
    } else if (info.radio_target != 0) {
        result = 0;
        if (select_radio_logger()) {
            if (options.radio_serial == RADIO_SERIAL_IN_BOOT_LOADER)
                result = check_for_vigilorex() ? 0 : radio_download();
            else
                result = enter_radio_bootloader();
        }
    } else if (info.sonavelo_target) {
        primary_image.highest = 0xDFFF;
        result = 0;
        if (select_radio_logger() && !check_for_vigilorex())
            result = radio_download();
    } else {
        result = serial_logger_load(boot_pass);
    }
    return finish(result);
}

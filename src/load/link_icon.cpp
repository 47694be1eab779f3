/*
 * Picks the progress icon from the first link condition that holds, in this order.
 */
#include "image/image.h"
#include "load/load.h"
#include "platform/options.h"

int link_icon()
{
    if (image_info.radio_target)
        return 4;
    if (options.ram_load)
        return 3;
    if (options.dial_mode)
        return 2;
    if (options.port == PORT_USB_ICSP)
        return 3;
    if (options.baud_rate == 115200)
        return 3;
    return 1;
}

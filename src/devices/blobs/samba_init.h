/*
 * The first applet: prepares the chip for the flash applet that the loader sends next.
 *
 *   INIT (0x00)  arguments (communication type, trace level) are not used. Disables the
 *                watchdog, so that a long write is not cut short by a reset, and sets the
 *                flash wait states to FLASH_WAIT_STATES, keeping the mode register's other
 *                bits. Status APPLET_OK.
 *   any other    status APPLET_UNKNOWN_COMMAND; nothing is touched.
 */
#pragma once
#include "samba_applet.h"

__attribute__((section(".text.applet_entry")))
void applet_entry(void)
{
    uint32_t command = mailbox[MAILBOX_COMMAND];
    if (command != APPLET_INIT) {
        applet_done(command, APPLET_UNKNOWN_COMMAND);
        return;
    }
    REG(WDT_MR) = WDT_MR_WDDIS;
    REG(EEFC_FMR) = (REG(EEFC_FMR) & ~EEFC_FMR_FWS_MASK) | EEFC_FMR_FWS(FLASH_WAIT_STATES);
    applet_done(command, APPLET_OK);
}

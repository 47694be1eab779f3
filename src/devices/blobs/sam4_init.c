/* The first ROM monitor applet for the Omnark's SAM4S-kind chip. */
#define APPLET_ADDRESS  0x20001000u
#define EEFC_BASE       0x400E0A00u     /* EEFC0 */
#define WDT_BASE        0x400E1450u
#include "samba_init.h"

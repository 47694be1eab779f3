/* The first ROM monitor applet for the Omnark's Cortex-M7 chip (SAM V7/E70 kind). */
#define APPLET_ADDRESS  0x20401000u
#define EEFC_BASE       0x400E0C00u
#define WDT_BASE        0x400E1850u
#include "samba_init.h"

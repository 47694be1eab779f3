/* The flash ROM monitor applet for the Omnark's Cortex-M7 chip (SAM V7/E70 kind). The
   loader's buffer runs from 0x20402980 for up to 0x20000 bytes; the scratch area follows. */
#define APPLET_ADDRESS  0x20401000u
#define EEFC_BASE       0x400E0C00u
#define SCRATCH_ADDRESS 0x20424000u
#include "samba_flash.h"

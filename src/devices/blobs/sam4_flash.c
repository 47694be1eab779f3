/* The flash ROM monitor applet for the Omnark's SAM4S-kind chip, through EEFC0. The loader's
   buffer runs from 0x20001C40 for up to 0xA200 bytes; the scratch area follows, inside the
   smallest part's 64 KiB of RAM. */
#define APPLET_ADDRESS  0x20001000u
#define EEFC_BASE       0x400E0A00u     /* EEFC0 */
#define SCRATCH_ADDRESS 0x2000C000u
#include "samba_flash.h"

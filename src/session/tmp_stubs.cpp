// Stand-ins until the link, image and load code lands.
#include "console/renderer.h"
#include "console/screen.h"
#include "image/image.h"
#include "link/link.h"
#include "link/modem.h"
#include "link/ports.h"
#include "load/load.h"
#include "platform/process.h"
#include "session/session.h"
// Each definition is weak, so a strong definition of the same name elsewhere in the link takes its
// place.
#define W __attribute__((weak))
W const Renderer* tty_renderer() { return nullptr; }
W FirmwareImage primary_image;
W FirmwareImage second_image;
W ImageInfo image_info;
// Puts image_info back to a value-initialised ImageInfo.
W void image_info_reset() { image_info = ImageInfo{}; }
W int list_ports_main() { return 0; }

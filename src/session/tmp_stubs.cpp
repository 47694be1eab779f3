// Stand-ins until the image and load code lands.
#include "console/renderer.h"
#include "console/screen.h"
#include "image/image.h"
#include "link/link.h"
#include "link/modem.h"
#include "link/ports.h"
#include "load/load.h"
#include "platform/process.h"
#include "session/session.h"
#define W __attribute__((weak))
W uint16_t dispatch_load(bool) { console_status(3, "Loader not built"); return 0; }
W bool erase_logger() { return false; }
W void prepare_target_link() {}
W void drain_line() {}
W void read_back() { end_session("Read Failed!!!"); process_exit(1); }

// The conversion work of one `vtrelw -CI` / `-CF` run without the session around it: the image
// is read twice (option check and load step), then exported.
//   image_convert hex|bin <file>
#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "platform/process.h"
#include "session/options.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: image_convert hex|bin <file>\n");
        return 2;
    }
    const bool bin = std::strcmp(argv[1], "bin") == 0;
    options.image_file = argv[2];
    options.port = bin ? PORT_CONVERT_BIN : PORT_CONVERT_HEX;
    load_image(0, false);
    load_image(0, false);
    uint16_t ok = bin ? export_bin() : export_hex();
    return ok ? 0 : 1;
}

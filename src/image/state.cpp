/*
 * Puts identification and the container header back to start values; image bytes stay untouched.
 */
#include "image/state.h"

#include "image/image.h"

void reset_image_state()
{
    image_info_reset();
    update_header = UpdateHeader{};
}

// The process-wide records of the image floor and their owners:
//   image_info        image/image.h  what identification found out about the image
//   update_header     image/image.h  the container's last header block read
//   primary_image, second_image  image/image.h  the image bytes; every read clears and fills
//                                 them, so the reset leaves them as they are
//   text_buffer       image/image.h  scratch room of the HEX reader and writer
//   the open container, its key    image/update_file.cpp  only during read_update_file
//   written-page views             image/erase.cpp  what the fast clear knows of the image pages
#pragma once

// Identification and the container header back to their start values.
void reset_image_state();

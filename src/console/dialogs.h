// Modal boxes and prompts, drawn by the renderer.
#pragma once
#include <string>

#include "console/renderer.h"

int message_box_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
BoxAnswer message_box(const char* text, const char* caption, BoxKind kind);

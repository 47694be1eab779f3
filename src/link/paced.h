// Command words for devices that take them one character at a time: each character followed
// by a pause, the link back at full speed afterwards.
#pragma once
#include <cstdint>

// Writes `text` with `delay_ms` after each character, then leaves the link with no pause
// between characters. With `trace` the text also goes to the trace.
void link_write_paced(const char* text, uint16_t delay_ms, bool trace);

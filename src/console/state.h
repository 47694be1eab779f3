// The process-wide records of the console floor and their owners:
//   screen, trace     console/screen.h    the status cells, bars, buttons and the Debug Window
//   renderer          console/renderer.h  chosen by the session at start-up
//   help_key_action   console/renderer.h  what F11 shows; set by the session at start-up
//   debug_at_start    console/screen.h    the Debug Window opens with the window; the session
//   palette, hex_text console/screen.h    constant tables (hex_text built once at start-up)
//   input             console/keys.h      the key queue, close request, quiet-mode Esc count
//   forced-end texts  console/keys.cpp    what the third close signal restores; set by the
//                                         renderer that changed the terminal
//   renderer state    console/tty/*.cpp   the curses and plain renderers' own, set up by open
#pragma once

// Blank screen, no buttons, trace closed, no renderer and no help action, empty key queue.
void reset_console_state();

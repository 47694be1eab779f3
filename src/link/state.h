// The process-wide records of the link floor and their owners:
//   link_state        link/link.h   the open channel (descriptors, receive thread, test peer),
//                                   owned by link_open and link_close; char_delay_ms is set and
//                                   put back by the code that writes paced text
//   modem_call, call_text, call_state, call_connected, init_reply, hangup_command,
//   last_poll_tick    link/modem.h  the modem profile and the call in progress
//   built-in profiles link/modem_profile.cpp  which default profile files were written
#pragma once

// The modem profile and call forgotten, no pacing of written bytes. An open channel stays
// open: link_close ends it.
void reset_link_state();

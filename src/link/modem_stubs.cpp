// Stand-ins for the modem profiles and the call sequence until they are built: no modem can
// be opened or connected, so a dialled load ends with its "Cannot Connect" path.
#include <string>

#include "link/modem.h"

std::string call_text;

void set_call_target(const char* text) { call_text = text ? text : ""; }

int open_modem_link() { return 1; }

constexpr int CALL_NOT_CONNECTED = 1;

int modem_connect(void (*)(const char*), bool) { return CALL_NOT_CONNECTED; }

void modem_hangup() {}

// Modem profiles, call targets and the call sequence, as the dispatcher uses them.
#pragma once
#include <cstdint>
#include <string>

constexpr int CALL_CONNECTED = 0;

extern std::string call_text;                 // "R<number>..." as last given to set_call_target
void set_call_target(const char* text);
int open_modem_link();                        // nonzero: the modem's port could not be opened
int modem_connect(void (*status)(const char* text), bool from_list);
void modem_hangup();

#include "devices/arm_load.h"

bool enumerate_ports(std::vector<uint16_t>* numbers, std::vector<std::string>* descriptions)
{
    numbers->clear();
    descriptions->clear();
    return false;
}
uint16_t find_port_by_name(const char*, const char*) { return 0; }
uint16_t port_has_name(const char*) { return 0; }
uint16_t wait_for_logger(bool, uint16_t, uint16_t) { return 0; }
uint16_t arm_load() { return 0; }
uint16_t arm_follow_on_load() { return 0; }

// The choice of loader for one load attempt.
#pragma once
#include <cstdint>

// Runs the loader that the port code and the image's identification ask for, hangs up a
// dialled line and sets the result code. boot_pass: the boot-region pass of a two-stage load.
uint16_t dispatch_load(bool boot_pass);

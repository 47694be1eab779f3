// The load floor keeps no record between calls: the signature read's page buffer
// (load/memread.cpp) is scratch room, filled before every use. Nothing to reset.
#pragma once

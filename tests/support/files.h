// Whole files, byte for byte, for the unit and the end-to-end tests alike.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A file that cannot be read gives an empty result.
std::string read_text(const std::string& path);
std::vector<uint8_t> read_bytes(const std::string& path);
// Writes `text` as the whole file (the test fails when it cannot).
void write_text(const std::string& path, std::string_view text);

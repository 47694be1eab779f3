// Shared test helpers: exits that unwind back into the test, a clean process state, files,
// bytes and boot signatures.
//
// Every unit test runs with the exit hook (process_exit throws ProcessExit) and the virtual
// clock switched on when the test program starts; a fixture starts from a clean process with
// reset_process_state() (session/state.h), which also puts virtual time back to 0.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "session/state.h"
#include "support/files.h"

// Thrown by the exit hook in place of ending the process.
struct ProcessExit {
    int code;
};

// Runs fn and returns the exit code it ended with, or -1 when it returned normally.
template <class Fn>
int exit_code_of(Fn&& fn)
{
    try {
        fn();
    } catch (const ProcessExit& e) {
        return e.code;
    }
    return -1;
}

// A fresh empty folder under the system temp folder, made the current directory for the test;
// the previous current directory is restored by leave_temp_cwd().
std::string enter_temp_cwd();
void leave_temp_cwd();

inline std::string bytes_of(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }
size_t count_in(std::string_view text, std::string_view needle);   // overlaps included

// A boot signature: name and suffix padded with NUL to 8 bytes, 24-bit code range.
FirmwareSignature make_signature(const char* name, const char* suffix, uint32_t start, uint32_t end,
                                 uint8_t flags = 0, uint8_t opts = 0);
void set_code_range(FirmwareSignature& s, uint32_t start, uint32_t end);

// A blank image of `size` bytes with `signature` at `at` and its pointer at offset 4.
std::vector<uint8_t> image_with_signature(const FirmwareSignature& signature, uint32_t size, uint32_t at = 0x80);
// Writes `image` as an update container with one header of the given family.
void write_image_file(const std::string& path, const std::vector<uint8_t>& image, uint16_t family);

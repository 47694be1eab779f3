/*
 * Helpers shared by the unit tests. A global gtest environment installs an exit hook that throws
 * ProcessExit and switches on the virtual clock before any test runs. Entering and leaving a
 * temporary folder keeps the previous directory in saved_cwd. The remaining helpers build boot
 * signatures, images and update containers byte by byte.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/process.h"
#include "tools/updwriter.h"

namespace {
[[noreturn]] void throw_exit(int code) { throw ProcessExit{code}; }
std::string saved_cwd;

struct UnitTestProcess : ::testing::Environment {
    void SetUp() override
    {
        set_exit_hook(&throw_exit);
        clock_use_virtual(true);
    }
};
// Registered during static initialisation, so gtest runs its SetUp before the first test; gtest
// takes ownership of the environment.
const auto* const unit_test_process = ::testing::AddGlobalTestEnvironment(new UnitTestProcess);
}  // namespace

std::string enter_temp_cwd()
{
    char tmpl[] = "/tmp/vtrel-test-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    // There is one saved directory, so leave_temp_cwd returns to the directory from before the
    // latest enter_temp_cwd.
    saved_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    return dir;
}

void leave_temp_cwd()
{
    if (!saved_cwd.empty())
        std::filesystem::current_path(saved_cwd);
}

size_t count_in(std::string_view text, std::string_view needle)
{
    size_t n = 0;
    // The search resumes one character past each hit, so overlaps count: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

void set_code_range(FirmwareSignature& s, uint32_t start, uint32_t end)
{
    for (int i = 0; i < 3; ++i) {
        // The range is stored as 24-bit little-endian: 0x012345 becomes 0x45, 0x23, 0x01, and any
        // higher byte is dropped.
        s.code_start[i] = static_cast<uint8_t>(start >> (8 * i));
        s.code_end[i] = static_cast<uint8_t>(end >> (8 * i));
    }
}

FirmwareSignature make_signature(const char* name, const char* suffix, uint32_t start, uint32_t end,
                                 uint8_t flags, uint8_t opts)
{
    FirmwareSignature s{};
    // At most 8 bytes are copied, with no terminator; the rest stays zero from s{}, so an
    // 8-character name fills the field with no NUL.
    std::memcpy(s.hw_name, name, std::min<size_t>(8, std::strlen(name)));
    std::memcpy(s.hw_suffix, suffix, std::min<size_t>(8, std::strlen(suffix)));
    set_code_range(s, start, end);
    s.flags = flags;
    s.options = opts;
    return s;
}

std::vector<uint8_t> image_with_signature(const FirmwareSignature& signature, uint32_t size, uint32_t at)
{
    std::vector<uint8_t> image(size, 0xFF);
    // Bytes 4-7 hold `at` little-endian, so size must cover offset 8 and at + sizeof signature.
    for (int i = 0; i < 4; ++i)
        image[4 + i] = static_cast<uint8_t>(at >> (8 * i));
    std::memcpy(image.data() + at, &signature, sizeof signature);
    return image;
}

void write_image_file(const std::string& path, const std::vector<uint8_t>& image, uint16_t family)
{
    // One section covering image[0 .. size-1] with variant 1; section_from_bytes leaves out rows
    // that are all 0xFF, and the image must not be empty.
    auto header = updwriter::simple_header(family, 1, updwriter::section_from_bytes(image.data(), 0,
                                                                                    static_cast<uint32_t>(image.size() - 1)));
    updwriter::write_container(path, {header});
}

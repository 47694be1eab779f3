// A simulated logger with a signed 32 KiB image ready to load, for the end-to-end tests.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "tools/updwriter.h"

namespace e2e {
constexpr uint32_t CODE_END = 0x7FFF;
constexpr uint32_t SIG_AT = 0x100;
constexpr int PORT = 5;

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A signed image of 32 KiB: signature pointer at 4, the signature at 0x100, code up to the
// last byte of the code range (0x7FFF), a blank gap at 0x4000.
// flags bit 0: remote-upgradable, bit 1: boot-loader loader; seed varies the code bytes.
inline std::vector<uint8_t> signed_image(const char* name, uint8_t options, uint8_t flags = 0x01, uint8_t seed = 7)
{
    std::vector<uint8_t> img(CODE_END + 1, 0xFF);
    for (uint32_t i = 0; i <= CODE_END; ++i)
        img[i] = static_cast<uint8_t>((i * seed + (i >> 8) * 3) & 0xFF);
    img[CODE_END] = 0x5A;   // never 0xFF: the last byte of the code is always data
    for (uint32_t i = 0x4000; i < 0x4100; ++i)
        img[i] = 0xFF;   // a gap that must stay blank
    img[4] = SIG_AT & 0xFF;
    img[5] = SIG_AT >> 8;
    img[6] = img[7] = 0;
    uint8_t* s = &img[SIG_AT];
    for (int i = 0; i < 16; ++i)
        s[i] = 0;
    for (int i = 0; name[i] && i < 8; ++i)
        s[i] = static_cast<uint8_t>(name[i]);
    s[8] = 'A';
    s[16] = s[17] = s[18] = 0;      // code_start 0
    s[19] = flags;
    s[20] = CODE_END & 0xFF;
    s[21] = CODE_END >> 8;
    s[22] = 0;
    s[23] = options;
    return img;
}

struct Bench {
    TempDir dir;
    Sim sim;
    std::vector<uint8_t> image;

    bool start(const std::vector<std::string>& extra, const char* logger_name = "M9TEST", uint8_t options = 0x02)
    {
        image = signed_image("M9TEST", options);
        write_text(dir.file("fw.hex"), hex_from_image(image));
        std::vector<std::string> args{"--port-number", std::to_string(PORT), "--comports", dir.file("COMPORTS.INI"),
                                      "--memory-out", dir.file("flash.bin"), "--ram-out", dir.file("ram.bin"),
                                      "--wire-log", dir.file("wire.json"), "--max-seconds", "200"};
        char sig[96];
        std::snprintf(sig, sizeof sig, "%s,A,0,0x%X,1,0x%X,0x%X", logger_name, CODE_END, options, SIG_AT);
        args.push_back("--signature");
        args.push_back(sig);
        bool has_mode = false, has_baud = false;
        for (const auto& a : extra) {
            has_mode = has_mode || a == "--mode";
            has_baud = has_baud || a == "--baud";
        }
        if (!has_mode) {
            args.push_back("--mode");
            args.push_back("logger");
        }
        if (!has_mode && !has_baud && (options & 3) == 2) {
            // A logger on the cable: the signature names 19200 bit/s, and a port opened at
            // another speed garbles every byte. (Behind a modem the modem sets the speed.)
            args.push_back("--baud");
            args.push_back("19200");
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return sim.start(args, dir.path);
    }

    RunResult load(const std::vector<std::string>& args, RunOptions opt = {})
    {
        opt.cwd = dir.path;
        if (opt.timeout_s == 60)
            opt.timeout_s = 120;
        return run_vtrelw(args, opt);
    }

    std::string wire()
    {
        sim.stop();
        return read_text(dir.file("wire.json"));
    }

    // The logger's flash holds the image over its whole code range, its last row included;
    // the loader clears only the boot-loader-loader bit of the signature's flags.
    void expect_flash_holds_image()
    {
        std::string flash = read_text(dir.file("flash.bin"));
        ASSERT_GE(flash.size(), image.size());
        size_t bad = 0;
        for (uint32_t i = 0; i <= CODE_END; ++i) {
            const uint8_t want = i == SIG_AT + 19 ? static_cast<uint8_t>(image[i] & ~0x02) : image[i];
            if (static_cast<uint8_t>(flash[i]) != want)
                ++bad;
        }
        EXPECT_EQ(bad, 0u) << "bytes differing from the image";
    }

    // The logger's RAM holds every row of the HEX file that holds data.
    void expect_ram_holds_image()
    {
        std::string ram = read_text(dir.file("ram.bin"));
        ASSERT_GE(ram.size(), image.size());
        size_t bad = 0;
        for (uint32_t row = 0; row + 16 <= image.size(); row += 16) {
            if (std::all_of(&image[row], &image[row] + 16, [](uint8_t v) { return v == 0xFF; }))
                continue;   // not in the file
            for (uint32_t i = row; i < row + 16; ++i)
                bad += static_cast<uint8_t>(ram[i]) != image[i];
        }
        EXPECT_EQ(bad, 0u) << "RAM bytes differing from the file";
    }
};

// An update container of one header: the image as its main section, and optionally an
// alternative section.
inline bool write_update_file(const std::string& path, uint16_t family, const std::vector<uint8_t>& main_image,
                              const std::vector<uint8_t>* alt_image = nullptr)
{
    updwriter::Header h = updwriter::simple_header(
        family, 1, updwriter::section_from_bytes(main_image.data(), 0, static_cast<uint32_t>(main_image.size() - 1)));
    h.version_major = 3;
    h.version_minor = 7;
    if (alt_image)
        h.alt = updwriter::section_from_bytes(alt_image->data(), 0, static_cast<uint32_t>(alt_image->size() - 1));
    return updwriter::write_container(path, {h});
}

// The command words of the wire log in the order the logger took them.
inline std::vector<std::string> wire_commands(const std::string& wire)
{
    std::vector<std::string> words;
    for (size_t at = wire.find("\"word\":\""); at != std::string::npos; at = wire.find("\"word\":\"", at)) {
        at += 8;
        words.push_back(wire.substr(at, wire.find('"', at) - at));
    }
    return words;
}

}  // namespace e2e

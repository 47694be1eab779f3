// A simulated ARM logger found through the port table of its own folder, an update container
// for it, and checks of what landed in its memory.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "tools/updwriter.h"

namespace e2e {

// A code image with logger addresses as offsets: 0xFF outside lowest..highest, data inside,
// its first and last bytes never 0xFF.
inline std::vector<uint8_t> arm_code_image(uint32_t lowest, uint32_t highest, uint8_t seed = 11)
{
    std::vector<uint8_t> image(highest + 1, 0xFF);
    for (uint32_t a = lowest; a <= highest; ++a)
        image[a] = static_cast<uint8_t>((a * seed + (a >> 8)) % 0xFF);
    image[lowest] = 0xC3;
    image[highest] = 0x3C;
    return image;
}

// An update container of one header, version 3.07, whose main section is image[lowest..highest].
inline bool write_arm_container(const std::string& path, uint16_t family, uint16_t variant,
                                const std::vector<uint8_t>& image, uint32_t lowest, uint32_t highest)
{
    updwriter::Header h =
        updwriter::simple_header(family, variant, updwriter::section_from_bytes(image.data(), lowest, highest));
    h.version_major = 3;
    h.version_minor = 7;
    return updwriter::write_container(path, {h});
}

// Bytes of `file` from `at` on that differ from `want` (the whole of it); a short file counts
// every missing byte.
inline size_t bytes_differing(const std::string& file, size_t at, const std::vector<uint8_t>& want)
{
    std::vector<uint8_t> got = read_bytes(file);
    size_t bad = 0;
    for (size_t i = 0; i < want.size(); ++i)
        bad += at + i >= got.size() || got[at + i] != want[i];
    return bad;
}

// The simulated ARM boot-loader (--mode arm) in a folder of its own, entered in that folder's
// port table; the loader runs there with VTREL_COMPORTS naming the table.
struct ArmBench {
    TempDir dir;
    Sim sim;

    std::string table() const { return dir.file("COMPORTS.INI"); }

    // Lines put into the port table before the logger enters its own.
    bool start(unsigned port_number, const std::vector<std::string>& extra, const std::string& other_ports = "")
    {
        write_text(table(), other_ports);
        std::vector<std::string> args{"--mode",         "arm",
                                      "--port-number",  std::to_string(port_number),
                                      "--comports",     table(),
                                      "--memory-out",   dir.file("memory.bin"),
                                      "--dataflash-out", dir.file("dataflash.bin"),
                                      "--wire-log",     dir.file("wire.json"),
                                      "--max-seconds",  "200"};
        args.insert(args.end(), extra.begin(), extra.end());
        return sim.start(args, dir.path);
    }

    RunResult load(const std::vector<std::string>& args, RunOptions opt = {})
    {
        opt.cwd = dir.path;
        opt.env["VTREL_COMPORTS"] = table();
        if (opt.timeout_s == 60)
            opt.timeout_s = 150;
        return run_vtrelw(args, opt);
    }

    std::string wire()
    {
        sim.stop();
        return read_text(dir.file("wire.json"));
    }
};

// Runs body(0) .. body(n - 1) at the same time, for cases that spend most of their time
// waiting for a logger to come back.
inline void in_parallel(size_t n, const std::function<void(size_t)>& body)
{
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i)
        threads.emplace_back(body, i);
    for (auto& t : threads)
        t.join();
}

}  // namespace e2e

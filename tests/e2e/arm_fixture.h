// A simulated ARM logger's USB boot-loader on a pseudo-terminal, listed in the test's own port
// table; update containers for it; readers for what it took: its memory and the request frames
// of its wire log.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "tools/updwriter.h"

namespace e2e {

// An image byte that is never 0xFF, so every byte of a range shows whether it was written.
inline uint8_t arm_pattern(uint32_t i) { return static_cast<uint8_t>((i * 131 + 17) % 251); }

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

// The simulated ARM boot-loader (--mode arm) in a folder of its own, entered in that folder's
// port table; the loader runs there with VTREL_COMPORTS naming the table.
struct ArmBench {
    TempDir dir;
    Sim sim;

    std::string comports() const { return dir.file("COMPORTS.INI"); }

    // `other_ports`: lines put into the port table before the logger enters its own. The memory
    // image (3 MiB from --memory-base), the DataFlash and the wire log go into the test's folder;
    // `extra` adds the identity, speed, target, faults and so on.
    bool start(unsigned port_number, const std::vector<std::string>& extra, const std::string& other_ports = "")
    {
        write_text(comports(), other_ports);
        std::vector<std::string> args{"--mode", "arm", "--port-number", std::to_string(port_number),
            "--comports", comports(), "--memory-out", dir.file("memory.bin"), "--dataflash-out",
            dir.file("dataflash.bin"), "--wire-log", dir.file("wire.json"), "--max-seconds", "250"};
        args.insert(args.end(), extra.begin(), extra.end());
        return sim.start(args, dir.path);
    }

    RunResult load(const std::vector<std::string>& args, RunOptions opt = {})
    {
        opt.cwd = dir.path;
        opt.env["VTREL_COMPORTS"] = comports();
        if (opt.timeout_s == 60)
            opt.timeout_s = 150;
        return run_vtrelw(args, opt);
    }

    // Ends the simulator; its wire log.
    std::string wire()
    {
        sim.stop();
        return read_text(dir.file("wire.json"));
    }

    // The memory image written when the simulator ended (call wire() first).
    std::vector<uint8_t> memory() const { return read_bytes(dir.file("memory.bin")); }
};

inline uint32_t arm_le32(const std::vector<uint8_t>& p, size_t at)
{
    return p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t(p[at + 3]) << 24;
}

// The payloads of the request frames the logger took whole (checksum correct), in order.
inline std::vector<std::vector<uint8_t>> arm_requests(const std::string& wire)
{
    std::vector<std::vector<uint8_t>> out;
    const std::string tag = "\"dir\":\"rx\",\"hex\":\"";
    for (size_t i = wire.find(tag); i != std::string::npos; i = wire.find(tag, i + 1)) {
        const size_t from = i + tag.size(), end = wire.find('"', from);
        if (wire.compare(end, 18, "\",\"check_ok\":true,") != 0)
            continue;
        std::vector<uint8_t> p;
        for (size_t k = from; k + 1 < end; k += 2)
            p.push_back(static_cast<uint8_t>(std::stoul(wire.substr(k, 2), nullptr, 16)));
        out.push_back(p);
    }
    return out;
}

// One line per request: "write 80004000 512" and "read 80004000 512" with the address as the
// request carries it, "34 +1024" for an applet of 1024 bytes, the payload in hex for the other
// commands ("2701"). `with_length`: write requests carry a length field.
inline std::vector<std::string> arm_summary(const std::vector<std::vector<uint8_t>>& requests, bool with_length = true)
{
    std::vector<std::string> out;
    for (const std::vector<uint8_t>& p : requests) {
        char line[64];
        if ((p[0] == 0x22 || p[0] == 0x23) && p.size() >= 5) {
            const size_t n =
                p[0] == 0x22 ? size_t(p.size() >= 7 ? p[5] | p[6] << 8 : 0) : p.size() - (with_length ? 7 : 5);
            std::snprintf(line, sizeof line, "%s %08X %zu", p[0] == 0x23 ? "write" : "read", arm_le32(p, 1), n);
        } else if (p[0] == 0x34) {
            std::snprintf(line, sizeof line, "34 +%zu", p.size() - 1);
        } else {
            std::string hex;
            for (uint8_t b : p) {
                std::snprintf(line, sizeof line, "%02X", b);
                hex += line;
            }
            out.push_back(hex);
            continue;
        }
        out.push_back(line);
    }
    return out;
}

// The summary lines of a transfer of `count` bytes from `address` in `chunk`-byte steps.
inline std::vector<std::string> arm_steps(const char* what, uint32_t address, uint32_t count, uint32_t chunk)
{
    std::vector<std::string> out;
    for (uint32_t done = 0; done < count; done += chunk) {
        char line[64];
        std::snprintf(
            line, sizeof line, "%s %08X %u", what, address + done, count - done < chunk ? count - done : chunk);
        out.push_back(line);
    }
    return out;
}

// How many of image[from .. to] differ from memory[memory_at + from .. memory_at + to]; bytes
// past the end of a memory too short count as differing.
inline size_t arm_bytes_differing(const std::vector<uint8_t>& memory, uint32_t memory_at,
    const std::vector<uint8_t>& image, uint32_t from, uint32_t to)
{
    size_t bad = 0;
    for (uint32_t i = from; i <= to; ++i)
        bad += memory_at + i >= memory.size() || memory[memory_at + i] != image[i];
    return bad;
}

// Bytes of `file` from `at` on that differ from `want` (the whole of it); a short file counts
// every missing byte.
inline size_t bytes_differing(const std::string& file, size_t at, const std::vector<uint8_t>& want)
{
    return want.empty() ? 0 : arm_bytes_differing(read_bytes(file), static_cast<uint32_t>(at), want, 0,
                                                   static_cast<uint32_t>(want.size() - 1));
}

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

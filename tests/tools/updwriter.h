// Test tool: builds .upd update containers from a description (families, variants, versions,
// sections, keys) and can build them wrong on purpose (bad header checksum, bad record check
// byte, sections shorter or longer than their header says, broken chains, newer formats).
//
// Header-only, so unit tests, end-to-end tests and fuzz targets can all include it.
//
// File layout written: for each header, a 256-byte header block, then its main, alternative
// and second sections one after the other; next_header of a block points just past its last
// section (0 for the last header). Section offsets count from the start of their block.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace updwriter {

struct Record {
    uint8_t type = 0;                  // 0 data, 1 end, 4 extended address, others are skipped
    std::vector<uint8_t> payload;      // plain payload without the check byte
    bool bad_check = false;            // write a check byte that makes the record fail
    int length_override = -1;          // write this L instead of payload + 3 (0..255)
    bool omit_check = false;           // write no check byte (for L = 3 records: payload is it)
};

// A data record: 16-bit address (little-endian in the payload), then the data.
inline Record data_record(uint16_t address, const std::vector<uint8_t>& data)
{
    Record r;
    r.type = 0;
    r.payload = {uint8_t(address), uint8_t(address >> 8)};
    r.payload.insert(r.payload.end(), data.begin(), data.end());
    return r;
}

// An extended address record: the upper 16 bits of the address, big-endian in bytes 2-3.
inline Record extended_record(uint16_t upper)
{
    Record r;
    r.type = 4;
    r.payload = {0, 0, uint8_t(upper >> 8), uint8_t(upper)};
    return r;
}

// An end record: two unused bytes, then the check byte. (A record whose payload is the check
// byte alone ends a section without being counted.)
inline Record end_record()
{
    Record r;
    r.type = 1;
    r.payload = {0, 0};
    return r;
}

using Section = std::vector<Record>;

// Data records of `record_size` bytes for image[from .. to], with extended address records at
// each 64 KiB step; rows that are all 0xFF are left out. Ends with an end record.
inline Section section_from_bytes(const uint8_t* image, uint32_t from, uint32_t to,
                                  uint32_t record_size = 16, bool with_end = true)
{
    Section s;
    uint32_t upper = 0;
    for (uint32_t a = from; a <= to; a += record_size) {
        uint32_t n = std::min<uint32_t>(record_size, to - a + 1);
        bool blank = true;
        for (uint32_t i = 0; i < n; ++i)
            blank = blank && image[a + i] == 0xFF;
        if (blank)
            continue;
        if ((a >> 16) != upper) {
            upper = a >> 16;
            s.push_back(extended_record(uint16_t(upper)));
        }
        s.push_back(data_record(uint16_t(a), std::vector<uint8_t>(image + a, image + a + n)));
    }
    if (with_end)
        s.push_back(end_record());
    return s;
}

struct Header {
    uint16_t fw_family = 0;
    uint16_t fw_variant = 0;
    uint8_t format_version = 1;
    uint8_t version_major = 1;
    uint8_t version_minor = 0;
    uint16_t scramble_key = 0x5AC3;
    uint16_t header_length = 256;      // 20 .. 256 bytes covered by the checksum
    Section main, alt, second;
    // Faults.
    bool bad_checksum = false;         // header words do not add up to 0
    bool bad_magic = false;            // the block does not start with the magic text
    int32_t main_length_delta = 0;     // added to the section_length written in the header
    int32_t alt_length_delta = 0;
    int32_t second_length_delta = 0;
    int64_t next_header_override = -1; // write this next_header instead of the real one
    std::vector<std::pair<uint16_t, uint8_t>> block_patch;   // raw block bytes, set before the checksum
};

inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}

// The bytes of one record as they stand in the file (type, L, scrambled payload).
inline std::vector<uint8_t> encode_record(const Record& r, uint16_t key)
{
    std::vector<uint8_t> plain = r.payload;
    size_t n = plain.size() + (r.omit_check ? 0 : 1);
    uint8_t length = r.length_override >= 0 ? uint8_t(r.length_override) : uint8_t(n + 2);
    if (!r.omit_check) {
        // (type + L + every payload byte, the check byte included) mod 256 must be 0x55.
        uint32_t sum = r.type + length;
        for (uint8_t b : plain)
            sum += b;
        uint8_t check = uint8_t(0x55 - sum);
        if (r.bad_check)
            check = uint8_t(check + 1);
        plain.push_back(check);
    }
    // Scrambling: each 16-bit little-endian word XOR the key, the key rotating right one bit
    // per word; an odd last byte takes the key's low byte.
    uint16_t k = key;
    size_t i = 0;
    for (; i + 1 < plain.size(); i += 2) {
        plain[i] ^= uint8_t(k & 0xFF);
        plain[i + 1] ^= uint8_t(k >> 8);
        k = uint16_t((k >> 1) | ((k & 1) << 15));
    }
    if (i < plain.size())
        plain[i] ^= uint8_t(k & 0xFF);
    std::vector<uint8_t> out{r.type, length};
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
}

inline std::vector<uint8_t> encode_section(const Section& s, uint16_t key)
{
    std::vector<uint8_t> out;
    for (const Record& r : s) {
        std::vector<uint8_t> e = encode_record(r, key);
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

inline std::vector<uint8_t> build_container(const std::vector<Header>& headers)
{
    std::vector<uint8_t> file;
    for (size_t h = 0; h < headers.size(); ++h) {
        const Header& hd = headers[h];
        std::vector<uint8_t> main = encode_section(hd.main, hd.scramble_key);
        std::vector<uint8_t> alt = encode_section(hd.alt, hd.scramble_key);
        std::vector<uint8_t> second = encode_section(hd.second, hd.scramble_key);

        std::vector<uint8_t> block(256, 0);
        const char* magic = hd.bad_magic ? "KVX Update Fila" : "KVX Update File";
        for (int i = 0; i < 15; ++i)
            block[i] = uint8_t(magic[i]);
        put16(block, 16, hd.header_length);
        block[20] = hd.format_version;
        uint32_t total = uint32_t(256 + main.size() + alt.size() + second.size());
        uint32_t next = h + 1 < headers.size() ? total : 0;
        if (hd.next_header_override >= 0)
            next = uint32_t(hd.next_header_override);
        put32(block, 21, next);
        put16(block, 28, hd.fw_family);
        put16(block, 30, hd.fw_variant);
        block[34] = hd.version_minor;
        block[35] = hd.version_major;
        put32(block, 36, 256);
        put32(block, 40, uint32_t(int64_t(main.size()) + hd.main_length_delta));
        put16(block, 44, hd.scramble_key);
        put32(block, 48, uint32_t(256 + main.size()));
        put32(block, 52, uint32_t(int64_t(alt.size()) + (alt.empty() ? 0 : hd.alt_length_delta)));
        put32(block, 56, uint32_t(256 + main.size() + alt.size()));
        put32(block, 60, uint32_t(int64_t(second.size()) + (second.empty() ? 0 : hd.second_length_delta)));
        for (auto [at, value] : hd.block_patch)
            block[at] = value;
        // Bytes 18-19 are free: they balance the word sum over header_length bytes to 0.
        uint32_t sum = 0;
        for (size_t i = 0; i < hd.header_length; i += 2)
            sum += i + 1 < hd.header_length ? uint32_t(block[i] | block[i + 1] << 8) : block[i];
        put16(block, 18, uint16_t(0 - sum + (hd.bad_checksum ? 1 : 0)));

        file.insert(file.end(), block.begin(), block.end());
        file.insert(file.end(), main.begin(), main.end());
        file.insert(file.end(), alt.begin(), alt.end());
        file.insert(file.end(), second.begin(), second.end());
    }
    return file;
}

// The whole container for one header of the given family and variant with `main` as its
// main section.
inline Header simple_header(uint16_t family, uint16_t variant, Section main)
{
    Header h;
    h.fw_family = family;
    h.fw_variant = variant;
    h.main = std::move(main);
    return h;
}

inline bool write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

inline bool write_container(const std::string& path, const std::vector<Header>& headers)
{
    return write_file(path, build_container(headers));
}

}  // namespace updwriter

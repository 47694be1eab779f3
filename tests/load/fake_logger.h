// An older serial logger on the link, as far as the loader tests need it: the memory
// monitor ("...<page>PDA<memory><count-1>"), the boot-loader command words, and the
// boot-loader taking HEX records with 0x06 per record (direct) or counted with 'Q'.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/scripted_peer.h"

struct FakeLogger {
    ScriptedPeer peer{false};

    // Behaviour
    bool counted = false;            // counted mode: no 0x06, answers 'Q'
    int ack_failures = 0;            // the next N records get no 0x06
    std::deque<int> count_answers;   // forced answers to 'Q', front first; true count when empty
    bool answers_w = true;           // answers a command word with 'W'
    bool answers_p = true;           // answers the end of a transfer with 'P'
    bool monitor_silent = false;     // the memory monitor does not answer
    const char* line_end = "\r\n";   // of the monitor's lines
    std::function<uint8_t(uint32_t address, char memory)> memory_byte = [](uint32_t, char) {
        return static_cast<uint8_t>(0xFF);
    };
    std::function<void(FakeLogger&, uint16_t page)> on_read;   // after each memory read

    // What it saw
    std::vector<std::string> records;         // every record line, in order, resends too
    std::vector<int> counts_asked;            // its true count at each 'Q'
    std::vector<std::string> commands;        // command words and memory reads
    std::map<uint32_t, uint8_t> flash;        // bytes written by data records

    FakeLogger()
    {
        peer.on_byte = [this](ScriptedPeer&, uint8_t b) { take(b); };
    }
    void open(uint16_t port = 1, uint32_t baud = 19200) { peer.open(port, baud); }

private:
    std::string line;
    int since_count = 0;
    uint32_t segment = 0;
    bool end_seen = false;

    void take(uint8_t b)
    {
        if (line.empty() && b == 'Q' && counted) {
            counts_asked.push_back(since_count);
            int answer = since_count;
            if (!count_answers.empty()) {
                answer = count_answers.front();
                count_answers.pop_front();
            }
            char text[8];
            std::snprintf(text, sizeof text, "#%03d", answer);
            peer.send(text);
            since_count = 0;
            if (end_seen && answers_p)
                peer.send("P");
            end_seen = false;
            return;
        }
        if (b == '\r') {
            if (!line.empty() && line[0] == ':')
                take_record(line);
            line.clear();
            return;
        }
        line += static_cast<char>(b);
        for (const char* word : {"...BOOTU", "...PSTNFW", "...PSTNRM", "...BOOTB"}) {
            if (line.size() >= std::string(word).size() && line.ends_with(word)) {
                commands.push_back(word);
                line.clear();
                since_count = 0;
                if (answers_w)
                    peer.send("W");
                return;
            }
        }
        take_memory_read();
    }

    void take_record(const std::string& record)
    {
        records.push_back(record);
        ++since_count;
        const std::string type = record.substr(7, 2);
        if (type == "04") {
            segment = std::strtoul(record.substr(9, 4).c_str(), nullptr, 16);
        } else if (type == "00") {
            uint32_t address = segment << 16 | std::strtoul(record.substr(3, 4).c_str(), nullptr, 16);
            size_t count = std::strtoul(record.substr(1, 2).c_str(), nullptr, 16);
            for (size_t i = 0; i < count; ++i)
                flash[address + i] = static_cast<uint8_t>(std::strtoul(record.substr(9 + 2 * i, 2).c_str(), nullptr, 16));
        }
        const bool end = type == "01";
        if (counted) {
            end_seen = end_seen || end;
            return;
        }
        if (end) {
            if (answers_p)
                peer.send("P");
            return;
        }
        if (ack_failures > 0) {
            --ack_failures;
            return;
        }
        peer.send("\x06");
    }

    // "...<page>PDA<memory><count-1>" with one hex digit for the count.
    void take_memory_read()
    {
        size_t at = line.rfind("...");
        if (at == std::string::npos || line.size() < at + 3 + 3 + 5)
            return;
        std::string tail = line.substr(at + 3);
        size_t pda = tail.find("PDA");
        if (pda == std::string::npos || pda < 3 || tail.size() != pda + 5)
            return;
        const uint16_t page = static_cast<uint16_t>(std::strtoul(tail.substr(0, pda).c_str(), nullptr, 16));
        const char memory = tail[pda + 3];
        const int count = static_cast<int>(std::strtoul(tail.substr(pda + 4, 1).c_str(), nullptr, 16)) + 1;
        commands.push_back(line.substr(at));
        line.clear();
        if (!monitor_silent) {
            for (int p = 0; p < count; ++p) {
                for (int l = 0; l < 16; ++l) {
                    const uint32_t address = (page + p) * 256u + l * 16u;
                    char text[80];
                    int n = std::snprintf(text, sizeof text, "%04X ", address & 0xFFFF);
                    for (int i = 0; i < 16; ++i)
                        n += std::snprintf(text + n, sizeof text - n, "%02X ", memory_byte(address + i, memory));
                    peer.send(std::string(text, n) + line_end);
                }
            }
        }
        if (on_read)
            on_read(*this, page);
    }
};

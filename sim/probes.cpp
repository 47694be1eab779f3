// Infra-red probes (wands) that sit between the PC's serial port and a
// logger. Both are transparent: every byte goes on to the logger behind the
// probe and every byte of the logger comes back. Each also answers its own
// identification command:
//   Tarnex probe (9600 bit/s):       "\rTARNEX" -> "TARNEX 2.10\r\n"
//   intelligent wand (19200 bit/s):  "\rV\r"    -> "V1.23 IR WAND\r\n"
#include "sim.h"

namespace sim {
namespace {

struct Probe {
    std::string kind;
    LinePort line;
    Device behind;
    std::string tail;  // the last few bytes received
    bool answers = true;
    std::vector<std::string> queries;
};

void receive(Probe& p, std::uint8_t b) {
    p.tail += static_cast<char>(b);
    if (p.tail.size() > 16) p.tail.erase(0, p.tail.size() - 16);
    std::string_view command = p.kind == "tarnex" ? "\rTARNEX" : "\rV\r";
    std::string_view reply = p.kind == "tarnex" ? "TARNEX 2.10\r\n" : "V1.23 IR WAND\r\n";
    if (std::string_view(p.tail).ends_with(command)) {
        p.queries.push_back("{\"t_ms\":" + std::to_string(p.line.now()) +
                            ",\"answered\":" + (p.answers ? "true" : "false") + "}");
        if (p.answers) p.line.send(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
        p.tail.clear();
    }
    if (p.behind.receive) p.behind.receive(b);
}

std::string report(const Probe& p) {
    std::string s = "\"probe\":{\"kind\":\"" + p.kind + "\",\"answers\":" + (p.answers ? "true" : "false") +
                    ",\"queries\":[";
    for (std::size_t i = 0; i < p.queries.size(); ++i) s += (i ? "," : "") + p.queries[i];
    s += "]}";
    if (p.behind.report) {
        std::string inner = p.behind.report();
        if (!inner.empty()) s += "," + inner;
    }
    return s;
}

}  // namespace

Device make_probe(const Options& opt, LinePort line, const std::string& kind, Device behind) {
    auto p = std::make_shared<Probe>();
    p->kind = kind;
    p->line = std::move(line);
    p->behind = std::move(behind);
    p->answers = !has_fault(opt, "no-probe");

    Device d;
    d.receive = [p](std::uint8_t b) { receive(*p, b); };
    d.tick = [p] {
        if (p->behind.tick) p->behind.tick();
    };
    d.connected = [p] {
        p->tail.clear();
        if (p->behind.connected) p->behind.connected();
    };
    d.report = [p] { return report(*p); };
    d.finish = [p] { return p->behind.finish ? p->behind.finish() : true; };
    d.baud = opt.baud_given ? opt.baud : (kind == "tarnex" ? 9600 : 19200);
    return d;
}

}  // namespace sim

// The port table, default numbering from kernel names, and the merged port list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/ports.h"
#include "support/test_support.h"

namespace {

// port_table_parse_line sorts a COMPORTS.INI line into Port, Empty or Bad. Numbers must be 1 to
// 9999. A device must be an absolute path or tcp: with a dotted IPv4 address and a port from 1 to
// 65535. A "#" starts a comment, and trailing spaces and CR are trimmed. The length limit covers
// the line before its comment: a long comment parses, a long description does not. A Bad line
// whose number could be read still reports that number (such as "5 ttyUSB0"), so the number can be
// made Not Available.
TEST(PortTable, ParsesLines)
{
    struct Case {
        std::string line;
        PortLine kind;
        uint16_t number;   // for a bad line: the number that becomes Not Available, 0 for none
        const char* device;
        const char* description;
        const char* tcp_address;
        uint16_t tcp_port;
    };
    const PortLine P = PortLine::Port, B = PortLine::Bad, E = PortLine::Empty;
    const Case cases[] = {
        {"3 /dev/ttyUSB0 Bench cable, rack 2", P, 3, "/dev/ttyUSB0", "Bench cable, rack 2", "", 0},
        {"  12\t/dev/ttyS4   # a comment", P, 12, "/dev/ttyS4", "", "", 0},
        {"9 /dev/ttyS1 Modem line  \r", P, 9, "/dev/ttyS1", "Modem line", "", 0},
        {"9999 /dev/pts/3", P, 9999, "/dev/pts/3", "", "", 0},
        {"7 tcp:10.0.0.2:4001 Moxa box", P, 7, "", "Moxa box", "10.0.0.2", 4001},
        {"5 /dev/ttyS0 #" + std::string(PORT_TABLE_LINE_MAX, 'c'), P, 5, "/dev/ttyS0", "", "", 0},
        {"# 4 /dev/ttyS3 commented out", E, 0, "", "", "", 0},
        {"", E, 0, "", "", "", 0},
        {" \t\r", E, 0, "", "", "", 0},
        {"0 /dev/ttyS0", B, 0, "", "", "", 0},
        {"10000 /dev/ttyS0", B, 0, "", "", "", 0},
        {"-1 /dev/ttyS0", B, 0, "", "", "", 0},
        {"COM3 /dev/ttyS2", B, 0, "", "", "", 0},
        {"5", B, 5, "", "", "", 0},
        {"5 ttyUSB0", B, 5, "", "", "", 0},
        {"7 tcp:localhost:4001", B, 7, "", "", "", 0},
        {"7 tcp:adapter.local:4001", B, 7, "", "", "", 0},
        {"7 tcp:10.0.0.2", B, 7, "", "", "", 0},
        {"7 tcp:10.0.0.2:0", B, 7, "", "", "", 0},
        {"7 tcp:10.0.0.2:70000", B, 7, "", "", "", 0},
        {"7 tcp:10.0.0.2:40x1", B, 7, "", "", "", 0},
        {std::string("6 /dev/ttyS0\0 hidden", 21), B, 6, "", "", "", 0},
        {"5 /dev/ttyS0 " + std::string(PORT_TABLE_LINE_MAX, 'x'), B, 5, "", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        PortEntry e;
        std::string problem;
        ASSERT_EQ(port_table_parse_line(c.line, &e, &problem), c.kind);
        // A problem text is given for every Bad line and only for Bad lines.
        EXPECT_EQ(problem.empty(), c.kind != B) << problem;
        EXPECT_EQ(e.number, c.number);
        EXPECT_EQ(e.device, c.device);
        EXPECT_EQ(e.description, c.description);
        // An entry counts as a network port exactly when the case expects a TCP address.
        EXPECT_EQ(e.is_tcp, *c.tcp_address != 0);
        EXPECT_EQ(e.tcp_address, c.tcp_address);
        EXPECT_EQ(e.tcp_port, c.tcp_port);
    }
}

// TCP.INI's first line and the table's tcp: entries go through this one parser.
TEST(PortTable, TcpEndpointText)
{
    struct Case {
        const char* text;
        TcpEndpoint kind;
        const char* address;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:4001", TcpEndpoint::Usable, "127.0.0.1", 4001},
        {"10.0.0.2:65535\r", TcpEndpoint::Usable, "10.0.0.2", 65535},
        {"10.0.0.2:1 ", TcpEndpoint::Usable, "10.0.0.2", 1},
        {"127.0.0.1", TcpEndpoint::NoColon, "", 0},
        {"", TcpEndpoint::NoColon, "", 0},
        {"localhost:4001", TcpEndpoint::Unusable, "localhost", 0},
        {"127.0.0.1:abc", TcpEndpoint::Unusable, "127.0.0.1", 0},
        {"127.0.0.1:4001x", TcpEndpoint::Unusable, "127.0.0.1", 0},
        {"127.0.0.1:0", TcpEndpoint::Unusable, "127.0.0.1", 0},
        {"127.0.0.1:65536", TcpEndpoint::Unusable, "127.0.0.1", 0},
        {"127.0.0.1:", TcpEndpoint::Unusable, "127.0.0.1", 0},
        {"127.0.0.1:40:01", TcpEndpoint::Unusable, "127.0.0.1", 0},
        {"127.1:4001", TcpEndpoint::Unusable, "127.1", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string address;
        // Starting the port at 99 shows that the Unusable cases write 0 to the port instead of
        // leaving it alone.
        uint16_t port = 99;
        ASSERT_EQ(parse_tcp_endpoint(c.text, &address, &port), c.kind);
        // A NoColon result makes no promise about the outputs, so they are not checked.
        if (c.kind == TcpEndpoint::NoColon)
            continue;
        EXPECT_EQ(address, c.address);
        EXPECT_EQ(port, c.port);
    }
}

// VTREL_COMPORTS is cleared before and after each test, so port_table_read reads COMPORTS.INI in
// the temporary folder unless a test sets the variable.
class PortFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_process_state();
        enter_temp_cwd();
        unsetenv("VTREL_COMPORTS");
    }
    void TearDown() override
    {
        unsetenv("VTREL_COMPORTS");
        leave_temp_cwd();
    }
};

TEST_F(PortFiles, LinesThatCannotBeUsedAreWarnedAndTheirNumbersOpenNothing)
{
    write_text("COMPORTS.INI", "# field kit\n"
                               "4 /dev/ttyUSB1 first\n"
                               "6 " + std::string(5000, 'y') + " too long\n"
                               "4 /dev/ttyUSB2 second\n"
                               "junk\n"
                               "8 tcp:192.168.1.20:950\n"
                               "7 tcp:localhost:4001\n"
                               "7 /dev/ttyS6 too late: 7 is already taken\n"
                               "11 /dev/ttyACM0 last line without a line end");
    std::vector<std::string> warnings;
    std::vector<PortEntry> t = port_table_read(&warnings);
    std::vector<std::string> got;
    for (const PortEntry& e : t)
        got.push_back(std::to_string(e.number) + (e.unusable ? " unusable" : " " + e.device + e.tcp_address));
    EXPECT_EQ(got, (std::vector<std::string>{"4 /dev/ttyUSB1", "6 unusable", "8 192.168.1.20", "7 unusable",
                                             "11 /dev/ttyACM0"}));
    EXPECT_EQ(t.back().description, "last line without a line end");
    ASSERT_EQ(warnings.size(), 5u);
    const std::pair<const char*, const char*> expected[] = {
        {"COMPORTS.INI line 3: longer than 511 characters", "; port 6 is Not Available"},
        {"COMPORTS.INI line 4: port 4 is already given", "; the line is ignored"},
        {"COMPORTS.INI line 5: does not start with a port number", "; the line is ignored"},
        {"COMPORTS.INI line 7: a network adapter is tcp:<IPv4 address>", "; port 7 is Not Available"},
        {"COMPORTS.INI line 8: port 7 is already given", "; the line is ignored"},
    };
    for (size_t i = 0; i < warnings.size(); ++i) {
        // rfind with position 0 tests for a prefix. Only each warning's start and end are fixed,
        // not the text in between.
        EXPECT_EQ(warnings[i].rfind(expected[i].first, 0), 0u) << warnings[i];
        EXPECT_TRUE(warnings[i].ends_with(expected[i].second)) << warnings[i];
    }

    // Neither the table's bad line nor the default numbering gives port 6 or 7 a device.
    for (uint16_t number : {6, 7}) {
        PortEntry e;
        EXPECT_FALSE(port_lookup(number, &e)) << number << " -> " << e.device;
    }

    // The variable names a file that replaces COMPORTS.INI entirely: only its one line is read.
    write_text("other.ini", "4 /dev/ttyS9 from the variable\n");
    setenv("VTREL_COMPORTS", "other.ini", 1);
    t = port_table_read();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].device, "/dev/ttyS9");
}

TEST_F(PortFiles, LookupPrefersTheTableOverDefaultNumbers)
{
    // Table entries win over default numbering. Numbers not in the table follow the defaults: 2 is
    // /dev/ttyS1, 112 is /dev/ttyUSB12 and 203 is /dev/ttyACM3. Numbers 300 and 0 give nothing.
    // The tcp entry for 150 is found with an empty device.
    write_text("COMPORTS.INI", "1 /dev/pts/7 pty as COM1\n150 tcp:127.0.0.1:9000\n");
    struct Case {
        uint16_t number;
        bool found;
        const char* device;
    };
    const Case cases[] = {
        {1, true, "/dev/pts/7"},  {2, true, "/dev/ttyS1"},    {99, true, "/dev/ttyS98"},
        {100, true, "/dev/ttyUSB0"}, {112, true, "/dev/ttyUSB12"}, {150, true, ""},
        {203, true, "/dev/ttyACM3"}, {300, false, ""},          {0, false, ""},
    };
    for (const Case& c : cases) {
        PortEntry e;
        SCOPED_TRACE(c.number);
        ASSERT_EQ(port_lookup(c.number, &e), c.found);
        if (c.found)
            EXPECT_EQ(e.device, c.device);
    }
    PortEntry e;
    ASSERT_TRUE(port_lookup(150, &e));
    EXPECT_TRUE(e.is_tcp);
    EXPECT_EQ(e.tcp_port, 9000);
}

// The default number of a kernel name is k+1 for ttyS<k>, 100+k for ttyUSB<k> and 200+k for
// ttyACM<k>. A missing number, trailing letters, another kind, a pts device, a relative name or
// ttyUSB100 (which would reach the ACM range) gives 0. Each nonzero number also maps back to the
// same name.
TEST(PortNumbers, DefaultNumbersFromKernelNames)
{
    const std::pair<const char*, uint16_t> cases[] = {
        {"/dev/ttyS0", 1},     {"/dev/ttyS4", 5},      {"/dev/ttyUSB0", 100}, {"/dev/ttyUSB12", 112},
        {"/dev/ttyACM3", 203}, {"/dev/ttyS", 0},       {"/dev/ttyS1a", 0},    {"/dev/ttyAMA0", 0},
        {"/dev/pts/3", 0},     {"/dev/ttyUSB100", 0},  {"ttyS0", 0},
    };
    for (const auto& [device, number] : cases) {
        EXPECT_EQ(port_default_number(device), number) << device;
        if (number)
            EXPECT_EQ(port_default_device(number), device);
    }
}

TEST(PortNumbers, MergeGivesTableNumbersAndDescriptionsPrecedence)
{
    auto dev = [](const char* device, const char* description) {
        PortEntry e;
        e.device = device;
        e.description = description;
        return e;
    };
    // /dev/ttyXYZ0 has no default number and no table line, so it must drop out of the list.
    const std::vector<PortEntry> present = {
        dev("/dev/ttyUSB0", "FT232R USB UART"), dev("/dev/ttyS0", ""), dev("/dev/ttyACM1", "Logger"),
        dev("/dev/ttyXYZ0", "unknown kind"),
        // Default numbers 7 and 9, which the table gives to a line that cannot be used and to
        // a network adapter: neither device is listed under them.
        dev("/dev/ttyS6", ""), dev("/dev/ttyS8", ""),
    };
    std::vector<PortEntry> table;
    for (const char* line : {"5 /dev/ttyUSB0 Bench 2", "201 /dev/ttyACM1", "9 tcp:10.0.0.2:4001 Moxa",
                             "40 /dev/null pseudo device", "41 /dev/vtrel-absent gone"}) {
        PortEntry e;
        std::string problem;
        ASSERT_EQ(port_table_parse_line(line, &e, &problem), PortLine::Port) << line;
        table.push_back(e);
    }
    PortEntry unusable;
    unusable.number = 7;
    unusable.unusable = true;
    table.push_back(unusable);
    // The merged list is sorted by number. /dev/ttyUSB0 takes the table's 5 and the table's
    // description over the device's own. /dev/ttyACM1 takes the table's 201 but keeps "Logger",
    // since its table line has no description. The tcp entry and /dev/null appear from the table
    // alone. The unusable 7, the devices blocked by 7 and 9, and the /dev/vtrel-absent line do not
    // appear.
    std::vector<PortEntry> list = port_merge(present, table);
    std::vector<std::string> got;
    for (const PortEntry& e : list)
        got.push_back(std::to_string(e.number) + " " + (e.is_tcp ? e.tcp_address : e.device) + " " + e.description);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "1 /dev/ttyS0 ",
                       "5 /dev/ttyUSB0 Bench 2",
                       "9 10.0.0.2 Moxa",
                       "40 /dev/null pseudo device",
                       "201 /dev/ttyACM1 Logger",
                   }));
}

TEST_F(PortFiles, ListPortsPrintsTableFormatLines)
{
    write_text("COMPORTS.INI", "9 tcp:10.0.0.2:4001 Moxa box\n40 /dev/null\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(list_ports_main(), 0);
    // The leading "\n" lets the search below match a line at the very start of the output.
    std::string out = "\n" + testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\n9 tcp:10.0.0.2:4001 Moxa box\n40 /dev/null\n"), std::string::npos) << out;
    EXPECT_NE(out.find("# Port numbers: /dev/ttyS<k> = k+1, /dev/ttyUSB<k> = 100+k, /dev/ttyACM<k> = 200+k."),
              std::string::npos)
        << out;
    // Every port line reads back as a table line.
    size_t start = 1;
    // Starting at 1 skips the added newline. Each line runs up to the next "\n", and every line
    // that is not a comment must parse as Port. An empty line would read as '\0' at index 0, parse
    // as Empty and fail, so the output can have no blank lines.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = out.substr(start, end - start);
        PortEntry e;
        std::string problem;
        if (line[0] != '#')
            EXPECT_EQ(port_table_parse_line(line, &e, &problem), PortLine::Port) << line;
    }
}

}  // namespace

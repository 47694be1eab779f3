// Converters: the loaded image as a flat or packaged binary file, or as an Intel HEX file of
// 16-byte records; and the small log of hex sends.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "console/screen.h"
#include "image/hex_record.h"
#include "image/image.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/options.h"
#include "platform/session_end.h"

namespace {

// The output is written beside its final name and renamed over it only once it is complete:
// a failed write never leaves a half-written file to be flashed later.
std::string partial_name(const std::string& name) { return native_path(name) + ".partial"; }

// True when path names the image file that was read (the same file, by device and inode).
bool is_input_file(const std::string& path)
{
    struct stat out, in;
    return ::stat(path.c_str(), &out) == 0 && ::stat(native_path(options.image_file).c_str(), &in) == 0 &&
           out.st_dev == in.st_dev && out.st_ino == in.st_ino;
}

// Opens the partial output of `name`; null when it cannot be written there. A converter never
// replaces the file it read: a HEX file rewritten at image offsets would lose its base address
// and what lies past the image, and a binary file named .bin holds no records to convert.
FilePtr open_output(const std::string& name, const char* mode)
{
    if (is_input_file(native_path(name))) {
        trace_printf("%s is the image file read: not replaced\n", name.c_str());
        return nullptr;
    }
    // The partial name is predictable: whatever sits there (a link planted to another file,
    // the leftover of a killed run) is removed, and the file is created anew, never through a
    // link; if something takes the name again in between, nothing is written.
    const std::string partial = partial_name(name);
    ::unlink(partial.c_str());
    const int fd = create_new_file(partial);
    if (fd < 0) {
        trace_printf("%s cannot be created: %s\n", partial.c_str(), std::strerror(errno));
        return nullptr;
    }
    FilePtr file(::fdopen(fd, mode));
    if (!file)
        ::close(fd);
    return file;
}

bool finish_output(FilePtr file, const std::string& name, bool ok)
{
    std::FILE* f = file.release();
    if (std::fclose(f) != 0)
        ok = false;
    const std::string target = native_path(name);
    // An earlier output is removed before the new one takes its name, as other converters do;
    // replacing it by rename would make the file system write the new data out at once.
    if (ok)
        ::unlink(target.c_str());
    if (ok && std::rename(partial_name(name).c_str(), target.c_str()) != 0)
        ok = false;
    if (!ok) {
        trace_printf("%s not written: %s\n", target.c_str(), std::strerror(errno));
        std::remove(partial_name(name).c_str());
    }
    return ok;
}

// An output that cannot be written ends the run with its message.
uint16_t report_failure(const char* what)
{
    end_session_now(what);
}

bool row_is_blank(const uint8_t* row)
{
    uint64_t a, b;
    std::memcpy(&a, row, 8);
    std::memcpy(&b, row + 8, 8);
    return (a & b) == ~uint64_t(0);
}

// Writes all of [data, data + size) to the file's descriptor (the FILE itself holds nothing).
bool write_all(std::FILE* f, const char* data, size_t size)
{
    const int fd = fileno(f);
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The HEX text is built in the shared text buffer and written in large pieces.
constexpr size_t OUT_SIZE = 1 << 16;
char* const out_buffer = text_buffer;
static_assert(OUT_SIZE <= TEXT_BUFFER_SIZE);

}  // namespace

std::string export_name(const std::string& path, const char* extension)
{
    size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return extension;
    return path.substr(0, dot) + extension;
}

uint16_t export_bin()
{
    const std::string name = export_name(options.image_file, ".bin");
    size_t dot = options.image_file.rfind('.');
    if (dot != std::string::npos) {
        std::string ext = options.image_file.substr(dot);
        for (char& c : ext)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        if (ext == ".UPD")
            load_image(0, false);   // the main section, even if the alternative one was loaded
    }
    const std::string step = "... " + name;
    console_status(2, step.c_str());

    FilePtr file = open_output(name, "wb");
    if (!file)
        return report_failure("Cannot Create Bin File");

    uint8_t* b = primary_image.bytes;
    bool ok;
    const uint16_t target = options.arm_target;
    if (target == 2 || target == 3 || target == 4) {
        if (target == 3)
            std::memcpy(b + 0x5F00, b + 0x4000, 0x200);
        b[0xFFDE] = 0;
        b[0xFFDF] = 0;
        uint32_t total = 0;
        for (uint32_t i = 0x4000; i <= 0xFFFE; i += 2)
            total += uint32_t(b[i] | b[i + 1] << 8);
        uint32_t s = (total >> 16) + (total & 0xFFFF);
        s = s + (s >> 16);
        uint16_t checksum = uint16_t(~s);
        b[0xFFDE] = uint8_t(checksum);
        b[0xFFDF] = uint8_t(checksum >> 8);
        static const uint8_t lead[3] = {0x02, 0x00, 0xC0};
        ok = std::fwrite(lead, 1, 3, file.get()) == 3 &&
             std::fwrite(b + 0xFFE0, 1, 32, file.get()) == 32 &&
             std::fwrite(b + 0x4000, 1, 0xBFE0, file.get()) == 0xBFE0;
    } else {
        ok = std::fwrite(b, 1, 0x20000, file.get()) == 0x20000;
    }
    if (!finish_output(std::move(file), name, ok))
        return report_failure("Cannot Create Bin File");
    console_status(3, "Bin File Created");
    return 1;
}

uint16_t export_hex()
{
    const std::string name = export_name(options.image_file, ".hex");
    FilePtr file = open_output(name, "w");
    if (!file)
        return report_failure("Cannot Create Hex File");
    std::FILE* f = file.get();

    const uint8_t* b = primary_image.bytes;
    const uint32_t highest = std::min(primary_image.highest, IMAGE_SIZE - 1);
    bool ok = true;
    char* p = out_buffer;
    uint32_t upper = 0;   // upper 16 bits of the offsets written so far
    for (uint32_t offset = 0; offset <= highest; offset += 16) {
        const uint8_t* row = b + offset;
        if (row_is_blank(row))
            continue;
        if (p + 64 > out_buffer + OUT_SIZE) {
            ok = ok && write_all(f, out_buffer, size_t(p - out_buffer));
            p = out_buffer;
        }
        if ((offset >> 16) != upper) {
            // Offsets above 0xFFFF need an extended linear address record.
            upper = offset >> 16;
            p += format_extended_address_record(p, uint16_t(upper));
            *p++ = '\n';
        }
        p = put_hex_data_row(p, row, uint16_t(offset));
    }
    p += format_hex_record(p, HEX_RECORD_END, 0, nullptr, 0);
    *p++ = '\n';
    ok = ok && write_all(f, out_buffer, size_t(p - out_buffer));
    if (!finish_output(std::move(file), name, ok))
        return report_failure("Cannot Create Hex File");
    return 1;
}

void hex_send_log(const char* text)
{
    FilePtr file = open_file("hex_send_log.txt", "a");
    if (!file)
        return;
    std::fprintf(file.get(), "%lld, %s\n", (long long)wall_time(), text);
    std::fflush(file.get());
}

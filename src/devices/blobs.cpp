/*
 * Supplies the device blobs that are compiled in from include files, each of which can be replaced
 * at run time by a file named after it in the folder given by VTREL_BLOBS. load_device_blob finds
 * the blob's row in a table and reads a replacement through read_replacement when one is there.
 * read_replacement accepts only a regular file of a size the row allows. Without a replacement,
 * the built-in bytes are copied. The static asserts hold the built-in blobs to the same size
 * limits a replacement must meet.
 */
#include "devices/blobs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const uint8_t boot_block_bytes[] = {
#include "blobs/boot_block.inc"
};
const uint8_t unbrick_routines_bytes[] = {
#include "blobs/unbrick_routines.inc"
};
const uint8_t samv7_init_bytes[] = {
#include "blobs/samv7_init.inc"
};
const uint8_t samv7_flash_bytes[] = {
#include "blobs/samv7_flash.inc"
};
const uint8_t sam4_init_bytes[] = {
#include "blobs/sam4_init.inc"
};
const uint8_t sam4_flash_bytes[] = {
#include "blobs/sam4_flash.inc"
};
// A built-in blob that breaks its limit fails the build rather than the load.
static_assert(sizeof boot_block_bytes == BOOT_BLOCK_SIZE);
static_assert(sizeof unbrick_routines_bytes == UNBRICK_ROUTINES_SIZE);
static_assert(sizeof samv7_init_bytes <= SAMV7_APPLET_MAX && sizeof samv7_flash_bytes <= SAMV7_FLASH_APPLET_MAX);
static_assert(sizeof sam4_init_bytes <= SAM4_APPLET_MAX && sizeof sam4_flash_bytes <= SAM4_FLASH_APPLET_MAX);

struct BlobRow {
    const char* name;
    const uint8_t* bytes;
    size_t size;
    size_t replacement_min;   // a replacement's size must lie in [replacement_min, replacement_max]
    size_t replacement_max;
};
#define BLOB_EXACT(name, size) {#name, name##_bytes, sizeof name##_bytes, size, size}
#define BLOB_UP_TO(name, max) {#name, name##_bytes, sizeof name##_bytes, 1, max}
// load_device_blob indexes this table by DeviceBlob, so the rows must stay in the enum's order.
// Each row's name is also the replacement's file name, before ".bin".
const BlobRow blob_table[] = {
    BLOB_EXACT(boot_block, BOOT_BLOCK_SIZE),
    BLOB_EXACT(unbrick_routines, UNBRICK_ROUTINES_SIZE),
    BLOB_UP_TO(samv7_init, SAMV7_APPLET_MAX),
    BLOB_UP_TO(samv7_flash, SAMV7_FLASH_APPLET_MAX),
    BLOB_UP_TO(sam4_init, SAM4_APPLET_MAX),
    BLOB_UP_TO(sam4_flash, SAM4_FLASH_APPLET_MAX),
};
#undef BLOB_EXACT
#undef BLOB_UP_TO

// Reads a regular file of a size the row allows; any other file is refused.
bool read_replacement(const std::string& path, const BlobRow& row, std::vector<uint8_t>* bytes, std::string* problem)
{
    // O_NONBLOCK keeps open from waiting on a FIFO before fstat can refuse it.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *problem = "Cannot Open " + path + " (" + strerror(errno) + ")";
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        *problem = "Cannot Open " + path + " (not a regular file)";
    else if (static_cast<size_t>(st.st_size) < row.replacement_min ||
             static_cast<size_t>(st.st_size) > row.replacement_max) {
        std::string expected = row.replacement_min == row.replacement_max
                                   ? std::to_string(row.replacement_max)
                                   : "1 to " + std::to_string(row.replacement_max);
        *problem = "Wrong Size: " + path + " (" + std::to_string(st.st_size) + " bytes, " + expected + " expected)";
        ok = false;
    } else {
        const size_t size = static_cast<size_t>(st.st_size);
        bytes->assign(size, 0);
        size_t got = 0;
        while (got < size) {
            ssize_t n = read(fd, bytes->data() + got, size - got);
            // A read interrupted by a signal is retried. A zero return means the file is shorter
            // than fstat reported; it ends the loop and is reported as "Cannot Read".
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got != size) {
            *problem = "Cannot Read " + path;
            ok = false;
        }
    }
    close(fd);
    return ok;
}

} // namespace

bool load_device_blob(DeviceBlob which, std::vector<uint8_t>* bytes, std::string* problem)
{
    const BlobRow& row = blob_table[which];
    const char* folder = getenv("VTREL_BLOBS");
    // An unset or empty variable means the built-in bytes are used.
    if (folder != nullptr && *folder != '\0') {
        std::string path = std::string(folder) + "/" + row.name + ".bin";
        struct stat st {};
        // Any stat failure other than a missing file, such as denied access, still goes to
        // read_replacement, so its problem is reported rather than quietly replaced by the
        // built-in bytes.
        if (stat(path.c_str(), &st) == 0 || errno != ENOENT)
            return read_replacement(path, row, bytes, problem);
    }
    bytes->assign(row.bytes, row.bytes + row.size);
    return true;
}

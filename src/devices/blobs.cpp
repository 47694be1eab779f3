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
static_assert(sizeof boot_block_bytes == BOOT_BLOCK_SIZE);
static_assert(sizeof unbrick_routines_bytes == UNBRICK_ROUTINES_SIZE);

struct BlobRow {
    const char* name;
    const uint8_t* bytes;
    size_t size;
};
const BlobRow blob_table[] = {
    {"boot_block", boot_block_bytes, BOOT_BLOCK_SIZE},
    {"unbrick_routines", unbrick_routines_bytes, UNBRICK_ROUTINES_SIZE},
};

// Reads exactly `size` bytes of a regular file; a file of any other size is refused.
bool read_replacement(const std::string& path, size_t size, std::vector<uint8_t>* bytes, std::string* problem)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *problem = "Cannot Open " + path + " (" + strerror(errno) + ")";
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!ok)
        *problem = "Cannot Open " + path + " (not a regular file)";
    else if (static_cast<size_t>(st.st_size) != size) {
        *problem = "Wrong Size: " + path + " (" + std::to_string(st.st_size) + " bytes, " +
                   std::to_string(size) + " expected)";
        ok = false;
    } else {
        bytes->assign(size, 0);
        size_t got = 0;
        while (got < size) {
            ssize_t n = read(fd, bytes->data() + got, size - got);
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
    if (folder != nullptr && *folder != '\0') {
        std::string path = std::string(folder) + "/" + row.name + ".bin";
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 || errno != ENOENT)
            return read_replacement(path, row.size, bytes, problem);
    }
    bytes->assign(row.bytes, row.bytes + row.size);
    return true;
}

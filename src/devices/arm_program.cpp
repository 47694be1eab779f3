#include "devices/arm_program.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/keys.h"
#include "console/screen.h"
#include "devices/arm_frames.h"
#include "devices/arm_load.h"
#include "devices/blobs.h"
#include "image/image.h"
#include "link/link.h"
#include "load/load.h"
#include "platform/clock.h"
#include "platform/options.h"
#include "platform/session_end.h"

uint16_t arm_link_port = 0;

namespace {

// Boot-loader commands (requests; the memory commands are the frame layer's).
constexpr uint8_t CMD_PREPARE = 0x26;        // target 5: before the pause for its boot-loader
constexpr uint8_t CMD_PROGRAMMING = 0x27;    // with PROGRAMMING_BEGIN or PROGRAMMING_ABANDON
constexpr uint8_t PROGRAMMING_BEGIN = 0x01;
constexpr uint8_t PROGRAMMING_ABANDON = 0x00;
constexpr uint8_t CMD_BOOT_LOADER = 0x28;    // target 5: its boot-loader runs
constexpr uint8_t CMD_END = 0x29;            // targets 2 to 5: programming done
constexpr uint8_t CMD_CALL = 0x2E;           // run a routine in the logger's RAM
constexpr uint8_t CMD_END_RUN = 0x2F;        // the Omnark: programming done, no answer
constexpr uint8_t CMD_APPLET = 0x34;         // start the applet that follows, no answer

// Code transfer chunks.
constexpr uint16_t CHUNK = 512;
constexpr uint16_t CHUNK_WORD_CHECKSUM = 128;   // target 5's boot-loader
constexpr uint16_t CHUNK_SLOW_OMNARK = 32;      // early Omnark boot-loaders at 9600 bit/s
constexpr uint16_t DATA_CHUNK = 512;

// The Omnark of variant 2: six marker bytes above the image, and the transfer runs on past its
// end so that the 4 KiB after it are erased too.
constexpr uint32_t MARK_STEP = 0x400;
constexpr uint8_t MARKS = 6;
constexpr uint32_t RUN_ON = 0x1000;
// Hardware 138 variant 2: two blocks of 0xFE written at physical addresses (not translated).
constexpr uint32_t FE_BLOCKS[] = {0x0043FA1C, 0x0043FD3C};
constexpr uint16_t FE_BLOCK_SIZE = 16;

// Target 4: its information flash erased (0xFF written) before the code, in these pieces.
struct Piece {
    uint32_t address;
    uint16_t length;
};
constexpr Piece INFO_FLASH[] = {{0x1000, 64}, {0x1040, 64}, {0x1080, 64}, {0x10C0, 56}};
// Target 4: the image's own blocks below the boot block, written before the code.
constexpr uint32_t OWN_BLOCKS[] = {0xF800, 0xFA00, 0xFC00};
constexpr uint16_t OWN_BLOCK_SIZE = 512;

// Target 5: the word at 0x37FE makes the words from offset 0 add up to 0.
constexpr uint32_t WORD_CHECKSUM_LAST = 0x37FD;

// The applet of targets 2 to 4: the alternative section of the container's first header.
constexpr uint32_t APPLET_IMAGE_SIZE = 8192;
constexpr uint32_t APPLET_BAUD = 19200;         // what the logger talks once the applet runs

// The Omnark at 115200 bit/s: the firmware size stands big-endian at this image offset.
constexpr uint32_t FW_SIZE_AT = 0x801C;

// Pauses.
constexpr uint32_t APPLET_START_MS = 1000;       // before the applet answers at its speed
constexpr uint32_t BOOT_LOADER_START_MS = 3000;  // target 5, between 0x26 and 0x28
constexpr uint32_t READ_BACK_SETTLE_MS = 2000;   // between a transfer and its read-back

// The -K recovery: routines in the Omnark's RAM write and read its external flash page by
// page through a mailbox (the page number, then the page).
constexpr uint16_t FLASH_PAGE = 528;
constexpr uint32_t MAILBOX_PAGE_NUMBER = 0x20002000;
constexpr uint32_t MAILBOX_PAGE = 0x20002002;
constexpr uint32_t ROUTINE_WRITE_PAGE = 0x2000108E;
constexpr uint32_t ROUTINE_READ_PAGE = 0x20001148;
constexpr uint32_t ROUTINE_FINISH = 0x200011D4;
constexpr uint16_t RETURN_SKIP_S = 20;   // the logger restarts: not looked for before this
constexpr uint16_t RETURN_WAIT_S = 60;

// Sends a command and waits for any valid reply frame.
bool send_command(std::initializer_list<uint8_t> payload)
{
    uint8_t reply[ARM_REPLY_SIZE];
    return arm_send_frame(payload.begin(), static_cast<uint16_t>(payload.size()), reply, sizeof reply);
}

// Ends a failed programming: the boot-loader is told to abandon it (its answer does not matter).
bool fail_programming()
{
    send_command({CMD_PROGRAMMING, PROGRAMMING_ABANDON});
    console_status(3, "Failed");
    return false;
}

bool boot_block_target() { return options.arm_target >= 2 && options.arm_target <= 4; }

// The boot block for targets 2 to 4; a refused replacement shows why on row 2.
bool load_boot_block(std::vector<uint8_t>* bytes)
{
    std::string problem;
    if (load_device_blob(BLOB_BOOT_BLOCK, bytes, &problem))
        return true;
    console_status(2, problem.c_str());
    return false;
}

bool slow_omnark()
{
    return logger_info.hardware_id == 138 && (logger_info.variant == 7 || logger_info.variant == 2) &&
           logger_info.version_minor < 89 && logger_info.version_major == 3 && options.baud_rate == 9600;
}

uint16_t code_chunk()
{
    if (slow_omnark())
        return CHUNK_SLOW_OMNARK;
    return options.arm_target == 5 ? CHUNK_WORD_CHECKSUM : CHUNK;
}

// n bytes of `image` from `at` into `out`; what lies past the image buffer reads as 0xFF, as
// the buffer's own filler does.
void image_bytes(const FirmwareImage& image, uint32_t at, uint16_t n, uint8_t* out)
{
    const uint32_t inside = at < IMAGE_SIZE ? std::min<uint32_t>(n, IMAGE_SIZE - at) : 0;
    std::memcpy(out, image.bytes + at, inside);
    std::memset(out + inside, 0xFF, n - inside);
}

bool image_range_usable(const FirmwareImage& image)
{
    return image.lowest <= image.highest && image.highest < IMAGE_SIZE;
}

// The data arm_read_memory left in frame_buffer equals `expected`.
bool read_back_matches(const uint8_t* expected, uint16_t n)
{
    return std::memcmp(frame_buffer.bytes + ARM_READ_DATA_INDEX, expected, n) == 0;
}

// Target 2, 3 or 4 before the code: the applet brings the boot-loader that takes it.
bool prepare_applet_target()
{
    if (logger_info.version_major == 0x81)
        return true;   // the boot-loader that takes the code runs already
    if (logger_info.version_major != 0x80) {
        if (!send_command({CMD_PROGRAMMING, PROGRAMMING_BEGIN}))
            return false;
        if (options.arm_target == 4) {
            uint8_t erased[64];
            std::memset(erased, 0xFF, sizeof erased);
            for (const Piece& p : INFO_FLASH)
                if (!arm_write_memory(p.address, erased, p.length))
                    return false;
        }
    }
    return arm_run_applet();
}

// Target 5 before the code: its boot-loader is started, and the image gets its checksum word.
bool prepare_word_checksum_target()
{
    bool ok;
    if (logger_info.version_major == 0x80) {
        ok = send_command({CMD_BOOT_LOADER});
    } else {
        const bool begun = send_command({CMD_PROGRAMMING, PROGRAMMING_BEGIN});
        const bool prepared = begun && send_command({CMD_PREPARE});
        console_status(3, "Waiting For Bootloader ...");
        const bool waited = pause_unless_aborted(BOOT_LOADER_START_MS);
        ok = begun && prepared && waited && send_command({CMD_BOOT_LOADER});
    }
    const uint16_t checksum = word_sum_complement(primary_image.bytes, WORD_CHECKSUM_LAST);
    primary_image.bytes[WORD_CHECKSUM_LAST + 1] = static_cast<uint8_t>(checksum);
    primary_image.bytes[WORD_CHECKSUM_LAST + 2] = static_cast<uint8_t>(checksum >> 8);
    return ok;
}

// The Omnark at 115200 bit/s: the code read back and compared.
bool check_code(uint16_t chunk)
{
    const FirmwareImage& image = primary_image;
    if (!pause_unless_aborted(READ_BACK_SETTLE_MS))
        return false;
    console_status(2, "Checking Code ...");
    uint32_t count = image.highest - image.lowest + 1;
    uint32_t address = image.lowest;
    while (count != 0 && !abort_requested()) {
        const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(count, chunk));
        if (!arm_read_memory(address, n))
            break;
        if (!read_back_matches(image.bytes + address, n)) {
            trace_printf("RAM image failed!!\n");
            break;
        }
        count -= n;
        address += n;
        console_progress(3, address, image.highest, link_icon());
    }
    if (options.arm_debug) {
        const uint8_t* s = image.bytes + FW_SIZE_AT;
        const uint32_t size = uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 8 | s[3];
        const std::string line = "Hex send: " + std::to_string(image.lowest) + " -> " +
                                 std::to_string(image.highest) + " (FW size: " + std::to_string(size) + ")";
        hex_send_log(line.c_str());
    }
    return count == 0;
}

// The routine call of the -K recovery; any valid reply frame means the routine has run.
bool call_routine(uint32_t address)
{
    return send_command({CMD_CALL, 0x06, 0x00, 0x95, static_cast<uint8_t>(address), static_cast<uint8_t>(address >> 8),
                         static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 24), 0x5F});
}

bool put_page_number(uint32_t offset)
{
    const uint16_t page = static_cast<uint16_t>(offset / FLASH_PAGE);
    const uint8_t bytes[2] = {static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8)};
    return arm_write_memory(MAILBOX_PAGE_NUMBER, bytes, sizeof bytes);
}

// Runs `page_step` for every external-flash page of the image, with progress; false when a step
// failed or Esc was pressed before the last page.
template <class Step>
bool for_each_flash_page(Step page_step)
{
    const uint32_t highest = primary_image.highest;
    for (uint32_t offset = 0; offset <= highest; offset += FLASH_PAGE) {
        if (abort_requested())
            return false;
        uint8_t page[FLASH_PAGE];
        image_bytes(primary_image, offset, FLASH_PAGE, page);
        if (!page_step(offset, page))
            return false;
        console_progress(3, offset + FLASH_PAGE, highest, link_icon());
    }
    return true;
}

}  // namespace

bool arm_reopen(uint32_t baud)
{
    return link_open(arm_link_port, baud);
}

bool arm_program()
{
    std::vector<uint8_t> boot_block;
    if (boot_block_target() && !load_boot_block(&boot_block)) {
        console_status(3, "Failed");
        return false;
    }
    const FirmwareImage& image = primary_image;
    if (options.arm_target == 1 && logger_info.variant == 2) {
        // Marker bytes above the image; the boot-loader's answers do not matter here.
        for (uint8_t k = 1; k <= MARKS; ++k) {
            const uint8_t value = static_cast<uint8_t>(k - 1);
            arm_write_memory(image.highest + MARK_STEP * k, &value, 1);
        }
    }
    bool ok;
    if (boot_block_target())
        ok = prepare_applet_target();
    else if (options.arm_target == 5)
        ok = prepare_word_checksum_target();
    else
        ok = send_command({CMD_PROGRAMMING, PROGRAMMING_BEGIN});
    if (!ok || !arm_load_code())
        return fail_programming();

    if (options.arm_debug) {
        console_status(2, "Do the happy dance!!  \\(^o^)/");
        return true;
    }
    if (options.arm_target == 1) {
        if (image_info.second_section_loaded && !arm_load_data())
            return fail_programming();
        const uint8_t end_run = CMD_END_RUN;
        arm_send_frame(&end_run, 1, nullptr, 0);
        console_status(2, "Programming Device ...");
        return true;
    }
    send_command({CMD_END});
    arm_reopen(options.baud_rate);
    return true;
}

bool arm_load_code()
{
    std::vector<uint8_t> boot_block;
    if (boot_block_target() && !load_boot_block(&boot_block))
        return false;
    const FirmwareImage& image = primary_image;
    if (!image_range_usable(image) || abort_requested())
        return false;
    const uint16_t chunk = code_chunk();
    console_status(2, "Loading Code ...");

    // Preparation; what the boot-loader answers shows only in the trace.
    if (options.arm_target == 4)
        for (uint32_t at : OWN_BLOCKS)
            arm_write_memory(at, image.bytes + at, OWN_BLOCK_SIZE);
    if (boot_block_target())
        arm_write_memory(BOOT_BLOCK_ADDRESS, boot_block.data(), std::min<uint16_t>(chunk, BOOT_BLOCK_SIZE));

    uint32_t count = image.highest - image.lowest + 1;
    if (options.arm_target == 1 && logger_info.variant == 2)
        count += RUN_ON;
    if (logger_info.hardware_id == 138 && logger_info.variant == 2) {
        // These go to the physical addresses as given.
        uint8_t fe[FE_BLOCK_SIZE];
        std::memset(fe, 0xFE, sizeof fe);
        options.unbrick = true;
        for (uint32_t at : FE_BLOCKS)
            arm_write_memory(at, fe, sizeof fe);
        options.unbrick = false;
    }

    uint32_t address = image.lowest;
    while (count != 0 && !abort_requested()) {
        const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(count, chunk));
        uint8_t data[CHUNK];
        image_bytes(image, address, n, data);
        if (!arm_write_memory(address, data, n))
            break;
        count -= n;
        address += n;
        console_progress(3, address - image.lowest, image.highest - image.lowest, link_icon());
    }
    if (count != 0)
        return false;

    if (boot_block_target())
        return arm_write_memory(BOOT_BLOCK_ADDRESS, image.bytes + BOOT_BLOCK_ADDRESS, chunk);
    if (options.arm_target == 1 && options.baud_rate == 115200)
        return check_code(chunk);
    return true;
}

bool arm_load_data()
{
    const FirmwareImage& data = second_image;
    if (!image_range_usable(data))
        return false;
    console_status(2, "Loading Data ...");
    char range[40];
    std::snprintf(range, sizeof range, "%08X -> %08X", data.base + data.lowest, data.base + data.highest);
    console_status(1, range);

    const uint32_t total = data.highest - data.lowest + 1;
    uint32_t count = total;
    uint32_t offset = data.lowest;
    while (!abort_requested() && count != 0) {
        const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(count, DATA_CHUNK));
        if (!arm_write_memory(data.base + offset, data.bytes + offset, n))
            break;
        offset += n;
        count -= n;
        console_progress(3, offset - data.lowest, data.highest - data.lowest, link_icon());
    }
    if (count != 0 || !pause_unless_aborted(READ_BACK_SETTLE_MS))
        return false;

    console_status(2, "Checking data ...");
    count = total;
    offset = data.lowest;
    while (!abort_requested() && count != 0) {
        const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(count, DATA_CHUNK));
        if (!arm_read_memory(data.base + offset, n))
            break;
        if (!read_back_matches(data.bytes + offset, n)) {
            trace_printf("Data transfer failed!!\n");
            break;
        }
        offset += n;
        count -= n;
        console_progress(3, offset - data.lowest, data.highest - data.lowest, link_icon());
    }
    return count == 0;
}

bool arm_run_applet()
{
    // A private image: the code image stays as it is.
    const auto applet = std::make_unique_for_overwrite<FirmwareImage>();
    const UpdateResult read = read_update_file(applet.get(), APPLET_IMAGE_SIZE, 0, true, nullptr);
    // The command code goes into the byte before the applet, so it cannot start at offset 0;
    // an applet cut short by the private image's end is not sent.
    if (read != UPDATE_ALTERNATIVE || applet->lowest == 0 || applet->lowest > applet->highest ||
        applet->beyond_size != 0)
        return false;
    uint8_t* payload = applet->bytes + applet->lowest - 1;
    payload[0] = CMD_APPLET;
    arm_send_frame(payload, static_cast<uint16_t>(applet->highest - applet->lowest + 2), nullptr, 0);
    console_status(2, "Waiting For Applet ...");
    const bool waited = pause_unless_aborted(APPLET_START_MS);
    arm_reopen(APPLET_BAUD);
    return waited;
}

void arm_unbrick()
{
    std::vector<uint8_t> routines;
    std::string problem;
    if (!load_device_blob(BLOB_UNBRICK_ROUTINES, &routines, &problem))
        end_session_now(problem.c_str());
    if (!send_command({CMD_PROGRAMMING, PROGRAMMING_BEGIN}))
        end_session_now("Cannot Communicate with the Logger");
    if (!arm_write_memory(UNBRICK_ROUTINES_ADDRESS, routines.data(), UNBRICK_ROUTINES_SIZE))
        end_session_now("Failed to Write Applet to Logger");

    console_status(2, "Loading Code ...");
    const bool written = for_each_flash_page([](uint32_t offset, const uint8_t* page) {
        return put_page_number(offset) && arm_write_memory(MAILBOX_PAGE, page, FLASH_PAGE) &&
               call_routine(ROUTINE_WRITE_PAGE);
    });
    if (!written)
        end_session_now("Failed To Write Program To Flash");

    console_status(2, "Checking Code ...");
    const bool checked = for_each_flash_page([](uint32_t offset, const uint8_t* page) {
        return put_page_number(offset) && call_routine(ROUTINE_READ_PAGE) &&
               arm_read_memory(MAILBOX_PAGE, FLASH_PAGE) && read_back_matches(page, FLASH_PAGE);
    });
    if (!checked)
        end_session_now("Failed To Verify Program in Flash");

    call_routine(ROUTINE_FINISH);
    link_close();
    console_status(2, "Programming Device ...");
    console_status(3, "");
    const uint16_t found = wait_for_logger(false, RETURN_SKIP_S, RETURN_WAIT_S);
    console_status(2, "");
    if (found != 0)
        end_session_success("Logger Programmed Successfully");
    end_session_now("Logger Programming Failed");
}

void reset_arm_program_state()
{
    arm_link_port = 0;
}

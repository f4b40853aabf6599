// zxbtprobe.efi: stands in for the system's own boot manager in the pre-boot tests. It prints its
// own path, hashes the data partition named in \EFI\zxbtprobe.cfg through the block I/O and the disk
// I/O the firmware hands it (so through the manager's filters), reports the hand-over block, writes
// the test pattern when the file asks for it, and powers the machine off (after a key when
// \EFI\zxbtprobe.hold is there; with \EFI\zxbtprobe.ebs it calls ExitBootServices instead, prints
// "ZXPROBE EBS" straight to COM1 and halts). It also says whether the manager's font package is in
// the firmware's HII database, and how many narrow glyphs it holds.
//
// \EFI\zxbtprobe.cfg: the partition's unique GUID on the first line; optional further lines
// "write <lba> <byte>" fill that partition block with the byte through block I/O before hashing.
#include <efi.h>

#include "base/HexDigits.h"
#include "disk/preboot/core/Format.h"
#include "disk/preboot/efi/EfiFirmware.h"
#include "disk/preboot/efi/Hii.h"
#include "formats/disk/Bytes.h"
#include "formats/disk/HandoverBlock.h"
#include "formats/disk/Hash.h"

namespace {

using namespace zxp::boot;

efi::EfiFirmware* g_firmware;

// Each line goes to the console and to \EFI\zxbtprobe.out: a serial console may drop output, the
// file does not.
void say(EFI_SYSTEM_TABLE* st, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say(EFI_SYSTEM_TABLE* st, const char* format, ...)
{
    char line[200];
    va_list args;
    va_start(args, format);
    const std::size_t n = FormatV(line, sizeof line, format, args);
    va_end(args);
    efi::PrintAscii(st, line);
    if (g_firmware != nullptr)
        (void)g_firmware->AppendBootFile(u"\\EFI\\zxbtprobe.out", line, n);
}

// "5A5A0001-1111-2222-3333-444455556666" up to the end of its line, in the byte order of the firmware's GUIDs.
bool parseGuid(const char* text, std::uint8_t* out)
{
    std::size_t length = 0;
    while (text[length] != 0 && text[length] != '\r' && text[length] != '\n')
        ++length;
    return zxp::parseGuidText(text, length, out);
}

void hex(const std::uint8_t* digest, char* out)
{
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    out[64] = 0;
}

std::uint64_t parseNumber(const char** p)
{
    std::uint64_t v = 0;
    while (**p == ' ')
        ++*p;
    while (**p >= '0' && **p <= '9')
        v = v * 10 + static_cast<std::uint64_t>(*(*p)++ - '0');
    return v;
}

void writePatterns(efi::EfiFirmware& fw, std::size_t device, const char* cfg)
{
    std::uint8_t block[512];
    for (const char* p = cfg; *p != 0; ++p) {
        if (p[0] != 'w' || __builtin_memcmp(p, "write ", 6) != 0)
            continue;
        p += 6;
        const std::uint64_t lba = parseNumber(&p);
        const auto value = static_cast<std::uint8_t>(parseNumber(&p));
        __builtin_memset(block, value, sizeof block);
        const Status status = fw.WriteBlocks(device, lba, sizeof block, block);
        say(fw.SystemTable(), "ZXPROBE WRITE %llu %u %s\n", static_cast<unsigned long long>(lba), value,
            IsError(status) ? "failed" : "ok");
    }
}

void hashPartition(efi::EfiFirmware& fw, std::size_t device, std::uint64_t blocks)
{
    constexpr std::size_t kChunk = 64 * 1024;
    auto* buffer = static_cast<std::uint8_t*>(fw.AllocatePool(kChunk));
    if (buffer == nullptr)
        return;
    for (int pass = 0; pass < 2; ++pass) {
        zxp::disk::Sha256Hash sha;
        bool ok = true;
        for (std::uint64_t at = 0; ok && at < blocks * 512; at += kChunk) {
            const std::size_t n = blocks * 512 - at < kChunk ? static_cast<std::size_t>(blocks * 512 - at) : kChunk;
            const Status status =
                pass == 0 ? fw.ReadBlocks(device, at / 512, n, buffer) : fw.ReadDisk(device, at, n, buffer);
            ok = !IsError(status);
            sha.Update(buffer, n);
        }
        std::uint8_t digest[32];
        sha.Final(digest);
        char text[65];
        hex(digest, text);
        say(fw.SystemTable(), "ZXPROBE %s %s\n", pass == 0 ? "BLOCKIO" : "DISKIO", ok ? text : "failed");
    }
    fw.FreePool(buffer);
}

void reportHandover(EFI_SYSTEM_TABLE* st)
{
    namespace hb = zxp::disk::handover;
    for (std::uint64_t at = 0x1000; at < 0xA0000; at += 0x1000) {
        const auto* block = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(at));
        if (zxp::loadLe32(block) != hb::kMagic)
            continue;
        bool filler = true;
        for (std::size_t i = 0; i < hb::kDiskKeySize; ++i)
            filler = filler && block[hb::kDiskKey + i] == hb::kDiskKeyFiller;
        say(st, "ZXPROBE HANDOVER at %llx flags %x login %x slot %u uses %u filler %s\n",
            static_cast<unsigned long long>(at), zxp::loadLe32(block + hb::kFlags), block[hb::kLoginFlags],
            block[hb::kUserSlot], block[hb::kUsesLeft], filler ? "yes" : "no");
        return;
    }
    say(st, "ZXPROBE HANDOVER none\n");
}

// After ExitBootServices no firmware console is left: the line goes straight to the first serial
// port, as an operating system's early console writes.
void sayOnCom1(const char* text)
{
    constexpr std::uint16_t kPort = 0x3F8;
    for (; *text != 0; ++text) {
        std::uint8_t status = 0;
        for (int spin = 0; spin < 100000 && (status & 0x20) == 0; ++spin)
            asm volatile("inb %1, %0" : "=a"(status) : "Nd"(static_cast<std::uint16_t>(kPort + 5)));
        asm volatile("outb %0, %1" : : "a"(static_cast<std::uint8_t>(*text)), "Nd"(kPort));
    }
}

// Takes the machine over as an operating system loader does (the manager's exit notification runs
// then), says so and stops for good.
[[noreturn]] void exitBootServices(EFI_HANDLE image, EFI_SYSTEM_TABLE* st)
{
    static std::uint8_t map[64 * 1024];
    for (int attempt = 0; attempt < 8; ++attempt) {
        UINTN size = sizeof map, key = 0, descriptorSize = 0;
        UINT32 version = 0;
        if (!EFI_ERROR(st->BootServices->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(map), &key,
                                                      &descriptorSize, &version)) &&
            !EFI_ERROR(st->BootServices->ExitBootServices(image, key))) {
            sayOnCom1("ZXPROBE EBS\r\n");
            break;
        }
    }
    for (;;)
        asm volatile("cli; hlt");
}

} // namespace

// The package list with the manager's font GUID among everything the HII database holds: its
// first package's type and narrow-glyph count, and whether the double-line frame corner U+2554 has
// a glyph with pixels.
void reportFont(EFI_SYSTEM_TABLE* st)
{
    static const std::uint8_t kFontList[16] = {0x0D, 0xAE, 0xB8, 0x7E, 0x45, 0x0A, 0x35, 0x4D,
                                               0x95, 0x5B, 0x64, 0x6A, 0x82, 0x03, 0xD8, 0x71};
    EFI_GUID guid = efi::HiiDatabaseGuid();
    efi::HiiDatabaseProtocol* database = nullptr;
    if (EFI_ERROR(st->BootServices->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&database))) ||
        database == nullptr) {
        say(st, "ZXPROBE FONT nodatabase\n");
        return;
    }
    UINTN size = 0;
    if (database->ExportPackageLists(database, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL || size == 0) {
        say(st, "ZXPROBE FONT none\n");
        return;
    }
    void* buffer = g_firmware->AllocatePool(size);
    if (buffer == nullptr || EFI_ERROR(database->ExportPackageLists(database, nullptr, &size, buffer))) {
        say(st, "ZXPROBE FONT unreadable\n");
        g_firmware->FreePool(buffer);
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    bool found = false;
    for (UINTN at = 0; at + 28 <= size && !found;) {
        const std::uint32_t length = zxp::loadLe32(bytes + at + 16);
        if (length < 20 || length > size - at)
            break;
        if (__builtin_memcmp(bytes + at, kFontList, 16) == 0 && length >= 28) {
            const std::uint8_t* package = bytes + at + 20;
            const std::uint32_t narrow = zxp::loadLe16(package + 4);
            bool corner = false;
            for (std::uint32_t g = 0; g < narrow && 28 + (g + 1) * 22 <= length; ++g) {
                const std::uint8_t* glyph = package + 8 + g * 22;
                if (zxp::loadLe16(glyph) != 0x2554)
                    continue;
                for (int r = 0; r < 19; ++r)
                    corner = corner || glyph[3 + r] != 0;
            }
            say(st, "ZXPROBE FONT type %u narrow %u corner %s\n", static_cast<unsigned>(package[3]),
                static_cast<unsigned>(narrow), corner ? "yes" : "no");
            found = true;
        }
        at += length;
    }
    if (!found)
        say(st, "ZXPROBE FONT none\n");
    g_firmware->FreePool(buffer);
}

extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable)
{
    efi::EfiFirmware fw(image, systemTable);
    g_firmware = &fw;
    char16_t path[128];
    char path8[128];
    if (IsError(fw.ImagePath(path, 128)))
        path[0] = 0;
    std::size_t n = 0;
    for (; path[n] != 0 && n + 1 < sizeof path8; ++n)
        path8[n] = static_cast<char>(path[n]);
    path8[n] = 0;
    say(systemTable, "ZXPROBE PATH %s\n", path8);
    reportHandover(systemTable);
    reportFont(systemTable);

    char cfg[512] = {};
    std::size_t size = sizeof cfg - 1;
    std::uint8_t guid[16];
    if (IsError(fw.ReadBootFile(u"\\EFI\\zxbtprobe.cfg", cfg, &size)) || !parseGuid(cfg, guid)) {
        say(systemTable, "ZXPROBE NOCONFIG\n");
    } else {
        cfg[size] = 0;
        bool found = false;
        for (std::size_t d = 0; d < fw.BlockDeviceCount() && !found; ++d) {
            BlockDeviceInfo info{};
            if (IsError(fw.GetBlockDeviceInfo(d, &info)) || !info.hasHardDriveNode || info.signatureType != 2 ||
                __builtin_memcmp(info.partitionSignature, guid, 16) != 0)
                continue;
            found = true;
            writePatterns(fw, d, cfg);
            hashPartition(fw, d, info.lastBlock + 1);
        }
        if (!found)
            say(systemTable, "ZXPROBE NOPARTITION\n");
    }
    say(systemTable, "ZXPROBE DONE\n");
    // \EFI\zxbtprobe.hold keeps the machine up until a key, so that a test can dump its memory as
    // the system it stands in for finds it.
    char hold[8];
    std::size_t holdSize = sizeof hold;
    if (!IsError(fw.ReadBootFile(u"\\EFI\\zxbtprobe.hold", hold, &holdSize))) {
        say(systemTable, "ZXPROBE HOLD\n");
        EFI_INPUT_KEY key;
        UINTN index = 0;
        systemTable->BootServices->WaitForEvent(1, &systemTable->ConIn->WaitForKey, &index);
        systemTable->ConIn->ReadKeyStroke(systemTable->ConIn, &key);
    }
    // \EFI\zxbtprobe.ebs: end with the hand-over to the operating system instead of powering off.
    char ebs[8];
    std::size_t ebsSize = sizeof ebs;
    if (!IsError(fw.ReadBootFile(u"\\EFI\\zxbtprobe.ebs", ebs, &ebsSize))) {
        g_firmware = nullptr;
        exitBootServices(image, systemTable);
    }
    g_firmware = nullptr;
    systemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
    return EFI_SUCCESS;
}

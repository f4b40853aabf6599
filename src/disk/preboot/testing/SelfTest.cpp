// zxbtselftest.efi: the pre-boot core's known-answer table and its firmware-facing steps, run inside
// UEFI. Every line goes to the console, which OVMF mirrors to the serial port, and the last line
// says "ZXBT SELFTEST PASS n/n" or names the first failure; then the machine powers off so that the
// harness sees the end.
#include <efi.h>

#include "disk/preboot/core/Configuration.h"
#include "disk/preboot/core/Describe.h"
#include "disk/preboot/core/DiskDatabase.h"
#include "disk/preboot/core/Format.h"
#include "disk/preboot/core/Handover.h"
#include "disk/preboot/core/Keyboard.h"
#include "disk/preboot/core/KnownAnswers.h"
#include "disk/preboot/core/Language.h"
#include "disk/preboot/core/RandomSource.h"
#include "disk/preboot/core/TraceLog.h"
#include "disk/preboot/efi/EfiFirmware.h"
#include "disk/preboot/keys/LoaderDatTestKey.h"
#include "formats/disk/Bytes.h"

namespace {

using namespace zxp::boot;

// Zero-initialised at load time: no constructor runs in firmware.
DiskDatabase g_database;
KeyboardMapTable g_keyboards;
TraceLog g_trace;
std::uint8_t g_scanMap[kUsScanMapEntries * kScanMapEntrySize];

struct Tally
{
    efi::EfiFirmware* firmware;
    int passed = 0;
    int total = 0;
    const char* firstFailure = nullptr;

    void check(const char* name, bool ok)
    {
        ++total;
        if (ok)
            ++passed;
        else if (firstFailure == nullptr)
            firstFailure = name;
        char line[160];
        Format(line, sizeof line, "ZXBT CHECK %s %s\n", ok ? "ok  " : "FAIL", name);
        efi::PrintAscii(firmware->SystemTable(), line);
    }
};

void handoverChecks(Tally& tally, Firmware& firmware)
{
    HandoverPlacement placement;
    const Status status = PlaceHandoverBlock(firmware, &placement);
    tally.check("hand-over block placed below 0x90000",
                status == kSuccess && placement.address != 0 && placement.address + kPageSize - 1 <= 0x90000);
    if (status != kSuccess)
        return;
    const std::uint8_t* block = placement.block;
    bool filler = true;
    for (std::size_t i = 975; i <= 1006; ++i)
        filler = filler && block[i] == 0x6B;
    tally.check("hand-over block initialised", zxp::loadLe32(block) == zxp::disk::handover::kMagic &&
                                                   zxp::loadLe32(block + 4) == 0x200 && filler &&
                                                   zxp::loadLe32(block + 48) == HandoverCheckWord(block));
    char line[96];
    Format(line, sizeof line, "ZXBT HANDOVER %llx\n", static_cast<unsigned long long>(placement.address));
    efi::PrintAscii(tally.firmware->SystemTable(), line);
}

void variableChecks(Tally& tally, Firmware& firmware)
{
    UpdateFlagsVariable(firmware);
    WriteLoaderVersion(firmware);
    std::uint8_t value[4] = {};
    std::size_t size = sizeof value;
    std::uint32_t attributes = 0;
    Status status = firmware.GetVariable(u"flags", kZxpVariableGuid, &attributes, &size, value);
    tally.check("variable flags holds 0x7B", status == kSuccess && attributes == kVariableVolatileAttributes &&
                                                 (zxp::loadLe32(value) & 0x7B) == 0x7B);
    size = sizeof value;
    status = firmware.GetVariable(u"ZXLoaderVersion", kZxpVariableGuid, &attributes, &size, value);
    tally.check("variable ZXLoaderVersion", status == kSuccess && zxp::loadLe32(value) == kLoaderVersion);
    bool secureBoot = true;
    status = ReadSecureBootState(firmware, &secureBoot);
    // The test firmware has no Secure Boot keys: the variable is absent or says off.
    tally.check("SecureBoot read through the size query", status == kNotFound || (!IsError(status) && !secureBoot));
}

// The description comes first, before the self-test writes anything, so that the host's zxbtinfo
// run on the same image prints the same lines.
void describe(Tally& tally, efi::EfiFirmware& firmware)
{
    const Status built = BuildDiskDatabase(firmware, &g_database, true);
    DescribeBootEnvironment(
        firmware, g_database, &kLoaderDatTestKey,
        [](void* context, const char* line) {
            char text[300];
            Format(text, sizeof text, "ZXBT DESC %s\n", line);
            efi::PrintAscii(static_cast<efi::EfiFirmware*>(context)->SystemTable(), text);
        },
        &firmware);
    efi::PrintAscii(firmware.SystemTable(), "ZXBT DESC END\n");
    tally.check("disk database built", built == kSuccess && g_database.diskCount != 0);
}

void bootLogCheck(Tally& tally, efi::EfiFirmware& firmware)
{
    const Status built = BuildDiskDatabase(firmware, &g_database, false);
    for (std::size_t d = 0; built == kSuccess && d < g_database.diskCount; ++d) {
        if ((g_database.disks[d].flags & kDiskFsMounted) == 0)
            continue;
        const std::uint32_t revision = firmware.SystemTable()->Hdr.Revision;
        tally.check("boot-log entry written",
                    WriteBootLogEntry(firmware, g_database.disks[d], 9, 1, &revision, sizeof revision) == kSuccess);
        return;
    }
}

void firmwareChecks(Tally& tally, Firmware& firmware)
{
    std::uint8_t a[32] = {}, b[32] = {};
    GatherRandom(firmware, a, sizeof a);
    GatherRandom(firmware, b, sizeof b);
    tally.check("random draws differ", __builtin_memcmp(a, b, sizeof a) != 0);
    char16_t path[128];
    tally.check("own image path", !IsError(firmware.ImagePath(path, 128)) && path[0] == u'\\');
    LanguageTexts texts;
    texts.Load(firmware);
    // The test images carry a one-line language file at most: the menu and later texts stay default.
    tally.check("language texts", texts.MenuItem(2)[0] == u'3' && texts.Text(16)[0] == u'<');
    texts.Free(firmware);
}

// The built-in maps as the firmware build holds them (the United Kingdom map is a large generated
// table: its relocations are what could go wrong here).
void keyboardChecks(Tally& tally, Firmware& firmware)
{
    LoadKeyboardMaps(firmware, nullptr, KeyboardSupport::Partial, &g_keyboards);
    const char* name = KeyboardMapName(g_keyboards, 0);
    tally.check("no disk: the BIOS map alone", g_keyboards.count == 1 && IsPassThroughMap(g_keyboards.maps[0]) &&
                                                   name[0] == 'B' && name[1] == 'I' && name[2] == 'O' &&
                                                   name[3] == 'S' && name[4] == 0);
    g_keyboards.count = 2;
    MakeUnitedKingdomMap(g_keyboards.maps[0]);
    MakePassThroughMap(g_keyboards.maps[1], "BIOS");
    g_keyboards.selected = 0;
    MakeUsScanCodeMap(g_scanMap);
    const ScanCodeMap scan{g_scanMap, kUsScanMapEntries};
    DeadKeyState dead{};
    KeyRecord key{};
    // Shift and the key of "2": the firmware's US layout says "@", the United Kingdom map a quote.
    const KeyResult result =
        TranslateKey(g_keyboards, scan, true, &dead, FirmwareKey{0, u'@', 0x80000000u | 0x02}, &key);
    tally.check("United Kingdom shift and 2", result == KeyResult::Ready && key.position == 3 && key.character == u'"');
    SelectNextKeyboardMap(&g_keyboards);
    SelectNextKeyboardMap(&g_keyboards);
    tally.check("F2 wraps to the first map", g_keyboards.selected == 0);
}

// The trace sink as the configuration on the boot volume asks for it; the harness reads the file.
void traceChecks(Tally& tally, Firmware& firmware)
{
    g_trace.Add(firmware, "ZXBT trace held before the configuration\n");
    ConfigurationSettings settings;
    ReadConfiguration(firmware, &settings);
    g_trace.Configure(firmware, settings.debugFlags);
    g_trace.Add(firmware, "ZXBT trace after the configuration\n");
    tally.check("trace sink on", g_trace.Enabled() && g_trace.Dropped() == 0);
}

} // namespace

// gnu-efi's start-up code relocates the image and then calls this with the host calling convention.
extern "C" EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE* systemTable)
{
    efi::EfiFirmware firmware(image, systemTable);
    systemTable->BootServices->SetWatchdogTimer(0, 0, 0, nullptr);
    efi::PrintAscii(systemTable, "ZXBT SELFTEST START\n");
    Tally tally{&firmware};

    describe(tally, firmware);
    RunKnownAnswers([](void* context, const char* name, bool ok) { static_cast<Tally*>(context)->check(name, ok); },
                    &tally);
    handoverChecks(tally, firmware);
    variableChecks(tally, firmware);
    firmwareChecks(tally, firmware);
    keyboardChecks(tally, firmware);
    traceChecks(tally, firmware);
    bootLogCheck(tally, firmware);

    char line[160];
    if (tally.passed == tally.total)
        Format(line, sizeof line, "ZXBT SELFTEST PASS %d/%d\n", tally.passed, tally.total);
    else
        Format(line, sizeof line, "ZXBT SELFTEST FAIL %d/%d %s\n", tally.passed, tally.total, tally.firstFailure);
    efi::PrintAscii(systemTable, line);
    systemTable->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
    return EFI_SUCCESS;
}

#pragma once
// What the standalone tool's disk lists show: sizes as text, and a volume's conversion state
// from the service's scheme and volume flags. The words come from the program's string table; the
// English ones stand in until it is loaded.
#include <cstdint>
#include <string>

namespace zxp::sde {

struct SizeUnits
{
    std::u16string bytes = u"bytes";
    std::u16string kb = u"KB";
    std::u16string mb = u"MB";
    std::u16string gb = u"GB";
    std::u16string tb = u"TB";
};

// "1023 bytes", "1.00 KB" … "1023.99 TB"; from 2^50 bytes on there is no unit and `text` stays as
// it was (false).
bool formatByteSize(std::uint64_t size, std::u16string& text, const SizeUnits& units = {});

enum class ConversionState : std::uint32_t
{
    None = 0,
    Encrypting = 1,
    Decrypting = 2,
    Encrypted = 3,
    NotEncrypted = 4,
    EncryptingToo = 5, // shown as Encrypting
    Interrupted = 6,
    Paused = 7,
};

// The state of one volume from its disk's scheme and the service's flags A and B for it.
ConversionState volumeConversionState(std::uint32_t scheme, std::uint32_t flagsA, std::uint32_t flagsB);

} // namespace zxp::sde

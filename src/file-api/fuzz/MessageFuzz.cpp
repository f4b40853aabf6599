// Feeds untrusted text to the armoured message reader, with the in-process cipher. Input: a mode
// byte, then
//   mode even: the text itself, decrypted with prompts that answer the fuzz passphrase;
//   mode odd:  a plain text that is encrypted here and then handled as mail programs handle text,
//              as the mode's bits say: quoted ("> " or ">" on empty lines), its payload re-wrapped
//              at the width of the next byte, LF instead of CR LF, text around it, encrypted once
//              more. The result must decrypt, and without quoting to exactly the plain text.
#include "FuzzSetup.h"

#include "file-api/ArmouredMessage.h"

#include <string>
#include <string_view>

using namespace zxp::maf;
using namespace zxp::maf::fuzz;

namespace {

constexpr std::string_view kBanner = "Encrypted with Zentrox+. https://www.zentrox.com/mail-encryption";

DecodeContext context()
{
    DecodeContext c;
    c.tokenSerial = kFuzzSerial;
    c.crypto = &fuzzCrypto();
    c.enterPassphrase = [](Digest& d) {
        d = fuzzPassphrase().digest;
        return 0u;
    };
    c.continueDespiteLength = [] { return true; };
    c.keepPartialText = [](std::uint32_t) { return true; };
    return c;
}

// Built anew rather than replaced in place: each occurrence is copied over once, and a text that
// shrinks does not move its tail again for every occurrence.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = text.find(from); !from.empty() && at != std::string_view::npos; at = text.find(from, done)) {
        out.append(text.substr(done, at - done)).append(to);
        done = at + from.size();
    }
    return out.append(text.substr(done));
}

std::string quote(const std::string& text, bool bareEmptyLines)
{
    std::string out = "> ";
    for (std::size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        if (text[i] == '\n') {
            const bool emptyNext = i + 1 < text.size() && text[i + 1] == '\r';
            out += bareEmptyLines && emptyNext ? ">" : "> ";
        }
    }
    return out;
}

std::string rewrap(const std::string& message, std::size_t width)
{
    const std::size_t start = message.find("\r\n\r\n") + 4;
    const std::size_t end = message.rfind("\r\n");
    std::string run;
    for (std::size_t i = start; i < end; ++i)
        if (message[i] != '\r' && message[i] != '\n')
            run.push_back(message[i]);
    std::string out = message.substr(0, start);
    for (std::size_t at = 0; at < run.size(); at += width)
        out += (at != 0 ? "\r\n" : "") + run.substr(at, width);
    return out + message.substr(end);
}

void roundTrip(std::uint8_t mode, std::uint8_t width, std::string_view plain)
{
    if (plain.empty() || plain.find(kBeginPrefix) != std::string_view::npos ||
        plain.find(kEndMarker) != std::string_view::npos || plain.back() == '\0')
        return;
    FakeCryptoForFuzz& crypto = fuzzCrypto();
    const KeyChoice key = (mode & 0x02) != 0 ? fuzzPassphrase() : fuzzTokenKey();
    std::string message;
    if (EncodeArmouredMessage(key, {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()},
                              (mode & 0x04) != 0, kBanner, crypto, message) != 0)
        __builtin_trap();
    if ((mode & 0x08) != 0)
        message = rewrap(message, 1 + width % 90);
    const bool quoted = (mode & 0x10) != 0;
    if (quoted)
        message = "Someone wrote:\r\n" + quote(message, (mode & 0x20) != 0) + "\r\n";
    if ((mode & 0x40) != 0)
        message = replaceAll(message, "\r\n", "\n");
    if ((mode & 0x80) != 0) {
        std::string outer;
        if (EncodeArmouredMessage(fuzzTokenKey(),
                                  {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}, false,
                                  kBanner, crypto, outer) != 0)
            __builtin_trap();
        message = std::move(outer);
    }
    DecodeContext c = context();
    zxp::SecureBuffer out;
    const std::uint32_t s = DecryptArmouredText(message, 0, c, out);
    if (s != 0 && s != 0xC01E0012)
        __builtin_trap();
    const std::string_view result(reinterpret_cast<const char*>(out.data()), out.size());
    if (!quoted && (mode & 0x40) == 0 && result != plain)
        __builtin_trap();
    if (quoted && result.find("Someone wrote:") != 0)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2 || size > kMaxFuzzFile)
        return 0;
    if ((data[0] & 1) == 0) {
        DecodeContext c = context();
        zxp::SecureBuffer out;
        (void)DecryptArmouredText(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), data[0] >> 1, c,
                                  out);
        ZxpEncHeader header;
        (void)ReadFirstArmouredHeader(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), fuzzCrypto(),
                                      header);
        return 0;
    }
    roundTrip(data[0], data[1], std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
    return 0;
}

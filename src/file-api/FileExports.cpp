// The file exports: each A form converts its UTF-8 paths and runs the W form's worker.
#include "file-api/ExportSupport.h"
#include "file-api/FileApi.h"
#include "file-api/FrontEnd.h"
#include "file-api/ZXPMAFApi.h"
#include "platform/text/Text.h"

#include <algorithm>
#include <cstring>

using namespace zxp::maf;

namespace {

// A null source becomes an empty path, while a null target leaves op.target unset, so the worker
// can tell a caller that named no target from one that passed an empty string. The texts are
// copied, so the operation does not depend on the caller's buffers afterwards.
FileOperation operation(WindowHandle owner, std::uint32_t flags, const char16_t* source, const char16_t* target)
{
    FileOperation op;
    op.owner = owner;
    op.flags = flags;
    if (source != nullptr)
        op.source = source;
    if (target != nullptr)
        op.target = std::u16string(target);
    return op;
}

// The A forms' paths: a path that is not UTF-8 names no file this library can open or create.
std::uint32_t narrowOperation(WindowHandle owner, std::uint32_t flags, const char* source, const char* target,
                              FileOperation& op)
{
    // Both paths are converted before either is judged. The source is then checked first, so with
    // two bad paths the caller gets SourceOpen, and op is left untouched on either failure.
    const NarrowText s = fromNarrow(source);
    const NarrowText t = fromNarrow(target);
    if (!s.valid)
        return code::SourceOpen;
    if (!t.valid)
        return code::TargetCreate;
    // The nulls are passed because operation() takes UTF-16 pointers; the converted texts are
    // filled in below. The target is set only when one was given, which keeps it unset otherwise,
    // as in the W form.
    op = operation(owner, flags, nullptr, nullptr);
    op.source = s.text;
    if (t.given)
        op.target = t.text;
    return code::Ok;
}

// Takes a key that has no token serial yet and fills it in on its own copy, because
// EncryptFileWorker expects the serial of the logged-in token. The token is looked up for
// passphrase keys too, so encrypting with a digest also fails when nobody is logged in.
std::uint32_t encryptWith(const FileOperation& op, KeyChoice key)
{
    std::uint32_t serial = 0;
    if (std::uint32_t s = loggedInToken(serial); s != code::Ok)
        return s;
    key.tokenSerial = serial;
    return EncryptFileWorker(op, key);
}

std::uint32_t encryptWithParams(const FileOperation& op, EncryptionParams* params)
{
    std::uint32_t serial = 0;
    if (std::uint32_t s = loggedInToken(serial); s != code::Ok)
        return s;
    // Checked after the token, so a null params while nobody is logged in reports the login error
    // and not MissingArgument.
    if (params == nullptr)
        return code::MissingArgument;
    // The caller's structure is written to here: it receives the serial even if the encryption
    // that follows fails.
    params->tokenSerial = serial;
    KeyChoice key;
    key.tokenSerial = serial;
    // Only mode 1 selects a token key; 0, 2 or any other value means the passphrase.
    key.passphrase = params->keyMode != 1;
    key.keyId = params->keyId;
    key.keySubId = params->keySubId;
    // The digest is copied in either mode; key.passphrase is what records which kind of key was
    // chosen.
    std::memcpy(key.digest.data(), params->passphraseDigest, kDigestSize);
    return EncryptFileWorker(op, key);
}

// Lets the user choose the key. The picker writes a passphrase digest straight into the KeyChoice
// and the key's ids into locals, and its own status, such as a refusal, is returned unchanged
// before any file is touched.
std::uint32_t encryptWithPicker(const FileOperation& op)
{
    std::uint32_t serial = 0;
    if (std::uint32_t s = loggedInToken(serial); s != code::Ok)
        return s;
    // Goes in as the choice the picker opens on and comes back as the user's choice: 1 for a token
    // key, 0 for a passphrase. Flags of 0x06 contain KeyFirst (0x04), so it starts as 1; flags of
    // 0x02 start it as 0.
    int keyChosen = (op.flags & fileFlag::KeyFirst) != 0 ? 1 : 0;
    std::int32_t slot = 0;
    std::uint32_t keyId = 0;
    std::uint16_t keySubId = 0;
    KeyChoice key;
    if (std::uint32_t s = frontEnd().Picker(op.owner, serial, &keyChosen, &slot, &keyId, &keySubId, nullptr, nullptr,
                                            nullptr, key.digest.data(), nullptr);
        s != code::Ok)
        return s;
    key.tokenSerial = serial;
    key.passphrase = keyChosen == 0;
    // For a passphrase the ids are zeroed, so a key id the picker may have left in its outputs
    // does not travel along with the digest.
    key.keyId = key.passphrase ? 0 : keyId;
    key.keySubId = key.passphrase ? 0 : keySubId;
    return EncryptFileWorker(op, key);
}

// The token serial is not set here; encryptWith fills it in once the logged-in token is known.
KeyChoice tokenKey(std::uint32_t keyId, std::uint16_t keySubId)
{
    KeyChoice key;
    key.keyId = keyId;
    key.keySubId = keySubId;
    return key;
}

// A null digest would leave the KeyChoice with its default digest, so the Hash exports refuse null
// before they call this.
KeyChoice passphraseKey(const std::uint8_t* digest)
{
    KeyChoice key;
    key.passphrase = true;
    if (digest != nullptr)
        std::memcpy(key.digest.data(), digest, kDigestSize);
    return key;
}

// Common to both GetFileInfo exports. Each out pointer may be null, and none is written unless the
// file was read successfully. The algorithm name stays in `info`, because the two exports copy it
// out in different encodings.
std::uint32_t fileInfo(const std::u16string& path, std::uint32_t* keyId, std::uint16_t* keySubId,
                       std::uint32_t* passphrase, void* time, std::uint32_t* plainSize, FileInfo& info)
{
    if (std::uint32_t s = GetFileInfo(path, info); s != code::Ok)
        return s;
    if (keyId != nullptr)
        *keyId = info.keyId;
    if (keySubId != nullptr)
        *keySubId = info.keySubId;
    if (passphrase != nullptr)
        *passphrase = info.passphrase ? 1 : 0;
    if (time != nullptr) {
        // The caller's time is an untyped pointer with no length, so its buffer must have room for
        // all of these bytes.
        const auto bytes = zxp::platform::systemTimeBytes(info.time);
        std::memcpy(time, bytes.data(), bytes.size());
    }
    if (plainSize != nullptr)
        *plainSize = info.plainSize;
    return code::Ok;
}

} // namespace

extern "C" {

uint32_t ZXPMAF_EncryptFileW(WindowHandle owner, uint32_t flags, const char16_t* source, const char16_t* target,
                             EncryptionParams* params)
{
    // The operation is built inside the lambda, so that an exception from copying the paths is
    // raised under guarded() and not directly in the caller's frame.
    return guarded([&] { return encryptWithParams(operation(owner, flags, source, target), params); });
}

uint32_t ZXPMAF_EncryptFileA(WindowHandle owner, uint32_t flags, const char* source, const char* target,
                             EncryptionParams* params)
{
    return guarded([&] {
        FileOperation op;
        if (std::uint32_t s = narrowOperation(owner, flags, source, target, op); s != code::Ok)
            return s;
        return encryptWithParams(op, params);
    });
}

uint32_t ZXPMAF_EncryptFile_PickerW(WindowHandle owner, uint32_t flags, const char16_t* source, const char16_t* target)
{
    return guarded([&] { return encryptWithPicker(operation(owner, flags, source, target)); });
}

uint32_t ZXPMAF_EncryptFile_PickerA(WindowHandle owner, uint32_t flags, const char* source, const char* target)
{
    return guarded([&] {
        FileOperation op;
        if (std::uint32_t s = narrowOperation(owner, flags, source, target, op); s != code::Ok)
            return s;
        return encryptWithPicker(op);
    });
}

uint32_t ZXPMAF_EncryptFile_KeyW(WindowHandle owner, uint32_t flags, const char16_t* source, const char16_t* target,
                                 uint32_t keyId, uint16_t keySubId)
{
    return guarded([&] { return encryptWith(operation(owner, flags, source, target), tokenKey(keyId, keySubId)); });
}

uint32_t ZXPMAF_EncryptFile_KeyA(WindowHandle owner, uint32_t flags, const char* source, const char* target,
                                 uint32_t keyId, uint16_t keySubId)
{
    return guarded([&] {
        FileOperation op;
        if (std::uint32_t s = narrowOperation(owner, flags, source, target, op); s != code::Ok)
            return s;
        return encryptWith(op, tokenKey(keyId, keySubId));
    });
}

uint32_t ZXPMAF_EncryptFile_HashW(WindowHandle owner, uint32_t flags, const char16_t* source, const char16_t* target,
                                  const uint8_t* digest)
{
    return guarded([&] {
        // Tested before the token and the paths, so a null digest gives MissingArgument even when
        // nobody is logged in, the reverse of the order in encryptWithParams.
        if (digest == nullptr)
            return code::MissingArgument;
        return encryptWith(operation(owner, flags, source, target), passphraseKey(digest));
    });
}

uint32_t ZXPMAF_EncryptFile_HashA(WindowHandle owner, uint32_t flags, const char* source, const char* target,
                                  const uint8_t* digest)
{
    return guarded([&] {
        if (digest == nullptr)
            return code::MissingArgument;
        FileOperation op;
        if (std::uint32_t s = narrowOperation(owner, flags, source, target, op); s != code::Ok)
            return s;
        return encryptWith(op, passphraseKey(digest));
    });
}

uint32_t ZXPMAF_DecryptFileW(WindowHandle owner, uint32_t flags, const char16_t* source, const char16_t* target,
                             const uint8_t* digest)
{
    return guarded([&] { return DecryptFileWorker(operation(owner, flags, source, target), digest); });
}

uint32_t ZXPMAF_DecryptFileA(WindowHandle owner, uint32_t flags, const char* source, const char* target,
                             const uint8_t* digest)
{
    // Unlike the Hash exports, a null digest is passed on here, since the worker takes null to
    // mean that no passphrase digest was supplied.
    return guarded([&] {
        FileOperation op;
        if (std::uint32_t s = narrowOperation(owner, flags, source, target, op); s != code::Ok)
            return s;
        return DecryptFileWorker(op, digest);
    });
}

uint32_t ZXPMAF_GetFileInfoW(const char16_t* path, uint32_t* keyId, uint16_t* keySubId, char16_t* algorithmName,
                             uint32_t nameCapacity, uint32_t* passphrase, void* time, uint32_t* plainSize)
{
    return guarded([&] {
        if (path == nullptr)
            return code::MissingArgument;
        FileInfo info;
        if (std::uint32_t s = fileInfo(path, keyId, keySubId, passphrase, time, plainSize, info); s != code::Ok)
            return s;
        // The numeric results are already in the caller's variables at this point; the name comes
        // last.
        copyName(info.algorithmName, algorithmName, nameCapacity);
        return code::Ok;
    });
}

uint32_t ZXPMAF_GetFileInfoA(const char* path, uint32_t* keyId, uint16_t* keySubId, char* algorithmName,
                             uint32_t nameCapacity, uint32_t* passphrase, void* time, uint32_t* plainSize)
{
    return guarded([&] {
        const NarrowText p = fromNarrow(path);
        // A null path and a path that is not UTF-8 are different errors, so `given` is tested
        // before `valid`.
        if (!p.given)
            return code::MissingArgument;
        if (!p.valid)
            return code::SourceOpen;
        FileInfo info;
        if (std::uint32_t s = fileInfo(p.text, keyId, keySubId, passphrase, time, plainSize, info); s != code::Ok)
            return s;
        // The name is UTF-16 inside; the narrow form gets it converted, not its first byte.
        copyName(zxp::platform::toUtf8Lossy(info.algorithmName), algorithmName, nameCapacity);
        return code::Ok;
    });
}

} // extern "C"

/*
 * Fills an HTML template with the password and the details around it, checks where the page may be
 * saved, and writes it to a new file. The page is built in a SecureBuffer measured beforehand, and
 * the writer takes those bytes as a plain span. The location check only looks, so a dialog can
 * repeat it; the writer tests again for an existing file when it creates one. Both answer with the
 * same SaveOutcome, where Saved from the check means only that writing may go ahead.
 */
#include "disk/standalone/PasswordRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "disk/standalone/HtmlEntity.h"

namespace zxp::sde {

namespace {

// Appends `value` HTML-escaped.
void appendEscaped(SecureBuffer& out, std::size_t& at, std::span<const std::uint8_t> value)
{
    // There is no bounds check here: `out` must already have room from `at` on for
    // escapedSize(value) bytes, which the first pass of buildAdminPasswordHtml counts.
    for (const std::uint8_t c : value) {
        const std::string_view piece = htmlEntity(c);
        if (piece.empty()) {
            out[at++] = c;
        } else {
            std::memcpy(out.data() + at, piece.data(), piece.size());
            at += piece.size();
        }
    }
}

std::size_t escapedSize(std::span<const std::uint8_t> value)
{
    // This has to count exactly what appendEscaped writes: "a<b" takes 1 + 4 + 1 = 6 bytes.
    std::size_t size = 0;
    for (const std::uint8_t c : value)
        size += htmlEntity(c).empty() ? 1 : htmlEntity(c).size();
    return size;
}

std::span<const std::uint8_t> bytesOf(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace

bool buildAdminPasswordHtml(std::string_view templ, const RecordFields& fields, std::span<const std::uint8_t> password,
                            std::span<const std::uint8_t> phonetics, SecureBuffer& record)
{
    if (templ.empty())
        return false;
    const std::array<std::pair<std::string_view, std::span<const std::uint8_t>>, 5> values{{
        {"$DATE$", bytesOf(fields.date)},
        {"$WORKSTATIONID$", bytesOf(fields.workstationId)},
        {"$PCNAME$", bytesOf(fields.pcName)},
        {"$PASSWORD$", password},
        {"$PHONETICS$", phonetics},
    }};
    // Two passes over the template: the size first, so the secret is never copied into a buffer
    // that grows (and leaves unwiped copies behind).
    SecureBuffer out;
    // Both passes must take the same branches, or the second would write a different length than
    // the first measured. A change to one pass needs its match in the other.
    for (int pass = 0; pass < 2; ++pass) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < templ.size();) {
            bool replaced = false;
            for (const auto& [name, value] : values) {
                // Near the end of the template the compared piece is shorter than the name and
                // simply does not match. Inserted values are not scanned again, so a password
                // containing "$DATE$" appears as typed.
                if (templ.compare(i, name.size(), name) == 0) {
                    if (pass == 0)
                        at += escapedSize(value);
                    else
                        appendEscaped(out, at, value);
                    i += name.size();
                    replaced = true;
                    break;
                }
            }
            if (!replaced) {
                if (pass == 1)
                    out[at] = static_cast<std::uint8_t>(templ[i]);
                ++at;
                ++i;
            }
        }
        if (pass == 0)
            out = SecureBuffer(at);
    }
    // The caller's buffer is replaced only once the page is complete; with an empty template it
    // keeps its old content.
    record = std::move(out);
    return true;
}

std::string recordDateNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[129];
    // The locale's own date and time, in whatever year form the locale chooses.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
    const bool formatted =
        ::localtime_r(&now, &local) != nullptr && std::strftime(text, sizeof text, "%c", &local) != 0;
#pragma GCC diagnostic pop
    // When strftime returns 0 the content of `text` is unspecified, so it must not be read and the
    // date stays empty.
    if (!formatted)
        return {};
    return text;
}

SaveOutcome checkSaveLocation(const std::filesystem::path& file, const MediumOf& mediumOf)
{
    const platform::FolderMedium medium = mediumOf(file.parent_path());
    // The medium is judged before the file, so an existing file on an unsuitable medium is
    // reported as NotRemovable.
    if (medium != platform::FolderMedium::Network && medium != platform::FolderMedium::Removable)
        return SaveOutcome::NotRemovable;
    struct stat st
    {};
    // lstat looks at the link itself, so a symbolic link counts as existing even if its target is
    // gone. If lstat fails for whatever reason, the decision is left to the open in
    // writeRecordFile.
    if (::lstat(file.c_str(), &st) == 0)
        return SaveOutcome::Exists;
    return SaveOutcome::Saved;
}

SaveOutcome writeRecordFile(const std::filesystem::path& file, std::span<const std::uint8_t> record, int& error)
{
    error = 0;
    // O_EXCL joins the existence test and the creation in one step, so a file that appears after
    // checkSaveLocation is still not overwritten.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errno;
        return errno == EEXIST ? SaveOutcome::Exists : SaveOutcome::CannotOpen;
    }
    std::size_t done = 0;
    while (done < record.size()) {
        const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 makes no progress and sets no errno; treating it as EIO keeps the
        // loop from running forever.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    // The descriptor is closed on the failure paths too, but an error from close is kept only if
    // none came before, so the caller sees the first cause.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    // A partly written file could already hold the password, so it is removed on an error from
    // write, fsync or close alike.
    if (error != 0) {
        ::unlink(file.c_str());
        return SaveOutcome::CannotOpen;
    }
    return SaveOutcome::Saved;
}

} // namespace zxp::sde

/*
 * Checks with two tables how errno values turn into Win32 error codes and NT status values. Both
 * converters take a fallback for values without a meaning of their own, and each table has rows
 * that must end in it.
 */
#include "platform/sys/ErrnoStatus.h"

#include <gtest/gtest.h>

namespace zxp::platform {
namespace {

TEST(ErrnoStatus, EachErrnoHasOneWin32Meaning)
{
    // No other row expects this value, so getting it shows that the fallback was used.
    constexpr win::LSTATUS kOtherwise = win::ERROR_CANTREAD;
    const struct
    {
        int error;
        win::LSTATUS expected;
    } cases[] = {
        {0, win::ERROR_SUCCESS},
        {ENOENT, win::ERROR_FILE_NOT_FOUND},
        {ENOTDIR, win::ERROR_FILE_NOT_FOUND},
        {EACCES, win::ERROR_ACCESS_DENIED},
        {EPERM, win::ERROR_ACCESS_DENIED},
        {EROFS, win::ERROR_ACCESS_DENIED},
        {ENOMEM, win::ERROR_NOT_ENOUGH_MEMORY},
        {EAGAIN, win::ERROR_NOT_ENOUGH_MEMORY},
        {ENOSPC, win::ERROR_CANTWRITE},
        {EDQUOT, win::ERROR_CANTWRITE},
        {ENOEXEC, win::ERROR_NOT_SUPPORTED},
        {ENAMETOOLONG, win::ERROR_INVALID_PARAMETER},
        {EIO, kOtherwise},
        {EBADF, kOtherwise},
    };
    for (const auto& c : cases)
        EXPECT_EQ(win32ErrorFromErrno(c.error, kOtherwise), c.expected) << "errno " << c.error;
}

TEST(ErrnoStatus, EachErrnoHasOneNtStatus)
{
    // Here errno 0 gives the fallback, where the Win32 table expects success. ENOSPC shares its
    // status with ENOMEM, which the Win32 table keeps apart.
    constexpr std::int32_t kOtherwise = static_cast<std::int32_t>(0xC0000185u); // an I/O device error
    const struct
    {
        int error;
        std::uint32_t expected;
    } cases[] = {
        {ENOENT, 0xC0000034u}, {EEXIST, 0xC0000035u}, {ENOTDIR, 0xC000003Au}, {ELOOP, 0xC000003Au},
        {EACCES, 0xC0000022u}, {EPERM, 0xC0000022u},  {EROFS, 0xC0000022u},   {ENOMEM, 0xC000009Au},
        {ENOSPC, 0xC000009Au}, {EIO, 0xC0000185u},    {0, 0xC0000185u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<std::uint32_t>(ntStatusFromErrno(c.error, kOtherwise)), c.expected)
            << "errno " << c.error;
}

} // namespace
} // namespace zxp::platform

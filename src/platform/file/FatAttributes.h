#pragma once
// Hidden and system, where the file system keeps such attributes (FAT, through the vfat driver's
// attribute requests): the files and folders the suite keeps at a drive's root carry them, as
// other systems that read the drive expect.
namespace zxp::platform {

// Sets hidden and system on the open file or folder (not opened O_PATH). True when they are set or
// the file system keeps no such attributes; false when a FAT file system refused them.
bool markHiddenSystem(int fd);
// The same for the entry `name` of the folder `dirFd`, never through a symbolic link.
bool markHiddenSystemAt(int dirFd, const char* name);

} // namespace zxp::platform

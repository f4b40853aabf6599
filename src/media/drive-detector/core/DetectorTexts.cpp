#include "media/drive-detector/core/DetectorTexts.h"

namespace zxp::rdd {

namespace {

constexpr ui::res::BuiltinString kStrings[] = {
    {txt::StateOutOfRange, u"ERROR State Out Of Range!"},
    {234, u"Not Known"},
    {235, u"Not Encrypted"},
    {237, u"Not Encrypted"},
    {238, u"Not Encrypted"},
    {239, u"Encryption Info Is Corrupt"},
    {241, u"Unable To read drive"},
    {242, u"Secure Dir problem"},
    {243, u"Failed To encrypt"},
    {244, u"Blocked"},
    {245, u"Read Only"},
    {246, u"Read Only : Encrypted"},
    {248, u"Encrypted - Key Not Available"},
    {249, u"Has No File System"},
    {250, u"File System Not supported"},
    {251, u"Encrypted - Login To Access Drive"},
    {252, u"Not Supported - Multiple Partition Disk"},
    {253, u"Encrypted - Password Required"},
    {254, u"Encrypted - Zentrox+ Roam Disabled"},
    {255, u"Encrypted - Zentrox+ Roam data not valid"},
    {256, u"No Media In Drive"},
    {txt::DeviceNotSupported, u"Device Not Supported"},
    {258, u"Device Not Supported"},
    {259, u"Not Encrypted - (Drive In Exclusions List)"},
    {260, u"Encrypted"},
    {txt::Working, u"Working..."},
    {txt::Unavailable, u"Unavailable"},
    {txt::Encrypting, u"Encrypting %.2f%%  %s"},
    {txt::Decrypting, u"Decrypting %.2f%%  %s"},
    {txt::EncryptionPaused, u"Encryption Paused"},
    {txt::DecryptionPaused, u"Decryption Paused"},
    {txt::FileSystemNotSupported, u"File System %s not supported"},
    {txt::PartitionedDrive, u"Partitioned drive not supported (Disk %d)"},
    {txt::MountedAs, u"%s - Mounted as %s"},
    {txt::MenuSetup, u"Setup Encryption"},
    {txt::MenuPauseEncryption, u"Pause Encryption"},
    {txt::MenuPauseDecryption, u"Pause Decryption"},
    {txt::MenuResumeEncryption, u"Resume Encryption"},
    {txt::MenuResumeDecryption, u"Resume Decryption"},
    {txt::MenuRemoveEncryption, u"Remove Encryption"},
    {txt::MenuDecrypt, u"Decrypt"},
    {txt::ColumnDrive, u"Drive"},
    {txt::ColumnTitle, u"Title"},
    {txt::ColumnCapacity, u"Capacity"},
    {txt::ColumnStatus, u"Status"},
    {txt::RemovableDisk, u"Removable Disk"},
    {txt::LocalDisk, u"Local Disk"},
    {104, u"&Configure"},
    {261, u"&Pause"},
    {262, u"Encrypting Full Disk"},
    {263, u"Decrypting Full Disk"},
    {264, u"File"},
    {265, u"&Remove"},
    {266, u"Full Disk - Paused"},
    {267, u"&Resume"},
    {268, u"Full Disk"},
    {269, u"&Decrypt"},
    {270, u"Unknown"},
    {271, u"&Encrypt"},
    {272, u"&Password"},
    {273, u"This drive was unlocked using a Zentrox+ Roam password"},
    {274, u"A password is required to access this drive. Click to enter the password"},
    {275, u"Zentrox+ Roam is not enabled for this drive."},
    {276, u"Zentrox+ Roam is enabled for this drive."},
    {277, u"Zentrox+ Roam is not enabled. Click configure to enable and set a password."},
    {278, u"This encrypted drive is not Zentrox+ Roam compatible"},
    {279, u"Too many password attempts. Disconnect the drive and try again."},
    {280, u"The Zentrox+ Roam password is disabled due to too many incorrect attempts"},
    {286, u"Zentrox+ Roam encryption data is not valid"},
    {txt::Days, u"days"},
    {txt::Day, u"day"},
    {txt::And, u"and"},
    {txt::Hour, u"hour"},
    {txt::Hours, u"hours"},
    {txt::Minute, u"minute"},
    {txt::Minutes, u"minutes"},
    {txt::Second, u"second"},
    {txt::Seconds, u"seconds"},
};

} // namespace

const ui::res::ResourceModule& detectorResources()
{
    static const ui::res::ResourceModule module("ZxpRdd", kStrings);
    return module;
}

std::u16string detectorText(std::uint32_t id)
{
    return detectorResources().string(id);
}

} // namespace zxp::rdd

#pragma once
// What a file-mode drive set up by the detector must give: a file written through the drive's
// decrypted view lands encrypted under `zxpenc`, and the portable reader's own store opens the drive
// with the password chosen, lists the file and reads it back.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "formats/media/MediaBlock.h"
#include "formats/media/MediaBlockFileIo.h"
#include "media/reader/app/VersionRecord.h"
#include "media/reader/store/FileSysAccessZxpEnc.h"
#include "services/folderfilter/overlay/DriveView.h"

namespace zxp::rdd::testing {

// Whether files in `folder` report their creation time, which binds a drive's password file to it.
inline bool filesHaveBirthTimes(const std::filesystem::path& folder)
{
    const std::filesystem::path probe = folder / ".probe";
    std::ofstream(probe) << "x";
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && media::BirthTimeKey(fd).has_value();
    if (fd >= 0)
        ::close(fd);
    std::filesystem::remove(probe);
    return ok;
}

// A stand-in for the portable reader program in `folder` (an install's `RoamFiles`), carrying
// the reader's version record; answers its bytes.
inline std::vector<std::uint8_t> placeStandInReader(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    std::vector<std::uint8_t> reader(300 * 1024, 'r');
    const auto record = roam::MakeVersionRecord({2, 1, 0, 6});
    std::copy(record.begin(), record.end(), reader.begin() + 1000);
    std::ofstream(folder / "ZXPROAM.EXE", std::ios::binary)
        .write(reinterpret_cast<const char*>(reader.data()), static_cast<std::streamsize>(reader.size()));
    return reader;
}

// Writes `body` as `name` through the drive's view (data key and IV as the filter handed them to
// the view); false where FUSE does not work here.
inline bool writeThroughView(const std::filesystem::path& root, std::span<const std::uint8_t> keyAndIv,
                             const std::string& name, const std::vector<std::uint8_t>& body)
{
    if (keyAndIv.size() != 48 || ::access("/dev/fuse", R_OK | W_OK) != 0)
        return false;
    int error = 0;
    auto view = folderfilter::overlay::DriveView::mount(root, keyAndIv.first<32>(), keyAndIv.subspan<32, 16>(), error);
    if (!view)
        return false;
    std::ofstream(root / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    view.reset();
    EXPECT_TRUE(std::filesystem::exists(root / "zxpenc" / (name + ".zxpext")));
    return true;
}

// Opens the drive in the portable reader's store with `password` and checks that its data key is
// `dataKey`; with `file`, that `zxpenc` lists exactly that file and its body reads back decrypted.
inline void expectReaderOpens(roam::DeviceIdentitySource& identities, const std::filesystem::path& root,
                              const std::string& password, std::span<const std::uint8_t> dataKey,
                              const std::optional<std::pair<std::string, std::vector<std::uint8_t>>>& file)
{
    using Bytes = std::vector<std::uint8_t>;
    roam::FileSysAccessZxpEnc store(&identities);
    ASSERT_EQ(store.OpenStore(root.string(), root.string()), media::kMediaOk);
    bool writeFailed = false;
    ASSERT_TRUE(store.UnlockStore(password, writeFailed));
    EXPECT_EQ(Bytes(store.GetDataKey(), store.GetDataKey() + 32), Bytes(dataKey.begin(), dataKey.end()));
    if (file) {
        roam::StoreEntry entry;
        std::vector<std::string> names;
        const roam::StoreHandle find = store.FindFirstEntry("zxpenc", entry);
        for (bool more = find != roam::kInvalidStoreHandle; more; more = store.FindNextEntry(find, entry))
            names.push_back(entry.name);
        if (find != roam::kInvalidStoreHandle)
            store.CloseFind(find);
        EXPECT_EQ(names, (std::vector<std::string>{file->first}));
        const roam::StoreHandle in =
            store.OpenFileHandle("zxpenc/" + file->first + ".zxpext", roam::kOpenExisting | roam::kReadAccess);
        ASSERT_NE(in, roam::kInvalidStoreHandle);
        Bytes back(file->second.size() + 64);
        back.resize(store.ReadFileData(in, back.data(), back.size()));
        store.CloseFileHandle(in);
        // The store hands out bodies as stored; the reader decrypts them with the drive's key.
        media::MediaBlock stored{};
        std::memcpy(stored.ivSeed, store.GetDataIV(), sizeof stored.ivSeed);
        ASSERT_TRUE(media::TransformBody(store.GetDataKey(), stored, 0, back.data(), back.size()));
        EXPECT_EQ(back, file->second);
    }
    store.CloseStore();
}

} // namespace zxp::rdd::testing

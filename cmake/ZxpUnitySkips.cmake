# The sources that stay out of unity batches (ZXP_UNITY), each with why. Most define file-local
# helpers under the same names as another file of their target; once those are merged into one
# shared helper or given names that say how they differ, the entry goes. An entry names the names
# and the other files that define them too.
function(zxp_unity_skip target file)
    if(TARGET ${target})
        set_source_files_properties(${PROJECT_SOURCE_DIR}/src/${file} TARGET_DIRECTORY ${target}
            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
endfunction()

# A source included into a batch counts as a header to GCC, which then reports every class of that
# file with a member of a file-local type (-Wsubobject-linkage); one file at a time it does not.
function(zxp_unity_quiet_linkage dir)
    get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
        get_target_property(_unity ${_target} UNITY_BUILD)
        if(_unity)
            set_target_properties(${_target} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE
                "#if defined(__GNUC__) && !defined(__clang__)\n#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"\n#endif")
        endif()
    endforeach()
    get_property(_children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(_child IN LISTS _children)
        zxp_unity_quiet_linkage(${_child})
    endforeach()
endfunction()
zxp_unity_quiet_linkage(${PROJECT_SOURCE_DIR})

# kEncryptedSuffix, saveIfStored: also in DetachAttachments.cpp, EncryptOnSend.cpp
zxp_unity_skip(zxpaddin mail/addin/BundleAttachments.cpp)
# kLocalSize: also in ArchiveOps.cpp
zxp_unity_skip(zxparchiveengine archive/engine/ArchiveEngine.cpp)
# kSector: also in DiskDatabase.cpp, Keyboard.cpp
zxp_unity_skip(zxpbootcore disk/preboot/core/BlockFilter.cpp)
# textLength: also in TraceLog.cpp
zxp_unity_skip(zxpbootcore disk/preboot/core/Configuration.cpp)
# kSector: also in Keyboard.cpp
zxp_unity_skip(zxpbootcore disk/preboot/core/DiskDatabase.cpp)
# kManagedControls: also in SettingsPages.cpp
zxp_unity_skip(zxpcpl desktop/tray/settings/FdePage.cpp)
# text: also in WizardSheet.cpp
zxp_unity_skip(zxpencwz_core desktop/folder-wizard/encwz/ProtectedChildDialog.cpp)
# Dlg, kControls, kStart, kTemplate: also in PasswordDialog.cpp, SsoDialogs.cpp
zxp_unity_skip(zxpesdialogs enterprise/dialogs/ConfirmFdeStart.cpp)
# withModule: also in SettingsSheet.cpp
zxp_unity_skip(zxpesdialogs enterprise/dialogs/ManagedDialogs.cpp)
# Dlg, passwordTemplate: also in SsoDialogs.cpp
zxp_unity_skip(zxpesdialogs enterprise/dialogs/PasswordDialog.cpp)
# sameDigest: also in AttachmentFiles.cpp
zxp_unity_skip(zxpexchcore mail/exchange/core/ArmourCodec.cpp)
# ownerOf, textOf: also in MessageEncryption.cpp, MessageEvents.cpp
zxp_unity_skip(zxpexchext mail/exchange/ext/ExchCommands.cpp)
# kEFail: also in KeyTransferMail.cpp
zxp_unity_skip(zxpexchext mail/exchange/ext/EncryptNow.cpp)
# hasMagic, kFixedOldMbr, kFixedSecurity, kFixedSkipChunk, ...: also in LayoutMigration.cpp, LoaderInstall.cpp, PrebootUsers.cpp and others
zxp_unity_skip(zxpfdedriver disk/driver/Discovery.cpp)
# kSector, writeAll: also in FatImagePlacement.cpp, LoaderInstall.cpp, NbdExport.cpp and others
zxp_unity_skip(zxpfdedriver disk/driver/ContiguousFile.cpp)
# kSector, recordPath: also in ContiguousFileRequests.cpp, FatImagePlacement.cpp, Reinitialise.cpp
zxp_unity_skip(zxpfdedriver disk/driver/LoaderInstall.cpp)
# kWholeDiskMask, mbrEntry: also in FirstTimeSetupRequest.cpp, StatusDump.cpp
zxp_unity_skip(zxpfdedriver disk/driver/ConversionStart.cpp)
# kFixedSecurity, kFixedSystemData, kFixedUsers: also in PrebootUsers.cpp, UserAdminRequests.cpp
zxp_unity_skip(zxpfdedriver disk/driver/LayoutMigration.cpp)
# g_stateLock: also in Driver.cpp
zxp_unity_skip(zxpfdedriver disk/driver/ConversionThreads.cpp)
# ciphertextEnd: also in SectorMap.cpp
zxp_unity_skip(zxpfdedriver disk/driver/ConversionWalk.cpp)
# kSector: also in Reinitialise.cpp
zxp_unity_skip(zxpfdedriver disk/driver/FatImagePlacement.cpp)
# readOne: also in RemovableRecord.cpp
zxp_unity_skip(zxpfdedriver disk/driver/PartitionTable.cpp)
# readUserBlock: also in UserAdminRequests.cpp
zxp_unity_skip(zxpfdedriver disk/driver/SystemData.cpp)
# kControls, kTemplate, text: also in AboutBox.cpp, ChangePasswordDialog.cpp, ErrorReport.cpp and others
zxp_unity_skip(zxpfeapi_dialogs frontend-api/keydialogs/PreBootPasswordDialog.cpp)
# kControls, kTemplate, q: also in AboutBox.cpp, ChangePasswordDialog.cpp, ErrorReport.cpp and others
zxp_unity_skip(zxpfeapi_dialogs frontend-api/keydialogs/LoginDialog.cpp)
# kControls, kPasswordControls, kTemplate: also in AboutBox.cpp, ChangePasswordDialog.cpp, ErrorReport.cpp and others
zxp_unity_skip(zxpfeapi_dialogs frontend-api/keydialogs/PickerDialog.cpp)
# kControls, kTemplate: also in ChangePasswordDialog.cpp, ErrorReport.cpp, KeyManagerDialog.cpp
zxp_unity_skip(zxpfeapi_dialogs frontend-api/dialogs/AboutBox.cpp)
# kControls, kTemplate: also in ChangePasswordDialog.cpp, KeyManagerDialog.cpp
zxp_unity_skip(zxpfeapi_dialogs frontend-api/dialogs/ErrorReport.cpp)
# text: also in KeyGenWizard.cpp
zxp_unity_skip(zxpfeapi_dialogs frontend-api/dialogs/TrayDialogs.cpp)
# kControls, kTemplate: also in KeyManagerDialog.cpp
zxp_unity_skip(zxpfeapi_dialogs frontend-api/keydialogs/ChangePasswordDialog.cpp)
# Callbacks, FUSE_USE_VERSION, Handle, Impl, ...: also in FusePlumbing.cpp, OverlayRoot.cpp
zxp_unity_skip(zxpfolderoverlay services/folderfilter/overlay/DriveView.cpp)
# FUSE_USE_VERSION: also in OverlayRoot.cpp
zxp_unity_skip(zxpfolderoverlay services/folderfilter/overlay/FusePlumbing.cpp)
# kControls, kStrings, kTemplate, resources, ...: also in RegStrings.cpp, RegWizard.cpp, UtilityDialog.cpp
zxp_unity_skip(zxpkeyfiletools keyfile/Introducer.cpp)
# kSettle: also in KeyFileSetup.cpp, KeyFileUtility.cpp
zxp_unity_skip(zxpkeyfiletools keyfile/KeyFileInstall.cpp)
# kStrings, text: also in RegStrings.cpp, RegWizard.cpp
zxp_unity_skip(zxpkeyfiletools keyfile/UtilityDialog.cpp)
# kSettle: also in KeyFileUtility.cpp
zxp_unity_skip(zxpkeyfiletools keyfile/KeyFileSetup.cpp)
# kFdeInUse: also in Enrolment.cpp
zxp_unity_skip(zxploychecks enterprise/client/checks/CommandTable.cpp)
# fourBytes: also in Language.cpp
zxp_unity_skip(zxploycore enterprise/client/core/ClientSettings.cpp)
# kSsoUser: also in UserCommands.cpp
zxp_unity_skip(zxployusers enterprise/client/fdeusers/ModifyUser.cpp)
# ZOVO_HEADER, text: also in ZovoSheet.cpp
zxp_unity_skip(zxpopticalwin media/optical/windows/ZovoBurnPage.cpp)
# button, fullDisk: also in DriveKeyLookup.cpp, SetupFlows.cpp
zxp_unity_skip(zxprddcore media/drive-detector/core/DriveEvaluation.cpp)
# openFolderAt, writeAll: also in DiagnosticLog.cpp, RoamDeployment.cpp
zxp_unity_skip(zxprddcore media/drive-detector/core/VolumeOperations.cpp)
# finish: also in DriveState.cpp
zxp_unity_skip(zxprddcore media/drive-detector/core/DetailsPanel.cpp)
# kWrap, text: also in MessageDialogs.cpp, PasswordDialogs.cpp
zxp_unity_skip(zxprddwin media/drive-detector/windows/MainWindow.cpp)
# kHidden, kWrap, module, text: also in PasswordDialogs.cpp
zxp_unity_skip(zxprddwin media/drive-detector/windows/MessageDialogs.cpp)
# equalsNoCase: also in IfHeader.cpp
zxp_unity_skip(zxproamdav media/reader/webdav/Access.cpp)
# kFatMagic, kTicksPerSecond: also in FileSysAccessBase.cpp, FileSysAccessZxpEnc.cpp
zxp_unity_skip(zxproamstore media/reader/store/FileSysAccessVDFat32.cpp)
# kControls, kLink, kMessage: also in AboutDialog.cpp, MessageDialog.cpp, NotificationPopup.cpp and others
zxp_unity_skip(zxproamwindows media/reader/windows/ClientWarnings.cpp)
# kControls, kTemplate: also in NotificationPopup.cpp, PasswordDialog.cpp, TransferPopup.cpp
zxp_unity_skip(zxproamwindows media/reader/windows/AboutDialog.cpp)
# kControls, kTemplate, kTextId, kTitleId, ...: also in PasswordDialog.cpp, TransferPopup.cpp
zxp_unity_skip(zxproamwindows media/reader/windows/NotificationPopup.cpp)
# kControls, kTemplate: also in TransferPopup.cpp
zxp_unity_skip(zxproamwindows media/reader/windows/PasswordDialog.cpp)
# kRandomFailed, kRowRole, kSide, kWmApp, ...: also in ChangeAdminPwd.cpp, MainDialog.cpp, ManageDlg.cpp and others
zxp_unity_skip(zxpsdeui disk/standalone/ui/EncryptWizard.cpp)
# kWmApp, say: also in ChangeAdminPwd.cpp, ManageDlg.cpp, UserDialogs.cpp and others
zxp_unity_skip(zxpsdeui disk/standalone/ui/MainDialog.cpp)
# kControls, kTemplate, kWmApp: also in ChangeAdminPwd.cpp, UserDialogs.cpp, WizardEndPages.cpp and others
zxp_unity_skip(zxpsdeui disk/standalone/ui/ManageDlg.cpp)
# kPasswordLimit, kWmApp: also in ChangeAdminPwd.cpp, WizardEndPages.cpp, WizardUserPage.cpp
zxp_unity_skip(zxpsdeui disk/standalone/ui/UserDialogs.cpp)
# kBadText, kSide, kWmApp: also in SdeCalls.cpp, WizardUserPage.cpp
zxp_unity_skip(zxpsdeui disk/standalone/ui/WizardEndPages.cpp)
# kAdminDigestAt, kBlockCompanion, kBlockType, kLayoutRoom, ...: also in DiskDescriber.cpp, FdeServerRequests.cpp, UserModify.cpp
zxp_unity_skip(zxpservice services/service/FdeQueries.cpp)
# kAdminDigestAt, kBlockAt, kOperationModify: also in SealedBlock.cpp, UserModify.cpp
zxp_unity_skip(zxpservice services/service/FdeServerRequests.cpp)
# kUpdateEsCommand: also in ServerFdeCalls.cpp
zxp_unity_skip(zxpservice services/service/EnterpriseCalls.cpp)
# machineDword: also in Service.cpp
zxp_unity_skip(zxpservice services/service/PackageInstall.cpp)
# kNameAt, kNewDigestAt, kTypeAt: also in UserModify.cpp
zxp_unity_skip(zxpservice services/service/SsoParams.cpp)
# ZxpFldr_IsFilterPassive, ZxpFldr_PathIsFolder, kLibraryMissing, wide: also in EmblemServer.cpp, KeyTransfer.cpp, PropertiesPage.cpp and others
zxp_unity_skip(zxpshlext desktop/shell/FolderCommands.cpp)
# fail, utf8: also in ArchiveCommands.cpp, Host.cpp, Integration.cpp
zxp_unity_skip(zxpshlext desktop/shell/SendCommands.cpp)
# fail: also in Host.cpp
zxp_unity_skip(zxpshlext desktop/shell/ArchiveCommands.cpp)
# errorText: also in Setup.cpp
zxp_unity_skip(zxpshlext desktop/shell/ContextMenus.cpp)
# q: also in ShredHost.cpp
zxp_unity_skip(zxpshredhost desktop/shredder/host/ShredDialogs.cpp)
# kClientKey: also in ProductSection.cpp
zxp_unity_skip(zxpsysinfocore enterprise/sysinfo/EnterpriseSections.cpp)
# kTemplate: also in PinDialog.cpp
zxp_unity_skip(zxptray desktop/tray/HiddenDialog.cpp)
# kPropertiesInterface, registerTypes: also in StatusNotifierItem.cpp
zxp_unity_skip(zxptrayicon ui/tray/DBusMenu.cpp)
# kControls, kFirstLetter, kLastLetter, kProtectedByPassword, ...: also in ListRows.cpp, MainDialog.cpp, ManagerCalls.cpp and others
zxp_unity_skip(zxpvdmanwin media/containers/windows/OptionsDialog.cpp)
# kPicture: also in CreateWizard.cpp, CreateWork.cpp
zxp_unity_skip(zxpvdmanwin media/containers/windows/CreatePages.cpp)
# kProtectedByKey, kProtectedByPassword: also in MainDialog.cpp, MountToggle.cpp
zxp_unity_skip(zxpvdmanwin media/containers/windows/ListRows.cpp)
# kPicture: also in CreateWork.cpp
zxp_unity_skip(zxpvdmanwin media/containers/windows/CreateWizard.cpp)
# kProtectedByPassword: also in MountToggle.cpp
zxp_unity_skip(zxpvdmanwin media/containers/windows/MainDialog.cpp)

# The X11 headers define short macros (Status, Bool, Unsorted, None) that break Qt and our own names
# in any file compiled after them.
zxp_unity_skip(zxpcpl desktop/tray/settings/ScreenSaver.cpp)
zxp_unity_skip(zxpui ui/ProgramStart.cpp)
zxp_unity_skip(zxpfeapi_dialogs frontend-api/dialogs/SessionIdle.cpp)
zxp_unity_skip(zxpfeapi_dialogs frontend-api/keydialogs/InputLayouts.cpp)
zxp_unity_skip(zxpfeapi_dialogs frontend-api/keydialogs/LockKeys.cpp)

# Using-directives at file scope whose names then clash in the files batched after them.
zxp_unity_skip(zxpmafapi file-api/FolderFilter.cpp)
zxp_unity_skip(zxpfdedriver disk/driver/Handover.cpp)
# its own Control record, where other files of the add-in use ui::Control under that name
zxp_unity_skip(zxpaddin mail/addin/RibbonDocuments.cpp)
# its file-local hexFromBin hides the shared one from the MAPI files batched after it
zxp_unity_skip(zxpmailhost mail/host/mapi/MapiEntryPoints.cpp)

# GLib's headers name members `signals`, which Qt defines as a macro in any file compiled before them.
zxp_unity_skip(zxpmailhost mail/host/MessageBytes.cpp)
zxp_unity_skip(zxpmailhost mail/host/MimeMessage.cpp)
zxp_unity_skip(zxpmailhost mail/host/PropertyHeader.cpp)
zxp_unity_skip(zxpmailhost mail/host/SplicedWrite.cpp)

# Libraries linked into modules that programs load and unload at run time (the PAM modules): a batch
# drags every file's globals into the module, including ones that allocate when the module loads
# and are dropped with it at unload. File by file, a module takes only the files it calls.
foreach(_target IN ITEMS zxpplatform zxpfdeclient zxpsso)
    if(TARGET ${_target})
        set_target_properties(${_target} PROPERTIES UNITY_BUILD OFF)
    endif()
endforeach()

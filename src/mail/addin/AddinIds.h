/*
 * Fixes the constants by which the Outlook add-in is identified and called: GUIDs in binary form,
 * the same identities as text, ProgIDs, and the numbers of the callback methods. Both classes and
 * the type library exist in two spellings that must change together. Policy masks and the names of
 * the marks on mail items stand beside them, so that code setting a mark and code reading it share
 * one spelling.
 */
#pragma once
// The add-in's identities: classes, interfaces, ProgIDs and the callbacks' dispatch ids.
#include "mail/host/om/ComBase.h"

#include <cstdint>
#include <string_view>

namespace zxp::mail::addin {

using om::makeGuid;

inline constexpr om::Guid CLSID_COMConnect =
    makeGuid(0x8EB57168, 0xB582, 0x41F0, 0xA6, 0x02, 0xDD, 0xC8, 0x9B, 0x66, 0x88, 0x32);
inline constexpr om::Guid CLSID_AddinConfig =
    makeGuid(0x63E184D7, 0x3FC4, 0x490F, 0xA4, 0xFC, 0x13, 0x8A, 0x95, 0x55, 0x05, 0x34);
inline constexpr om::Guid LIBID_Addin =
    makeGuid(0xF75153FF, 0xFCA5, 0x46F3, 0x9F, 0xBA, 0x3E, 0x99, 0x88, 0x3F, 0x6C, 0xFD);
inline constexpr om::Guid IID_ICallbackInterface =
    makeGuid(0xF23DA929, 0xA328, 0x40ED, 0xBD, 0x7B, 0x51, 0xD8, 0x09, 0x24, 0x05, 0x91);

// Same digits as CLSID_COMConnect, whose last eight bytes 0xA6, 0x02, 0xDD and so on read as
// A602-DDC89B668832 here.
inline constexpr std::u16string_view kClsidText = u"{8EB57168-B582-41F0-A602-DDC89B668832}";
inline constexpr std::u16string_view kConfigClsidText = u"{63E184D7-3FC4-490F-A4FC-138A95550534}";
inline constexpr std::u16string_view kAppIdText = u"{F1665879-A039-4382-8ADC-D66BB9DA4FB7}";
inline constexpr std::u16string_view kLibIdText = u"{F75153FF-FCA5-46F3-9FBA-3E99883F6CFD}";
inline constexpr std::u16string_view kProgId = u"ZentroxOutlook2007Addin.COMConnect";
inline constexpr std::u16string_view kConfigProgId = u"ZentroxOutlook2007Addin.AddinConfig";
// Ends with the text of kProgId, because Outlook finds an add-in by its ProgID under Addins; a
// changed ProgID needs both lines changed.
inline constexpr std::u16string_view kOutlookAddinKey =
    u"Software\\Microsoft\\Office\\Outlook\\Addins\\ZentroxOutlook2007Addin.COMConnect";

// The named mutex one decryption holds.
inline constexpr std::u16string_view kDecryptGuard = u"{2D3D830F-87CA-43a6-AF60-6741A747A7CB}";
// A sink's cookie while it is not connected.
inline constexpr std::uint32_t kNotConnected = 0xFEFEFEFE;

// ICallbackInterface, in the order of its methods.
enum Dispid : std::int32_t
{
    // Only this number is written out. The rest count up to 24 for DISPID_KeyTransferVisibleRead,
    // so a name inserted in the middle renumbers those after it.
    DISPID_LoadImage = 1,
    DISPID_EncryptNowButtonClicked,
    DISPID_DecryptNowButtonClicked,
    DISPID_EncryptAndSendButtonClicked,
    DISPID_EncryptOnSendButtonClicked,
    DISPID_ButtonPressedFalse,
    DISPID_OnLoad,
    DISPID_ForceViewerButtonClicked,
    DISPID_MessageInfoButtonClicked,
    DISPID_RequestKeyEnabled,
    DISPID_IssueKeyVisible,
    DISPID_UpdateKeyVisible,
    DISPID_DetachFilesEnabled,
    DISPID_KeyRequestButtonClicked,
    DISPID_KeyIssueButtonClicked,
    DISPID_KeyUpdateButtonClicked,
    DISPID_KeyTransferVisibleCompose,
    DISPID_DetachAttachmentsButtonClicked,
    DISPID_ForceViewerButtonPressed,
    DISPID_DecryptNowButtonEnabled,
    DISPID_EncryptOnSendButtonPressed,
    DISPID_RequestKeyVisible,
    DISPID_OptionsButtonClicked,
    DISPID_KeyTransferVisibleRead,
};

// Policy bits the add-in obeys.
inline constexpr std::uint32_t kPolicyNoMessageEncryption = 0x20;
inline constexpr std::uint32_t kPolicyPlainDeleteTemp = 0x2000;
// Each mask is a single bit: flags of 0x10020 carry this one and kPolicyNoMessageEncryption, but
// not kPolicyPlainDeleteTemp.
inline constexpr std::uint32_t kPolicyEncryptOnSendDefault = 0x10000;

// The per-item marks (user properties of type Yes/No).
inline constexpr std::u16string_view kMarkEncryptOnSend = u"EncryptOnSend";
inline constexpr std::u16string_view kMarkForceViewer = u"ForceViewer";

} // namespace zxp::mail::addin

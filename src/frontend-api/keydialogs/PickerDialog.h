#pragma once
// The key and password chooser: one of the key-file's encryption keys or, where the caller allows
// it, a password; for a message with attachments optionally a second key for the attachments.
#include "ui/Dialog.h"

#include <cstdint>
#include <memory>

namespace zxp::feapi::dialogs {
class QualityBar;
}

namespace zxp::feapi::keys {

class KeySlotList;

// What the chooser reads and writes; every pointer may be null.
struct PickerOutputs
{
    std::uint32_t* keyChosen = nullptr;
    std::int32_t* slot = nullptr;
    std::uint32_t* keySerialHigh = nullptr;
    std::uint16_t* keySerialLow = nullptr;
    std::int32_t* attachmentSlot = nullptr;
    std::uint32_t* attachmentKeySerialHigh = nullptr;
    std::uint16_t* attachmentKeySerialLow = nullptr;
    std::uint8_t* passwordDigest = nullptr;
    std::uint32_t* encryptAttachments = nullptr;
};

class PickerDialog : public ui::Dialog
{
public:
    enum Id
    {
        Banner = 3098,
        UseKey = 3086,
        UsePassword = 3087,
        List = 3097,
        Info = 3096,
        SecondInfo = 3102,
        PasswordLabel = 3092,
        ConfirmLabel = 3091,
        Password = 3088,
        Confirm = 3089,
        ShowTyping = 3090,
        QualityCaption = 3180,
        QualityBar = 3181,
        EncryptAttachments = 3093,
        SameKey = 3094,
        Back = 3095,
    };

    PickerDialog(std::uint32_t serial, const PickerOutputs& out, bool passwordLocked, QWidget* owner = nullptr);
    ~PickerDialog() override;

    KeySlotList* list() const { return m_list; }
    bool passwordMode() const { return m_mode == 1; }
    int step() const { return m_step; }
    // Null when no policy is in force (the bar then stays hidden).
    dialogs::QualityBar* qualityBar() const { return m_bar; }

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void OnDestroy() override;

    void updateOkButton();
    void switchMode(int mode);

private:
    void start();
    void scorePassword();
    void updatePolicyTip();
    void applyAttachmentRule();
    void setOkCaption();
    bool selectedUsed(int& row) const;
    void writeKey(int row, std::int32_t* slot, std::uint32_t* high, std::uint16_t* low) const;
    void goBack();

    std::uint32_t m_serial;
    PickerOutputs m_out;
    bool m_passwordLocked;
    KeySlotList* m_list = nullptr;
    int m_mode = 0;
    int m_step = 1;
    bool m_showTyping = false;
    bool m_radiosShown = false;
    std::uint32_t m_flags = 0;
    std::uint32_t m_strength = 0;
    std::uint32_t m_target = 0;
    std::uint32_t m_met = 0;
    dialogs::QualityBar* m_bar = nullptr;
    std::shared_ptr<void> m_events;
};

// The body of the chooser exports: 0 after a choice, 0x401C000A when cancelled or closed by a token
// event, 0xC01C0001 without the graphics assets.
std::uint32_t runPicker(QWidget* owner, std::uint32_t serial, const PickerOutputs& out);

} // namespace zxp::feapi::keys

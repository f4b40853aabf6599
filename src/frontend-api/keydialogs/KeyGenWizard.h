#pragma once
// The key generation wizard: welcome (checks the slot), name, algorithm (creates the key) and
// summary pages. One wizard per process; the key manager starts it for an empty slot and asks it
// to close when the key-file goes away.
#include "frontend-api/FeApiCodes.h"
#include "ui/PropertySheet.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zxp::feapi::keys {

class KeyGenWizard : public ui::PropertySheet
{
public:
    enum Id
    {
        Banner = 1032,
        SlotText = 1162,
        Name = 1166,
        NameNote = 1167,
        SetDefault = 1168,
        Algorithm = 1171,
        Description = 1172,
        Summary = 1176,
    };
    static constexpr int kSteps = 4;

    KeyGenWizard(std::uint32_t serial, std::uint8_t slot, QWidget* owner = nullptr);
    ~KeyGenWizard() override;

    // The wizard of this process that exists now, or null.
    static KeyGenWizard* openWizard();
    // Asks the open wizard to close: 0 when it closed at once, 0xC01C0009 when it is showing a
    // message (it closes once that is answered), 0xC01C0002 when there is none.
    static std::uint32_t RequestClose();

    std::uint32_t serial() const { return m_serial; }
    std::uint8_t slot() const { return m_slot; }
    bool generated() const { return m_generated; }
    int step() const { return m_step; }
    bool busy() const { return m_busy; }
    const std::u16string& keyName() const { return m_name; }
    bool setAsDefault() const { return m_setAsDefault; }
    std::uint32_t algorithm() const { return m_algorithm; }

    // False when the slot is taken (quietly) or the key-file is full (after a warning).
    bool checkSlot();
    // Cancel before a key exists asks first; true when the wizard may close.
    bool mayCloseWithoutKey();
    bool nameExists(const std::u16string& name);
    // "My New Key", else the first of "My New Key (2)", "(3)", ... that no key has.
    std::u16string defaultKeyName();
    bool createKey();
    void setStep(int step);
    void setChoice(const std::u16string& name, bool setAsDefault);
    void setAlgorithm(std::uint32_t algorithm) { m_algorithm = algorithm; }

    // A message box of the wizard: busy while it is open, and closes the wizard afterwards when a
    // close was asked for meanwhile.
    int ask(std::uint32_t textId, std::uint32_t style);

    bool OnInitDialog() override;
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void OnDestroy() override;

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    void closeIfAsked();

    std::uint32_t m_serial;
    std::uint8_t m_slot;
    std::u16string m_name;
    bool m_setAsDefault = false;
    std::uint32_t m_algorithm = 3;
    bool m_generated = false;
    int m_step = 1;
    bool m_busy = false;
    bool m_closeRequested = false;
    std::shared_ptr<void> m_events;
    std::vector<std::unique_ptr<ui::PropertyPage>> m_pages;
};

// The body of ZxpFEApi_KeyGenerateWizard.
std::uint32_t runKeyGenerateWizard(QWidget* owner, std::uint32_t serial, std::uint8_t slot);

} // namespace zxp::feapi::keys

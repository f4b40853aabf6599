#pragma once
// The encryption key manager: the key-file's name, serial and group code in a one-row list whose
// name cell can be edited, every key slot, the selected key's properties and the commands Generate,
// Delete, Rename and Make Default.
#include "ui/Dialog.h"

#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace zxp::feapi::keys {

class KeySlotList;

// The one-row key-file list: name (editable), serial and, when the key-file has one, group code.
class TokenInfoList : public QTreeWidget
{
public:
    explicit TokenInfoList(QWidget* parent = nullptr);
    void init(std::uint32_t serial, bool renameAllowed);
    void refresh();
    void fitColumns();
    bool hasGroupCode() const { return m_hasGroupCode; }
    // The rename rules for the name cell.
    void renameFromEdit(const std::u16string& text);
    void editName();

private:
    std::uint32_t m_serial = 0;
    bool m_renameAllowed = false;
    bool m_hasGroupCode = false;
};

class KeyManagerDialog : public ui::Dialog
{
public:
    enum Id
    {
        Generate = 1023,
        Delete = 1024,
        Rename = 1025,
        MakeDefault = 1026,
        Hidden = 1027,
        Close = 1028,
        Properties = 1029,
        KeyList = 1030,
        InfoList = 1031,
        Banner = 1032,
        SerialValue = 1037,
        TypeValue = 1038,
        NameValue = 1039,
        GroupValue = 1040,
    };

    KeyManagerDialog(std::uint32_t serial, QWidget* owner = nullptr);
    ~KeyManagerDialog() override;

    KeySlotList* keyList() const { return m_keys; }
    TokenInfoList* infoList() const { return m_info; }
    bool deleteAllowed() const { return m_deleteAllowed; }

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnOK() override {}
    ui::LRESULT OnMessage(std::uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override;
    void OnDestroy() override;

    void updateProperties();
    void deleteKey();
    void makeDefault();
    void generate();

    // The key generation wizard the Generate command runs (owner, serial, slot) → 0 when a key was made;
    // an empty function puts the library's own wizard back.
    using GenerateWizard = std::function<std::uint32_t(QWidget*, std::uint32_t, std::uint8_t)>;
    static void setGenerateWizard(GenerateWizard wizard);

    // Places the controls for the dialog's size: the lists and the banner follow the right edge,
    // the key list also the bottom, the buttons the right edge and the properties the bottom.
    void layout();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::uint32_t m_serial;
    bool m_renameTokenAllowed = false;
    bool m_createAllowed = false;
    bool m_deleteAllowed = false;
    bool m_renameKeysAllowed = false;
    bool m_closeWhenWizardReturns = false;
    bool m_inWizard = false;
    KeySlotList* m_keys = nullptr;
    TokenInfoList* m_info = nullptr;
    std::shared_ptr<void> m_events;
    // The client size and the controls' places as laid out by the template.
    QSize m_startSize;
    std::map<int, QRect> m_startPlaces;
};

// The body of ZxpFEApi_KeyManager.
std::uint32_t runKeyManager(QWidget* owner, std::uint32_t serial);

} // namespace zxp::feapi::keys

#pragma once
// One add-in's ribbon in a mail window: the host's control model drawn as one toolbar row per tab,
// a labelled section per group and a large button per button or toggle button (label under the
// image the add-in's loadImage gave, the screentip as tool tip; a failed image shows the label
// only). Getters are asked when the window shows and again for each control the add-in invalidated
// (checked after every action and on a short timer, as the add-in may invalidate at any time).
#include "mail/host/om/Ribbon.h"

#include <QWidget>

#include <functional>
#include <map>

class QTimer;
class QToolButton;
class QVBoxLayout;

namespace zxp::mail::window {

class RibbonBar : public QWidget
{
public:
    // Null when the add-in gives no ribbon for this id (or one without tabs).
    static RibbonBar* create(om::IUnknown* addin, std::u16string_view ribbonId, om::IUnknown* context, QWidget* parent);
    ~RibbonBar() override;

    om::RibbonHost* host() const { return m_host.get(); }
    // The button of a control (tests press it like a user).
    QToolButton* button(const std::u16string& controlId) const;
    // Asks again for what the add-in invalidated and redraws; the ids asked.
    std::vector<std::u16string> refresh();
    // Called before each press (what the window shows goes into the item the add-in works on) and
    // after each press whose window is still there (the add-in may have changed the item).
    void setBeforePress(std::function<void()> beforePress) { m_beforePress = std::move(beforePress); }
    void setAfterPress(std::function<void()> afterPress) { m_afterPress = std::move(afterPress); }

private:
    RibbonBar(om::ComPtr<om::RibbonHost> host, QWidget* parent);
    void render();
    void press(const std::u16string& controlId);

    om::ComPtr<om::RibbonHost> m_host;
    QVBoxLayout* m_rows = nullptr;
    QWidget* m_content = nullptr;
    std::map<std::u16string, QToolButton*> m_buttons;
    QTimer* m_poll = nullptr;
    std::function<void()> m_beforePress;
    std::function<void()> m_afterPress;
};

} // namespace zxp::mail::window

#pragma once
// The windows as the object model shows them to add-ins: the main window's `_Explorer` and each
// read or compose window's `_Inspector`. They point back at their window while it lives and answer
// "not found" once it went, so an add-in that keeps one past the window's end reads nothing stale.
#include "mail/host/om/ObjectModel.h"

#include <QPointer>
#include <QWidget>

#include <functional>

namespace zxp::mail::window {

class ExplorerObject final : public om::RefCounted<om::_Explorer>
{
public:
    struct Source
    {
        std::function<std::u16string()> folder;
        std::function<std::vector<std::u16string>()> selection;
    };
    ExplorerObject(QWidget* window, Source source) : m_window(window), m_source(std::move(source)) {}

    HRESULT QueryInterface(const om::Guid& iid, void** out) override;
    std::u16string CurrentFolder() override;
    std::vector<std::u16string> Selection() override;
    om::HostWindow Window() override;
    // The window ended: nothing is answered any more.
    void detach() { m_window = nullptr; }

private:
    QPointer<QWidget> m_window;
    Source m_source;
};

class InspectorObject final : public om::RefCounted<om::_Inspector>
{
public:
    InspectorObject(QWidget* window, om::_MailItem* item, bool compose);

    HRESULT QueryInterface(const om::Guid& iid, void** out) override;
    HRESULT CurrentItem(om::_MailItem** out) override;
    om::HostWindow Window() override;
    bool IsCompose() override { return m_compose; }
    void detach();

private:
    ~InspectorObject() override;
    QPointer<QWidget> m_window;
    om::_MailItem* m_item; // AddRef'd until detached
    bool m_compose;
};

} // namespace zxp::mail::window

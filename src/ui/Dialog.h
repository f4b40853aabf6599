#pragma once
// A dialog of the system: a QDialog built from a DialogTemplate, run modally with DoModal (or
// modelessly with Create) and ended with EndDialog, with the handlers the system's dialogs
// override (OnInitDialog, OnOK, OnCancel, OnCommand, OnTimer, OnMessage, OnDestroy).
//
// Keys: Enter presses the default button (the DefaultButton of the table, or the one set with
// setDefaultId; IDOK when there is none) unless it is disabled; Enter on a focused push button
// presses that button. Escape and the close box send IDCANCEL, unless a Cancel button exists and
// is disabled.
#include "ui/ControlHost.h"
#include "ui/WindowHandle.h"

#include <QDialog>

namespace zxp::ui {

class Dialog : public QDialog, public ControlHost
{
public:
    explicit Dialog(const DialogTemplate& t, QWidget* owner = nullptr);
    ~Dialog() override;

    // Creates the window (OnInitDialog), runs it modally and returns the code given to EndDialog
    // (-1 when the dialog ended without one). A second call builds the controls anew.
    int DoModal();
    // Creates the window and shows it without waiting (or leaves it hidden: a pop-up that shows
    // itself later); false when it ended during OnInitDialog.
    bool Create(bool visible = true);
    // Ends a modeless dialog (OnDestroy runs, the window hides).
    void DestroyWindow();
    // Ends the dialog with a result; DoModal returns it. Allowed inside OnInitDialog too.
    void EndDialog(int result);
    bool isRunning() const { return m_running; }
    // The code the dialog ended with; -1 before it ended.
    int endCode() const { return m_ended ? m_result : -1; }

    // The button Enter presses (DM_SETDEFID).
    void setDefaultId(int id);
    int defaultId() const { return m_defaultId; }
    void setTopmost(bool topmost);
    void setCaption(const QString& caption) { setWindowTitle(caption); }

    // Default command routing: IDOK → OnOK, IDCANCEL → OnCancel (clicks only).
    void OnCommand(int id, Notification code) override;
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // The close box; default: as IDCANCEL.
    virtual void OnClose();

protected:
    // Runs after OnDestroy when the window ends: windows that live inside this one end here.
    virtual void endChildWindows() {}
    void accept() override;
    void reject() override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void applyStyle();
    // Creates the window: controls anew for a later run, then OnInitDialog. False when it exists.
    bool startWindow(bool modeless);
    bool cancelAllowed() const;
    void finish();

    int m_result = -1;
    bool m_ended = false;
    bool m_running = false;
    bool m_modeless = false;
    int m_runs = 0;
    int m_defaultId = IDOK;
};

} // namespace zxp::ui

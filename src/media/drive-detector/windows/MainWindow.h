#pragma once
// The detector's main window (dialog 129): the removable drives in letter order with icon, label,
// capacity and status, the details panel of the selected drive with its main and Configure
// buttons, and the window's life: hidden or shown, brought to the front by a second start, ended
// only by Exit after the worker drained its queue. Rows change from either thread; the window
// shows them on its own.
#include <QPointer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "media/drive-detector/app/DriveEvents.h"
#include "media/drive-detector/windows/Balloons.h"
#include "media/drive-detector/windows/MessageDialogs.h"
#include "ui/Dialog.h"

class QAction;
class QMenuBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace zxp::rdd {

inline constexpr std::uint32_t kMainWindowId = 129;
inline constexpr std::uint32_t RDD_MSG_START = 1025;
inline constexpr std::uint32_t RDD_MSG_REFRESH_DETAILS = 1029;
inline constexpr std::uint32_t RDD_MSG_TOKEN_EVENT = 1031;
inline constexpr std::uint32_t RDD_MSG_WORKER_ENDED = 1032;

namespace mainid {
inline constexpr int List = 1003;
inline constexpr int RoamIcon = 1004;
inline constexpr int EncryptionLabel = 1019;
inline constexpr int KeyNameLabel = 1020;
inline constexpr int KeySerialLabel = 1021;
inline constexpr int Encryption = 1022;
inline constexpr int KeyName = 1023;
inline constexpr int KeySerial = 1024;
inline constexpr int ProgressLabel = 1026;
inline constexpr int Progress = 1027;
inline constexpr int Speed = 1038;
inline constexpr int MainButton = 1041;
inline constexpr int DriveLabel = 1043;
inline constexpr int CapacityLabel = 1044;
inline constexpr int VendorLabel = 1045;
inline constexpr int Drive = 1046;
inline constexpr int Capacity = 1047;
inline constexpr int Vendor = 1048;
inline constexpr int Configure = 1056;
inline constexpr int RoamGroup = 1057;
inline constexpr int RoamText = 1058;
inline constexpr int ResetMessages = 32;
inline constexpr int TellShell = 32778;
inline constexpr int Exit = 32781;
inline constexpr int Close = 32782;
} // namespace mainid

inline constexpr std::uint32_t kCloseText = 345;
inline constexpr std::uint32_t kResetMessagesText = 346;

// What the window asks of its surroundings.
struct MainWindowCalls
{
    std::function<bool()> hideIsExit;
    std::function<bool()> resetAskSettings;
    std::function<std::uint32_t()> policyWord;
    // Locks a drive opened with a portable-reader password again (session end).
    std::function<std::uint32_t(char letter)> lockRoamDrive;
    // The notifications' side (icon, open folder); the window fills in the rest.
    BalloonCalls balloons;
    std::function<void(const std::u16string& address)> openLink;
    // The program ends (the worker has drained its queue).
    std::function<void(int code)> finished;
};

class MainWindow : public ui::Dialog
{
public:
    MainWindow(DriveEvents& events, MainWindowCalls calls, QWidget* owner = nullptr);
    ~MainWindow() override;

    bool OnInitDialog() override;
    void OnCommand(int id, ui::Notification code) override;
    void OnTimer(int id) override;
    void OnClose() override;
    void OnCancel() override { OnClose(); }

    // The drive events' view of the window: thread-safe where the worker calls.
    DriveEventCalls eventCalls();
    // What the messages of the flows need.
    MessageHost messageHost();
    OpenDialogs& openDialogs() { return m_open; }
    DetectorBalloons& balloons() { return *m_balloons; }

    // Shown or hidden as the start asked.
    void showStarted(bool visible);
    bool windowVisible() const { return m_visible; }
    // The session ends: drives opened with a portable-reader password are locked again.
    void sessionEnding();
    // Exit: the worker drains, then the program ends.
    void exitProgram();
    // Work is queued or running (true) or all of it is done: the menu's Exit waits meanwhile.
    void setWorkPending(bool pending);

    // For tests and the gallery.
    void selectDrive(char letter);
    char selectedDrive() const;
    QTreeWidget* list() const { return m_list; }
    QAction* exitAction() const { return m_exit; }

private:
    void updateRow(char letter);
    void paintPanel();
    void queueUserWork(char letter, WorkType type);
    void showDriveMenu(const QPoint& at);
    void setCloseText();
    void resetMessages();
    void addMenuBar();

    DriveEvents& m_events;
    MainWindowCalls m_calls;
    OpenDialogs m_open;
    std::unique_ptr<DetectorBalloons> m_balloons;
    QTreeWidget* m_list = nullptr;
    QMenuBar* m_menu = nullptr;
    QAction* m_exit = nullptr;
    bool m_visible = true;
    bool m_exiting = false;
};

} // namespace zxp::rdd

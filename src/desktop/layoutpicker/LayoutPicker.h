#pragma once
// The keyboard layout manager: the user chooses which of the session's keyboard layouts the
// pre-boot authentication offers and which one it starts with, and the keyboard file holding
// their maps is installed there. While it runs it holds the named mutex the settings program
// watches to grey its "Manage" button.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <QString>

#include "ui/Dialog.h"

namespace zxp::layoutpicker {

inline constexpr char16_t kLayoutPickerMutex[] = u"{593632DF-2211-49CE-9E1D-D0A0D6FE2A50}";

struct PickerLayout
{
    std::uint32_t klid = 0;
    QString name;
    bool preboot = false; // the pre-boot environment has a map for it
};

// What the dialog needs of the keyboard-layout library.
class KeyboardBackend
{
public:
    virtual ~KeyboardBackend() = default;
    // The session's layouts; US English is always among them.
    virtual std::vector<PickerLayout> sessionLayouts() = 0;
    virtual std::uint32_t loaderDefaultKlid() = 0;
    // Builds a keyboard file with these maps, the first selected, and installs it: 0 or the
    // library's result code.
    virtual std::uint32_t install(std::span<const std::uint32_t> klids) = 0;
};

// Through zxpukils64, bracketed by its Initialize/Uninitialize.
std::unique_ptr<KeyboardBackend> makeKeyboardLibraryBackend();

// Maps the pre-boot file may hold.
inline constexpr std::size_t kMaxPreBootMaps = 7;
// The maps in file order: the starting layout, then the others ticked, then US English (the
// fallback every file carries), each once.
std::vector<std::uint32_t> preBootOrder(std::uint32_t startKlid, std::span<const std::uint32_t> ticked);

namespace id {
inline constexpr int Intro = 1000;
inline constexpr int StartLabel = 1001;
inline constexpr int Start = 1002;
inline constexpr int OthersLabel = 1003;
inline constexpr int Others = 1004;
inline constexpr int Unsupported = 1005;
} // namespace id

class LayoutPickerDialog : public ui::Dialog
{
public:
    explicit LayoutPickerDialog(KeyboardBackend& backend, QWidget* owner = nullptr);
    bool OnInitDialog() override;
    void OnOK() override;

private:
    KeyboardBackend& m_backend;
    std::vector<PickerLayout> m_layouts; // those with a pre-boot map
};

} // namespace zxp::layoutpicker

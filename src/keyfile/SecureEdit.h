#pragma once
// The password field of the key-file tools, attached to an ordinary edit of a dialog. The typed
// characters live in the field's own wiped buffer as UTF-8, the suite's one password form (the
// login hashes the same bytes); the edit only ever shows one mask character (U+25CF) per character,
// or the typed text while "Show typing" asks for it. Only appending at the end and Backspace of the
// last character are possible: caret moves, selection, Delete, paste, drag and drop, the context
// menu and the input method are all swallowed, so nothing but the keyboard reaches the buffer.
//
// Other clients of the X server can still watch the keyboard; nothing inside one program can stop
// that, as no hook in a program could stop hooks installed earlier on the system either.
#include "platform/SecureBuffer.h"

#include <QObject>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

class QKeyEvent;
class QLineEdit;

namespace zxp::keyfile {

class SecureEdit : public QObject
{
public:
    // Takes over `edit` (which keeps its place, font and focus order) until either is destroyed.
    explicit SecureEdit(QLineEdit* edit);
    ~SecureEdit() override;

    void setMasked(bool masked);
    bool masked() const { return m_masked; }
    // Called after every change of the stored text.
    void setOnChange(std::function<void()> call) { m_onChange = std::move(call); }

    // The stored text as UTF-8 bytes, and their SHA-1.
    SecureBuffer text() const;
    std::array<std::uint8_t, 20> textDigest() const;
    std::size_t characters() const { return m_lengths.size(); }
    bool empty() const { return m_lengths.empty(); }
    // Forgets the stored text (wiped) and shows the empty field.
    void clear();

    // The visible text is rebuilt from the stored one.
    void refresh();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool keyPress(QKeyEvent* e);
    void append(const QString& typed);
    void removeLast();
    void changed();

    QLineEdit* m_edit;
    SecureBuffer m_bytes;                // UTF-8, in typing order
    std::vector<std::uint8_t> m_lengths; // bytes of each stored character
    bool m_masked = true;
    std::function<void()> m_onChange;
};

} // namespace zxp::keyfile

#pragma once
// The command link of a task dialog: a push button drawn as a white panel with a rounded frame, an
// arrow (or the shield) at the left, a title line in the large font and an optional note below it
// (the caption's text after its first line break).
#include <QAbstractButton>
#include <QFont>
#include <QIcon>

namespace zxp::taskdialog {

class CommandLink : public QAbstractButton
{
public:
    CommandLink(const QString& caption, const QFont& large, const QFont& normal, QWidget* parent = nullptr);

    // The image at the left: the arrow, the shield, or none (a null icon).
    void setImage(const QIcon& image, bool isArrow);
    void setArrows(const QIcon& arrow, const QIcon& hoverArrow);
    bool hovering() const { return m_hover; }
    // The image shown now (the hover arrow while the mouse is over an arrow link).
    QIcon shownImage() const;

protected:
    void paintEvent(QPaintEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    QFont m_large;
    QFont m_normal;
    QIcon m_image;
    QIcon m_arrow;
    QIcon m_hoverArrow;
    bool m_isArrow = false;
    bool m_hover = false;
};

} // namespace zxp::taskdialog

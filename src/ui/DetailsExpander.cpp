/*
 * Folds a dialog to the bottom of a marker control and back by fixing its height; Attach must run
 * first, as it records the full height and the button's caption.
 */
#include "ui/DetailsExpander.h"

namespace zxp::ui {

void DetailsExpander::Attach(Dialog* dialog, bool startExpanded, const QString& lessCaption)
{
    m_dialog = dialog;
    m_fullHeight = dialog->height();
    // Must be true before Toggle below, which flips it: a folded start goes from true to false and
    // collapses.
    m_expanded = true;
    m_more = dialog->itemText(m_toggleId);
    m_less = lessCaption;
    dialog->showItem(m_markerId, false);
    if (startExpanded)
        dialog->setItemText(m_toggleId, m_less);
    else
        Toggle();
}

void DetailsExpander::Toggle()
{
    if (m_dialog == nullptr)
        return;
    m_expanded = !m_expanded;
    if (!m_expanded) {
        Collapse();
    } else {
        m_dialog->setFixedSize(m_dialog->width(), m_fullHeight);
    }
    m_dialog->setItemText(m_toggleId, m_expanded ? m_less : m_more);
}

void DetailsExpander::Collapse()
{
    QWidget* marker = m_dialog->item(m_markerId);
    if (marker == nullptr)
        return;
    // The marker's geometry is in the dialog's client area, which is all Qt sizes.
    m_dialog->setFixedSize(m_dialog->width(), marker->geometry().bottom() + 1);
}

} // namespace zxp::ui

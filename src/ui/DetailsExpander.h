#pragma once
// The "More >>" button of a dialog with a details part: folds the dialog down to the bottom edge of
// a marker control and unfolds it to its full height, the button's caption following ("more" when
// folded, "less" when unfolded).
#include "ui/Dialog.h"

#include <QString>

namespace zxp::ui {

class DetailsExpander
{
public:
    DetailsExpander(int toggleId, int markerId) : m_toggleId(toggleId), m_markerId(markerId) {}

    void Attach(Dialog* dialog, bool startExpanded, const QString& lessCaption);
    void Toggle();
    void Collapse();
    bool expanded() const { return m_expanded; }

private:
    int m_toggleId;
    int m_markerId;
    Dialog* m_dialog = nullptr;
    bool m_expanded = false;
    int m_fullHeight = 0;
    QString m_more;
    QString m_less;
};

} // namespace zxp::ui

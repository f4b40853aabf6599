/*
 * Drives and inspects Qt windows from test code: one part acts on a modal window from inside that
 * window's event loop, the rest walks a widget tree and reports what a user would read there. The
 * walks take widgets that are visible relative to the root, so they also work on a window that has
 * not been shown yet. The mnemonic checks share one map from letter to owners, while the check for
 * cut texts measures each text against the room its control has.
 */
#include "ui/DialogTesting.h"

#include "ui/ControlHost.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QMap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>

namespace zxp::ui::testing {

void whenModal(std::function<void(QWidget*)> action, std::function<void()> onTimeout, int timeoutMs)
{
    // Owned by the application, because the poll has to live on after this call returns and the
    // caller enters its modal loop.
    auto* poll = new QTimer(QApplication::instance());
    // Remembered so that a box already up does not count as the next one; the QPointer turns null
    // if that window is destroyed in the meantime.
    QPointer<QWidget> before = QApplication::activeModalWidget();
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, poll, [=]() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal != before && modal->isVisible()) {
            // Stopped before the action runs: an action that enters an event loop of its own would
            // otherwise let the timer fire again and run it twice. The deletion is deferred
            // because this lambda belongs to a connection of the very timer being deleted.
            poll->stop();
            poll->deleteLater();
            action(modal);
            return;
        }
        if (clock->elapsed() > timeoutMs) {
            poll->stop();
            poll->deleteLater();
            if (onTimeout)
                onTimeout();
        }
    });
    poll->start();
}

bool clickControl(QWidget* root, int id)
{
    auto* button = qobject_cast<QAbstractButton*>(findControl(root, id));
    // isHidden looks at the control's own hidden state, so a button in a window that is not shown
    // yet can still be clicked.
    if (!button || !button->isEnabled() || button->isHidden())
        return false;
    button->click();
    return true;
}

namespace {

// The letter after a single '&' ("&&" is a plain ampersand), lower-cased; null when none.
QChar mnemonicOf(const QString& text)
{
    // In "Save && &Exit" the pair at 5 and 6 is skipped as a whole, and the '&' at 8 then gives
    // 'e'. The bound keeps i + 1 inside the text, so a lone '&' at the end counts for nothing.
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&'))
            continue;
        if (text[i + 1] != QLatin1Char('&'))
            return text[i + 1].toLower();
        ++i;
    }
    return {};
}

// Every shown button and label below `root` by its mnemonic.
QMap<QChar, QList<QWidget*>> mnemonics(QWidget* root)
{
    QMap<QChar, QList<QWidget*>> owners;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root))
            continue;
        // Stays empty for other kinds of widget and for rich text labels, which therefore own no
        // mnemonic.
        QString text;
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            text = b->text();
        else if (auto* l = qobject_cast<QLabel*>(w); l && l->textFormat() != Qt::RichText)
            text = l->text();
        if (const QChar m = mnemonicOf(text); !m.isNull())
            owners[m].append(w);
    }
    return owners;
}

QString shownText(QWidget* w)
{
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    // The cast relies on mnemonics() listing nothing but buttons and labels.
    return static_cast<QLabel*>(w)->text();
}

} // namespace

QStringList mnemonicClashes(QWidget* root)
{
    QStringList clashes;
    const auto owners = mnemonics(root);
    // The map is sorted, so clashes come out in letter order. "&Save" and "&Send" give "s: &Save |
    // &Send", with the ampersands kept.
    for (auto it = owners.begin(); it != owners.end(); ++it) {
        if (it.value().size() < 2)
            continue;
        QStringList texts;
        for (QWidget* w : it.value())
            texts << shownText(w);
        clashes << QString(it.key()) + QStringLiteral(": ") + texts.join(QStringLiteral(" | "));
    }
    return clashes;
}

QWidget* mnemonicOwner(QWidget* root, QChar letter)
{
    const auto owners = mnemonics(root);
    const auto it = owners.find(letter.toLower());
    // A letter claimed by two widgets also gives null, since it then has no single owner.
    return it != owners.end() && it.value().size() == 1 ? it.value().front() : nullptr;
}

namespace {

QString describe(QWidget* w, const QString& text)
{
    // Message box buttons get this property from makeMessageBox; a widget without it is reported
    // by its object name.
    const QVariant id = w->property("zxpControlId");
    return (id.isValid() ? QString::number(id.toInt()) : w->objectName()) + QStringLiteral(": ") + text;
}

// What a button's text needs across, as its style lays it out.
int buttonTextRoom(QAbstractButton* b)
{
    // For check boxes and radio buttons the style adds the indicator and its spacing to the text
    // size, so the option has to describe the button's real text and icon.
    QStyleOptionButton option;
    option.initFrom(b);
    option.text = b->text();
    option.icon = b->icon();
    option.iconSize = b->iconSize();
    if (qobject_cast<QCheckBox*>(b) != nullptr)
        return b->style()
            ->sizeFromContents(QStyle::CT_CheckBox, &option, b->fontMetrics().size(Qt::TextShowMnemonic, b->text()), b)
            .width();
    if (qobject_cast<QRadioButton*>(b) != nullptr)
        return b->style()
            ->sizeFromContents(QStyle::CT_RadioButton, &option, b->fontMetrics().size(Qt::TextShowMnemonic, b->text()),
                               b)
            .width();
    // A push button draws its text centred over its whole face; only the frame is lost.
    return b->fontMetrics().size(Qt::TextShowMnemonic, b->text()).width() + 4;
}

} // namespace

QStringList cutTexts(QWidget* root)
{
    QStringList cut;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root))
            continue;
        if (auto* l = qobject_cast<QLabel*>(w)) {
            if (l->text().isEmpty() || l->textFormat() == Qt::RichText || Qt::mightBeRichText(l->text()))
                continue;
            const QRect room = l->contentsRect();
            const int flags = Qt::TextShowMnemonic | (l->wordWrap() ? Qt::TextWordWrap : 0);
            const QRect needed = l->fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000), flags, l->text());
            if (needed.width() > room.width() || needed.height() > room.height())
                cut << describe(w, l->text());
        } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            if (!b->text().isEmpty() && buttonTextRoom(b) > b->width())
                cut << describe(w, b->text());
        } else if (auto* t = qobject_cast<QTreeWidget*>(w); t && !t->isHeaderHidden()) {
            const QFontMetrics fm(t->header()->font());
            for (int c = 0; c < t->columnCount(); ++c) {
                const QString text = t->headerItem()->text(c);
                // A header text 60 wide needs 68 with the margin, so a column of 65 is reported.
                if (!t->isColumnHidden(c) && fm.horizontalAdvance(text) + 8 > t->columnWidth(c))
                    cut << describe(w, QStringLiteral("column ") + text);
            }
        }
        // A test of its own rather than another branch above, because cells are measured even when
        // the header is hidden. Only top-level rows are looked at.
        if (auto* t = qobject_cast<QTreeWidget*>(w)) {
            const QFontMetrics fm(t->font());
            for (int r = 0; r < t->topLevelItemCount(); ++r) {
                const QTreeWidgetItem* item = t->topLevelItem(r);
                for (int c = 0; c < t->columnCount(); ++c) {
                    // In a decorated first column, text 50 wide with a 16 wide icon and an
                    // indentation of 20 needs 50 + 20 + 20 + 8 = 98.
                    const int icon = item->icon(c).isNull() ? 0 : t->iconSize().width() + 4;
                    const int indent = c == 0 && t->rootIsDecorated() ? t->indentation() : 0;
                    if (!t->isColumnHidden(c) &&
                        fm.horizontalAdvance(item->text(c)) + icon + indent + 8 > t->columnWidth(c))
                        cut << describe(w, item->text(c));
                }
            }
        }
    }
    return cut;
}

ShownText shownText(const QLabel* label)
{
    QTextDocument document;
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (rich)
        document.setHtml(label->text());
    else
        document.setPlainText(label->text());
    // A bold label draws everything bold, whatever its text says.
    const bool allBold = label->font().bold();
    ShownText shown{document.toPlainText(), {}};
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // A fragment is a stretch of text in one format, so a label with only the word "Delete" of
        // "Delete the key?" in bold gives the single run "Delete".
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (allBold || fragment.charFormat().fontWeight() >= QFont::Bold)
                shown.boldRuns << fragment.text();
        }
    }
    return shown;
}

} // namespace zxp::ui::testing

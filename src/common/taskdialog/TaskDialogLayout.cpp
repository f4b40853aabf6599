/*
 * Computes the geometry, ids and styles of a task dialog without creating any window. buildLayout
 * checks the input, resets the result and runs a one-shot Builder, which first measures the
 * buttons and texts to settle the width and then places the controls from top to bottom. A running
 * position, m_y, carries the vertical state from one section to the next, so the order of the
 * sections is the order on screen. Items are appended in that same order, and the separators, the
 * window size and its dialog units follow from the final positions.
 */
#include "common/taskdialog/TaskDialogLayout.h"

#include <algorithm>
#include <new>

namespace zxp::taskdialog {

namespace {

// One size shared by all buttons of the row, so they line up; the expando button has its own width
// but the same height.
struct ButtonMetrics
{
    int width = -1;        // Wb
    int height = -1;       // Hb
    int expandoWidth = -1; // We
    // Generated ids start one above this, which keeps them apart from the configured ones.
    int highestId = 0;
};

// Splits at the first line feed only; later ones stay in the note. Both results are views into the
// storage of s, and they are left untouched when there is no line feed.
bool hasLineBreak(std::u16string_view s, std::u16string_view* title, std::u16string_view* note)
{
    const auto at = s.find(u'\n');
    if (at == std::u16string_view::npos)
        return false;
    *title = s.substr(0, at);
    *note = s.substr(at + 1);
    return true;
}

// Holds references to the input and the result, so both must outlive it. The position, the id
// counter and the default-button state carry over between calls, which makes an instance good for
// one run.
class Builder
{
public:
    Builder(const LayoutInput& in, TextMeasurer& m, Layout& out)
        : m_cfg(*in.config), m_texts(*in.texts), m_captions(*in.captions), m_in(in), m_measure(m), m_out(out)
    {}

    HRESULT run();

private:
    bool commandLinks() const { return (m_cfg.dwFlags & TDF_USE_COMMAND_LINKS) != 0; }
    bool noLinkIcon() const { return (m_cfg.dwFlags & TDF_USE_COMMAND_LINKS_NO_ICON) != 0; }
    bool rowSelected(const CaptionRow& r) const { return (m_cfg.dwCommonButtons & r.flag) != 0; }
    // True when neither custom nor common buttons are configured; the row then falls back to the
    // first caption row.
    bool noButtons() const
    {
        return m_cfg.cButtons == 0 &&
               std::none_of(m_captions.begin(), m_captions.end(), [&](const CaptionRow& r) { return rowSelected(r); });
    }
    // The configuration's button count may exceed the loaded captions; a missing one counts as
    // empty text.
    std::u16string_view button(std::size_t i) const
    {
        return i < m_texts.buttons.size() ? std::u16string_view(m_texts.buttons[i]) : std::u16string_view();
    }
    std::u16string_view radio(std::size_t i) const
    {
        return i < m_texts.radios.size() ? std::u16string_view(m_texts.radios[i]) : std::u16string_view();
    }
    TextExtent measure(std::u16string_view s, MeasureFont f, MeasureFormat fmt, int width)
    {
        return m_measure.measure(s, f, fmt, width);
    }
    // Moves the position to 5 pixels below a control, but never upwards. From 10, a bottom of 41
    // gives 46; from 60, a bottom of 46 changes nothing, so a short control beside a tall one does
    // no harm.
    void advance(int bottom)
    {
        if (bottom >= m_y)
            m_y = bottom + 5;
    }
    int nextId() { return m_nextId++; }
    HRESULT add(ItemKind kind, int id, PixelRect r, std::u16string_view text, std::uint32_t add = 0,
                std::uint32_t remove = 0, bool commandLink = false);
    ButtonMetrics measureButtons(int u);
    int measureCommandLink(std::u16string_view caption, int width);

    const TASKDIALOGCONFIG& m_cfg;
    const LoadedTexts& m_texts;
    const CaptionTable& m_captions;
    const LayoutInput& m_in;
    TextMeasurer& m_measure;
    Layout& m_out;
    int m_y = 0;
    int m_nextId = 0;
    bool m_pushButtonAdded = false;
};

// Appends one control and, for push buttons, updates the default button. Removed style bits win
// over added ones because the mask is applied last.
HRESULT Builder::add(ItemKind kind, int id, PixelRect r, std::u16string_view text, std::uint32_t addStyle,
                     std::uint32_t removeStyle, bool commandLink)
{
    std::uint32_t base = 0;
    switch (kind) {
    case ItemKind::PushButton:
        base = style::PushButton;
        break;
    case ItemKind::StaticText:
        base = style::StaticText;
        break;
    case ItemKind::CheckBox:
        base = style::CheckBox;
        break;
    case ItemKind::ProgressBar:
        base = style::ProgressBar;
        break;
    case ItemKind::Link:
        base = style::Link;
        break;
    case ItemKind::RadioButton:
        base = style::RadioButton;
        break;
    }
    try {
        LayoutItem item;
        item.kind = kind;
        item.id = static_cast<std::uint16_t>(id);
        item.pixels = r;
        item.units = toUnits(r, m_in.baseX, m_in.baseY);
        item.style = (base | addStyle) & ~removeStyle;
        item.text = std::u16string(text);
        item.commandLink = commandLink;
        m_out.items.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (kind == ItemKind::PushButton) {
        // The first push button when none is named, else the one named (the end id is 16 bits).
        if ((m_cfg.nDefaultButton == 0 && !m_pushButtonAdded) || id == m_cfg.nDefaultButton)
            m_out.defaultButton = id;
        // Set after the test above, so only the first push button can become the default when none
        // is named. Command links and the expando button count as push buttons here.
        m_pushButtonAdded = true;
    }
    return S_OK;
}

// Finds the common button size and the highest configured id. The padding is 32 across and 10
// down: a caption of 40 by 16 asks for a button of 72 by 26.
ButtonMetrics Builder::measureButtons(int u)
{
    ButtonMetrics b;
    auto take = [&](std::u16string_view caption) {
        const TextExtent e = measure(caption, MeasureFont::Normal, MeasureFormat::Plain, u);
        b.width = std::max(b.width, e.cx + 32);
        b.height = std::max(b.height, e.cy + 10);
    };
    for (const CaptionRow& r : m_captions) {
        if (!rowSelected(r))
            continue;
        take(r.caption);
        b.highestId = std::max(b.highestId, r.id);
    }
    if (noButtons()) {
        take(m_captions[0].caption);
        b.highestId = std::max(b.highestId, 1);
    }
    for (UINT i = 0; i < m_cfg.cButtons; ++i) {
        // Command links are sized separately and must not widen the row buttons, but their ids
        // still count below.
        if (!commandLinks())
            take(button(i));
        b.highestId = std::max(b.highestId, m_cfg.pButtons[i].nButtonID);
    }
    // Measured even when there is no expanded text, so these two captions also set a lower bound
    // for the height of the row buttons.
    for (std::u16string_view s :
         {std::u16string_view(m_texts.collapsedControl), std::u16string_view(m_texts.expandedControl)}) {
        const TextExtent e = measure(s, MeasureFont::Normal, MeasureFormat::Plain, u);
        b.expandoWidth = std::max(b.expandoWidth, e.cx + 32);
        b.height = std::max(b.height, e.cy + 10);
    }
    for (UINT i = 0; i < m_cfg.cRadioButtons; ++i)
        b.highestId = std::max(b.highestId, m_cfg.pRadioButtons[i].nButtonID);
    return b;
}

// Height of one command link. With a title 24 high and a note 16 high it is 24 + 25 + 16 = 65;
// without a note it is 24 + 20 = 44.
int Builder::measureCommandLink(std::u16string_view caption, int width)
{
    std::u16string_view title, note;
    if (hasLineBreak(caption, &title, &note))
        return measure(title, MeasureFont::Large, MeasureFormat::OneLine, width).cy + 25 +
               measure(note, MeasureFont::Normal, MeasureFormat::Wrapped, width).cy;
    return measure(caption, MeasureFont::Large, MeasureFormat::OneLine, width).cy + 20;
}

// Fixes the width first, because wrapped heights depend on it, and only then places controls. The
// first failing add ends the run and leaves the items placed so far in the result.
HRESULT Builder::run()
{
    const std::uint32_t flags = m_cfg.dwFlags;
    // The button row: common buttons and, unless they are command links, the custom buttons.
    int n = 0;
    for (const CaptionRow& r : m_captions)
        n += rowSelected(r) ? 1 : 0;
    if (!commandLinks())
        n += static_cast<int>(m_cfg.cButtons);
    // The fallback button takes a place too. With command links and no common buttons n stays 0,
    // and rowWidth below becomes negative, so it cannot affect the window's width.
    if (n == 0 && m_cfg.cButtons == 0)
        n = 1;

    // Upper limit for text before margins: a monitor 1024 wide gives 592, unless a width is
    // configured.
    int budget = m_in.monitorWidth / 2 + 80;
    if (m_cfg.cxWidth != 0)
        budget = static_cast<int>(m_cfg.cxWidth) * m_in.baseX / 8;
    // 52 is where text starts beside the main icon, 20 is two margins of 10. A budget of 592 with
    // an icon leaves 540.
    int u = budget - (m_in.mainIcon ? 52 : 20);

    const ButtonMetrics b = measureButtons(u);
    const int step = b.width + 8;
    // The last button has no gap after it: three buttons 72 wide take 3 * 80 - 8 = 232.
    const int rowWidth = n * step - 8;
    // A row wider than the text limit raises the limit, so the texts measured from here on may use
    // the wider window.
    if (rowWidth > u)
        u = rowWidth + 20;
    m_out.highestId = b.highestId;
    m_nextId = b.highestId + 1;

    // The content width: the widest text within u, plus one.
    int widest = 0;
    auto widen = [&](int w) { widest = std::max(widest, w); };
    widen(measure(m_texts.mainInstruction, MeasureFont::Large, MeasureFormat::Wrapped, u).cx);
    widen(measure(m_texts.contentPlain, MeasureFont::Normal, MeasureFormat::Wrapped, u).cx);
    widen(measure(m_texts.expandedPlain, MeasureFont::Normal, MeasureFormat::Wrapped, u).cx);
    widen(measure(m_texts.verification, MeasureFont::Normal, MeasureFormat::WrappedPrefix, u).cx);
    widen(measure(m_texts.footerPlain, MeasureFont::Normal, MeasureFormat::Wrapped, u).cx);
    if (commandLinks()) {
        // Padding and icon space of a command link. The same amounts are taken off again when its
        // height is measured, so both places must change together.
        const int k = 20 + (noLinkIcon() ? 0 : 26);
        for (UINT i = 0; i < m_cfg.cButtons; ++i) {
            std::u16string_view title, note;
            if (hasLineBreak(button(i), &title, &note)) {
                widen(k + measure(title, MeasureFont::Large, MeasureFormat::OneLine, u).cx);
                widen(k + measure(note, MeasureFont::Normal, MeasureFormat::Wrapped, u).cx);
            } else {
                widen(k + measure(button(i), MeasureFont::Large, MeasureFormat::OneLine, u).cx);
            }
        }
    }
    const int contentWidth = widest + 1;

    // These three texts are measured again at the final content width, since their heights must
    // match the wrapping in the controls.
    const int hMain = measure(m_texts.mainInstruction, MeasureFont::Large, MeasureFormat::Wrapped, contentWidth).cy + 1;
    const int hContent =
        measure(m_texts.contentPlain, MeasureFont::Normal, MeasureFormat::Wrapped, contentWidth).cy + 1;
    const int hExpanded =
        measure(m_texts.expandedPlain, MeasureFont::Normal, MeasureFormat::Wrapped, contentWidth).cy + 1;
    const int hVerification =
        measure(m_texts.verification, MeasureFont::Normal, MeasureFormat::WrappedPrefix, u).cy + 1;
    const int hFooter = measure(m_texts.footerPlain, MeasureFont::Normal, MeasureFormat::Wrapped, u).cy + 1;

    m_out.style = style::Window;
    if (flags & TDF_POSITION_RELATIVE_TO_WINDOW)
        m_out.style |= style::DS_CENTER;
    if (flags & TDF_CAN_BE_MINIMIZED)
        m_out.style |= style::WS_MINIMIZEBOX;
    // A common Cancel button brings the system menu even when the cancellation flag is not set.
    const bool cancelButton = (m_cfg.dwCommonButtons & TDCBF_CANCEL_BUTTON) != 0;
    if ((flags & TDF_ALLOW_DIALOG_CANCELLATION) || cancelButton)
        m_out.style |= style::WS_SYSMENU;
    m_out.extendedStyle = (flags & TDF_RTL_LAYOUT) ? style::RtlExtended : 0;

    m_out.items.clear();
    m_out.expanded = (flags & TDF_EXPANDED_BY_DEFAULT) != 0;
    m_out.expandedInFooter = (flags & TDF_EXPAND_FOOTER_AREA) != 0;
    // Style bits to remove from the expanded text. When collapsed, the control is still created
    // with its place and id, only without WS_VISIBLE.
    const std::uint32_t hiddenWhenCollapsed = m_out.expanded ? 0 : style::WS_VISIBLE;
    const ItemKind textKind = (flags & TDF_ENABLE_HYPERLINKS) ? ItemKind::Link : ItemKind::StaticText;
    HRESULT hr = S_OK;
// Variadic because the commas inside a braced rectangle would otherwise split it into several
// macro arguments.
#define ZXP_ADD(...)                                                                                                   \
    if ((hr = add(__VA_ARGS__)) != S_OK)                                                                               \
    return hr

    int left = 10;
    if (m_in.mainIcon) {
        m_out.mainIconId = nextId();
        ZXP_ADD(ItemKind::StaticText, m_out.mainIconId, {10, 14, 42, 46}, u"");
        left = 52;
    }
    const int right = left + contentWidth;
    // Either the content or the button row decides. Content 301 wide without an icon gives right =
    // 311 and a width of 321, which beats a row of 232 + 20.
    const int width = std::max(right + 10, rowWidth + 20);
    m_y = 5;

    if (!m_texts.mainInstruction.empty()) {
        m_out.mainInstructionId = nextId();
        ZXP_ADD(ItemKind::StaticText, m_out.mainInstructionId, {left, 10, right, 10 + hMain}, m_texts.mainInstruction);
        // With hMain = 25 the text ends at 35 and the next position is 40.
        m_y = 10;
        advance(10 + hMain);
    }
    if (!m_texts.content.empty()) {
        m_y += 5;
        m_out.contentId = nextId();
        ZXP_ADD(textKind, m_out.contentId, {left, m_y, right, m_y + hContent}, m_texts.content);
        advance(m_y + hContent);
    }
    if (!m_texts.expanded.empty() && !m_out.expandedInFooter) {
        const int t = m_y + 5;
        m_out.expandedId = nextId();
        ZXP_ADD(textKind, m_out.expandedId, {left, t, right, t + hExpanded}, m_texts.expanded, 0, hiddenWhenCollapsed);
        // A collapsed text takes no room: the controls below are placed as if it were absent and
        // share its area while it is hidden.
        if (m_out.expanded)
            advance(t + hExpanded);
    }
    if (flags & (TDF_SHOW_PROGRESS_BAR | TDF_SHOW_MARQUEE_PROGRESS_BAR)) {
        m_y += 5;
        m_out.progressId = nextId();
        // Runs to the window's right margin rather than to the end of the text, so it also spans a
        // wide button row.
        ZXP_ADD(ItemKind::ProgressBar, m_out.progressId, {left, m_y, width - 10, m_y + 14}, u"",
                (flags & TDF_SHOW_MARQUEE_PROGRESS_BAR) ? style::PBS_MARQUEE : 0);
        advance(m_y + 14);
    }
    for (UINT i = 0; i < m_cfg.cRadioButtons; ++i) {
        if (i == 0)
            m_y += 5;
        const int h = measure(radio(i), MeasureFont::Normal, MeasureFormat::AsIs, u).cy;
        // Only the first radio button starts a group, which makes the following ones belong to it.
        ZXP_ADD(ItemKind::RadioButton, m_cfg.pRadioButtons[i].nButtonID, {left + 10, m_y, right, m_y + h}, radio(i),
                i == 0 ? style::WS_GROUP : 0);
        advance(m_y + h);
    }
    if (commandLinks()) {
        const int textWidth = right - left - 20 - (noLinkIcon() ? 0 : 26);
        for (UINT i = 0; i < m_cfg.cButtons; ++i) {
            if (i == 0)
                m_y += 5;
            const int h = measureCommandLink(button(i), textWidth);
            ZXP_ADD(ItemKind::PushButton, m_cfg.pButtons[i].nButtonID, {left, m_y, right, m_y + h}, button(i),
                    style::CommandLink, 0, true);
            // Command links are stacked without the gap that advance would add; the 5 pixels come
            // once after the last.
            m_y += h;
        }
        m_y += 5;
    }
    // The icon ends at 46, so with little text beside it the bottom area still starts below it.
    if (m_in.mainIcon)
        advance(46);

    m_out.separators[0] = m_y + 5;
    const int rowTop = m_out.separators[0] + 10;
    m_y = rowTop;
    // Aligns the row to the right: width 321 and a row of 232 give x = 79, and the last button
    // ends at 311, 10 before the edge.
    int x = width - rowWidth - 10;
    bool rowButton = false;
    if (!commandLinks()) {
        for (UINT i = 0; i < m_cfg.cButtons; ++i) {
            ZXP_ADD(ItemKind::PushButton, m_cfg.pButtons[i].nButtonID, {x, rowTop, x + b.width, rowTop + b.height},
                    button(i));
            x += step;
            rowButton = true;
        }
    }
    const bool none = noButtons();
    for (std::size_t r = 0; r < m_captions.size(); ++r) {
        // The first caption row is let through unselected when there are no buttons, matching the
        // place reserved for it in n.
        if (!rowSelected(m_captions[r]) && !(r == 0 && none))
            continue;
        ZXP_ADD(ItemKind::PushButton, m_captions[r].id, {x, rowTop, x + b.width, rowTop + b.height},
                m_captions[r].caption, style::WS_GROUP);
        x += step;
        rowButton = true;
    }
    // Without a row button the position stays at rowTop, and the expando button or the check box
    // takes the row's place.
    if (rowButton)
        advance(rowTop + b.height);
    if (!m_texts.expanded.empty()) {
        m_out.expandoId = nextId();
        // Exists for any expanded text, also one shown in the footer area; its caption follows the
        // initial state.
        ZXP_ADD(ItemKind::PushButton, m_out.expandoId, {10, m_y, 10 + b.expandoWidth, m_y + b.height},
                m_out.expanded ? m_texts.expandedControl : m_texts.collapsedControl);
        advance(m_y + b.height);
    }
    if (!m_texts.verification.empty()) {
        m_out.verificationId = nextId();
        ZXP_ADD(ItemKind::CheckBox, m_out.verificationId, {10, m_y, right, m_y + hVerification}, m_texts.verification);
        advance(m_y + hVerification);
    }
    // With nothing in the bottom area its separator is withdrawn, which frees the first slot for
    // the footer.
    if (!rowButton && m_out.expandoId == kNoControl && m_out.verificationId == kNoControl)
        m_out.separators[0] = kNoControl;

    if (m_in.footerIcon || !m_texts.footer.empty()) {
        m_y += 5;
        if (m_out.separators[0] == kNoControl)
            m_out.separators[0] = m_y;
        else
            m_out.separators[1] = m_y;
        m_y += 10;
        const int top = m_y;
        int textLeft = 10;
        if (m_in.footerIcon) {
            // Centres the 16-pixel icon on a taller text: top 100 and hFooter 33 put it at 108. A
            // text of 16 or less leaves it at the top.
            const int iconTop = hFooter > 16 ? top + (hFooter - 16) / 2 : top;
            m_out.footerIconId = nextId();
            ZXP_ADD(ItemKind::StaticText, m_out.footerIconId, {10, iconTop, 26, iconTop + 16}, u"");
            advance(iconTop + 16);
            textLeft = 31;
        }
        // Created even when only the icon is present, then with empty text. It starts at the same
        // top as the icon's area, and the lower of the two bottoms decides the next position.
        m_out.footerId = nextId();
        ZXP_ADD(textKind, m_out.footerId, {textLeft, top, right, top + hFooter}, m_texts.footer);
        advance(top + hFooter);
    }
    if (!m_texts.expanded.empty() && m_out.expandedInFooter) {
        const int t = m_y + 15;
        m_out.expandedId = nextId();
        ZXP_ADD(textKind, m_out.expandedId, {10, t, right, t + hExpanded}, m_texts.expanded, 0, hiddenWhenCollapsed);
        if (m_out.expanded) {
            // The first slot is already taken here, because expanded text always brings the
            // expando button. The line goes into the second slot, or the third after a footer, and
            // only while expanded.
            if (m_out.separators[1] == kNoControl)
                m_out.separators[1] = t - 10;
            else
                m_out.separators[2] = t - 10;
            advance(t + hExpanded);
        }
    }
#undef ZXP_ADD
    m_out.clientWidth = width;
    m_out.clientHeight = m_y + 5;
    // Truncates like toUnits: 321 pixels at a base of 8 become 160 units.
    m_out.cx = static_cast<std::int16_t>(width * 4 / m_in.baseX);
    m_out.cy = static_cast<std::int16_t>((m_y + 5) * 8 / m_in.baseY);
    return S_OK;
}

} // namespace

// The order here is the order in the row, left to right, and the first entry doubles as the
// fallback button when none is configured.
CaptionTable defaultCaptions()
{
    return {{{u"OK", TDCBF_OK_BUTTON, IDOK},
             {u"&Yes", TDCBF_YES_BUTTON, IDYES},
             {u"&No", TDCBF_NO_BUTTON, IDNO},
             {u"&Retry", TDCBF_RETRY_BUTTON, IDRETRY},
             {u"Cancel", TDCBF_CANCEL_BUTTON, IDCANCEL},
             {u"&Close", TDCBF_CLOSE_BUTTON, IDCLOSE}}};
}

const LayoutItem* Layout::item(int id) const
{
    // Rejects kNoControl before the cast, which would turn -1 into 65535 and could match a real
    // item.
    if (id < 0)
        return nullptr;
    for (const LayoutItem& i : items) {
        // Ids are stored cut to 16 bits, so the argument is cut the same way. With duplicates the
        // item created first is found.
        if (i.id == static_cast<std::uint16_t>(id))
            return &i;
    }
    return nullptr;
}

std::u16string stripLinkMarkup(std::u16string_view text)
{
    std::u16string s(text);
    static constexpr std::u16string_view kClose = u"</A>";
    static constexpr std::u16string_view kOpen = u"<A HREF=";
    // The search resumes at the erased spot, since the following text has moved up to it.
    for (auto at = s.find(kClose); at != std::u16string::npos; at = s.find(kClose, at))
        s.erase(at, kClose.size());
    for (auto at = s.find(kOpen); at != std::u16string::npos; at = s.find(kOpen)) {
        const auto end = s.find(u'>', at + kOpen.size());
        // An opening tag without an end stays in the text; without the break the same tag would be
        // found forever.
        if (end == std::u16string::npos)
            break;
        s.erase(at, end + 1 - at);
    }
    return s;
}

// Width and height are converted on their own, not from converted edges. At a base of 8, left 10
// gives 5 and a width of 301 gives 150. Both bases must be non-zero.
UnitRect toUnits(const PixelRect& r, int baseX, int baseY)
{
    return {static_cast<std::int16_t>(r.left * 4 / baseX), static_cast<std::int16_t>(r.top * 8 / baseY),
            static_cast<std::int16_t>(r.width() * 4 / baseX), static_cast<std::int16_t>(r.height() * 8 / baseY)};
}

HRESULT buildLayout(const LayoutInput& in, TextMeasurer& measurer, Layout& out)
{
    // Rejected input leaves the caller's layout untouched. The check on the bases also protects
    // the later divisions.
    if (in.config == nullptr || in.texts == nullptr || in.captions == nullptr || in.baseX <= 0 || in.baseY <= 0)
        return E_FAIL;
    out = Layout{};
    return Builder(in, measurer, out).run();
}

} // namespace zxp::taskdialog

/*
 * Measures whether the texts in the window fit the room they are drawn in, and writes the result
 * as a report of single lines. For each kind of widget a helper works out the room much as Qt's
 * own painting does and hands it, with the text and font metrics, to one function that fills a
 * TextFit. The report prints those results, then adds fonts, click points, screen places, icons
 * and window state. Sizes are read from the live widgets, so the figures hold for the layout at
 * the moment of the call.
 */
#include "app/text_fit.h"

#include <QFontMetrics>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QList>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSizeGrip>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionHeader>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QWindow>
#include <initializer_list>

#include "app/main_window.h"
#include "app/single_window.h"

namespace {

// The ink rectangle is relative to the baseline, with negative values above it. With a line height
// of 20, an ascent of 15 and a room 24 high, the baseline lies at (24 - 20) / 2 + 15 = 17: ink top
// -17 lands on row 0 and fits, -18 is cut. QRect::bottom() is the last row inside the rectangle,
// hence the strict comparison with the height.
bool ink_inside(const QFontMetrics& metrics, const QRect& ink, int height) {
    const int baseline = (height - metrics.height()) / 2 + metrics.ascent();
    return baseline + ink.top() >= 0 && baseline + ink.bottom() < height;
}

// `text` on one line, centred vertically in `room` as every widget here draws it: the width it
// takes, and whether its ink (accents above capitals included) stays inside the room's height.
TextFit fit(const QString& widget, const QString& text, const QFontMetrics& metrics, QSize room) {
    const QRect ink = metrics.tightBoundingRect(text);
    TextFit fit;
    fit.widget = widget;
    fit.text = text;
    // The width is the advance, the height that of the ink alone. A needed height below the room's
    // therefore does not prove a fit: the centred line can still push an accent over the top edge,
    // which the ink check below decides.
    fit.needed = QSize(metrics.horizontalAdvance(text), ink.height());
    fit.room = room;
    fit.ink_inside = ink_inside(metrics, ink, room.height());
    return fit;
}

void add_button(std::vector<TextFit>& fits, QPushButton* button) {
    if (button->text().isEmpty()) return;
    // Polishing applies the style sheet's font; without it a widget not yet shown could be
    // measured in the wrong font.
    button->ensurePolished();
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    if (button->isFlat()) option.features |= QStyleOptionButton::Flat;
    const QRect contents =
        button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    // Across, the text keeps inside the border; up and down only the button's edges clip it.
    QSize room(contents.width(), button->height());
    // The icon and a gap of 4 px come off the text's width: contents 120 px wide with a 16 px icon
    // leave 100.
    if (!button->icon().isNull()) room.rwidth() -= button->iconSize().width() + 4;
    fits.push_back(fit(button->objectName(), button->text(), button->fontMetrics(), room));
}

void add_label(std::vector<TextFit>& fits, QLabel* label) {
    if (label->text().isEmpty()) return;
    label->ensurePolished();
    // An indent of -1, QLabel's default, means automatic and counts as 0 here. Margin and indent
    // are taken off both sides: margin 2 and indent 5 cost 14 px.
    const int inset = 2 * (label->margin() + qMax(label->indent(), 0));
    const QSize room(label->contentsRect().width() - inset, label->height());
    fits.push_back(fit(label->objectName(), label->text(), label->fontMetrics(), room));
}

// Where QStatusBar draws its message: from 6 px to the size grip (or 12 px short of the end).
void add_status(std::vector<TextFit>& fits, QStatusBar* bar) {
    const QString message = bar->currentMessage();
    if (message.isEmpty()) return;
    // On a bar 800 px wide without a visible grip the message ends at 788, which leaves 782 px of
    // room; a grip at x = 784 leaves 778.
    int right = bar->width() - 12;
    if (const QSizeGrip* grip = bar->findChild<QSizeGrip*>(); grip && grip->isVisible())
        right = grip->x();
    fits.push_back(
        fit(bar->objectName(), message, bar->fontMetrics(), QSize(right - 6, bar->height())));
}

// As QHeaderView::paintSection elides a title: the label's rect less the margins (and the sort
// arrow when it sits beside the text); the title is drawn in the section's own font.
void add_titles(std::vector<TextFit>& fits, QTableWidget* table) {
    QHeaderView* header = table->horizontalHeader();
    header->ensurePolished();
    QStyle* style = header->style();
    for (int column = 0; column < table->columnCount(); ++column) {
        const QTableWidgetItem* item = table->horizontalHeaderItem(column);
        if (!item || item->text().isEmpty()) continue;
        QStyleOptionHeader option;
        option.initFrom(header);
        // The position is relative to the viewport, so it follows horizontal scrolling; the width
        // is the section's current one.
        option.rect = QRect(header->sectionViewportPosition(column), 0, header->sectionSize(column),
                            header->height());
        option.section = column;
        option.orientation = Qt::Horizontal;
        option.text = item->text();
        option.textAlignment = header->defaultAlignment();
        const bool arrow =
            header->isSortIndicatorShown() && header->sortIndicatorSection() == column;
        // The indicator must be set before the style is asked for the label's rectangle below,
        // since a style may make room for the arrow there.
        if (arrow)
            option.sortIndicator = header->sortIndicatorOrder() == Qt::AscendingOrder
                                       ? QStyleOptionHeader::SortDown
                                       : QStyleOptionHeader::SortUp;
        int margin = 2 * style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        const auto arrow_alignment = static_cast<Qt::Alignment>(
            style->styleHint(QStyle::SH_Header_ArrowAlignment, nullptr, header));
        // Only an arrow centred vertically stands beside the title and costs it width; a style
        // that puts the arrow above or below the title leaves the width alone.
        if (arrow && (arrow_alignment & Qt::AlignVCenter))
            margin += style->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, header);
        const QRect label = style->subElementRect(QStyle::SE_HeaderLabel, &option, header);
        // A title without a font of its own has no usable font value here and is measured in the
        // header's font.
        const QVariant font = item->data(Qt::FontRole);
        const QFontMetrics metrics(font.canConvert<QFont>() ? font.value<QFont>() : header->font());
        fits.push_back(fit(QStringLiteral("%1[%2]").arg(table->objectName()).arg(column),
                           item->text(), metrics,
                           QSize(label.width() - margin, option.rect.height())));
    }
}

// The delegate's own idea of a cell (its font above all), and the cell less the margin
// QCommonStyle keeps on either side of an item's text (the cells hold no icon or check box).
struct CellOptions : QStyledItemDelegate {
    using QStyledItemDelegate::initStyleOption;
};

void add_cells(std::vector<TextFit>& fits, QTableWidget* table) {
    CellOptions delegate;
    QStyle* style = table->style();
    // The margin applies to each side: a metric of 2 gives 3, so a cell 100 px wide leaves 94 for
    // its text.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1;
    for (int row = 0; row < table->rowCount(); ++row) {
        for (int column = 0; column < table->columnCount(); ++column) {
            const QTableWidgetItem* item = table->item(row, column);
            if (!item || item->text().isEmpty()) continue;
            QStyleOptionViewItem option;
            option.initFrom(table->viewport());
            option.font = table->font();
            option.fontMetrics = table->fontMetrics();
            option.textElideMode = table->textElideMode();
            option.rect = table->visualItemRect(item);
            // This call can replace the font set above with the item's own, so the metrics for the
            // fit are built from option.font after it.
            delegate.initStyleOption(&option, table->model()->index(row, column));
            fits.push_back(
                fit(QStringLiteral("%1[%2,%3]").arg(table->objectName()).arg(row).arg(column),
                    item->text(), QFontMetrics(option.font),
                    QSize(option.rect.width() - 2 * margin, option.rect.height())));
        }
    }
}

}  // namespace

// Grows from the ink's own height until the centred line keeps all the ink inside. With line
// height 20, ascent 15 and ink from -17 to 2, the search starts at 20, where the baseline 15 puts
// the top at -2, and stops at 24, where the baseline is 17. The bound, four line heights plus the
// ink, ends the loop even if no height fits; the result is then that bound.
int height_for_ink(const QFontMetrics& metrics, const QString& text) {
    const QRect ink = metrics.tightBoundingRect(text);
    int height = ink.height();
    while (!ink_inside(metrics, ink, height) && height < 4 * metrics.height() + ink.height())
        ++height;
    return height;
}

// The controller's widget pointers start as null and are used here unchecked, so the window must
// have been built first. The results come in a fixed order: buttons, labels, status message,
// titles, then cells row by row. The panel toggle is not measured.
std::vector<TextFit> text_fits(const MainWindowController& c) {
    std::vector<TextFit> fits;
    for (QPushButton* button : {c.load_button, c.reconnect_button, c.token_file_button,
                                c.support_button, c.rent_more_button, c.close_button})
        add_button(fits, button);
    add_label(fits, c.notice_label);
    add_label(fits, c.expiry_label);
    add_status(fits, c.status_bar);
    add_titles(fits, c.device_table);
    add_cells(fits, c.device_table);
    return fits;
}

// Each line starts with a word that tells its kind, except that a fit line starts with its
// verdict, "whole" or "CUT". The measured text is put in last, both because it may contain spaces
// and because a later arg() call would replace any placeholder-like piece in it.
QString text_fit_report(const MainWindowController& c) {
    QString report;
    for (const TextFit& fit : text_fits(c))
        report +=
            QStringLiteral("%1 %2 needed %3x%4 room %5x%6 %7\n")
                .arg(fit.whole() ? QStringLiteral("whole") : QStringLiteral("CUT"), fit.widget)
                .arg(fit.needed.width())
                .arg(fit.needed.height())
                .arg(fit.room.width())
                .arg(fit.room.height())
                .arg(fit.text);
    for (const QWidget* widget : std::initializer_list<const QWidget*>{
             c.load_button, c.device_table->horizontalHeader(), c.device_table}) {
        // These lines give the font the widget asks for. A widget without an object name is listed
        // by its class name.
        const QFontMetrics metrics = widget->fontMetrics();
        report += QStringLiteral("font %1 %2 %3pt height %4 ascent %5\n")
                      .arg(widget->objectName().isEmpty()
                               ? QString::fromLatin1(widget->metaObject()->className())
                               : widget->objectName(),
                           widget->font().family())
                      .arg(widget->font().pointSizeF())
                      .arg(metrics.height())
                      .arg(metrics.ascent());
    }
    // The fonts the system drew with, for a check of what is drawn against the same text in the
    // same font: "drawn <widget> <point size> <weight> <family>".
    for (const QWidget* widget : std::initializer_list<const QWidget*>{
             c.reconnect_button, c.support_button, c.device_table->horizontalHeader(),
             c.expiry_label}) {
        // QFontInfo describes the font the system matched, which may differ from the one
        // requested; a family that differs from the requested one shows a substitution.
        const QFontInfo info(widget->font());
        report += QStringLiteral("drawn %1 %2 %3 %4\n")
                      .arg(widget == c.device_table->horizontalHeader()
                               ? c.device_table->objectName() + QStringLiteral("[header]")
                               : widget->objectName())
                      .arg(info.pointSizeF())
                      .arg(info.weight())
                      .arg(info.family());
    }
    const QWidget* window = c.central_widget->window();
    // The handle is null until the native window exists; the scale then counts as 1 and the dpi
    // below is printed as 0.
    const QWindow* handle = window->windowHandle();
    const QScreen* screen = handle ? handle->screen() : nullptr;
    const qreal scale = handle ? handle->devicePixelRatio() : 1.0;
    // Where a click reaches each button, in the screen's own pixels (one screen, at the origin).
    for (const QPushButton* button :
         {c.panel_toggle_button, c.load_button, c.reconnect_button, c.token_file_button,
          c.support_button, c.rent_more_button, c.close_button}) {
        // Qt's coordinates are independent of the device's pixels: at scale 1.5 a centre at 200,
        // 100 is written as 300, 150. Hidden buttons get a click line as well.
        const QPoint centre = button->mapToGlobal(button->rect().center());
        report += QStringLiteral("click %1 %2 %3\n")
                      .arg(button->objectName())
                      .arg(qRound(centre.x() * scale))
                      .arg(qRound(centre.y() * scale));
    }
    // Where each text's widget is on the screen, in the screen's own pixels, for a check of
    // what is drawn there: "place <widget> <x> <y> <width> <height>".
    const auto place = [&report, scale](const QString& name, const QWidget* widget, const QRect& area) {
        // The area must be in the coordinates of the widget passed with it. That is why header
        // sections come with the header's viewport, from which their positions are counted.
        const QPoint origin = widget->mapToGlobal(area.topLeft());
        report += QStringLiteral("place %1 %2 %3 %4 %5\n")
                      .arg(name)
                      .arg(qRound(origin.x() * scale))
                      .arg(qRound(origin.y() * scale))
                      .arg(qRound(area.width() * scale))
                      .arg(qRound(area.height() * scale));
    };
    // A hidden widget gets no place line, so with the panel closed its buttons are missing here
    // although their fit and click lines are still written.
    for (const QWidget* widget : std::initializer_list<const QWidget*>{
             c.load_button, c.reconnect_button, c.token_file_button, c.support_button,
             c.rent_more_button, c.close_button, c.notice_label, c.expiry_label})
        if (widget->isVisible()) place(widget->objectName(), widget, widget->rect());
    const QHeaderView* header = c.device_table->horizontalHeader();
    // Sections are listed without a check for visibility; one scrolled off to the left has a place
    // that starts before the viewport's edge.
    for (int column = 0; column < c.device_table->columnCount(); ++column)
        place(c.device_table->objectName() + QStringLiteral("[%1]").arg(column), header->viewport(),
              QRect(header->sectionViewportPosition(column), 0, header->sectionSize(column),
                    header->height()));
    report +=
        QStringLiteral("icon window %1\nicon %2 %3\n")
            .arg(window->windowIcon().isNull() ? QStringLiteral("none") : QStringLiteral("shown"))
            .arg(c.panel_toggle_button->objectName())
            .arg(c.panel_toggle_button->icon().isNull() ? QStringLiteral("none")
                                                        : QStringLiteral("shown"));
    // Width and height are in Qt's own units here, not multiplied by the scale as the click and
    // place lines are.
    report += QStringLiteral("window %1x%2 scale %3 dpi %4 rows %5 hscroll %6\n")
                  .arg(window->width())
                  .arg(window->height())
                  .arg(scale)
                  .arg(screen ? screen->logicalDotsPerInch() : 0.0)
                  .arg(c.device_table->rowCount())
                  .arg(c.device_table->horizontalScrollBar()->isVisible() ? 1 : 0);
    // The minimised bit is tested first because a window minimised while maximised carries both
    // bits and is to be reported as minimised.
    const Qt::WindowStates state = window->windowState();
    report += QStringLiteral("state %1 visible %2 active %3 fronted %4\n")
                  .arg(state & Qt::WindowMinimized   ? QStringLiteral("minimized")
                       : state & Qt::WindowMaximized ? QStringLiteral("maximized")
                                                     : QStringLiteral("normal"))
                  .arg(window->isVisible() ? 1 : 0)
                  .arg(window->isActiveWindow() ? 1 : 0)
                  .arg(times_brought_to_front());
    return report;
}

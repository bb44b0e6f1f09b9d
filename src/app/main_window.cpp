#include "app/main_window.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSize>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <set>
#include <utility>

#include "account/shown_token.h"
#include "adb/adb_tool.h"
#include "app/style.h"
#include "app/text_fit.h"
#include "app/ui_queue.h"

namespace {

// The status cell of a phone whose relay cannot reach it.

// Column titles and widths of the device table. A column is never narrower than its title, nor
// than its widest value where that is known: a relay address, a date of the service, the status
// of a phone whose link is lost.
struct Column {
    const char* title;
    int width;
    const char* widest;  // nullptr: not known
};
constexpr Column kColumns[] = {
    {"THIẾT BỊ", 240, nullptr},
    {"IP", 130, "127.0.0.1:65535"},
    {"HẠN DÙNG", 100, "2027-12-31"},
    {"TRẠNG THÁI", 50, session::kLostLinkText},
};
constexpr int kColumnCount = int(sizeof kColumns / sizeof kColumns[0]);

QString tr_main(const char* text) { return QCoreApplication::translate("MainWindow", text); }

QString q(const std::string& text) { return QString::fromStdString(text); }

// Status bar texts of the load command; a token shows only masked, as in the expiry label.
QString reading_text() { return QStringLiteral("Đang đọc file token…"); }

QString asking_text(std::size_t index, std::size_t count, const std::string& token) {
    return QStringLiteral("Đang tải token %1/%2: %3")
        .arg(index + 1)
        .arg(count)
        .arg(QString::fromStdString(account::shown_token(token)));
}

// The load's end when the adb tool could not be run: what is missing and what to put where.
QString missing_adb_text(const std::string& tool) {
    const std::vector<std::string> files = adb::tool_files();
    QString list;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0) list += i + 1 == files.size() ? QStringLiteral(" và ") : QStringLiteral(", ");
        list += QString::fromStdString(files[i]);
    }
    return QStringLiteral("Thiếu %1: chép %2 vào thư mục ADB")
        .arg(QDir::toNativeSeparators(QString::fromStdString(tool)), list);
}

QString ended_text(const session::LoadSummary& summary) {
    if (!summary.completed) return QStringLiteral("Tải token bị gián đoạn");
    if (!summary.tokens_read) return QStringLiteral("Không đọc được file token (bin/token.txt)");
    if (summary.tokens == 0) return QStringLiteral("File token không có token nào");
    return QStringLiteral("Đã tải %1 máy; %2 token không có máy; %3 token lỗi")
        .arg(summary.phones)
        .arg(summary.without_phones)
        .arg(summary.failed);
}

QString queued_note() { return QStringLiteral(" (chờ tải lại)"); }

// Beside the summary while tokens wait for the service's answer (the session asks them again).
QString waiting_note(std::size_t waiting) {
    return waiting == 0 ? QString() : QStringLiteral(". Đang chờ dịch vụ: %1 token").arg(waiting);
}

// The tooltip of the status cell of a phone that adb does not hold (detached, or adb's server
// restarted).
QString detached_tip() {
    return QStringLiteral("adb không giữ máy này (đã ngắt khỏi adb). Bấm LOAD TOKEN hoặc KẾT NỐI "
                          "TERAMOX để gắn lại.");
}

// The panel buttons' least size; a button whose text needs more gets what its text needs.
constexpr QSize kButtonMinimum(150, 21);

QPushButton* panel_button(QWidget* parent, const char* name) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setMinimumSize(kButtonMinimum);
    return button;
}

// The bold font of the column titles. The header draws a title in its item's font but decides
// whether it fits (and elides it) with the header's own font, so both are this one.
QFont title_font() {
    QFont font;
    font.setBold(true);
    font.setWeight(75);
    return font;
}

}  // namespace

void MainWindowController::show_moved_log(const std::string& path) {
    status_bar->showMessage(QStringLiteral("Nhật ký ở %1 (không ghi được vào %2)")
                                .arg(QDir::toNativeSeparators(q(path)),
                                     QDir::toNativeSeparators(QStringLiteral("bin/MORVENTA.log"))));
}

MainWindowController::MainWindowController(std::string support_url)
    : support_url_(std::move(support_url)),
      queue_(std::make_shared<UiQueue>(
          this, [this](const std::vector<session::PhoneEvent>& events) { show_phones(events); })) {}

MainWindowController::~MainWindowController() { queue_->close(); }

void MainWindowController::build_window(QMainWindow* window) {
    if (window->objectName().isEmpty()) window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(750, 300);
    window->setFocusPolicy(Qt::NoFocus);
    style::apply_window(window, q(session_->program_dir()));

    central_widget = new QWidget(window);
    central_widget->setObjectName(QStringLiteral("centralwidget"));
    central_layout = new QGridLayout(central_widget);
    central_layout->setObjectName(QStringLiteral("gridLayout_3"));
    main_column = new QVBoxLayout();
    main_column->setSpacing(1);
    main_column->setObjectName(QStringLiteral("verticalLayout_3"));

    // Top row: the panel toggle, then the two labels.
    top_row = new QHBoxLayout();
    top_row->setObjectName(QStringLiteral("horizontalLayout_2"));
    panel_toggle_button = new QPushButton(central_widget);
    panel_toggle_button->setObjectName(QStringLiteral("pushButton_41"));
    style::apply_toggle_button(panel_toggle_button, q(session_->program_dir()));
    panel_toggle_button->setMinimumSize(QSize(0, 21));
    panel_toggle_button->setCheckable(true);
    panel_toggle_button->setChecked(true);
    top_row->addWidget(panel_toggle_button);

    label_column = new QVBoxLayout();
    label_column->setSpacing(1);
    label_column->setObjectName(QStringLiteral("verticalLayout_2"));
    notice_label = new QLabel(central_widget);
    notice_label->setObjectName(QStringLiteral("label"));
    style::apply_notice_label(notice_label);
    label_column->addWidget(notice_label);
    expiry_label = new QLabel(central_widget);
    expiry_label->setObjectName(QStringLiteral("label_2"));
    style::apply_expiry_label(expiry_label);
    label_column->addWidget(expiry_label);
    top_row->addLayout(label_column);
    top_row->setStretch(0, 2);
    top_row->setStretch(1, 50);
    main_column->addLayout(top_row);

    // Bottom row: the command panel, then the device table.
    bottom_row = new QHBoxLayout();
    bottom_row->setSpacing(0);
    bottom_row->setObjectName(QStringLiteral("horizontalLayout"));
    panel = new QWidget(central_widget);
    panel->setObjectName(QStringLiteral("widget"));
    panel_layout = new QGridLayout(panel);
    panel_layout->setObjectName(QStringLiteral("gridLayout_2"));
    button_column = new QVBoxLayout();
    button_column->setSpacing(5);
    button_column->setObjectName(QStringLiteral("verticalLayout"));

    load_button = panel_button(panel, "pushButton_35");
    style::apply_orange_button(load_button);
    button_column->addWidget(load_button);

    reconnect_button = panel_button(panel, "pushButton_38");
    style::apply_dark_button(reconnect_button);
    reconnect_button->setIcon(QIcon::fromTheme(QStringLiteral("no")));
    reconnect_button->setAutoDefault(false);
    reconnect_button->setDefault(false);
    reconnect_button->setFlat(false);
    button_column->addWidget(reconnect_button);

    token_file_button = panel_button(panel, "pushButton_36");
    style::apply_dark_button(token_file_button);
    token_file_button->setIcon(QIcon::fromTheme(QStringLiteral("no")));
    button_column->addWidget(token_file_button);

    panel_spacer = new QSpacerItem(20, 138, QSizePolicy::Minimum, QSizePolicy::Expanding);
    button_column->addItem(panel_spacer);

    support_button = panel_button(panel, "pushButton_40");
    style::apply_dark_button(support_button);
    button_column->addWidget(support_button);

    rent_more_button = panel_button(panel, "pushButton_39");
    style::apply_dark_button(rent_more_button);
    button_column->addWidget(rent_more_button);

    close_button = panel_button(panel, "pushButton_37");
    style::apply_orange_button(close_button);
    button_column->addWidget(close_button);

    panel_layout->addLayout(button_column, 0, 0, 1, 1);
    bottom_row->addWidget(panel);

    table_area = new QWidget(central_widget);
    table_area->setObjectName(QStringLiteral("widget_2"));
    table_area_layout = new QGridLayout(table_area);
    table_area_layout->setObjectName(QStringLiteral("gridLayout"));

    device_table = new QTableWidget(table_area);
    device_table->setObjectName(QStringLiteral("tableWidget"));
    style::apply_table(device_table);
    device_table->setColumnCount(kColumnCount);
    device_table->horizontalHeader()->setFont(title_font());
    for (int column = 0; column < kColumnCount; ++column) {
        auto* item = new QTableWidgetItem();
        item->setFont(title_font());
        device_table->setHorizontalHeaderItem(column, item);
    }
    device_table->setRowCount(0);
    device_table->setFrameShape(QFrame::VLine);
    device_table->setFrameShadow(QFrame::Plain);
    device_table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    device_table->setDragEnabled(false);
    device_table->setDragDropOverwriteMode(false);
    device_table->setDragDropMode(QAbstractItemView::NoDragDrop);
    device_table->setDefaultDropAction(Qt::CopyAction);
    device_table->setAlternatingRowColors(true);
    device_table->setSelectionMode(QAbstractItemView::MultiSelection);
    device_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    device_table->setTextElideMode(Qt::ElideMiddle);
    device_table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    device_table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    device_table->setShowGrid(true);
    device_table->setGridStyle(Qt::SolidLine);
    device_table->setSortingEnabled(true);
    device_table->setWordWrap(true);
    device_table->setCornerButtonEnabled(true);
    device_table->horizontalHeader()->setCascadingSectionResizes(true);
    device_table->horizontalHeader()->setDefaultSectionSize(100);
    device_table->horizontalHeader()->setSortIndicatorShown(true);
    device_table->horizontalHeader()->setStretchLastSection(true);
    device_table->verticalHeader()->setCascadingSectionResizes(true);
    device_table->verticalHeader()->setSortIndicatorShown(true);
    device_table->verticalHeader()->setStretchLastSection(false);
    table_area_layout->addWidget(device_table, 0, 0, 1, 1);
    bottom_row->addWidget(table_area);
    bottom_row->setStretch(0, 1);
    bottom_row->setStretch(1, 10);
    main_column->addLayout(bottom_row);
    central_layout->addLayout(main_column, 0, 0, 1, 1);
    window->setCentralWidget(central_widget);

    status_bar = new QStatusBar(window);
    status_bar->setObjectName(QStringLiteral("statusbar"));
    window->setStatusBar(status_bar);

    session_->start_watchers();
    set_texts(window);
    connect_buttons();
}

void MainWindowController::set_texts(QMainWindow* window) {
    window->setWindowTitle(tr_main("TOOL KẾT NỐI PHONE THUÊ"));
    load_button->setText(tr_main("LOAD TOKEN"));
    reconnect_button->setText(tr_main("KẾT NỐI TERAMOX"));
    token_file_button->setText(tr_main("NHẬP TOKEN"));
    support_button->setText(tr_main("HỖ TRỢ"));
    rent_more_button->setText(tr_main("THUÊ THÊM PHONE"));
    close_button->setText(tr_main("ĐÓNG TOOL"));
    device_table->setSortingEnabled(true);
    for (int column = 0; column < kColumnCount; ++column)
        device_table->horizontalHeaderItem(column)->setText(tr_main(kColumns[column].title));
    fit_sizes_to_texts();
}

// Sizes are device-independent pixels (Qt scales them with the display), but how wide a text is
// depends on the fonts the system has: wherever the given size is too small for its text, the
// text's need wins, so that no button text, title or relay address is cut.
void MainWindowController::fit_sizes_to_texts() {
    const QString tallest = QString::fromUtf8(kTallestText);
    for (QPushButton* button : {load_button, reconnect_button, token_file_button, support_button,
                                rent_more_button, close_button}) {
        const QSize hint = button->sizeHint();
        // Every button as high as the marks of any Vietnamese capital need, plus its border.
        const int border = hint.height() - button->fontMetrics().height();
        const int high = height_for_ink(button->fontMetrics(), tallest) + std::max(border, 0);
        button->setMinimumSize(kButtonMinimum.expandedTo(QSize(hint.width(), high)));
    }
    for (QLabel* label : {notice_label, expiry_label}) {
        label->ensurePolished();
        label->setMinimumHeight(height_for_ink(label->fontMetrics(), tallest));
    }

    QHeaderView* header = device_table->horizontalHeader();
    QStyle* style = device_table->style();
    device_table->ensurePolished();
    header->setMinimumHeight(height_for_ink(header->fontMetrics(), tallest) +
                             2 * style->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header));
    // A cell's text has the style's focus-frame margin and a pixel on either side, and the grid
    // takes one more.
    const int cell_margin =
        2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, device_table) + 1) + 1;
    int columns = 0;
    for (int column = 0; column < kColumnCount; ++column) {
        int width = std::max(kColumns[column].width, header->sectionSizeHint(column));
        if (kColumns[column].widest)
            width = std::max(width, device_table->fontMetrics().horizontalAdvance(
                                        QString::fromUtf8(kColumns[column].widest)) +
                                        cell_margin);
        device_table->setColumnWidth(column, width);
        columns += width;
    }
    // The table is at least as wide as its columns, with the row numbers' header (two digits) and
    // the vertical scroll bar beside them: the last column, which takes what is left, then shows
    // its whole title, and no horizontal scroll bar is needed.
    QHeaderView* rows = device_table->verticalHeader();
    QStyleOptionHeader row_number;
    row_number.initFrom(rows);
    row_number.orientation = Qt::Vertical;
    row_number.text = QStringLiteral("99");
    row_number.fontMetrics = QFontMetrics(title_font());
    const int row_numbers =
        style->sizeFromContents(QStyle::CT_HeaderSection, &row_number, QSize(), rows).width();
    const int scroll_bar =
        style->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, device_table->verticalScrollBar());
    device_table->setMinimumWidth(2 * device_table->frameWidth() + row_numbers + columns +
                                  scroll_bar);
}

void MainWindowController::connect_buttons() {
    QObject::connect(panel_toggle_button, &QPushButton::clicked, this,
                     [this](bool checked) { toggle_panel(checked); });
    QObject::connect(load_button, &QPushButton::clicked, this, [this] { load_tokens(); });
    QObject::connect(reconnect_button, &QPushButton::clicked, this,
                     [this] { reconnect_selected_rows(); });
    QObject::connect(token_file_button, &QPushButton::clicked, this, [this] { open_token_file(); });
    QObject::connect(support_button, &QPushButton::clicked, this, [this] { open_support_link(); });
    QObject::connect(rent_more_button, &QPushButton::clicked, this,
                     [this] { open_support_link(); });
    QObject::connect(close_button, &QPushButton::clicked, this, [this] { close_tool(); });
}

// --- The session's events ------------------------------------------------------------------

void MainWindowController::later(std::function<void()> change) {
    queue_->post(std::move(change));
}

session::Events MainWindowController::session_events() {
    session::Events events;
    events.phone = [queue = queue_](const session::PhoneEvent& event) { queue->post(event); };
    events.notice = [this](const std::string& text) { set_notice_label(text); };
    events.expiry_warning = [this](const std::string& text) { set_expiry_label(text); };
    events.load_reading = [this] { later([this] { show_load_status(reading_text()); }); };
    events.load_asking = [this](std::size_t index, std::size_t count, const std::string& token) {
        const QString text = asking_text(index, count, token);
        later([this, text] { show_load_status(text); });
    };
    events.load_queued = [this] {
        later([this] {
            load_queued_ = true;
            show_load_status(load_status_);
        });
    };
    events.load_ended = [this](const session::LoadSummary& summary) {
        later([this, summary] {
            load_queued_ = false;
            show_load_status(summary_text(summary));
        });
    };
    events.load_updated = [this](const session::LoadSummary& summary) {
        later([this, summary] { show_load_status(summary_text(summary)); });
    };
    return events;
}

// --- Device table and labels ---------------------------------------------------------------

int MainWindowController::row_of(std::uint64_t id) const {
    const auto found = rows_.find(id);
    return found == rows_.end() ? -1 : device_table->row(found->second);
}

void MainWindowController::show_phone(const session::PhoneEvent& event) {
    show_phones({event});
}

void MainWindowController::show_phones(const std::vector<session::PhoneEvent>& events) {
    if (events.empty()) return;
    // Nothing is painted, and a sorted table not sorted again, until the last event is in: one
    // layout, one paint and at most one sort for the whole batch.
    const bool sorted = device_table->isSortingEnabled();
    const bool painting = device_table->updatesEnabled();
    device_table->setUpdatesEnabled(false);
    if (sorted) device_table->setSortingEnabled(false);
    for (std::size_t next = 0; next < events.size();)
        next += apply_phone_events(events, next, sorted);
    if (sorted) device_table->setSortingEnabled(true);
    device_table->setUpdatesEnabled(painting);
}

std::size_t MainWindowController::apply_phone_events(const std::vector<session::PhoneEvent>& events,
                                                     std::size_t first, bool sorted) {
    const session::PhoneEvent& event = events[first];
    const int position = int(event.position);
    switch (event.kind) {
        case session::PhoneEvent::Kind::Added: {
            if (rows_.count(event.id)) return 1;
            // The new phones right behind it, each at the place after the one before (a token's
            // answer), go in with one insertion.
            std::size_t count = 1;
            std::set<std::uint64_t> run{event.id};
            while (first + count < events.size()) {
                const session::PhoneEvent& next = events[first + count];
                if (next.kind != session::PhoneEvent::Kind::Added ||
                    next.position != event.position + count || rows_.count(next.id) ||
                    !run.insert(next.id).second)
                    break;
                ++count;
            }
            const int row = std::min(position, device_table->rowCount());
            device_table->model()->insertRows(row, int(count));
            for (std::size_t i = 0; i < count; ++i)
                rows_[events[first + i].id] = fill_device_row(events[first + i].row, row + int(i));
            return count;
        }
        case session::PhoneEvent::Kind::Changed: {
            int row = row_of(event.id);
            if (row < 0) return 1;
            // The address cell stays as it is: the user may have edited it for a reconnect.
            session::DeviceRow shown = event.row;
            if (const QTableWidgetItem* address = device_table->item(row, 1))
                shown.relay_address = address->text().toStdString();
            // A sorted table places the row itself; an unsorted one shows the session's order.
            if (!sorted && row != position && position < device_table->rowCount()) {
                device_table->removeRow(row);
                device_table->insertRow(position);
                row = position;
            }
            rows_[event.id] = fill_device_row(shown, row);
            return 1;
        }
        case session::PhoneEvent::Kind::Removed: {
            const int row = row_of(event.id);
            if (row >= 0) device_table->removeRow(row);
            rows_.erase(event.id);
            return 1;
        }
    }
    return 1;
}

QTableWidgetItem* MainWindowController::fill_device_row(const session::DeviceRow& row,
                                                        int position) {
    // With sorting on, the first cell set would move the row before the other three are set.
    const bool sorting = device_table->isSortingEnabled();
    if (sorting) device_table->setSortingEnabled(false);
    auto* first = new QTableWidgetItem(q(row.name));
    device_table->setItem(position, 0, first);
    device_table->setItem(position, 1, new QTableWidgetItem(q(row.relay_address)));
    device_table->setItem(position, 2, new QTableWidgetItem(q(row.expiry)));
    auto* status = new QTableWidgetItem(q(session::shown_status(row)));
    if (!row.adb_error.empty())
        status->setToolTip(q(row.adb_error));
    else if (row.detached_from_adb)
        status->setToolTip(detached_tip());
    else if (!row.link_error.empty())
        status->setToolTip(q(row.link_error));
    device_table->setItem(position, 3, status);
    if (sorting) device_table->setSortingEnabled(true);
    return first;
}

void MainWindowController::set_label_later(QLabel* target, const std::string& text) {
    QPointer<QLabel> guarded(target);
    later([guarded, text] {
        if (guarded) guarded->setText(q(text));
    });
}

void MainWindowController::set_notice_label(const std::string& text) {
    set_label_later(notice_label, text);
}

void MainWindowController::set_expiry_label(const std::string& text) {
    set_label_later(expiry_label, text);
}

// --- Load command --------------------------------------------------------------------------

void MainWindowController::load_tokens() { session_->load(); }

QString MainWindowController::summary_text(const session::LoadSummary& summary) const {
    return (summary.adb_missing ? missing_adb_text(session_->adb().tool()) : ended_text(summary)) +
           waiting_note(summary.waiting);
}

void MainWindowController::show_load_status(const QString& text) {
    load_status_ = text;
    status_bar->showMessage(load_queued_ ? text + queued_note() : text);
}

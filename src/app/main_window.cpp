#include "adb/adb_tool.h"
#include "app/main_window.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QSize>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QStatusBar>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>
#include <QWidget>
#include <utility>

#include "account/shown_token.h"
#include "account/token_file.h"
#include "app/style.h"
#include "diag/diag.h"
#include "platform/host.h"
#include "relay/relay.h"

namespace {

// Column titles and widths of the device table.
struct Column {
    const char* title;
    int width;
};
constexpr Column kColumns[] = {
    {"THIẾT BỊ", 240},
    {"IP", 130},
    {"HẠN DÙNG", 100},
    {"TRẠNG THÁI", 50},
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

QString ended_text(const relay::LoadSummary& summary, bool completed) {
    if (!completed) return QStringLiteral("Tải token bị gián đoạn");
    if (!summary.tokens_read) return QStringLiteral("Không đọc được file token (bin/token.txt)");
    if (summary.tokens == 0) return QStringLiteral("File token không có token nào");
    return QStringLiteral("Đã tải %1 máy; %2 token không có máy; %3 token lỗi")
        .arg(summary.phones)
        .arg(summary.without_phones)
        .arg(summary.failed);
}

QString queued_note() { return QStringLiteral(" (chờ tải lại)"); }

QPushButton* panel_button(QWidget* parent, const char* name) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setMinimumSize(QSize(150, 21));
    return button;
}

}  // namespace

AppDependencies production_dependencies() {
    AppDependencies deps;
    deps.program_dir = platform::executable_dir();
    deps.service = account::service_config_from_environment();
    deps.adb_tool = adb::tool_path();
    return deps;
}

std::string log_file_path(const std::string& program_dir) {
    return program_dir + "/bin/MORVENTA.log";
}

MainWindowController::MainWindowController(AppDependencies deps)
    : program_dir_(std::move(deps.program_dir)),
      service_(std::move(deps.service)),
      spawn_(deps.spawn ? std::move(deps.spawn) : adb::thread_spawner()),
      adb_(std::move(deps.adb_tool), deps.adb_run ? std::move(deps.adb_run) : adb::process_runner(),
           spawn_),
      kill_run_(deps.kill_run ? std::move(deps.kill_run) : adb::process_runner()),
      adb_image_name_(deps.adb_image_name.empty() ? adb::image_name()
                                                  : std::move(deps.adb_image_name)),
      self_image_name_(deps.self_image_name.empty() ? platform::executable_file_name()
                                                    : std::move(deps.self_image_name)),
      pause_(deps.pause ? std::move(deps.pause) : watchers::sleeping_pause()),
      support_url_(std::move(deps.support_url)),
      relay_stop_(deps.relay_stop) {}

void MainWindowController::build_window(QMainWindow* window) {
    if (window->objectName().isEmpty()) window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(750, 300);
    window->setFocusPolicy(Qt::NoFocus);
    style::apply_window(window);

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
    style::apply_toggle_button(panel_toggle_button);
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
    for (int column = 0; column < kColumnCount; ++column) {
        QFont font;
        font.setBold(true);
        font.setWeight(75);
        auto* item = new QTableWidgetItem();
        item->setFont(font);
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

    start_notice_watcher();
    start_expiry_watcher();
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
    for (int column = 0; column < kColumnCount; ++column) {
        device_table->horizontalHeaderItem(column)->setText(tr_main(kColumns[column].title));
        device_table->setColumnWidth(column, kColumns[column].width);
    }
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

// --- Device table and labels ---------------------------------------------------------------

void MainWindowController::add_device_row(const relay::DeviceRow& row) {
    QPointer<QTableWidget> table(device_table);
    QMetaObject::invokeMethod(
        this,
        [this, table, row] {
            if (!table) return;
            const int position = table->rowCount();
            table->insertRow(position);
            fill_device_row(row.name, row.relay_address, row.expiry, row.status, position);
        },
        Qt::QueuedConnection);
}

void MainWindowController::fill_device_row(const std::string& name,
                                           const std::string& relay_address,
                                           const std::string& expiry, const std::string& status,
                                           int row) {
    // With sorting on, the first cell set would move the row before the other three are set.
    const bool sorting = device_table->isSortingEnabled();
    device_table->setSortingEnabled(false);
    device_table->setItem(row, 0, new QTableWidgetItem(q(name)));
    device_table->setItem(row, 1, new QTableWidgetItem(q(relay_address)));
    device_table->setItem(row, 2, new QTableWidgetItem(q(expiry)));
    device_table->setItem(row, 3, new QTableWidgetItem(q(status)));
    device_table->setSortingEnabled(sorting);
}

void MainWindowController::set_label_later(QLabel* target, const std::string& text) {
    QPointer<QLabel> guarded(target);
    QMetaObject::invokeMethod(
        this,
        [guarded, text] {
            if (guarded) guarded->setText(q(text));
        },
        Qt::QueuedConnection);
}

void MainWindowController::set_notice_label(const std::string& text) {
    set_label_later(notice_label, text);
}

void MainWindowController::set_expiry_label(const std::string& text) {
    set_label_later(expiry_label, text);
}

// --- Load command and watchers -------------------------------------------------------------

std::optional<std::vector<std::string>> MainWindowController::tokens() const {
    std::optional<std::vector<std::string>> read =
        account::read_token_file(account::token_file_path(program_dir_));
    // Whatever a line of the log holds, a token shows there only as the expiry label shows it.
    if (read)
        for (const std::string& token : *read)
            diag::hide_in_log(token, account::shown_token(token));
    return read;
}

void MainWindowController::load_tokens() {
    if (load_running_) {
        // Runs once the current load ends, as clicks into a busy window used to.
        if (!load_queued_) {
            load_queued_ = true;
            show_load_status(load_status_);
        }
        return;
    }
    start_load();
}

void MainWindowController::show_load_status(const QString& text) {
    load_status_ = text;
    status_bar->showMessage(load_queued_ ? text + queued_note() : text);
}

void MainWindowController::start_load() {
    load_running_ = true;
    show_load_status(reading_text());
    // The worker hands its progress and its end to the UI thread as queued calls to the
    // controller, dropped when the controller is gone.
    spawn_([this] {
        relay::LoadHooks hooks;
        hooks.start_monitor = [this] { start_liveness_monitor(); };
        hooks.get_tokens = [this] { return tokens(); };
        hooks.query = [this](const std::string& token) { return service_.phones(token); };
        hooks.start_adb_server = [this] { adb_.start_server(); };
        hooks.start_task = [this](account::PhoneQuery outcome, std::string token) {
            spawn_([this, outcome = std::move(outcome), token = std::move(token)] {
                relay::RelayHooks relay_hooks;
                relay_hooks.connect = [this](const std::string& address) {
                    spawn_([this, address] { adb_.connect(address); });
                };
                relay_hooks.add_row = [this](const relay::DeviceRow& row) { add_device_row(row); };
                relay::run_relay_task(outcome, token, relay_registry_, relay_hooks, relay_stop_);
            });
        };
        hooks.asking = [this](std::size_t index, std::size_t count, const std::string& token) {
            const QString text = asking_text(index, count, token);
            QMetaObject::invokeMethod(
                this, [this, text] { show_load_status(text); }, Qt::QueuedConnection);
        };
        relay::LoadSummary summary;
        bool completed = true;
        try {
            summary = relay::run_load(hooks);
        } catch (const std::exception&) {
            completed = false;  // the load ends here; the next click starts a new one
        }
        QMetaObject::invokeMethod(
            this, [this, summary, completed] { load_ended(summary, completed); },
            Qt::QueuedConnection);
    });
}

void MainWindowController::load_ended(const relay::LoadSummary& summary, bool completed) {
    load_running_ = false;
    const bool again = load_queued_;
    load_queued_ = false;
    show_load_status(ended_text(summary, completed));
    if (again) start_load();
}

void MainWindowController::start_notice_watcher() {
    spawn_([this] {
        watchers::NoticeHooks hooks;
        hooks.notice = [this] { return service_.notice(); };
        hooks.set_label = [this](const std::string& text) { set_notice_label(text); };
        hooks.pause = pause_;
        watchers::run_notice_watcher(hooks);
    });
}

void MainWindowController::start_expiry_watcher() {
    spawn_([this] {
        watchers::ExpiryHooks hooks;
        hooks.get_tokens = [this] { return tokens(); };
        hooks.days_left = [this](const std::string& token) { return service_.days_left(token); };
        hooks.set_label = [this](const std::string& text) { set_expiry_label(text); };
        hooks.pause = pause_;
        watchers::run_expiry_watcher(hooks);
    });
}

void MainWindowController::start_liveness_monitor() {
    spawn_([this] {
        watchers::LivenessHooks hooks;
        hooks.get_tokens = [this] { return tokens(); };
        hooks.query = [this](const std::string& token) { return service_.phones(token); };
        hooks.relays = [this](const std::string& token) { return relay_registry_.copy(token); };
        hooks.start_disconnect = [this](const std::string& address) {
            spawn_([this, address] { adb_.disconnect(address); });
        };
        hooks.start_adb_server = [this] { adb_.start_server(); };
        hooks.pause = pause_;
        watchers::run_liveness_monitor(hooks);
    });
}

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

#include "account/token_file.h"
#include "app/style.h"
#include "platform/process.h"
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
    deps.adb_tool = platform::adb_tool_path();
    return deps;
}

Ui_MainWindow::Ui_MainWindow(AppDependencies deps)
    : Path(std::move(deps.program_dir)),
      service_(std::move(deps.service)),
      spawn_(deps.spawn ? std::move(deps.spawn) : adb::thread_spawner()),
      adb_(std::move(deps.adb_tool), deps.adb_run ? std::move(deps.adb_run) : adb::process_runner(),
           spawn_),
      kill_run_(deps.kill_run ? std::move(deps.kill_run) : adb::process_runner()),
      adb_image_name_(deps.adb_image_name.empty() ? platform::adb_image_name()
                                                  : std::move(deps.adb_image_name)),
      self_image_name_(deps.self_image_name.empty() ? platform::executable_file_name()
                                                    : std::move(deps.self_image_name)),
      pause_(deps.pause ? std::move(deps.pause) : watchers::sleeping_pause()),
      support_url_(std::move(deps.support_url)) {}

void Ui_MainWindow::setupUi(QMainWindow* MainWindow) {
    if (MainWindow->objectName().isEmpty()) MainWindow->setObjectName(QStringLiteral("MainWindow"));
    MainWindow->resize(750, 300);
    MainWindow->setFocusPolicy(Qt::NoFocus);
    style::apply_window(MainWindow);

    centralwidget = new QWidget(MainWindow);
    centralwidget->setObjectName(QStringLiteral("centralwidget"));
    gridLayout_3 = new QGridLayout(centralwidget);
    gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));
    verticalLayout_3 = new QVBoxLayout();
    verticalLayout_3->setSpacing(1);
    verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));

    // Top row: the panel toggle, then the two labels.
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    pushButton_41 = new QPushButton(centralwidget);
    pushButton_41->setObjectName(QStringLiteral("pushButton_41"));
    style::apply_toggle_button(pushButton_41);
    pushButton_41->setMinimumSize(QSize(0, 21));
    pushButton_41->setCheckable(true);
    pushButton_41->setChecked(true);
    horizontalLayout_2->addWidget(pushButton_41);

    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setSpacing(1);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    label = new QLabel(centralwidget);
    label->setObjectName(QStringLiteral("label"));
    style::apply_notice_label(label);
    verticalLayout_2->addWidget(label);
    label_2 = new QLabel(centralwidget);
    label_2->setObjectName(QStringLiteral("label_2"));
    style::apply_expiry_label(label_2);
    verticalLayout_2->addWidget(label_2);
    horizontalLayout_2->addLayout(verticalLayout_2);
    horizontalLayout_2->setStretch(0, 2);
    horizontalLayout_2->setStretch(1, 50);
    verticalLayout_3->addLayout(horizontalLayout_2);

    // Bottom row: the command panel, then the device table.
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setSpacing(0);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    widget = new QWidget(centralwidget);
    widget->setObjectName(QStringLiteral("widget"));
    gridLayout_2 = new QGridLayout(widget);
    gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
    verticalLayout = new QVBoxLayout();
    verticalLayout->setSpacing(5);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

    pushButton_35 = panel_button(widget, "pushButton_35");
    style::apply_orange_button(pushButton_35);
    verticalLayout->addWidget(pushButton_35);

    pushButton_38 = panel_button(widget, "pushButton_38");
    style::apply_dark_button(pushButton_38);
    pushButton_38->setIcon(QIcon::fromTheme(QStringLiteral("no")));
    pushButton_38->setAutoDefault(false);
    pushButton_38->setDefault(false);
    pushButton_38->setFlat(false);
    verticalLayout->addWidget(pushButton_38);

    pushButton_36 = panel_button(widget, "pushButton_36");
    style::apply_dark_button(pushButton_36);
    pushButton_36->setIcon(QIcon::fromTheme(QStringLiteral("no")));
    verticalLayout->addWidget(pushButton_36);

    verticalSpacer = new QSpacerItem(20, 138, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout->addItem(verticalSpacer);

    pushButton_40 = panel_button(widget, "pushButton_40");
    style::apply_dark_button(pushButton_40);
    verticalLayout->addWidget(pushButton_40);

    pushButton_39 = panel_button(widget, "pushButton_39");
    style::apply_dark_button(pushButton_39);
    verticalLayout->addWidget(pushButton_39);

    pushButton_37 = panel_button(widget, "pushButton_37");
    style::apply_orange_button(pushButton_37);
    verticalLayout->addWidget(pushButton_37);

    gridLayout_2->addLayout(verticalLayout, 0, 0, 1, 1);
    horizontalLayout->addWidget(widget);

    widget_2 = new QWidget(centralwidget);
    widget_2->setObjectName(QStringLiteral("widget_2"));
    gridLayout = new QGridLayout(widget_2);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));

    tableWidget = new QTableWidget(widget_2);
    tableWidget->setObjectName(QStringLiteral("tableWidget"));
    style::apply_table(tableWidget);
    tableWidget->setColumnCount(kColumnCount);
    for (int column = 0; column < kColumnCount; ++column) {
        QFont font;
        font.setBold(true);
        font.setWeight(75);
        auto* item = new QTableWidgetItem();
        item->setFont(font);
        tableWidget->setHorizontalHeaderItem(column, item);
    }
    tableWidget->setRowCount(0);
    tableWidget->setFrameShape(QFrame::VLine);
    tableWidget->setFrameShadow(QFrame::Plain);
    tableWidget->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tableWidget->setDragEnabled(false);
    tableWidget->setDragDropOverwriteMode(false);
    tableWidget->setDragDropMode(QAbstractItemView::NoDragDrop);
    tableWidget->setDefaultDropAction(Qt::CopyAction);
    tableWidget->setAlternatingRowColors(true);
    tableWidget->setSelectionMode(QAbstractItemView::MultiSelection);
    tableWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableWidget->setTextElideMode(Qt::ElideMiddle);
    tableWidget->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    tableWidget->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    tableWidget->setShowGrid(true);
    tableWidget->setGridStyle(Qt::SolidLine);
    tableWidget->setSortingEnabled(true);
    tableWidget->setWordWrap(true);
    tableWidget->setCornerButtonEnabled(true);
    tableWidget->horizontalHeader()->setCascadingSectionResizes(true);
    tableWidget->horizontalHeader()->setDefaultSectionSize(100);
    tableWidget->horizontalHeader()->setSortIndicatorShown(true);
    tableWidget->horizontalHeader()->setStretchLastSection(true);
    tableWidget->verticalHeader()->setCascadingSectionResizes(true);
    tableWidget->verticalHeader()->setSortIndicatorShown(true);
    tableWidget->verticalHeader()->setStretchLastSection(false);
    gridLayout->addWidget(tableWidget, 0, 0, 1, 1);
    horizontalLayout->addWidget(widget_2);
    horizontalLayout->setStretch(0, 1);
    horizontalLayout->setStretch(1, 10);
    verticalLayout_3->addLayout(horizontalLayout);
    gridLayout_3->addLayout(verticalLayout_3, 0, 0, 1, 1);
    MainWindow->setCentralWidget(centralwidget);

    statusbar = new QStatusBar(MainWindow);
    statusbar->setObjectName(QStringLiteral("statusbar"));
    MainWindow->setStatusBar(statusbar);

    Th_CheckTB();
    Th_ChecksOnGAU();
    retranslateUi(MainWindow);
    connectButtons();
}

void Ui_MainWindow::retranslateUi(QMainWindow* MainWindow) {
    MainWindow->setWindowTitle(tr_main("TOOL KẾT NỐI PHONE THUÊ"));
    pushButton_35->setText(tr_main("LOAD TOKEN"));
    pushButton_38->setText(tr_main("KẾT NỐI TERAMOX"));
    pushButton_36->setText(tr_main("NHẬP TOKEN"));
    pushButton_40->setText(tr_main("HỖ TRỢ"));
    pushButton_39->setText(tr_main("THUÊ THÊM PHONE"));
    pushButton_37->setText(tr_main("ĐÓNG TOOL"));
    tableWidget->setSortingEnabled(true);
    for (int column = 0; column < kColumnCount; ++column) {
        tableWidget->horizontalHeaderItem(column)->setText(tr_main(kColumns[column].title));
        tableWidget->setColumnWidth(column, kColumns[column].width);
    }
}

void Ui_MainWindow::connectButtons() {
    QObject::connect(pushButton_41, &QPushButton::clicked, this,
                     [this](bool checked) { panelToggle(checked); });
    QObject::connect(pushButton_35, &QPushButton::clicked, this, [this] { SetWord(); });
    QObject::connect(pushButton_38, &QPushButton::clicked, this, [this] { th_for(); });
    QObject::connect(pushButton_36, &QPushButton::clicked, this, [this] { Open_Token(); });
    QObject::connect(pushButton_40, &QPushButton::clicked, this, [this] { Th_Web_Ho_Tro(); });
    QObject::connect(pushButton_39, &QPushButton::clicked, this, [this] { Th_Web_Ho_Tro(); });
    QObject::connect(pushButton_37, &QPushButton::clicked, this, [this] { killer(); });
}

// --- Device table and labels ---------------------------------------------------------------

void Ui_MainWindow::threAdRow(const relay::DeviceRow& row) {
    QPointer<QTableWidget> table(tableWidget);
    QMetaObject::invokeMethod(
        this,
        [this, table, row] {
            if (!table) return;
            const int rowPosition = table->rowCount();
            table->insertRow(rowPosition);
            AdRow(row.ThietBi, row.IpNoiBo, row.HetHan, row.TrangThai, rowPosition);
        },
        Qt::QueuedConnection);
}

void Ui_MainWindow::AdRow(const std::string& ThietBi, const std::string& IpNoiBo,
                          const std::string& HetHan, const std::string& TrangThai,
                          int rowPosition) {
    // With sorting on, the first cell set would move the row before the other three are set.
    const bool sorting = tableWidget->isSortingEnabled();
    tableWidget->setSortingEnabled(false);
    tableWidget->setItem(rowPosition, 0, new QTableWidgetItem(q(ThietBi)));
    tableWidget->setItem(rowPosition, 1, new QTableWidgetItem(q(IpNoiBo)));
    tableWidget->setItem(rowPosition, 2, new QTableWidgetItem(q(HetHan)));
    tableWidget->setItem(rowPosition, 3, new QTableWidgetItem(q(TrangThai)));
    tableWidget->setSortingEnabled(sorting);
}

void Ui_MainWindow::setLabelLater(QLabel* target, const std::string& text) {
    QPointer<QLabel> guarded(target);
    QMetaObject::invokeMethod(
        this,
        [guarded, text] {
            if (guarded) guarded->setText(q(text));
        },
        Qt::QueuedConnection);
}

void Ui_MainWindow::setNoticeLabel(const std::string& text) { setLabelLater(label, text); }

void Ui_MainWindow::setExpiryLabel(const std::string& text) { setLabelLater(label_2, text); }

// --- Load command and watchers -------------------------------------------------------------

std::optional<std::vector<std::string>> Ui_MainWindow::tokens() const {
    return account::GetToken(account::token_file_path(Path));
}

void Ui_MainWindow::SetWord() {
    relay::LoadHooks hooks;
    hooks.start_monitor = [this] { Th_CheckliveToken(); };
    hooks.get_tokens = [this] { return tokens(); };
    hooks.query = [this](const std::string& token) { return service_.Get_Data_thuephone(token); };
    hooks.start_task = [this](relay::json outcome, std::string token) {
        spawn_([this, outcome = std::move(outcome), token = std::move(token)] {
            relay::RelayHooks relay_hooks;
            relay_hooks.connect = [this](const std::string& address) {
                spawn_([this, address] { adb_.Connect_Device(address); });
            };
            relay_hooks.add_row = [this](const relay::DeviceRow& row) { threAdRow(row); };
            relay::start_proxy(outcome, token, LISTDE, relay_hooks);
        });
    };
    relay::SetWord(hooks);
}

void Ui_MainWindow::Th_CheckTB() {
    spawn_([this] {
        watchers::NoticeHooks hooks;
        hooks.notice = [this] { return service_.Get_Data_thongbao(); };
        hooks.set_label = [this](const std::string& text) { setNoticeLabel(text); };
        hooks.pause = pause_;
        watchers::CheckTBNB(hooks);
    });
}

void Ui_MainWindow::Th_ChecksOnGAU() {
    spawn_([this] {
        watchers::ExpiryHooks hooks;
        hooks.get_tokens = [this] { return tokens(); };
        hooks.days = [this](const std::string& token) { return service_.Get_Data_ngay(token); };
        hooks.set_label = [this](const std::string& text) { setExpiryLabel(text); };
        hooks.pause = pause_;
        watchers::CheckSTT(hooks);
    });
}

void Ui_MainWindow::Th_CheckliveToken() {
    spawn_([this] {
        watchers::LivenessHooks hooks;
        hooks.get_tokens = [this] { return tokens(); };
        hooks.query = [this](const std::string& token) {
            return service_.Get_Data_thuephone(token);
        };
        hooks.relays = [this](const std::string& token) { return LISTDE.copy(token); };
        hooks.start_disconnect = [this](const std::string& address) {
            spawn_([this, address] { adb_.Disconnect_Device(address); });
        };
        hooks.pause = pause_;
        watchers::CheckliveToken(hooks);
    });
}

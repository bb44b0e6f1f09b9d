// The main window: its widget tree, the device table's settings, rows handed over from other
// threads, a start with neither token file nor service, and the status bar naming a moved log.
#include <QBoxLayout>
#include <QDir>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSpacerItem>
#include <QStatusBar>
#include <QTableWidget>
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "app_fixture.h"
#include "support/diag_capture.h"

namespace apptest {
namespace {

QString name_of(QLayoutItem* item) {
    if (!item) return QStringLiteral("<none>");
    if (item->widget()) return item->widget()->objectName();
    if (item->layout()) return item->layout()->objectName();
    if (item->spacerItem()) return QStringLiteral("<spacer>");
    return QStringLiteral("<other>");
}

QStringList names_in(QLayout* layout) {
    QStringList names;
    for (int i = 0; i < layout->count(); ++i) names << name_of(layout->itemAt(i));
    return names;
}

TEST_F(WindowTest, WidgetTreeIsBuiltAsLaidOut) {
    QMainWindow& w = *window_;
    EXPECT_EQ(w.objectName(), "MainWindow");
    EXPECT_EQ(w.size(), QSize(750, 300));
    EXPECT_EQ(w.focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(w.windowTitle(), QString::fromUtf8("TOOL KẾT NỐI PHONE THUÊ"));

    QWidget* central = w.centralWidget();
    ASSERT_EQ(central, controller_->central_widget);
    EXPECT_EQ(central->objectName(), "centralwidget");
    auto* grid3 = qobject_cast<QGridLayout*>(central->layout());
    ASSERT_NE(grid3, nullptr);
    EXPECT_EQ(grid3->objectName(), "gridLayout_3");
    EXPECT_EQ(name_of(grid3->itemAtPosition(0, 0)), "verticalLayout_3");

    struct Box {
        QBoxLayout* layout;
        const char* name;
        int spacing;  // -1: not set
        QStringList items;
        std::vector<int> stretch;  // empty: not checked
    };
    const Box boxes[] = {
        {controller_->main_column,
         "verticalLayout_3",
         1,
         {"horizontalLayout_2", "horizontalLayout"},
         {}},
        {controller_->top_row,
         "horizontalLayout_2",
         -1,
         {"pushButton_41", "verticalLayout_2"},
         {2, 50}},
        {controller_->label_column, "verticalLayout_2", 1, {"label", "label_2"}, {}},
        {controller_->bottom_row, "horizontalLayout", 0, {"widget", "widget_2"}, {1, 10}},
        {controller_->button_column,
         "verticalLayout",
         5,
         {"pushButton_35", "pushButton_38", "pushButton_36", "<spacer>", "pushButton_40",
          "pushButton_39", "pushButton_37"},
         {}},
    };
    for (const Box& box : boxes) {
        SCOPED_TRACE(box.name);
        ASSERT_NE(box.layout, nullptr);
        EXPECT_EQ(box.layout->objectName(), box.name);
        if (box.spacing >= 0) {
            EXPECT_EQ(box.layout->spacing(), box.spacing);
        }
        EXPECT_EQ(names_in(box.layout), box.items);
        for (std::size_t i = 0; i < box.stretch.size(); ++i)
            EXPECT_EQ(box.layout->stretch(int(i)), box.stretch[i]);
    }

    // The panel and the table's holder, each with a grid whose cell (0, 0) holds its content.
    EXPECT_EQ(controller_->panel->objectName(), "widget");
    EXPECT_EQ(controller_->panel->layout()->objectName(), "gridLayout_2");
    EXPECT_EQ(name_of(controller_->panel_layout->itemAtPosition(0, 0)), "verticalLayout");
    EXPECT_EQ(controller_->table_area->objectName(), "widget_2");
    EXPECT_EQ(controller_->table_area->layout()->objectName(), "gridLayout");
    EXPECT_EQ(name_of(controller_->table_area_layout->itemAtPosition(0, 0)), "tableWidget");

    QSpacerItem* spacer = controller_->button_column->itemAt(3)->spacerItem();
    ASSERT_NE(spacer, nullptr);
    EXPECT_EQ(spacer->sizeHint(), QSize(20, 138));
    EXPECT_EQ(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    EXPECT_EQ(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);

    ASSERT_EQ(w.statusBar(), controller_->status_bar);
    EXPECT_EQ(controller_->status_bar->objectName(), "statusbar");
    EXPECT_TRUE(controller_->status_bar->currentMessage().isEmpty());

    EXPECT_EQ(controller_->notice_label->objectName(), "label");
    EXPECT_EQ(controller_->expiry_label->objectName(), "label_2");
    EXPECT_TRUE(controller_->notice_label->text().isEmpty());
    EXPECT_TRUE(controller_->expiry_label->text().isEmpty());
}

TEST_F(WindowTest, ButtonsHaveTheirNamesTextsAndSizes) {
    struct Button {
        QPushButton* button;
        const char* name;
        const char* text;
    };
    const Button buttons[] = {
        {controller_->load_button, "pushButton_35", "LOAD TOKEN"},
        {controller_->reconnect_button, "pushButton_38", "KẾT NỐI TERAMOX"},
        {controller_->token_file_button, "pushButton_36", "NHẬP TOKEN"},
        {controller_->support_button, "pushButton_40", "HỖ TRỢ"},
        {controller_->rent_more_button, "pushButton_39", "THUÊ THÊM PHONE"},
        {controller_->close_button, "pushButton_37", "ĐÓNG TOOL"},
    };
    for (const Button& b : buttons) {
        SCOPED_TRACE(b.name);
        ASSERT_NE(b.button, nullptr);
        EXPECT_EQ(b.button->objectName(), b.name);
        EXPECT_EQ(b.button->text(), QString::fromUtf8(b.text));
        // At least 150x21, and never less than the text needs with the system's fonts.
        EXPECT_GE(b.button->minimumWidth(), 150);
        EXPECT_GE(b.button->minimumHeight(), 21);
        EXPECT_GE(b.button->minimumWidth(), b.button->sizeHint().width());
        EXPECT_EQ(b.button->parentWidget(), controller_->panel);
        EXPECT_EQ(window_->findChild<QPushButton*>(b.name), b.button);
    }
    EXPECT_FALSE(controller_->reconnect_button->autoDefault());
    EXPECT_FALSE(controller_->reconnect_button->isDefault());
    EXPECT_FALSE(controller_->reconnect_button->isFlat());

    QPushButton* toggle = controller_->panel_toggle_button;
    EXPECT_EQ(toggle->objectName(), "pushButton_41");
    EXPECT_TRUE(toggle->text().isEmpty());
    EXPECT_EQ(toggle->minimumSize(), QSize(0, 21));
    EXPECT_TRUE(toggle->isCheckable());
    EXPECT_TRUE(toggle->isChecked());

    window_->show();
    EXPECT_TRUE(controller_->panel->isVisible());  // the panel is shown at start
}

TEST_F(WindowTest, DeviceTableSettings) {
    QTableWidget* t = controller_->device_table;
    EXPECT_EQ(t->objectName(), "tableWidget");
    EXPECT_EQ(t->columnCount(), 4);
    EXPECT_EQ(t->rowCount(), 0);

    const struct {
        const char* title;
        int width;
    } columns[] = {{"THIẾT BỊ", 240}, {"IP", 130}, {"HẠN DÙNG", 100}, {"TRẠNG THÁI", 50}};
    window_->show();
    QCoreApplication::processEvents();
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        QTableWidgetItem* header = t->horizontalHeaderItem(c);
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->text(), QString::fromUtf8(columns[c].title));
        EXPECT_EQ(header->font().weight(), 75);
        EXPECT_TRUE(header->font().bold());
        // The header judges whether a title fits (and elides it) with its own font: the one the
        // title is drawn in.
        EXPECT_EQ(t->horizontalHeader()->font(), header->font());
        // As given, or wider where the fonts make the title or a relay address need more.
        if (c < 3) {
            EXPECT_GE(t->columnWidth(c), columns[c].width);
        }
    }
    // The last column takes whatever the others leave of the table's width (how much that is
    // depends on the fonts, through the row numbers' header), and never less than its own.
    QHeaderView* header = t->horizontalHeader();
    EXPECT_TRUE(header->stretchLastSection());
    EXPECT_GE(t->columnWidth(3), header->minimumSectionSize());
    EXPECT_EQ(header->sectionViewportPosition(3) + t->columnWidth(3), t->viewport()->width());

    EXPECT_EQ(t->selectionMode(), QAbstractItemView::MultiSelection);
    EXPECT_EQ(t->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_TRUE(t->isSortingEnabled());
    EXPECT_TRUE(t->horizontalHeader()->isSortIndicatorShown());
    EXPECT_TRUE(t->verticalHeader()->isSortIndicatorShown());
    EXPECT_TRUE(t->alternatingRowColors());
    EXPECT_TRUE(t->showGrid());
    EXPECT_EQ(t->gridStyle(), Qt::SolidLine);
    EXPECT_TRUE(t->wordWrap());
    EXPECT_EQ(t->textElideMode(), Qt::ElideMiddle);
    EXPECT_EQ(t->verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_EQ(t->horizontalScrollMode(), QAbstractItemView::ScrollPerPixel);
    EXPECT_EQ(t->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    EXPECT_FALSE(t->dragEnabled());
    EXPECT_EQ(t->dragDropMode(), QAbstractItemView::NoDragDrop);
    EXPECT_EQ(t->defaultDropAction(), Qt::CopyAction);
    EXPECT_TRUE(t->isCornerButtonEnabled());
    EXPECT_EQ(t->frameShape(), QFrame::VLine);
    EXPECT_EQ(t->frameShadow(), QFrame::Plain);
    EXPECT_NE(t->editTriggers(), QAbstractItemView::NoEditTriggers);  // cells stay editable

    QHeaderView* h = t->horizontalHeader();
    EXPECT_TRUE(h->stretchLastSection());
    EXPECT_TRUE(h->cascadingSectionResizes());
    EXPECT_EQ(h->defaultSectionSize(), 100);
    QHeaderView* v = t->verticalHeader();
    EXPECT_FALSE(v->stretchLastSection());
    EXPECT_TRUE(v->cascadingSectionResizes());
}

// The four cells of each row must belong together: every row built from one (thread, n) pair.
session::DeviceRow numbered_row(int thread, int n) {
    const std::string id = std::to_string(thread) + "-" + std::to_string(n);
    return {"phone-" + id, "10.0." + std::to_string(thread) + "." + std::to_string(n) + ":4000",
            "exp-" + id, "st-" + id, ""};
}

// The session's event that adds that row, with an id of its own.
session::PhoneEvent added(int thread, int n, std::uint64_t round = 0) {
    return {session::PhoneEvent::Kind::Added, round * 1000000 + std::uint64_t(thread) * 1000 + n,
            std::size_t(n), numbered_row(thread, n)};
}

// Returns the row ids ("t-n") after checking that each row's cells carry one id.
std::vector<std::string> whole_rows(QTableWidget* t) {
    std::vector<std::string> ids;
    for (int r = 0; r < t->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < 4; ++c)
            cells << (t->item(r, c) ? t->item(r, c)->text() : QStringLiteral("<empty>"));
        const QString id = cells[0].mid(int(std::string("phone-").size()));
        const QStringList parts = id.split(QLatin1Char('-'));
        const bool whole = parts.size() == 2 &&
                           cells[1] == QStringLiteral("10.0.%1.%2:4000").arg(parts[0], parts[1]) &&
                           cells[2] == "exp-" + id && cells[3] == "st-" + id;
        EXPECT_TRUE(whole) << "row " << r << ": "
                           << cells.join(QStringLiteral(" | ")).toStdString();
        ids.push_back(id.toStdString());
    }
    return ids;
}

TEST_F(WindowTest, RowsFromEightThreadsAllArriveWhole) {
    constexpr int kThreads = 8, kRowsEach = 40;
    const session::Events events = controller_->session_events();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&events, t] {
            for (int n = 0; n < kRowsEach; ++n) events.phone(added(t, n));
        });
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(process_events_until(
        [&] { return controller_->device_table->rowCount() >= kThreads * kRowsEach; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(controller_->device_table->rowCount(), kThreads * kRowsEach);

    const std::vector<std::string> ids = whole_rows(controller_->device_table);
    std::set<std::string> expected, seen(ids.begin(), ids.end());
    for (int t = 0; t < kThreads; ++t)
        for (int n = 0; n < kRowsEach; ++n)
            expected.insert(std::to_string(t) + "-" + std::to_string(n));
    EXPECT_EQ(seen, expected);
}

// A load's burst as the session tells it: one token's 200 phones added together, then changes
// (some moving a row), removals and more phones between the others, every event handed over from
// another thread before the UI thread gets to any. `order` follows the session: the rows' ids in
// their places once each change is made, as the table must show them when unsorted.
struct Burst {
    std::vector<session::PhoneEvent> events;
    std::vector<std::uint64_t> order;
};

Burst load_burst() {
    using Kind = session::PhoneEvent::Kind;
    Burst burst;
    std::map<std::uint64_t, session::DeviceRow> rows;
    const auto id_of = [](int token, int n) { return std::uint64_t(token) * 1000 + n; };
    const auto place = [&](std::uint64_t id) {
        return std::size_t(std::find(burst.order.begin(), burst.order.end(), id) -
                           burst.order.begin());
    };
    const auto add = [&](int token, int n, std::size_t position) {
        const std::uint64_t id = id_of(token, n);
        rows[id] = numbered_row(token, n);
        burst.order.insert(burst.order.begin() + std::ptrdiff_t(position), id);
        burst.events.push_back({Kind::Added, id, position, rows[id]});
    };
    for (int n = 0; n < 200; ++n) add(1, n, std::size_t(n));
    for (int n = 0; n < 200; n += 7) {  // told again where it is (as a refresh does)
        const std::uint64_t id = id_of(1, n);
        burst.events.push_back({Kind::Changed, id, place(id), rows[id]});
    }
    for (int n = 3; n < 200; n += 10) {  // removed
        const std::uint64_t id = id_of(1, n);
        burst.order.erase(burst.order.begin() + std::ptrdiff_t(place(id)));
        burst.events.push_back({Kind::Removed, id, 0, {}});
    }
    for (int n = 0; n < 30; ++n) add(2, n, std::size_t(n) * 5);  // another token's, in between
    for (int n : {10, 50, 120, 199}) {  // moved to the front
        const std::uint64_t id = id_of(1, n);
        burst.order.erase(burst.order.begin() + std::ptrdiff_t(place(id)));
        burst.order.insert(burst.order.begin(), id);
        burst.events.push_back({Kind::Changed, id, 0, rows[id]});
    }
    for (int n = 0; n < 30; n += 4) {  // some of those let go of again
        const std::uint64_t id = id_of(2, n);
        burst.order.erase(burst.order.begin() + std::ptrdiff_t(place(id)));
        burst.events.push_back({Kind::Removed, id, 0, {}});
    }
    add(3, 0, burst.order.size());  // one more at the end
    return burst;
}

std::vector<std::string> ids_of(const std::vector<std::uint64_t>& order) {
    std::vector<std::string> ids;
    for (const std::uint64_t id : order)
        ids.push_back(std::to_string(id / 1000) + "-" + std::to_string(id % 1000));
    return ids;
}

// Hands every event over from a worker and waits for it, so that all of them are waiting when
// the UI thread looks.
void hand_over_together(const session::Events& events, const std::vector<session::PhoneEvent>& all) {
    std::thread worker([&] {
        for (const session::PhoneEvent& event : all) events.phone(event);
    });
    worker.join();
}

TEST_F(WindowTest, PhoneEventsArrivingTogetherEndInTheSessionsRows) {
    QTableWidget* t = controller_->device_table;
    t->setSortingEnabled(false);  // the session's order as it is
    const Burst burst = load_burst();
    hand_over_together(controller_->session_events(), burst.events);
    ASSERT_TRUE(process_events_until([&] { return t->rowCount() == int(burst.order.size()); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(whole_rows(t), ids_of(burst.order));
    // A later change finds its phone's row among those the burst added together.
    std::vector<std::uint64_t> order = burst.order;
    const std::uint64_t moved = order[100];
    order.erase(order.begin() + 100);
    order.insert(order.begin(), moved);
    controller_->show_phone({session::PhoneEvent::Kind::Changed, moved, 0,
                             numbered_row(int(moved / 1000), int(moved % 1000))});
    EXPECT_EQ(whole_rows(t), ids_of(order));
}

// Under an active sort the burst is sorted once, not once per row (the cost that held a load of
// 200 phones), and every row ends whole at its sorted place.
TEST_F(WindowTest, PhoneEventsArrivingTogetherAreSortedOnce) {
    QTableWidget* t = controller_->device_table;
    t->sortByColumn(0, Qt::AscendingOrder);
    int sorts = 0;
    QObject::connect(t->model(), &QAbstractItemModel::layoutChanged, [&] { ++sorts; });
    const Burst burst = load_burst();
    hand_over_together(controller_->session_events(), burst.events);
    ASSERT_TRUE(process_events_until([&] { return t->rowCount() == int(burst.order.size()); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(sorts, 1);
    std::vector<std::string> expected = ids_of(burst.order);
    std::vector<std::string> shown = whole_rows(t);
    std::vector<QString> names;
    for (int r = 0; r < t->rowCount(); ++r) names.push_back(t->item(r, 0)->text());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    std::sort(expected.begin(), expected.end());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, expected);
}

// A change that comes alone is shown as soon as the UI thread looks, not after a wait for more.
TEST_F(WindowTest, ALoneChangeShowsAtOnce) {
    using Kind = session::PhoneEvent::Kind;
    QTableWidget* t = controller_->device_table;
    const session::Events events = controller_->session_events();
    hand_over_together(events, {{Kind::Added, 1, 0, numbered_row(1, 1)}});
    QCoreApplication::processEvents();
    ASSERT_EQ(t->rowCount(), 1);
    session::DeviceRow lost = numbered_row(1, 1);
    lost.link_error = "Connection refused";
    hand_over_together(events, {{Kind::Changed, 1, 0, lost}});
    QCoreApplication::processEvents();
    EXPECT_EQ(t->item(0, 3)->text(), QString::fromUtf8("MẤT KẾT NỐI"));
    hand_over_together(events, {{Kind::Removed, 1, 0, {}}});
    QCoreApplication::processEvents();
    EXPECT_EQ(t->rowCount(), 0);
}

// Under an active sort on any column, a new row keeps its cells together and takes its place.
TEST_F(WindowTest, RowAddedUnderActiveSortStaysWhole) {
    const struct {
        int column;
        Qt::SortOrder order;
    } sorts[] = {{0, Qt::AscendingOrder},
                 {0, Qt::DescendingOrder},
                 {1, Qt::AscendingOrder},
                 {3, Qt::DescendingOrder}};
    QTableWidget* t = controller_->device_table;
    const session::Events events = controller_->session_events();
    std::uint64_t round = 0;
    std::vector<std::uint64_t> shown;
    for (const auto& sort : sorts) {
        ++round;
        for (const std::uint64_t id : shown)
            controller_->show_phone({session::PhoneEvent::Kind::Removed, id, 0, {}});
        shown.clear();
        SCOPED_TRACE(testing::Message() << "column " << sort.column << " order " << sort.order);
        ASSERT_EQ(t->rowCount(), 0);
        t->sortByColumn(sort.column, sort.order);
        // Handed over in an order that makes every new row move within the sorted table.
        for (int n : {5, 1, 8, 3, 9, 0}) {
            events.phone(added(n, n, round));
            shown.push_back(added(n, n, round).id);
        }
        ASSERT_TRUE(
            process_events_until([&] { return t->rowCount() == 6 && t->item(5, 3) != nullptr; }));
        QCoreApplication::processEvents();
        ASSERT_EQ(t->rowCount(), 6);
        whole_rows(t);
        for (int r = 1; r < t->rowCount(); ++r) {
            const QString before = t->item(r - 1, sort.column)->text(),
                          after = t->item(r, sort.column)->text();
            const bool in_order =
                sort.order == Qt::AscendingOrder ? before <= after : before >= after;
            EXPECT_TRUE(in_order) << "row " << r << ": " << before.toStdString() << ", "
                                  << after.toStdString();
        }
    }
}

// fill_device_row called directly keeps its row whole even though the sort would move it at once.
TEST_F(WindowTest, FillDeviceRowSuspendsSortingWhileFillingTheRow) {
    QTableWidget* t = controller_->device_table;
    t->sortByColumn(0, Qt::DescendingOrder);
    for (int n : {2, 7, 4}) {
        const int position = t->rowCount();
        t->insertRow(position);
        controller_->fill_device_row(numbered_row(n, n), position);
        EXPECT_TRUE(t->isSortingEnabled());
    }
    whole_rows(t);
    EXPECT_EQ(t->item(0, 0)->text(), "phone-7-7");
}

// The session's changes to a shown row: a lost link reads "MẤT KẾT NỐI" (a connect that could
// not run "LỖI ADB", a phone adb does not hold "ADB ĐÃ NGẮT") with the reason in the status cell's tooltip and the service's status again
// once healed; in an unsorted table a row moves to its new place; a removed row goes; the address
// cell keeps what the user typed.
TEST_F(WindowTest, ChangedRowsShowTheLostLinkMoveAndGo) {
    QTableWidget* t = controller_->device_table;
    t->setSortingEnabled(false);
    using Kind = session::PhoneEvent::Kind;
    session::DeviceRow a = numbered_row(1, 1), b = numbered_row(2, 2);
    controller_->show_phone({Kind::Added, 1, 0, a});
    controller_->show_phone({Kind::Added, 2, 1, b});
    ASSERT_EQ(t->rowCount(), 2);

    a.link_error = "Connection refused";
    controller_->show_phone({Kind::Changed, 1, 0, a});
    EXPECT_EQ(t->item(0, 3)->text(), QString::fromUtf8("MẤT KẾT NỐI"));
    EXPECT_EQ(t->item(0, 3)->toolTip(), QStringLiteral("Connection refused"));
    EXPECT_EQ(t->item(0, 0)->text(), QStringLiteral("phone-1-1"));

    // A connect that could not run (the adb tool missing) shows before the lost link.
    a.adb_error = "ADB\\adb.exe could not be run";
    controller_->show_phone({Kind::Changed, 1, 0, a});
    EXPECT_EQ(t->item(0, 3)->text(), QString::fromUtf8("LỖI ADB"));
    EXPECT_EQ(t->item(0, 3)->toolTip(), QStringLiteral("ADB\\adb.exe could not be run"));
    // A phone adb does not hold shows between the two, its tooltip saying how to attach it again.
    a.detached_from_adb = true;
    controller_->show_phone({Kind::Changed, 1, 0, a});
    EXPECT_EQ(t->item(0, 3)->text(), QString::fromUtf8("LỖI ADB"));
    a.adb_error.clear();
    controller_->show_phone({Kind::Changed, 1, 0, a});
    EXPECT_EQ(t->item(0, 3)->text(), QString::fromUtf8("ADB ĐÃ NGẮT"));
    EXPECT_TRUE(t->item(0, 3)->toolTip().contains(QStringLiteral("LOAD TOKEN")));
    EXPECT_TRUE(t->item(0, 3)->toolTip().contains(QString::fromUtf8("KẾT NỐI TERAMOX")));
    a.detached_from_adb = false;

    t->item(0, 1)->setText(QStringLiteral("127.0.0.1:45555"));  // edited for a reconnect
    a.link_error.clear();
    controller_->show_phone({Kind::Changed, 1, 1, a});  // healed, and moved behind b
    EXPECT_EQ(t->item(1, 0)->text(), QStringLiteral("phone-1-1"));
    EXPECT_EQ(t->item(1, 3)->text(), QStringLiteral("st-1-1"));
    EXPECT_TRUE(t->item(1, 3)->toolTip().isEmpty());
    EXPECT_EQ(t->item(1, 1)->text(), QStringLiteral("127.0.0.1:45555"));
    EXPECT_EQ(t->item(0, 0)->text(), QStringLiteral("phone-2-2"));

    controller_->show_phone({Kind::Removed, 2, 0, b});
    ASSERT_EQ(t->rowCount(), 1);
    EXPECT_EQ(t->item(0, 0)->text(), QStringLiteral("phone-1-1"));
    controller_->show_phone({Kind::Removed, 2, 0, b});  // twice: nothing more
    EXPECT_EQ(t->rowCount(), 1);
}

// No token file, nothing listening where the service should be: the window opens with empty
// labels and an empty table; the notice watcher found no service and says so.
class QuietStartTest : public WindowTest {
protected:
    QuietStartTest() { build_in_setup_ = false; }
};

TEST_F(QuietStartTest, OpensWithoutTokenFileOrService) {
    testsupport::DiagCapture diag;
    build();
    window_->show();
    spawner_.join_all();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(controller_->notice_label->text().isEmpty());
    EXPECT_TRUE(controller_->expiry_label->text().isEmpty());
    EXPECT_EQ(controller_->device_table->rowCount(), 0);
    EXPECT_EQ(diag.count_prefix("Lỗi"), 1);
    EXPECT_EQ(spawner_.started(), 2);  // the notice watcher and the expiry watcher
}

// Label changes handed over from a worker arrive in the order given; changes addressed to a
// controller that is gone are dropped.
TEST_F(WindowTest, LabelsAreSetFromOtherThreads) {
    std::thread([this] {
        controller_->set_notice_label("first");
        controller_->set_notice_label("THÔNG BÁO");
        controller_->set_expiry_label("[abcd…wxyz:SẮP HẾT HẠN, CÒN 1 NGÀY]");
    }).join();
    EXPECT_TRUE(controller_->notice_label->text().isEmpty());  // queued, not yet applied
    QCoreApplication::processEvents();
    EXPECT_EQ(controller_->notice_label->text(), QString::fromUtf8("THÔNG BÁO"));
    EXPECT_EQ(controller_->expiry_label->text(),
              QString::fromUtf8("[abcd…wxyz:SẮP HẾT HẠN, CÒN 1 NGÀY]"));

    spawner_.join_all();
    controller_->set_notice_label("late");
    controller_->session_events().phone(added(1, 1));
    QLabel* label = controller_->notice_label;
    QTableWidget* table = controller_->device_table;
    controller_.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(label->text(), QString::fromUtf8("THÔNG BÁO"));
    EXPECT_EQ(table->rowCount(), 0);
}

// Where the log went when bin/ could not hold it, and why, until the first load.
TEST_F(WindowTest, StatusBarSaysWhereTheLogWentAndWhy) {
    controller_->show_moved_log("C:/Users/An/AppData/Local/MORVENTA/MORVENTA.log");
    EXPECT_EQ(controller_->status_bar->currentMessage(),
              QStringLiteral("Nhật ký ở %1 (không ghi được vào %2)")
                  .arg(QDir::toNativeSeparators(
                           QStringLiteral("C:/Users/An/AppData/Local/MORVENTA/MORVENTA.log")),
                       QDir::toNativeSeparators(QStringLiteral("bin/MORVENTA.log"))));
}

}  // namespace
}  // namespace apptest

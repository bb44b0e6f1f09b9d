// The window's look: each widget's own style sheet, what an offscreen grab of the shown window
// really shows, the two images, and the fonts without which Qt silently draws no text.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMap>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QTemporaryDir>

#include "app/style.h"
#include "app_fixture.h"
#include "support/paths.h"

namespace apptest {
namespace {

TEST(Fonts, AtLeastOneFontIsFound) {
    EXPECT_FALSE(QFontDatabase().families().isEmpty())
        << "Qt finds no font: install fonts-dejavu-core (apt-get install fonts-dejavu-core), or "
           "point "
           "QT_QPA_FONTDIR at a folder of TrueType fonts";
}

TEST_F(WindowTest, EachWidgetsSheetHoldsItsColours) {
    const struct {
        QWidget* widget;
        QStringList colours;
    } cases[] = {
        {window_.get(), {"#c7c9c6"}},
        {controller_->load_button, {"#ffa500", "#272f46", "#f67556", "transparent"}},
        {controller_->close_button, {"#ffa500", "#272f46", "#f67556", "transparent"}},
        {controller_->reconnect_button, {"#272f46", "#ffe0cc", "transparent"}},
        {controller_->token_file_button, {"#272f46", "#ffe0cc", "transparent"}},
        {controller_->support_button, {"#272f46", "#ffe0cc", "transparent"}},
        {controller_->rent_more_button, {"#272f46", "#ffe0cc", "transparent"}},
        {controller_->panel_toggle_button, {"transparent", "#272f46", "#ffa500", "#f67556"}},
        {controller_->notice_label, {"red"}},
        {controller_->expiry_label, {"green"}},
        {controller_->device_table, {"#ffe0cc", "#323232", "#363636", "#f67556"}},
    };
    for (const auto& c : cases) {
        const QString sheet = c.widget->styleSheet();
        SCOPED_TRACE(c.widget->objectName().toStdString() + ": " + sheet.toStdString());
        for (const QString& colour : c.colours)
            EXPECT_TRUE(sheet.contains(colour)) << colour.toStdString();
        // Each sheet addresses its own widget by name (the window's applies to all it holds).
        if (c.widget != window_.get()) {
            EXPECT_TRUE(sheet.contains("#" + c.widget->objectName() + "{"));
        }
    }
    // The panel, the table's holder and the central widget have no sheet of their own.
    for (QWidget* plain :
         {controller_->central_widget, controller_->panel, controller_->table_area})
        EXPECT_TRUE(plain->styleSheet().isEmpty());
}

class GrabTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        for (int n : {1, 2})
            controller_->session_events().phone(
                {session::PhoneEvent::Kind::Added,
                 std::uint64_t(n),
                 std::size_t(n - 1),
                 {"phone-" + std::to_string(n), "127.0.0.1:4000" + std::to_string(n), "x", "y",
                  ""}});
        window_->show();
        ASSERT_TRUE(
            process_events_until([&] { return controller_->device_table->rowCount() == 2; }));
        QCoreApplication::processEvents();
        grab();
    }
    void grab() { image_ = window_->grab().toImage(); }

    // The grabbed colour at `point` of `widget`, as "#rrggbb".
    std::string at(QWidget* widget, QPoint point) const {
        const QPoint p = widget->mapTo(window_.get(), point);
        return QColor(image_.pixel(p)).name().toStdString();
    }
    QColor colour_at(QWidget* widget, QPoint point) const {
        return QColor(image_.pixel(widget->mapTo(window_.get(), point)));
    }
    // The colour that covers most of the widget inside its border: the background, whatever
    // the text drawn over it.
    std::string dominant(QWidget* widget) const {
        QMap<QRgb, int> counts;
        const QRect inside = widget->rect().adjusted(3, 3, -3, -3);
        for (int y = inside.top(); y <= inside.bottom(); ++y)
            for (int x = inside.left(); x <= inside.right(); ++x)
                ++counts[image_.pixel(widget->mapTo(window_.get(), QPoint(x, y)))];
        QRgb best = 0;
        int most = -1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > most) most = it.value(), best = it.key();
        return QColor(best).name().toStdString();
    }
    // Moves the mouse onto the button, as far as its hover state is concerned.
    static void hover(QPushButton* button) {
        button->setAttribute(Qt::WA_UnderMouse, true);
        const QPoint centre = button->rect().center();
        QMouseEvent move(QEvent::MouseMove, centre, button->mapToGlobal(centre), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(button, &move);
    }

    QImage image_;
};

TEST_F(GrabTest, WindowIsGrey) {
    // Between the buttons, where the spacer leaves the panel empty, and in the empty labels.
    const QRect spacer = controller_->panel_spacer->geometry();
    EXPECT_EQ(at(controller_->panel, spacer.center()), "#c7c9c6");
    EXPECT_EQ(at(controller_->notice_label, controller_->notice_label->rect().center()), "#c7c9c6");
    EXPECT_EQ(at(controller_->central_widget, {1, 1}), "#c7c9c6");
}

TEST_F(GrabTest, LoadAndCloseButtonsAreOrangeTheOthersDarkBlue) {
    for (QPushButton* orange : {controller_->load_button, controller_->close_button})
        EXPECT_EQ(dominant(orange), "#ffa500") << orange->objectName().toStdString();
    for (QPushButton* dark : {controller_->reconnect_button, controller_->token_file_button,
                              controller_->support_button, controller_->rent_more_button})
        EXPECT_EQ(dominant(dark), "#272f46") << dark->objectName().toStdString();
    EXPECT_EQ(dominant(controller_->panel_toggle_button),
              "#c7c9c6");  // the toggle is clear until hovered
}

TEST_F(GrabTest, HoverTurnsButtonsClearAndTheToggleOrange) {
    for (QPushButton* button : {controller_->load_button, controller_->reconnect_button,
                                controller_->panel_toggle_button})
        hover(button);
    grab();
    EXPECT_EQ(dominant(controller_->load_button), "#c7c9c6");
    EXPECT_EQ(dominant(controller_->reconnect_button), "#c7c9c6");
    EXPECT_EQ(dominant(controller_->panel_toggle_button), "#ffa500");
    EXPECT_EQ(dominant(controller_->close_button), "#ffa500");  // not hovered
}

TEST_F(GrabTest, TableIsDarkWithSlightlyLighterRows) {
    QTableWidget* t = controller_->device_table;
    QWidget* viewport = t->viewport();
    // Room for both rows and some empty table below them, whatever height the fonts give a row.
    window_->resize(window_->width(), 600);
    QCoreApplication::processEvents();
    grab();
    // Right end of each row's last cell, clear of the text; the empty area below the rows.
    auto row_point = [&](int row) {
        const QRect cell = t->visualItemRect(t->item(row, 3));
        return QPoint(viewport->width() - 4, cell.center().y());
    };
    ASSERT_LT(t->visualItemRect(t->item(1, 3)).bottom(), viewport->height() - 4)
        << "the rows fill the whole table";
    EXPECT_EQ(at(viewport, row_point(0)), "#363636");
    EXPECT_EQ(at(viewport, row_point(1)), "#323232");  // alternate rows blend into the table
    EXPECT_EQ(at(viewport, {viewport->width() / 2, viewport->height() - 4}), "#323232");

    t->selectRow(0);
    grab();
    EXPECT_EQ(at(viewport, row_point(0)), "#f67556");
}

TEST_F(GrabTest, LabelTextIsDrawnInItsColour) {
    controller_->set_notice_label("THÔNG BÁO");
    controller_->set_expiry_label("SẮP HẾT HẠN");
    QCoreApplication::processEvents();
    grab();
    auto count = [&](QLabel* label, auto is_colour) {
        int n = 0;
        for (int y = 0; y < label->height(); ++y)
            for (int x = 0; x < label->width(); ++x) n += is_colour(colour_at(label, {x, y}));
        return n;
    };
    EXPECT_GT(count(controller_->notice_label,
                    [](QColor c) { return c.red() > 180 && c.green() < 90 && c.blue() < 90; }),
              20)
        << "no red text drawn: is a font installed?";
    EXPECT_GT(count(controller_->expiry_label,
                    [](QColor c) { return c.green() > 90 && c.red() < 90 && c.blue() < 90; }),
              20)
        << "no green text drawn: is a font installed?";
}

// The images are read relative to the working directory, else beside the program; a missing one
// leaves its icon empty.
class IconTest : public WindowTest {
protected:
    IconTest() { build_in_setup_ = false; }
    void TearDown() override {
        WindowTest::TearDown();
        QDir::setCurrent(saved_);
    }
    void build_in(const QString& working_dir) {
        ASSERT_TRUE(QDir::setCurrent(working_dir)) << working_dir.toStdString();
        build();
    }
    QString saved_ = QDir::currentPath();
};

TEST_F(IconTest, ImagesLaidOutInTheBuildRootGiveBothIcons) {
    build_in(QStringLiteral(MORVENTA_BINARY_DIR));
    EXPECT_FALSE(window_->windowIcon().isNull());
    EXPECT_FALSE(window_->windowIcon().pixmap(32, 32).isNull());
    EXPECT_FALSE(controller_->panel_toggle_button->icon().isNull());
    EXPECT_FALSE(controller_->panel_toggle_button->icon().pixmap(16, 16).isNull());
}

// A shortcut whose "Start in" is another folder: the images beside the program are used.
TEST_F(IconTest, ImagesBesideTheProgramAreFoundFromAnotherWorkingFolder) {
    deps_.program_dir = MORVENTA_BINARY_DIR;
    build_in(dir());
    EXPECT_FALSE(window_->windowIcon().isNull());
    EXPECT_FALSE(controller_->panel_toggle_button->icon().pixmap(16, 16).isNull());
}

TEST_F(IconTest, TheWorkingFolderComesFirstThenTheProgramsFolder) {
    QTemporaryDir working, program;
    for (const QString& root : {working.path(), program.path()})
        ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("bin/img")));
    auto put = [](const QString& root) {
        QFile file(root + "/" + QString::fromLatin1(style::kToggleIconPath));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    };
    const QString relative = QString::fromLatin1(style::kToggleIconPath);
    ASSERT_TRUE(QDir::setCurrent(working.path()));
    // Neither folder holds it: the name as it is, which opens nothing.
    EXPECT_EQ(style::image_file(style::kToggleIconPath, program.path()), relative);
    EXPECT_EQ(style::image_file(style::kToggleIconPath, QString()), relative);
    put(program.path());
    EXPECT_EQ(style::image_file(style::kToggleIconPath, program.path()),
              program.path() + "/" + relative);
    put(working.path());
    EXPECT_EQ(style::image_file(style::kToggleIconPath, program.path()), relative);
    // "./bin/img/icon.ico" beside the program, without the "./".
    QFile icon(program.path() + "/bin/img/icon.ico");
    ASSERT_TRUE(icon.open(QIODevice::WriteOnly));
    EXPECT_EQ(style::image_file(style::kWindowIconPath, program.path()),
              program.path() + "/bin/img/icon.ico");
}

TEST_F(IconTest, MissingImagesLeaveTheIconsEmpty) {
    build_in(dir());
    EXPECT_TRUE(window_->windowIcon().isNull());
    EXPECT_TRUE(controller_->panel_toggle_button->icon().isNull());
    EXPECT_EQ(controller_->panel_toggle_button->text(), QString());  // nothing else changes
    EXPECT_EQ(controller_->load_button->text(), QStringLiteral("LOAD TOKEN"));
}

// Judged by their bytes, not by their names.
QByteArray format_of(const QString& path, int* count = nullptr) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "missing";
    QImageReader reader(&file);
    const QByteArray format = reader.format();
    if (count) *count = reader.imageCount();
    const QImage image = reader.read();
    return image.isNull() ? "unreadable " + format : format;
}

TEST(Images, AreARealIcoAndARealJpeg) {
    const QString img = QString::fromStdString(testsupport::source_dir()) + "/resources/bin/img/";
    int sizes = 0;
    EXPECT_EQ(format_of(img + "icon.ico", &sizes), "ico");
    EXPECT_GE(sizes, 2);
    EXPECT_EQ(format_of(img + "1f63c6356a82ae8b06a1e4fd81028c48.jpg"), "jpeg");
}

}  // namespace
}  // namespace apptest

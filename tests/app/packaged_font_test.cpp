// The Windows package's font: the fonts in bin/fonts beside the program become the window's
// family at the sizes it had; without any, the system's font stays.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontInfo>
#include <QTemporaryDir>

#include "app/packaged_font.h"

namespace {

class PackagedFont : public ::testing::Test {
protected:
    void SetUp() override { saved_ = QApplication::font(); }
    void TearDown() override { QApplication::setFont(saved_); }
    QFont saved_;
};

TEST_F(PackagedFont, TheFontsBesideTheProgramBecomeTheFamilyAtTheSameSize) {
    const QString noto = QStringLiteral("/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf");
    if (!QFile::exists(noto)) GTEST_SKIP() << "no " << noto.toStdString() << " (fonts-noto-core)";
    QTemporaryDir program;
    const QString fonts = packaged_fonts_folder(program.path());
    ASSERT_EQ(fonts, program.path() + QStringLiteral("/bin/fonts"));
    ASSERT_TRUE(QDir().mkpath(fonts));
    ASSERT_TRUE(QFile::copy(noto, fonts + QStringLiteral("/NotoSans-Bold.ttf")));
    QFile(fonts + QStringLiteral("/NotoSans-LICENSE.txt")).open(QIODevice::WriteOnly);  // not a font

    QFont before = QApplication::font();
    before.setPointSizeF(8.25);  // Windows' message font under Wine
    QApplication::setFont(before);
    EXPECT_EQ(use_packaged_fonts(fonts), QStringLiteral("Noto Sans"));
    const QFont after = QApplication::font();
    EXPECT_EQ(after.family(), QStringLiteral("Noto Sans"));
    EXPECT_DOUBLE_EQ(after.pointSizeF(), 8.25);
    // A bold widget font (the buttons' and the titles') is drawn from the packaged file.
    QFont bold;
    bold.setBold(true);
    EXPECT_EQ(QFontInfo(bold).family(), QStringLiteral("Noto Sans"));
}

TEST_F(PackagedFont, WithoutFontsTheSystemsFontStays) {
    QTemporaryDir program;
    const QFont before = QApplication::font();
    EXPECT_TRUE(use_packaged_fonts(packaged_fonts_folder(program.path())).isEmpty());  // no folder
    QDir().mkpath(packaged_fonts_folder(program.path()));
    QFile(packaged_fonts_folder(program.path()) + QStringLiteral("/broken.ttf")).open(QIODevice::WriteOnly);
    EXPECT_TRUE(use_packaged_fonts(packaged_fonts_folder(program.path())).isEmpty());  // no usable one
    EXPECT_EQ(QApplication::font(), before);
}

}  // namespace

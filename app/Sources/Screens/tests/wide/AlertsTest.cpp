// The message boxes on a screen as wide as a laptop's: the off-screen platform's own screen is narrower, and a
// message box lays its text out by the width of the screen it is on.

#include "screens/Alerts.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <gtest/gtest.h>

using namespace plumora;

TEST(Alerts, ShowTheWholeMessageOnAWideScreen)
{
    ASSERT_GE(QGuiApplication::primaryScreen()->availableGeometry().width(), 1280);
    const QString shortText = "Error";
    const QString longText = "This photo is too low resolution. You can get a better avatar by generating a higher "
                             "quality photo (recommended resolution at least FullHD).";
    for (const QString& text : {shortText, longText}) {
        const auto box = makeMessageBox(
            nullptr, Alert{Alert::Style::warning, text, {}, {"Pick a different photo", "Use this photo"}});
        box->show();
        const auto* label = box->findChild<QLabel*>("qt_msgbox_label");
        ASSERT_NE(label, nullptr);
        // Every line of the text fits in the label: it wraps, or its one line is wide enough.
        const int needed = label->fontMetrics().horizontalAdvance(text);
        EXPECT_TRUE(label->wordWrap() || label->contentsRect().width() >= needed)
            << text.toStdString() << ": " << label->contentsRect().width() << " pixels for " << needed;
        EXPECT_LE(box->width(), 1280 - 480) << text.toStdString();
    }
}

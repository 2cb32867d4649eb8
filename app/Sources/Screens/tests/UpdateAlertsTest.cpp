/*
 * Checks what presentUpdateOutcome shows and returns for each outcome of an update check. Each
 * test swaps in an alert presenter that records the alert and answers with a chosen button, and a
 * page opener that reports success or failure through its callback, so no dialog or browser
 * appears. Both hooks are global and the presenters write to local variables, so each test clears
 * them at its end.
 */
#include "screens/UpdateAlerts.h"
#include "screens/Alerts.h"

#include <QClipboard>
#include <QGuiApplication>
#include <gtest/gtest.h>

using namespace plumora;

TEST(UpdateAlerts, ANewerReleaseOffersItsPageAndOnlyAskedChecksReportTheRest)
{
    std::vector<Alert> shown;
    int answer = firstButtonReturn;
    // Reads answer by reference, so later assignments choose the button for the next alert.
    setAlertPresenter([&](QWidget*, const Alert& alert) {
        shown.push_back(alert);
        return answer;
    });
    std::vector<QUrl> opened;
    // The PageOpened parameter hides the outer answer; calling it tells the code under test
    // whether the page opened.
    setReleasePageOpener([&](const QUrl& url, const PageOpened& answer) {
        opened.push_back(url);
        answer(true);
    });

    UpdateOutcome newer{UpdateOutcome::Kind::updateAvailable,
                        UpdateRelease{"2.0", "Plumora 2.0", QUrl("https://example.com/2.0"), "Sharper avatars"},
                        "1.0",
                        {}};
    // The last argument says whether the user asked for the check. A new release is shown even
    // when it is false.
    EXPECT_TRUE(presentUpdateOutcome(nullptr, newer, false));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].informativeText.contains("Plumora 2.0 is available; you have 1.0."));
    EXPECT_TRUE(shown[0].informativeText.contains("Sharper avatars"));
    EXPECT_EQ(shown[0].buttons, (QStringList{"Open Download Page", "Later"}));
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl("https://example.com/2.0")});

    // The second button is Later: the result is false and no page is opened.
    answer = firstButtonReturn + 1;
    EXPECT_FALSE(presentUpdateOutcome(nullptr, newer, true));
    // Without a link the alert has only an OK button, so even the first button returns false and
    // opened keeps its single entry.
    newer.release->link = QUrl();
    answer = firstButtonReturn;
    EXPECT_FALSE(presentUpdateOutcome(nullptr, newer, true));
    EXPECT_EQ(shown.back().buttons, QStringList{"OK"}) << "no page to open";
    EXPECT_EQ(opened.size(), 1u);

    // Emptied so that the counts below cover only the outcomes without a new release.
    shown.clear();
    const UpdateOutcome current{UpdateOutcome::Kind::upToDate, std::nullopt, "1.0", {}};
    const UpdateOutcome failed{UpdateOutcome::Kind::failed, std::nullopt, "1.0", "Host not found"};
    presentUpdateOutcome(nullptr, current, false);
    presentUpdateOutcome(nullptr, failed, false);
    EXPECT_TRUE(shown.empty()) << "automatic checks stay quiet unless there is something new";
    presentUpdateOutcome(nullptr, current, true);
    presentUpdateOutcome(nullptr, failed, true);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].messageText, "You're up to date");
    EXPECT_EQ(shown[1].style, Alert::Style::warning);
    EXPECT_EQ(shown[1].informativeText, "Host not found");
    setAlertPresenter({});
    setReleasePageOpener({});
}

// The return value stays true although the opener reports failure: it tells that the user chose to
// open the page, not that a browser took it.
TEST(UpdateAlerts, ADownloadPageThatNoBrowserTakesIsSaidSoAndItsAddressCopied)
{
    std::vector<Alert> shown;
    setAlertPresenter([&](QWidget*, const Alert& alert) {
        shown.push_back(alert);
        return firstButtonReturn;
    });
    setReleasePageOpener([](const QUrl&, const PageOpened& answer) { answer(false); });
    // Cleared first, so that the address found at the end can only come from this run.
    QGuiApplication::clipboard()->clear();
    const QUrl page("https://example.com/releases/2.0?from=1.0&os=linux");
    const UpdateOutcome newer{
        UpdateOutcome::Kind::updateAvailable, UpdateRelease{"2.0", "Plumora 2.0", page, {}}, "1.0", {}};
    EXPECT_TRUE(presentUpdateOutcome(nullptr, newer, false));
    // The offer comes first and the warning about the page second, both answered with the first
    // button.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].style, Alert::Style::warning);
    EXPECT_EQ(shown[1].messageText, "The download page did not open");
    EXPECT_TRUE(shown[1].informativeText.startsWith("No browser opened the page."));
    EXPECT_EQ(shown[1].buttons, QStringList{"OK"});
    // The clipboard holds the fully encoded address with its whole query, ready to paste into a
    // browser.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), page.toString(QUrl::FullyEncoded));
    setAlertPresenter({});
    setReleasePageOpener({});
}

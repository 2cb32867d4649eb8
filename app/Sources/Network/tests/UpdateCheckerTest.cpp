// The update feed: reading it, comparing versions, and what a check tells its caller.

#include "NetworkTestSupport.h"

#include "network/UpdateChecker.h"

#include <defaults/UserDefaults.h>
#include <settings/SettingsManager.h>

#include <gtest/gtest.h>

namespace plumora {
namespace {

using testing_support::RecordingServer;
using testing_support::waitFor;

// Builds an RSS feed with one item for each pair of version and link, in the order given; notes
// and enclosure are the same in each. The strings go in without XML escaping, so callers must pass
// text free of "&" and "<".
std::string feed(const std::vector<std::pair<std::string, std::string>>& releases)
{
    std::string items;
    for (const auto& [version, link] : releases)
        items += "<item><title>Plumora " + version + "</title><version>" + version + "</version><link>" + link +
                 "</link><description>Faster starts</description>"
                 "<enclosure url=\"https://example.com/plumora.tar.gz\" length=\"1\" type=\"application/gzip\"/>"
                 "</item>";
    return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Plumora</title>" + items + "</channel></rss>";
}

TEST(UpdateFeed, ReadsReleasesAndLeavesOutWhatItCannotUse)
{
    // Four items go in and "beta" drops out, so "1.10" and "0.9" move up to indexes 1 and 2. A
    // release whose link is refused stays in the list with an empty link.
    const auto releases =
        readUpdateFeed(QByteArray::fromStdString(feed({{"1.2.0", "https://example.com/releases/1.2.0"},
                                                       {"beta", "https://example.com/b"},
                                                       {"1.10", "javascript:alert(1)"},
                                                       {"0.9", "http://example.com/plain"}})));
    ASSERT_TRUE(releases);
    ASSERT_EQ(releases->size(), 3u) << "an item without a numbered version is left out";
    EXPECT_EQ((*releases)[0].version, "1.2.0");
    EXPECT_EQ((*releases)[0].title, "Plumora 1.2.0");
    EXPECT_EQ((*releases)[0].notes, "Faster starts");
    EXPECT_EQ((*releases)[0].link, QUrl("https://example.com/releases/1.2.0"));
    EXPECT_TRUE((*releases)[1].link.isEmpty()) << "only web pages are offered to open";
    EXPECT_TRUE((*releases)[2].link.isEmpty()) << "plain HTTP only to loopback";

    QString error;
    // Empty input, markup that is no feed, and XML that ends with its elements still open: each
    // must give no list and leave a text in `error`.
    for (const char* bad : {"", "<html><body>Not found</body></html>", "<rss><channel><item>"}) {
        EXPECT_FALSE(readUpdateFeed(bad, &error)) << bad;
        EXPECT_FALSE(error.isEmpty()) << bad;
    }
}

TEST(UpdateFeed, VersionsCompareNumberByNumber)
{
    // `sign` is 1 when `a` is the newer version. Missing parts count as zero ("1.0" equals
    // "1.0.0") and so do leading zeros: in "1.012" the second part is 12, which beats 9.
    // 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit integer
    // holds.
    const struct {
        const char *a, *b;
        int sign;
    } cases[] = {{"1.10", "1.9", 1},
                 {"1.0", "1.0.0", 0},
                 {"2", "10", -1},
                 {"1.0.1", "1.0", 1},
                 {"0.9.9", "1", -1},
                 {"1.012", "1.9", 1},
                 {"007.1", "7.01", 0},
                 // Numbers longer than 64 bits hold.
                 {"1.99999999999999999999", "1.2", 1},
                 {"18446744073709551616", "18446744073709551615", 1},
                 {"99999999999999999999999", "100000000000000000000000", -1},
                 {"1.00000000000000000000000", "1", 0},
                 {"123456789012345678901234567890", "123456789012345678901234567891", -1}};
    for (const auto& entry : cases) {
        const int result = compareVersions(entry.a, entry.b);
        // Reduces the result to -1, 0 or 1, since only its sign matters: a result of 5 becomes 1 -
        // 0 = 1.
        EXPECT_EQ((result > 0) - (result < 0), entry.sign) << entry.a << " against " << entry.b;
    }
}

// Points the checker at a local server through the "update_base_url" setting. The setting lives in
// shared defaults, so TearDown() removes it before another test can read it.
class UpdateCheckTest : public testing::Test {
protected:
    void SetUp() override
    {
        SettingsManager::sharedDefaults().set("update_base_url", site_.address());
        // httplib calls this on a thread of its own, hence the lock. It is held while `answer_`
        // runs, so an answer must not call answer() or serve() itself: the mutex is not recursive.
        // With no answer set the feed is a 404.
        site_.routes().Get("/plumoraupdates_dev.xml", [this](const httplib::Request&, httplib::Response& response) {
            const std::lock_guard lock(mutex_);
            if (answer_)
                answer_(response);
            else
                response.status = 404;
        });
    }
    void TearDown() override { SettingsManager::sharedDefaults().remove("update_base_url"); }

    // Turns the callback into a return value by waiting until it has run. If it never does,
    // `calls` is 0, the expectation fails, and the caller goes on with a default outcome.
    UpdateOutcome check(UpdateChecker& checker)
    {
        std::optional<UpdateOutcome> outcome;
        int calls = 0;
        checker.check([&](const UpdateOutcome& result) {
            outcome = result;
            ++calls;
        });
        waitFor([&] { return outcome.has_value(); });
        EXPECT_EQ(calls, 1);
        return outcome.value_or(UpdateOutcome{});
    }

    void answer(std::function<void(httplib::Response&)> answer)
    {
        const std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    void serve(const std::string& body)
    {
        // The body is captured by value because the lambda is kept in `answer_` after this call
        // has returned.
        answer([body](httplib::Response& response) { response.set_content(body, "application/rss+xml"); });
    }

    RecordingServer site_;
    std::mutex mutex_;
    std::function<void(httplib::Response&)> answer_;
};

TEST_F(UpdateCheckTest, TellsOfANewerReleaseOrThatThisOneIsCurrent)
{
    EXPECT_EQ(UpdateChecker::feedURL(), QUrl(QString::fromStdString(site_.address() + "plumoraupdates_dev.xml")));
    const QString current = UpdateChecker::currentVersion();
    // The newest release stands between two older ones, so neither the first nor the last item can
    // pass for it.
    serve(feed({{"0.1", "https://example.com/old"}, {"99.0", "https://example.com/new"}, {"2.0", "https://e.com/"}}));
    UpdateChecker checker;
    UpdateOutcome outcome = check(checker);
    // Stops the test here on another kind, because the lines below dereference the optional
    // `release`.
    ASSERT_EQ(outcome.kind, UpdateOutcome::Kind::updateAvailable) << outcome.error.toStdString();
    EXPECT_EQ(outcome.release->version, "99.0");
    EXPECT_EQ(outcome.release->link, QUrl("https://example.com/new"));
    EXPECT_EQ(outcome.currentVersion, current);
    // Only the feed is fetched, never a release file, and nothing signs the request.
    for (const auto& seen : site_.seen()) {
        EXPECT_EQ(seen.path, "/plumoraupdates_dev.xml");
        EXPECT_TRUE(seen.authorization.empty());
    }

    // A release equal to the running version is no update.
    serve(feed({{current.toStdString(), "https://example.com/same"}, {"0.1", "https://example.com/old"}}));
    EXPECT_EQ(check(checker).kind, UpdateOutcome::Kind::upToDate);
}

TEST_F(UpdateCheckTest, FailuresAreReportedOnce)
{
    // One checker serves the whole test, so a failed check must leave it able to run the next.
    UpdateChecker checker;
    // No feed on the site, a page that is no feed, a feed too large, and a redirect away from the web.
    EXPECT_EQ(check(checker).kind, UpdateOutcome::Kind::failed);
    serve("<html>maintenance</html>");
    EXPECT_EQ(check(checker).kind, UpdateOutcome::Kind::failed);
    // The padding alone is 10 bytes over the limit, before the feed itself is counted.
    serve(std::string(UpdateChecker::feedLimit + 10, ' ') + feed({{"99", "https://example.com/"}}));
    EXPECT_EQ(check(checker).kind, UpdateOutcome::Kind::failed);
    answer([](httplib::Response& response) { response.set_redirect("file:///etc/passwd", 302); });
    EXPECT_EQ(check(checker).kind, UpdateOutcome::Kind::failed);

    // An address of another scheme gives an empty feed URL, and the check must still call back,
    // with a text.
    SettingsManager::sharedDefaults().set("update_base_url", "ftp://example.com/");
    EXPECT_TRUE(UpdateChecker::feedURL().isEmpty());
    const UpdateOutcome unset = check(checker);
    EXPECT_EQ(unset.kind, UpdateOutcome::Kind::failed);
    EXPECT_FALSE(unset.error.isEmpty());
}

TEST_F(UpdateCheckTest, AutomaticChecksAnnounceEachNewerVersionOnce)
{
    serve(feed({{"99.0", "https://example.com/new"}}));
    std::vector<QString> announced;
    UpdateChecker checker;
    // The first announcement is awaited without a call to scheduledCheck(), so starting has to run
    // a check by itself.
    checker.startAutomaticChecks([&](const UpdateOutcome& outcome) { announced.push_back(outcome.release->version); });
    EXPECT_TRUE(checker.automaticChecksRunning());
    waitFor([&] { return announced.size() == 1; });
    // `count` must be read before the check starts, or the request waited for may already be
    // included in it.
    const auto requestsAfter = [&](size_t count) { return waitFor([&] { return site_.seen().size() > count; }); };
    size_t requests = site_.seen().size();
    checker.scheduledCheck();
    requestsAfter(requests);
    // A request seen by the server is not yet an answer handled by the checker. These rounds, up
    // to 10 ms each, let the reply arrive before the test claims that nothing was announced.
    for (int spin = 0; spin < 20; ++spin)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(announced.size(), 1u) << "the same version is announced once";

    // 100.0 is newer by number although it sorts before 99.0 as text.
    serve(feed({{"99.0", "https://example.com/new"}, {"100.0", "https://example.com/newer"}}));
    checker.scheduledCheck();
    waitFor([&] { return announced.size() == 2; });
    EXPECT_EQ(announced.back(), "100.0");
    checker.stopAutomaticChecks();
    EXPECT_FALSE(checker.automaticChecksRunning());
}

} // namespace
} // namespace plumora

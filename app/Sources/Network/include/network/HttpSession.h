#pragma once

#include "network/RequestInterceptor.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace plumora {

struct HttpResponse {
    int status = 0; ///< 0 when no HTTP response arrived.
    QByteArray body;
    QString error; ///< Empty on a 2xx answer.
};

/// The HTTP client of the web service. Every request, and every hop of a redirect, passes the interceptor, which
/// signs only requests to the trusted origin; addresses other than HTTPS, or plain HTTP to loopback, are refused.
/// A 401 asks the interceptor whether to retry. Made and answered on the main thread.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    using Completion = std::function<void(HttpResponse)>;
    using Progress = std::function<void(double fraction)>;
    using DownloadCompletion = std::function<void(Result<QString>)>;

    static constexpr int redirectLimit = 5;

    explicit HttpSession(std::shared_ptr<OAuth2RequestInterceptor> interceptor);
    ~HttpSession();

    /// `method` is "GET", "HEAD" or "POST" (with an empty body).
    void send(const QByteArray& method, const QUrl& url, Completion completion);

    /// Writes the body beside `destination` and renames it into place only when the whole answer arrived with a
    /// 2xx status; on failure the earlier file there stays. Missing folders are made.
    void download(const QUrl& url, const QString& destination, Progress progress, DownloadCompletion completion);

    const std::shared_ptr<OAuth2RequestInterceptor>& interceptor() const { return interceptor_; }

private:
    struct Transfer;

    void start(const std::shared_ptr<Transfer>& transfer);
    void finished(const std::shared_ptr<Transfer>& transfer);
    void complete(const std::shared_ptr<Transfer>& transfer, HttpResponse response);
    static void openDownload(Transfer& transfer);
    static bool commitDownload(Transfer& transfer);

    std::shared_ptr<OAuth2RequestInterceptor> interceptor_;
    std::unique_ptr<QNetworkAccessManager> http_;
    QObject context_;
};

} // namespace plumora

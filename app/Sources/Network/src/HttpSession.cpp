#include "network/HttpSession.h"

#include <settings/UrlPolicy.h>

#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSaveFile>

namespace plumora {

struct HttpSession::Transfer {
    QByteArray method;
    QUrl url;
    int retryCount = 0;
    int redirectCount = 0;
    Completion completion;
    // Downloads only:
    QString destination;
    Progress progress;
    std::unique_ptr<QSaveFile> file;
    bool writeFailed = false;
    QPointer<QNetworkReply> reply;
};

HttpSession::HttpSession(std::shared_ptr<OAuth2RequestInterceptor> interceptor)
    : interceptor_(std::move(interceptor)), http_(std::make_unique<QNetworkAccessManager>())
{}

HttpSession::~HttpSession() = default;

void HttpSession::send(const QByteArray& method, const QUrl& url, Completion completion)
{
    auto transfer = std::make_shared<Transfer>();
    transfer->method = method;
    transfer->url = url;
    transfer->completion = std::move(completion);
    start(transfer);
}

void HttpSession::download(const QUrl& url, const QString& destination, Progress progress,
                           DownloadCompletion completion)
{
    auto transfer = std::make_shared<Transfer>();
    transfer->method = "GET";
    transfer->url = url;
    transfer->destination = destination;
    transfer->progress = std::move(progress);
    transfer->completion = [completion = std::move(completion), destination](HttpResponse response) {
        if (response.error.isEmpty())
            completion(destination);
        else
            completion(NetworkError{response.error, response.status});
    };
    start(transfer);
}

void HttpSession::start(const std::shared_ptr<Transfer>& transfer)
{
    if (!isPermittedWebAddress(transfer->url)) {
        QMetaObject::invokeMethod(
            &context_,
            [this, transfer] {
                complete(transfer, {0, {}, "The address is not a secure web address"});
            },
            Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request(transfer->url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    interceptor_->adapt(request);
    QNetworkReply* reply = transfer->method == "HEAD"   ? http_->head(request)
                           : transfer->method == "POST" ? http_->post(request, QByteArray())
                                                        : http_->get(request);
    transfer->reply = reply;
    const std::weak_ptr<HttpSession> self = weak_from_this();
    if (!transfer->destination.isEmpty()) {
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [transfer, reply] {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status < 200 || status > 299) {
                reply->readAll();
                return;
            }
            openDownload(*transfer);
            const QByteArray bytes = reply->readAll();
            if (!transfer->writeFailed && transfer->file->write(bytes) != bytes.size())
                transfer->writeFailed = true;
        });
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [transfer](qint64 received, qint64 total) {
            if (transfer->progress && total > 0)
                transfer->progress(static_cast<double>(received) / static_cast<double>(total));
        });
    }
    QObject::connect(reply, &QNetworkReply::finished, reply, [self, transfer] {
        if (const auto session = self.lock())
            session->finished(transfer);
    });
}

void HttpSession::finished(const std::shared_ptr<Transfer>& transfer)
{
    QNetworkReply& reply = *transfer->reply;
    reply.deleteLater();
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = transfer->destination.isEmpty() ? reply.readAll() : QByteArray();

    const QUrl location = reply.attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (status >= 300 && status <= 399 && location.isValid()) {
        if (++transfer->redirectCount > redirectLimit)
            return complete(transfer, {status, {}, "Too many redirects"});
        transfer->url = transfer->url.resolved(location);
        if (status == 303 && transfer->method == "POST")
            transfer->method = "GET";
        transfer->file.reset();
        return start(transfer);
    }

    if (status == 401) {
        const std::weak_ptr<HttpSession> self = weak_from_this();
        interceptor_->retry({transfer->url, status, transfer->retryCount},
                            [self, transfer, body](RetryDecision decision) {
                                const auto session = self.lock();
                                if (!session)
                                    return;
                                // Acted on later, so that no decision re-enters the interceptor while it holds its
                                // lock.
                                QMetaObject::invokeMethod(
                                    &session->context_,
                                    [self, transfer, body, decision] {
                                        const auto alive = self.lock();
                                        if (!alive)
                                            return;
                                        if (decision.kind == RetryDecision::Kind::retry) {
                                            ++transfer->retryCount;
                                            transfer->file.reset();
                                            return alive->start(transfer);
                                        }
                                        const QString error = decision.kind == RetryDecision::Kind::doNotRetryWithError
                                                                  ? decision.error.description
                                                                  : QStringLiteral("Unauthorized");
                                        alive->complete(transfer, {401, body, error});
                                    },
                                    Qt::QueuedConnection);
                            });
        return;
    }

    HttpResponse response{status, body, {}};
    const bool success = status >= 200 && status <= 299;
    if (status == 0 || (success && reply.error() != QNetworkReply::NoError))
        response.error = reply.errorString();
    else if (!success)
        response.error = QStringLiteral("The service answered %1").arg(status);
    else if (!transfer->destination.isEmpty() && !commitDownload(*transfer))
        response.error = QStringLiteral("Cannot write %1").arg(transfer->destination);
    complete(transfer, std::move(response));
}

void HttpSession::openDownload(Transfer& transfer)
{
    if (transfer.file)
        return;
    QDir().mkpath(QFileInfo(transfer.destination).absolutePath());
    transfer.file = std::make_unique<QSaveFile>(transfer.destination);
    transfer.writeFailed = !transfer.file->open(QIODevice::WriteOnly);
}

bool HttpSession::commitDownload(Transfer& transfer)
{
    openDownload(transfer); // an empty body never signals its arrival
    return !transfer.writeFailed && transfer.file->commit();
}

void HttpSession::complete(const std::shared_ptr<Transfer>& transfer, HttpResponse response)
{
    if (transfer->file && !response.error.isEmpty())
        transfer->file->cancelWriting();
    transfer->file.reset();
    if (transfer->completion)
        std::exchange(transfer->completion, nullptr)(std::move(response));
}

} // namespace plumora

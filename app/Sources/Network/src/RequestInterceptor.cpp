/*
 * Adds the access token to requests for one origin and renews it when the service answers 401.
 * adapt() signs a request before it goes out, and retry() decides what happens after a failure.
 * Failures that arrive during a renewal wait in a shared list and are answered together by its
 * result. The list, the renewing flag and the counter are guarded by one lock.
 */
#include "network/RequestInterceptor.h"

#include <settings/CredentialStore.h>

namespace plumora {
namespace {

bool sameOrigin(const QUrl& a, const QUrl& b)
{
    // Ports are compared with their defaults filled in, so an https address without a port equals
    // the same one with 443.
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(a.scheme() == "https" ? 443 : 80) == b.port(b.scheme() == "https" ? 443 : 80);
}

} // namespace

OAuthRequestInterceptor::OAuthRequestInterceptor(std::shared_ptr<OAuth2Client> client, QUrl trustedOrigin)
    : client_(std::move(client)), trustedOrigin_(std::move(trustedOrigin))
{}

// Only the origin counts, not the path. Without a valid origin no address passes, so no token is
// attached.
bool OAuthRequestInterceptor::isTrusted(const QUrl& url) const
{
    return trustedOrigin_.isValid() && sameOrigin(url, trustedOrigin_);
}

void OAuthRequestInterceptor::adapt(QNetworkRequest& request) const
{
    if (!isTrusted(request.url())) {
        // A null value removes the header, so a token set earlier does not travel to another
        // origin.
        request.setRawHeader("Authorization", QByteArray());
        return;
    }
    // Read from the client for each request, which is how a repeated request picks up the renewed
    // token.
    const std::string token = client_->credential().accessToken;
    if (!token.empty())
        request.setRawHeader("Authorization", "Bearer " + QByteArray::fromStdString(token));
}

void OAuthRequestInterceptor::retry(const FailedRequest&, RetryHandler completion)
{
    completion({RetryDecision::Kind::doNotRetry, {}});
}

bool OAuth2RequestInterceptor::mustRetry(const FailedRequest& request) const
{
    // The limit on retries ends the cycle when the service keeps answering 401 even to a renewed
    // token.
    return request.httpStatus == 401 && request.retryCount < retryLimit && isTrusted(request.url);
}

void OAuth2RequestInterceptor::retry(const FailedRequest& request, RetryHandler completion)
{
    const std::lock_guard guard(lock_);
    if (!mustRetry(request)) {
        completion({RetryDecision::Kind::doNotRetry, {}});
        return;
    }
    // Queued before the renewal starts, so its result reaches this request as well. If three
    // requests fail at once, one renewal answers all three.
    requestsToRetry.push_back(std::move(completion));
    if (!isRefreshing_)
        refreshTokens();
}

void OAuth2RequestInterceptor::refreshTokens()
{
    if (isRefreshing_)
        return;
    isRefreshing_ = true;
    ++renewalCount_;
    // A weak pointer, so that a renewal under way does not keep the interceptor alive. It works
    // only while a shared_ptr owns the interceptor.
    const std::weak_ptr<OAuth2RequestInterceptor> self = weak_from_this();
    client_->renew(QString::fromStdString(client_->credential().refreshToken), [self](Result<OAuthCredential> outcome) {
        const auto interceptor = self.lock();
        if (!interceptor)
            return;
        // The client already holds the new credential at this point. It is saved before the
        // waiting requests are told to repeat.
        if (outcome.ok())
            CredentialStore::save(outcome.value());
        const std::lock_guard guard(interceptor->lock_);
        interceptor->drain(outcome);
        interceptor->isRefreshing_ = false;
    });
}

void OAuth2RequestInterceptor::drain(const Result<OAuthCredential>& outcome)
{
    for (const RetryHandler& handler : requestsToRetry)
        handler(outcome.ok() ? RetryDecision{RetryDecision::Kind::retry, {}}
                             : RetryDecision{RetryDecision::Kind::doNotRetryWithError, outcome.error()});
    requestsToRetry.clear();
}

bool OAuth2RequestInterceptor::isRefreshing() const
{
    const std::lock_guard guard(lock_);
    return isRefreshing_;
}

int OAuth2RequestInterceptor::renewalCount() const
{
    const std::lock_guard guard(lock_);
    return renewalCount_;
}

} // namespace plumora

#pragma once

#include "network/OAuth2Client.h"

#include <QNetworkRequest>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace plumora {

struct RetryDecision {
    enum class Kind { retry, doNotRetry, doNotRetryWithError };
    Kind kind = Kind::doNotRetry;
    NetworkError error; ///< For `doNotRetryWithError`.
};

/// What the session knows of a request that failed.
struct FailedRequest {
    QUrl url;
    int httpStatus = 0; ///< 0 when no HTTP response arrived.
    int retryCount = 0;
};

/// Signs requests with the client's access token as a bearer token, but only requests to the trusted origin (the
/// API host: scheme, host and port), so that no address named by an answer or a redirect ever sees the token. This
/// one never retries.
class OAuthRequestInterceptor {
public:
    using RetryHandler = std::function<void(RetryDecision)>;

    OAuthRequestInterceptor(std::shared_ptr<OAuth2Client> client, QUrl trustedOrigin);
    virtual ~OAuthRequestInterceptor() = default;

    /// Reads the credential anew, so a request retried after a renewal carries the new token.
    void adapt(QNetworkRequest& request) const;
    virtual void retry(const FailedRequest& request, RetryHandler completion);

    bool isTrusted(const QUrl& url) const;
    const std::shared_ptr<OAuth2Client>& oauthClient() const { return client_; }

    int retryLimit = 1;

protected:
    std::shared_ptr<OAuth2Client> client_;
    QUrl trustedOrigin_;
    std::vector<RetryHandler> requestsToRetry;
};

/// Adds token renewal: a request answered 401 waits for one renewal with the refresh token, however many fail at
/// once, and is then retried (at most `retryLimit` times) or failed with the renewal's error. A successful renewal is
/// saved in the credential store.
class OAuth2RequestInterceptor : public OAuthRequestInterceptor,
                                 public std::enable_shared_from_this<OAuth2RequestInterceptor> {
public:
    using OAuthRequestInterceptor::OAuthRequestInterceptor;

    void retry(const FailedRequest& request, RetryHandler completion) override;
    bool mustRetry(const FailedRequest& request) const;

    bool isRefreshing() const;
    /// Renewals started so far.
    int renewalCount() const;

private:
    void refreshTokens();
    void drain(const Result<OAuthCredential>& outcome);

    mutable std::mutex lock_;
    bool isRefreshing_ = false;
    int renewalCount_ = 0;
};

} // namespace plumora

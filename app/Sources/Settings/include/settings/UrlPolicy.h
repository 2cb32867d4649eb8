#pragma once

class QUrl;

namespace plumora {

/// True for "localhost" and the loopback addresses of IPv4 and IPv6.
bool isLoopbackHost(const QUrl& url);

/// HTTPS anywhere, plain HTTP to loopback only; every other scheme is refused.
bool isPermittedWebAddress(const QUrl& url);

} // namespace plumora

#pragma once

#include "account_service/AccountService.h"

#include <string>
#include <sys/types.h>

namespace plumora::account_service {

/// Runs the service program as a child process on a free loopback port, with its settings and data in `folder`,
/// and ends it (SIGTERM, then waits) when the object ends.
class ServiceProcess {
public:
    /// Waits until the service names its addresses. Throws `std::runtime_error` when it does not start.
    ServiceProcess(const std::string& program, const std::string& folder, const ServiceSettings& settings);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    const std::string& baseAddress() const { return baseAddress_; }
    const std::string& uploadAddress() const { return uploadAddress_; }
    /// Where the program's standard output and standard error go.
    const std::string& logPath() const { return logPath_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string logPath_;
    std::string baseAddress_;
    std::string uploadAddress_;
};

} // namespace plumora::account_service

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumora::account_service {

/// An application that may ask for tokens. Its secret is a setting of the service, never part of the program.
struct OAuthClient {
    std::string id;
    std::string secret;
    /// The addresses that the browser sign-in may return to.
    std::vector<std::string> redirectUris{"plumoraapp://oauth/"};
};

struct ServiceSettings {
    /// Holds the accounts, the tokens and the uploaded photos; created owner-only when missing.
    std::string dataFolder;
    std::string host = "127.0.0.1";
    int port = 0; ///< 0 takes a free port.
    /// Where the phone reaches the upload page, such as a LAN address of this machine. Without it the service
    /// refuses to make selfie records.
    std::optional<std::string> uploadHost;
    int uploadPort = 0;
    std::vector<OAuthClient> clients;
    /// PBKDF2-SHA256 rounds for new password hashes; stored hashes keep their own count.
    int passwordIterations = 600000;

    /// Reads a JSON settings file: {"data_folder", "host", "port", "upload_host", "upload_port",
    /// "password_iterations", "clients": [{"id", "secret", "redirect_uris": [..]}]}, every member but "clients"
    /// optional. A relative data folder is taken from the file's folder. Throws `std::runtime_error`.
    static ServiceSettings read(const std::string& path);

    /// Writes an owner-only settings file with the data folder "data" and one new client whose random id (40
    /// letters and digits) and secret (128) serve both the browser and the password sign-in. Throws
    /// `std::runtime_error` when the file exists or cannot be written.
    static void create(const std::string& path);
};

/// The HTTP service. It serves its API and account pages on `host` and, when one is named, the photo upload page
/// on the upload address. Requests are answered on the server's own threads; no token or password is ever logged.
class AccountService {
public:
    /// Loads the stored accounts and tokens. Throws `std::runtime_error` on unusable settings or stored files.
    explicit AccountService(ServiceSettings settings);
    ~AccountService();
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    /// Binds both listeners and serves on background threads. Throws `std::runtime_error` when a bind fails.
    void start();
    /// Ends serving; waits for the running requests.
    void stop();

    /// The address of the API and account pages, ending in "/", such as "http://127.0.0.1:8123/".
    std::string baseAddress() const;
    /// The address of the upload listener, ending in "/"; empty without one.
    std::string uploadAddress() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plumora::account_service

#pragma once

#include <string>

/// The service's HTML pages. Every text given to them is escaped.
namespace plumora::account_service::pages {

struct SignInForm {
    std::string clientId;
    std::string redirectUri;
    std::string state;
    std::string email;
    std::string error; ///< Shown above the form when not empty.
};

std::string signIn(const SignInForm& form);
std::string registration(const std::string& email, const std::string& error);
std::string passwordReset(const std::string& email);
std::string newPassword(const std::string& token, const std::string& error);
std::string upload(const std::string& error);
std::string message(const std::string& title, const std::string& text);

std::string escaped(const std::string& text);

} // namespace plumora::account_service::pages

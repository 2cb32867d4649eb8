#include "Pages.h"

namespace plumora::account_service::pages {
namespace {

constexpr const char* style = R"(
body { margin: 0; font-family: Inter, "Helvetica Neue", Arial, sans-serif; background: #f4f2f8; color: #1f1b2e; }
main { max-width: 380px; margin: 64px auto; padding: 32px; background: #fff; border-radius: 16px;
       box-shadow: 0 8px 32px rgba(31, 27, 46, 0.12); }
h1 { font-size: 24px; margin: 0 0 24px; }
label { display: block; font-size: 14px; margin: 16px 0 6px; }
input[type=email], input[type=password], input[type=file] { box-sizing: border-box; width: 100%; padding: 10px 12px;
       font-size: 16px; border: 1px solid #cfc8de; border-radius: 8px; }
button { width: 100%; margin-top: 24px; padding: 12px; font-size: 16px; color: #fff; background: #6a4cd8;
         border: 0; border-radius: 8px; cursor: pointer; }
p { line-height: 1.5; }
.error { color: #b3261e; }
.links { margin-top: 20px; font-size: 14px; text-align: center; }
a { color: #6a4cd8; }
)";

std::string page(const std::string& title, const std::string& body)
{
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
           escaped(title) + " - Plumora</title><style>" + style + "</style></head><body><main><h1>" + escaped(title) +
           "</h1>" + body + "</main></body></html>\n";
}

std::string errorLine(const std::string& error)
{
    return error.empty() ? std::string() : "<p class=\"error\" role=\"alert\">" + escaped(error) + "</p>";
}

std::string hidden(const char* name, const std::string& value)
{
    return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + escaped(value) + "\">";
}

std::string emailField(const std::string& email)
{
    return "<label for=\"email\">Email</label><input id=\"email\" type=\"email\" name=\"email\" required "
           "autocomplete=\"email\" value=\"" +
           escaped(email) + "\">";
}

std::string passwordField(const char* id, const char* label, const char* autocomplete)
{
    return std::string("<label for=\"") + id + "\">" + label + "</label><input id=\"" + id +
           "\" type=\"password\" name=\"" + id + "\" required autocomplete=\"" + autocomplete + "\">";
}

} // namespace

std::string escaped(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': result += "&amp;"; break;
        case '<': result += "&lt;"; break;
        case '>': result += "&gt;"; break;
        case '"': result += "&quot;"; break;
        case '\'': result += "&#39;"; break;
        default: result += c;
        }
    }
    return result;
}

std::string signIn(const SignInForm& form)
{
    return page("Sign in to Plumora",
                errorLine(form.error) + "<form method=\"post\" action=\"/o/authorize/\">" +
                    hidden("response_type", "code") + hidden("client_id", form.clientId) +
                    hidden("redirect_uri", form.redirectUri) + hidden("state", form.state) +
                    "<label for=\"username\">Email</label><input id=\"username\" type=\"email\" name=\"username\" "
                    "required autocomplete=\"email\" value=\"" +
                    escaped(form.email) + "\">" + passwordField("password", "Password", "current-password") +
                    "<button type=\"submit\">Sign in</button></form><div class=\"links\">"
                    "<a href=\"/accounts/register/\">Create an account</a> &middot; "
                    "<a href=\"/accounts/password/reset/\">Forgot your password?</a></div>");
}

std::string registration(const std::string& email, const std::string& error)
{
    return page("Create your account",
                errorLine(error) + "<form method=\"post\" action=\"/accounts/register/\">" + emailField(email) +
                    passwordField("password", "Password (at least 8 characters)", "new-password") +
                    passwordField("confirmation", "Repeat the password", "new-password") +
                    "<button type=\"submit\">Create account</button></form>");
}

std::string passwordReset(const std::string& email)
{
    return page("Reset your password", "<form method=\"post\" action=\"/accounts/password/reset/\">" +
                                           emailField(email) + "<button type=\"submit\">Send link</button></form>");
}

std::string newPassword(const std::string& token, const std::string& error)
{
    return page("Choose a new password",
                errorLine(error) + "<form method=\"post\" action=\"/accounts/password/reset/confirm/\">" +
                    hidden("token", token) + passwordField("password", "New password", "new-password") +
                    "<button type=\"submit\">Save password</button></form>");
}

std::string upload(const std::string& error)
{
    return page("Send your photo to Plumora",
                errorLine(error) + "<p>Take a photo of your face, looking straight at the camera in even light.</p>"
                                   "<form method=\"post\" enctype=\"multipart/form-data\">"
                                   "<label for=\"photo\">Photo</label><input id=\"photo\" type=\"file\" name=\"photo\" "
                                   "accept=\"image/jpeg,image/png\" capture=\"user\" required>"
                                   "<button type=\"submit\">Send photo</button></form>");
}

std::string message(const std::string& title, const std::string& text)
{
    return page(title, "<p>" + escaped(text) + "</p>");
}

} // namespace plumora::account_service::pages

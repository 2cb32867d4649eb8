/*
 * Answers the HTTP requests of the account service: tokens, browser sign-in, accounts and selfie
 * records on the API listener, and the phone's photo page on an optional upload listener. `Impl`
 * registers the routes when it is built; each handler checks its request, asks the `ServiceState`
 * that both listeners share, and replies through the small answer helpers. A photo crosses the
 * two: the application makes a selfie record on the API, the phone posts the photo to that
 * record's upload page, and the application fetches it from the API. `start` binds and serves on
 * one thread per listener, and `stop` ends and joins them.
 */
#include "account_service/AccountService.h"

#include "Crypto.h"
#include "Pages.h"
#include "ServiceState.h"

#include <base/WholeFile.h>

#include <httplib.h>
#include <json/json.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace plumora::account_service {
namespace {

constexpr auto servingPollInterval = std::chrono::milliseconds(1);

/// Runs the bound server's loop on a thread of its own; `ended` turns true when the loop returns.
std::thread serve(httplib::Server& server, std::atomic<bool>& ended)
{
    // The thread works on references, so the server and the flag must outlive it. Both are members
    // of `Impl`, and the service's destructor joins the threads before `Impl` goes away.
    return std::thread([&server, &ended] {
        server.listen_after_bind();
        ended = true;
    });
}

// Watching `ended` as well keeps this from waiting forever when the loop returns before it was
// ever seen running.
void waitUntilServing(const httplib::Server& server, const std::atomic<bool>& ended)
{
    while (!server.is_running() && !ended)
        std::this_thread::sleep_for(servingPollInterval);
}

/// A listening socket may take its port again at once after a restart, but not share it: the server's default also
/// lets a second service of the same user bind a port that another still listens on, and the two then split its
/// connections between them.
void ownPortAlone(socket_t socket)
{
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// 25 MiB, or 26214400 bytes. It sets the request limit of the upload listener.
constexpr std::size_t largestPhoto = 25 * 1024 * 1024;
// Password limits count bytes of the submitted value. The upper one bounds how much text a single
// request can have hashed.
constexpr std::size_t longestPassword = 1024;
constexpr std::size_t shortestPassword = 8;
constexpr std::size_t longestEmail = 254;

const char* const jsonType = "application/json";
const char* const htmlType = "text/html; charset=utf-8";

// The lambda takes `unsigned char` because `std::tolower` is undefined for negative values, which
// bytes above 0x7F would be where `char` is signed.
std::string toLower(std::string text)
{
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text of nothing but white space has no first character to keep, and `substr` would throw on
    // that position. Past this point the search from the end must succeed: for "  a b " the two
    // positions are 2 and 4, so 3 characters are kept.
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

/// Accounts are named by their e-mail address, compared in lower case.
std::string userName(const std::string& email)
{
    // Registration, both sign-ins and the reset request pass the typed address through here before
    // they ask the state. A route that skipped it would miss accounts whose address was typed with
    // capitals or spaces.
    return toLower(trimmed(email));
}

// Wants exactly one "@" with something on both sides, and no spaces or control characters: "a@b"
// passes, while "@b", "a@" and "a@b@c" do not. Refusing line breaks also matters to
// `deliverResetMail`, which writes the name into a header line. Bytes above 0x7F are let through,
// which needs the `unsigned char` comparison.
bool isPlausibleEmail(const std::string& email)
{
    const auto at = email.find('@');
    return !email.empty() && email.size() <= longestEmail && at != std::string::npos && at > 0 &&
           at + 1 < email.size() && email.find('@', at + 1) == std::string::npos &&
           std::ranges::none_of(email, [](unsigned char c) { return c <= ' ' || c == 0x7F; });
}

std::string jsonText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

void answerJson(httplib::Response& response, int status, const Json::Value& body)
{
    response.status = status;
    // Replies can carry tokens, which must not stay behind in a cache.
    response.set_header("Cache-Control", "no-store");
    response.set_content(jsonText(body), jsonType);
}

void answerError(httplib::Response& response, int status, const std::string& error)
{
    Json::Value body;
    body["error"] = error;
    answerJson(response, status, body);
}

void answerPage(httplib::Response& response, int status, std::string html)
{
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    // The policy blocks scripts, images and other loaded content and leaves inline styles. A page
    // that gains a script or an image needs a wider policy here, or the browser drops it without a
    // visible error. The next header keeps other sites from showing the sign-in form inside a
    // frame.
    response.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline';");
    response.set_header("X-Frame-Options", "DENY");
    response.set_content(html, htmlType);
}

// A missing field and an empty one look the same to the callers. The library fills these
// parameters from the query string as well as from a URL-encoded body, so a value may arrive
// either way.
std::string formValue(const httplib::Request& request, const char* name)
{
    return request.has_param(name) ? request.get_param_value(name) : std::string();
}

// Judges by the first bytes, not by the name or type that the sender claims; an empty result means
// neither format. The upload handler uses it to refuse other data, and the photo handler uses it
// again to name the type, as only the bytes are handed back.
std::string photoType(const std::string& bytes)
{
    if (bytes.starts_with("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (bytes.starts_with("\x89PNG\r\n\x1A\n"))
        return "image/png";
    return {};
}

std::string withQuery(const std::string& address, const httplib::Params& items)
{
    // Continues a query that the address already has: "page" with a=1 becomes "page?a=1", and
    // "page?x=2" becomes "page?x=2&a=1". The escaping comes from the library's `detail` namespace,
    // which is not its public interface, so check this call when the library is updated.
    return address + (address.find('?') == std::string::npos ? '?' : '&') + httplib::detail::params_to_query_str(items);
}

} // namespace

ServiceSettings ServiceSettings::read(const std::string& path)
{
    const std::string bytes = vendrill::readFile(path);
    Json::Value root;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // Valid JSON that is not an object, such as a list, is refused too; the parser then has no
    // error text to add.
    if (!reader->parse(bytes.data(), bytes.data() + bytes.size(), &root, &errors) || !root.isObject())
        throw std::runtime_error(path + " is not a JSON object: " + errors);

    ServiceSettings settings;
    const std::filesystem::path base = std::filesystem::absolute(path).parent_path();
    // Joining with an absolute path gives that path alone, so an absolute data folder is kept as
    // it is. A relative one follows the settings file and not the working directory: "data" beside
    // /srv/plumora/settings.json becomes /srv/plumora/data.
    settings.dataFolder = (base / root.get("data_folder", "data").asString()).lexically_normal().string();
    settings.host = root.get("host", settings.host).asString();
    settings.port = root.get("port", settings.port).asInt();
    // Set just when the member is present, because a host with any value, even an empty one, would
    // turn the upload listener on.
    if (root.isMember("upload_host"))
        settings.uploadHost = root["upload_host"].asString();
    settings.uploadPort = root.get("upload_port", settings.uploadPort).asInt();
    settings.passwordIterations = root.get("password_iterations", settings.passwordIterations).asInt();
    // A missing "clients" member reads as null and loops zero times, so it ends at the same error
    // as an empty list.
    for (const Json::Value& entry : root["clients"]) {
        // The redirect list is not named here and so takes its default from the struct. Missing
        // members read as empty strings, which the check below refuses.
        OAuthClient client{entry["id"].asString(), entry["secret"].asString()};
        if (entry.isMember("redirect_uris")) {
            // A given list replaces the default address and does not add to it. With an empty list
            // the client has no address to return to, and its browser sign-in is refused.
            client.redirectUris.clear();
            for (const Json::Value& uri : entry["redirect_uris"])
                client.redirectUris.push_back(uri.asString());
        }
        if (client.id.empty() || client.secret.empty())
            throw std::runtime_error(path + ": every client needs an id and a secret");
        settings.clients.push_back(std::move(client));
    }
    if (settings.clients.empty())
        throw std::runtime_error(path + " names no client");
    return settings;
}

void ServiceSettings::create(const std::string& path)
{
    // Overwriting would replace the client's id and secret, and applications set up with the old
    // ones could no longer sign in.
    if (std::filesystem::exists(path))
        throw std::runtime_error(path + " exists already");
    Json::Value root;
    root["data_folder"] = "data";
    Json::Value client;
    // The argument is half the length of the result: 20 gives the 40 characters of the id, 64 the
    // 128 of the secret.
    client["id"] = randomToken(20);
    client["secret"] = randomToken(64);
    client["redirect_uris"].append("plumoraapp://oauth/");
    root["clients"].append(client);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    // A bare file name has no parent folder, and creating a folder with an empty name fails; the
    // absolute path always gives one to create.
    const std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
    std::filesystem::create_directories(folder);
    vendrill::writeFileAtomically(path, Json::writeString(builder, root) + '\n', vendrill::FileAccess::ownerOnly);
}

// Holds everything the running service uses. Member order matters: `state` is built from
// `settings`, so `settings` must stay declared before it. The route handlers capture `this`, so
// the object must keep its address, which the owning `unique_ptr` provides.
struct AccountService::Impl {
    ServiceSettings settings;
    ServiceState state;
    httplib::Server api;
    httplib::Server upload;
    // Both ports stay 0 until `start` has bound the listeners, so addresses built before that do
    // not lead anywhere.
    int apiPort = 0;
    int uploadPort = 0;
    std::thread apiThread;
    std::thread uploadThread;
    std::atomic<bool> apiEnded{false};
    std::atomic<bool> uploadEnded{false};

    // `state` reads from the member `settings`, since `given` has been moved from by then.
    explicit Impl(ServiceSettings given)
        : settings(std::move(given)), state(settings.dataFolder, settings.passwordIterations)
    {
        if (settings.clients.empty())
            throw std::runtime_error("The account service needs at least one client");
        api.set_payload_max_length(1024 * 1024);
        // The extra 64 KiB leaves room for the multipart framing around a photo of the full size:
        // 26214400 + 65536 = 26279936 bytes.
        upload.set_payload_max_length(largestPhoto + 64 * 1024);
        // The library applies these options while it creates the listening socket, so they have to
        // be set before `start` binds.
        api.set_socket_options(ownPortAlone);
        upload.set_socket_options(ownPortAlone);
        // Routes are complete before any thread serves, so the handler tables do not change while
        // requests are being matched against them.
        routeTokens();
        routeAuthorization();
        routeAccounts();
        routeSelfies();
        routeUploads();
    }

    std::string apiBase() const { return "http://" + settings.host + ':' + std::to_string(apiPort) + '/'; }
    // An empty result means that there is no upload listener; the program relies on that to leave
    // out its second line. The same host is also what `start` binds, so it must be an address of
    // this machine.
    std::string uploadBase() const
    {
        return settings.uploadHost ? "http://" + *settings.uploadHost + ':' + std::to_string(uploadPort) + '/'
                                   : std::string();
    }

    // The pointer leads into `settings.clients`. It stays valid because nothing changes that
    // vector after construction.
    const OAuthClient* clientNamed(const std::string& id) const
    {
        const auto found = std::ranges::find(settings.clients, id, &OAuthClient::id);
        return found == settings.clients.end() ? nullptr : &*found;
    }

    /// The client from the Basic header or, without one, from the form; nothing when its secret does not match.
    const OAuthClient* authenticatedClient(const httplib::Request& request) const
    {
        std::string id = formValue(request, "client_id");
        std::string secret = formValue(request, "client_secret");
        const std::string header = request.get_header_value("Authorization");
        if (header.starts_with("Basic ")) {
            const auto decoded = decodeBase64(trimmed(header.substr(6)));
            // Text that does not decode and text without a colon both end up as `npos` and are
            // refused together. A broken header does not fall back to the form values.
            const auto colon = decoded ? decoded->find(':') : std::string::npos;
            if (colon == std::string::npos)
                return nullptr;
            // Id and secret are split first and URL-decoded afterwards, so an id may contain an
            // escaped colon: "a%3Ab:c+d" gives the id "a:b" and the secret "c d".
            id = httplib::detail::decode_url(decoded->substr(0, colon), true);
            secret = httplib::detail::decode_url(decoded->substr(colon + 1), true);
        }
        const OAuthClient* client = clientNamed(id);
        // The comparison takes the same time wherever the two secrets differ, so response times do
        // not show how much of a guess was right.
        return client && equalInConstantTime(client->secret, secret) ? client : nullptr;
    }

    // Gives the account name behind the access token, or nothing when the header is missing, has
    // another scheme or holds a token that the state does not accept. Handlers answer each of
    // these with `refuseBearer`.
    std::optional<std::string> bearerUser(const httplib::Request& request) const
    {
        const std::string header = request.get_header_value("Authorization");
        if (!header.starts_with("Bearer "))
            return std::nullopt;
        return state.userOfAccessToken(trimmed(header.substr(7)));
    }

    static void refuseBearer(httplib::Response& response)
    {
        response.set_header("WWW-Authenticate", "Bearer");
        answerError(response, 401, "invalid_token");
    }

    static void answerTokens(httplib::Response& response, const TokenPair& tokens)
    {
        Json::Value body;
        body["access_token"] = tokens.accessToken;
        body["token_type"] = "Bearer";
        body["expires_in"] = Json::Int64(tokens.lifetime.count());
        body["refresh_token"] = tokens.refreshToken;
        answerJson(response, 200, body);
    }

    void routeTokens()
    {
        api.Post("/o/token/", [this](const httplib::Request& request, httplib::Response& response) {
            // The client is checked before the grant type is looked at, so an unknown client
            // learns nothing about the grant.
            const OAuthClient* client = authenticatedClient(request);
            if (!client) {
                // The challenge goes out when the caller tried the header; one that sent its
                // secret in the form gets the plain JSON error.
                if (request.has_header("Authorization"))
                    response.set_header("WWW-Authenticate", "Basic");
                answerError(response, 401, "invalid_client");
                return;
            }
            const std::string grant = formValue(request, "grant_type");
            // Stays empty until a grant has proved who the user is. Wrong passwords and unusable
            // codes therefore meet in one check below and get the same "invalid_grant".
            std::optional<std::string> user;
            if (grant == "password") {
                const std::string name = userName(formValue(request, "username"));
                if (state.checkPassword(name, formValue(request, "password")))
                    user = name;
            } else if (grant == "authorization_code") {
                // Client id and redirect address are the pair that `issueCode` was given at
                // sign-in, so the state can hold the code to both.
                user = state.redeemCode(formValue(request, "code"), client->id, formValue(request, "redirect_uri"));
            } else if (grant == "refresh_token") {
                // Renewal yields a finished token pair and not a user, so this branch answers by
                // itself and skips the issuing step at the end.
                if (const auto renewed = state.renewTokens(formValue(request, "refresh_token")))
                    return answerTokens(response, *renewed);
                return answerError(response, 400, "invalid_grant");
            } else {
                return answerError(response, 400, "unsupported_grant_type");
            }
            if (!user)
                return answerError(response, 400, "invalid_grant");
            answerTokens(response, state.issueTokens(*user));
        });

        api.Get("/me/", [this](const httplib::Request& request, httplib::Response& response) {
            const auto user = bearerUser(request);
            if (!user)
                return refuseBearer(response);
            Json::Value body;
            body["username"] = *user;
            answerJson(response, 200, body);
        });
    }

    // One checked browser sign-in request. `client` is not null in a value that
    // `authorizationRequest` returns. `state` here is the client's own text, handed back unchanged
    // in the redirect, and has nothing to do with the `ServiceState` member of the same name.
    struct AuthorizationRequest {
        const OAuthClient* client = nullptr;
        std::string redirectUri;
        std::string state;
    };

    /// Refuses, without redirecting anywhere, a request of an unknown client or with a foreign redirect address.
    std::optional<AuthorizationRequest> authorizationRequest(const httplib::Request& request,
                                                             httplib::Response& response) const
    {
        AuthorizationRequest parsed{clientNamed(formValue(request, "client_id")), formValue(request, "redirect_uri"),
                                    formValue(request, "state")};
        // The client test comes first because the redirect test dereferences it. Addresses must
        // match a registered one exactly; even a missing trailing slash is refused, since the
        // sign-in code is sent to this address.
        if (!parsed.client || formValue(request, "response_type") != "code" ||
            std::ranges::find(parsed.client->redirectUris, parsed.redirectUri) == parsed.client->redirectUris.end()) {
            answerPage(response, 400, pages::message("Sign-in failed", "This sign-in request is not valid."));
            return std::nullopt;
        }
        return parsed;
    }

    // Carries the request's parameters into the form, because the POST handler reads and checks
    // them all over again. After a failed sign-in the typed address is put back too, but the
    // password is not.
    static pages::SignInForm signInForm(const AuthorizationRequest& parsed, std::string email, std::string error)
    {
        return {parsed.client->id, parsed.redirectUri, parsed.state, std::move(email), std::move(error)};
    }

    void routeAuthorization()
    {
        api.Get("/o/authorize/", [this](const httplib::Request& request, httplib::Response& response) {
            // Nothing is left to do in the other case: `authorizationRequest` has already written
            // the error page.
            if (const auto parsed = authorizationRequest(request, response))
                answerPage(response, 200, pages::signIn(signInForm(*parsed, {}, {})));
        });

        api.Post("/o/authorize/", [this](const httplib::Request& request, httplib::Response& response) {
            const auto parsed = authorizationRequest(request, response);
            if (!parsed)
                return;
            // The trimmed address is kept as typed for showing it again, while the lower-case form
            // below is the one used for the lookup.
            const std::string email = trimmed(formValue(request, "username"));
            const std::string user = userName(email);
            if (!state.checkPassword(user, formValue(request, "password")))
                return answerPage(response, 401,
                                  pages::signIn(signInForm(*parsed, email, "Please check your email and password.")));
            const std::string code = state.issueCode(user, parsed->client->id, parsed->redirectUri);
            // The code travels to the application in the query of the redirect, and the
            // application then exchanges it at the token route.
            response.set_redirect(withQuery(parsed->redirectUri, {{"code", code}, {"state", parsed->state}}), 302);
        });
    }

    void routeAccounts()
    {
        api.Get("/accounts/register/", [](const httplib::Request& request, httplib::Response& response) {
            answerPage(response, 200, pages::registration(trimmed(formValue(request, "next")), {}));
        });

        api.Post("/accounts/register/", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string email = trimmed(formValue(request, "email"));
            const std::string password = formValue(request, "password");
            std::string error;
            // The first failed check decides the message. `createAccount` has to stay last,
            // because it stores the account and must run only when the other checks have passed.
            // An empty `error` afterwards means that the account was made.
            if (!isPlausibleEmail(email))
                error = "Please enter a valid email address.";
            else if (password.size() < shortestPassword || password.size() > longestPassword)
                error = "The password needs at least 8 characters.";
            else if (password != formValue(request, "confirmation"))
                error = "The two passwords differ.";
            else if (!state.createAccount(userName(email), password))
                error = "An account with this email address exists already.";
            if (!error.empty())
                return answerPage(response, 400, pages::registration(email, error));
            answerPage(response, 201,
                       pages::message("Your account is ready", "Go back to Plumora and sign in with " + email + "."));
        });

        api.Get("/accounts/password/reset/", [](const httplib::Request& request, httplib::Response& response) {
            answerPage(response, 200, pages::passwordReset(trimmed(formValue(request, "email"))));
        });

        api.Post("/accounts/password/reset/", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string user = userName(formValue(request, "email"));
            // A token, and with it a message, exists just for a known account.
            if (const auto token = state.issueResetToken(user))
                deliverResetMail(user, *token);
            // The same answer whether or not the account exists.
            answerPage(response, 200,
                       pages::message("Check your mailbox",
                                      "If an account exists for this address, a message with a link to choose a new "
                                      "password is waiting in this service's mailbox folder."));
        });

        api.Get("/accounts/password/reset/confirm/", [](const httplib::Request& request, httplib::Response& response) {
            // Opening the link passes the token on to the form without checking or redeeming it,
            // so loading the page twice does no harm.
            answerPage(response, 200, pages::newPassword(formValue(request, "token"), {}));
        });

        api.Post("/accounts/password/reset/confirm/",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     const std::string token = formValue(request, "token");
                     const std::string password = formValue(request, "password");
                     // Checked before the token is redeemed, so a password of the wrong length
                     // leaves the token unspent and the form can be sent again.
                     if (password.size() < shortestPassword || password.size() > longestPassword)
                         return answerPage(response, 400,
                                           pages::newPassword(token, "The password needs at least 8 characters."));
                     const auto user = state.redeemResetToken(token);
                     if (!user)
                         return answerPage(response, 400, pages::message("Link expired", "Please ask for a new link."));
                     state.setPassword(*user, password);
                     answerPage(response, 200, pages::message("Password changed", "Go back to Plumora and sign in."));
                 });
    }

    /// The service has no mail server: a message is a file in the owner-only "mailbox" folder of its data.
    void deliverResetMail(const std::string& user, const std::string& token) const
    {
        const std::string folder = settings.dataFolder + "/mailbox";
        std::filesystem::create_directories(folder);
        // Set for each message, because creating the folder leaves its mode to the process's umask
        // and an existing folder may have a wider one.
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        const std::string link = withQuery(apiBase() + "accounts/password/reset/confirm/", {{"token", token}});
        // The file is named by the first 16 hex digits of a hash, since an address may contain
        // characters such as "/" that do not belong in a file name. The same user gets the same
        // name, so a newer message replaces the older one.
        vendrill::writeFileAtomically(folder + '/' + sha256Hex(user).substr(0, 16) + ".txt",
                                      "To: " + user + "\nSubject: Choose a new Plumora password\n\n" + link + '\n',
                                      vendrill::FileAccess::ownerOnly);
    }

    // The addresses are built anew for each answer and so follow the ports bound in this run. The
    // upload page lives on the other listener, hence its different base.
    Json::Value selfieRecord(const Selfie& selfie) const
    {
        Json::Value body;
        body["code"] = selfie.code;
        body["file_url"] = apiBase() + "selfies/" + selfie.code + "/photo/";
        body["upload_page_url"] = uploadBase() + "upload/" + selfie.code + '/';
        body["url"] = apiBase() + "selfies/" + selfie.code + '/';
        body["upload_page_visited"] = selfie.uploadPageVisited;
        return body;
    }

    void routeSelfies()
    {
        api.Post("/selfies/", [this](const httplib::Request& request, httplib::Response& response) {
            const auto user = bearerUser(request);
            if (!user)
                return refuseBearer(response);
            // Without an upload listener the phone would have no page to open, so no record is
            // made.
            if (!settings.uploadHost)
                return answerError(response, 503, "no_upload_address");
            answerJson(response, 201, selfieRecord(state.createSelfie(*user)));
        });

        // The pattern lets through just lower-case hex digits, so no path separators or dots reach
        // the state as a code. It must match the whole path and therefore does not take the photo
        // route below.
        api.Get(R"(/selfies/([0-9a-f]+)/)", [this](const httplib::Request& request, httplib::Response& response) {
            const auto user = bearerUser(request);
            if (!user)
                return refuseBearer(response);
            // The lookup takes the user along with the code; when it finds nothing for the two,
            // the answer is a plain 404.
            const auto selfie = state.selfie(request.matches[1], *user);
            if (!selfie)
                return answerError(response, 404, "not_found");
            answerJson(response, 200, selfieRecord(*selfie));
        });

        // Also answers HEAD: 404 until the phone has sent the photo, then 200.
        api.Get(R"(/selfies/([0-9a-f]+)/photo/)", [this](const httplib::Request& request, httplib::Response& response) {
            const auto user = bearerUser(request);
            if (!user)
                return refuseBearer(response);
            const auto photo = state.photo(request.matches[1], *user);
            if (!photo)
                return answerError(response, 404, "not_found");
            response.set_header("Cache-Control", "no-store");
            response.set_content(*photo, photoType(*photo));
        });
    }

    void routeUploads()
    {
        // The upload code in the address is the phone's only credential.
        upload.Get(R"(/upload/([0-9a-f]+)/)", [this](const httplib::Request& request, httplib::Response& response) {
            // Loading the page is what marks it visited. The application sees this as
            // "upload_page_visited" in the selfie record and can tell that the phone has arrived.
            if (!state.markUploadPageVisited(request.matches[1]))
                return answerPage(response, 404, pages::message("Not found", "This upload page does not exist."));
            answerPage(response, 200, pages::upload({}));
        });

        upload.Post(R"(/upload/([0-9a-f]+)/)", [this](const httplib::Request& request, httplib::Response& response) {
            const std::string code = request.matches[1];
            if (!request.has_file("photo"))
                return answerPage(response, 400, pages::upload("Please choose a photo."));
            const std::string& bytes = request.get_file_value("photo").content;
            // Refusing other formats here is what lets the photo route name a type for whatever
            // was stored.
            if (photoType(bytes).empty())
                return answerPage(response, 400, pages::upload("Please send a JPEG or PNG photo."));
            // The code is checked last, by the store itself, so a request with an unknown code and
            // no usable photo gets 400 and not 404.
            if (!state.storePhoto(code, bytes))
                return answerPage(response, 404, pages::message("Not found", "This upload page does not exist."));
            answerPage(response, 200, pages::message("Thank you", "Your photo is on its way to Plumora."));
        });
    }
};

// Loads the state and registers the routes; no port is opened before `start`.
AccountService::AccountService(ServiceSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

AccountService::~AccountService()
{
    // Destroying a thread that is still joinable ends the program, so both must be joined before
    // `impl_` is released.
    stop();
}

namespace {

/// Binds the listener to the host and port (0 takes a free one); gives the port. Throws `std::runtime_error`.
int bindListener(httplib::Server& server, const std::string& host, int port)
{
    // Brings the two library calls to one form, since one returns a port or a negative number and
    // the other a bool. Port 0 might give 40123; a fixed port 8123 gives 8123, or -1 when it is
    // taken.
    const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound < 0)
        throw std::runtime_error("Cannot listen on " + host + ':' + std::to_string(port));
    return bound;
}

} // namespace

void AccountService::start()
{
    Impl& impl = *impl_;
    // When this bind throws, no thread has been started and there is nothing to undo.
    impl.apiPort = bindListener(impl.api, impl.settings.host, impl.settings.port);
    // A server ignores a stop until its loop runs, so a stop right after this return would otherwise be lost. A
    // bound listener lets go of its port only once it has served, so the API serves before the upload listener is
    // bound, and stops again when that fails.
    impl.apiThread = serve(impl.api, impl.apiEnded);
    waitUntilServing(impl.api, impl.apiEnded);
    if (!impl.settings.uploadHost)
        return;
    try {
        impl.uploadPort = bindListener(impl.upload, *impl.settings.uploadHost, impl.settings.uploadPort);
    } catch (const std::runtime_error&) {
        // Ends and joins the API thread that is already serving, so a failed start leaves no
        // listener behind; the caller still gets the bind error.
        stop();
        throw;
    }
    impl.uploadThread = serve(impl.upload, impl.uploadEnded);
    waitUntilServing(impl.upload, impl.uploadEnded);
}

void AccountService::stop()
{
    // Both servers are told to stop before either thread is joined, so they wind down side by
    // side.
    impl_->api.stop();
    impl_->upload.stop();
    // The check makes it fine to call this on a service that was never started, or a second time:
    // the program stops the service itself and the destructor then does so again.
    if (impl_->apiThread.joinable())
        impl_->apiThread.join();
    if (impl_->uploadThread.joinable())
        impl_->uploadThread.join();
}

std::string AccountService::baseAddress() const
{
    return impl_->apiBase();
}

std::string AccountService::uploadAddress() const
{
    return impl_->uploadBase();
}

} // namespace plumora::account_service

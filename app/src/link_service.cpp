// plumora-link-service SERVICE_SETTINGS ADDRESS
//
// Points the application at an account service: its address (such as "http://127.0.0.1:8765/") for the API and the
// account pages, and the first client of the service's settings file as both the browser and the password client.

#include "account_service/AccountService.h"
#include "defaults/UserDefaults.h"
#include "settings/SettingsManager.h"

#include <iostream>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: plumora-link-service SERVICE_SETTINGS ADDRESS\n";
        return 2;
    }
    try {
        const auto service = plumora::account_service::ServiceSettings::read(argv[1]);
        if (service.clients.empty())
            throw std::runtime_error("The service has no client");
        std::string address = argv[2];
        if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0)
            throw std::runtime_error("The address must be an http or https address");
        if (address.back() != '/')
            address += '/';
        const auto& client = service.clients.front();
        auto& suite = plumora::SettingsManager::sharedDefaults();
        suite.set("api_base_url", std::string_view(address));
        suite.set("accounts_base_url", std::string_view(address));
        suite.set("login_client_id", std::string_view(client.id));
        suite.set("login_client_secret", std::string_view(client.secret));
        suite.set("api_client_id", std::string_view(client.id));
        suite.set("api_client_secret", std::string_view(client.secret));
    } catch (const std::exception& error) {
        std::cerr << "plumora-link-service: " << error.what() << '\n';
        return 1;
    }
    return 0;
}

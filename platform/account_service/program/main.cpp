// plumora-account-service --settings FILE [--port N] [--data FOLDER] [--upload-address HOST[:PORT]]
//
// A missing settings file is made with one new client (see ServiceSettings::create); the application takes that
// client's id and secret as its own settings. Serves until SIGINT or SIGTERM. The first line on standard output names
// the service's address, the second the upload page's when one is served.

#include "account_service/AccountService.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <pthread.h>
#include <string>

namespace {

int usage()
{
    std::cerr << "usage: plumora-account-service --settings FILE [--port N] [--data FOLDER] "
                 "[--upload-address HOST[:PORT]]\n";
    return 2;
}

void applyUploadAddress(plumora::account_service::ServiceSettings& settings, const std::string& address)
{
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) {
        settings.uploadHost = address;
        return;
    }
    settings.uploadHost = address.substr(0, colon);
    settings.uploadPort = std::stoi(address.substr(colon + 1));
}

} // namespace

int main(int argc, char** argv)
{
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr); // before any thread starts, so that all of them inherit it

    std::string settingsPath, port, dataFolder, uploadAddress;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        const std::string value = argv[++i];
        if (option == "--settings")
            settingsPath = value;
        else if (option == "--port")
            port = value;
        else if (option == "--data")
            dataFolder = value;
        else if (option == "--upload-address")
            uploadAddress = value;
        else
            return usage();
    }
    if (settingsPath.empty())
        return usage();

    try {
        if (!std::filesystem::exists(settingsPath))
            plumora::account_service::ServiceSettings::create(settingsPath);
        auto settings = plumora::account_service::ServiceSettings::read(settingsPath);
        if (!port.empty())
            settings.port = std::stoi(port);
        if (!dataFolder.empty())
            settings.dataFolder = dataFolder;
        if (!uploadAddress.empty())
            applyUploadAddress(settings, uploadAddress);

        plumora::account_service::AccountService service(std::move(settings));
        service.start();
        std::cout << "Account service at " << service.baseAddress() << std::endl;
        if (!service.uploadAddress().empty())
            std::cout << "Photo upload page at " << service.uploadAddress() << std::endl;

        int received = 0;
        sigwait(&stopSignals, &received);
        service.stop();
    } catch (const std::exception& error) {
        std::cerr << "plumora-account-service: " << error.what() << '\n';
        return 1;
    }
    return 0;
}

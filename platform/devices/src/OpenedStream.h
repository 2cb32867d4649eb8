#pragma once

#include "devices/Devices.h"

#include <exception>
#include <memory>
#include <string>

namespace plumora::devices {

/// The stream that `make` opens; nothing, with the reason in `error` when it is given, when opening throws.
template <typename Make>
std::unique_ptr<Stream> openedStream(Make make, std::string* error)
{
    try {
        return make();
    } catch (const std::exception& failure) {
        if (error)
            *error = failure.what();
        return nullptr;
    }
}

} // namespace plumora::devices

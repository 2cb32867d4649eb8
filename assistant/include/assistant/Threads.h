#pragma once

#include <thread>
#include <utility>

namespace CMIO::DPA::Camera::Server {

/// Puts the calling thread in the ordinary time-sharing class at the default nice value, as the streams' message and
/// deck threads run: neither fixed-priority nor held back by the class of the thread that started them. Lowering a
/// raised nice value needs the right to; without it the thread keeps its value.
void UseTimeSharingPriority();

/// A stream thread: the message thread of a client stream, or one of a deck's threads.
template <typename Entry>
std::thread StartStreamThread(Entry&& entry)
{
    return std::thread([entry = std::forward<Entry>(entry)]() mutable {
        UseTimeSharingPriority();
        entry();
    });
}

} // namespace CMIO::DPA::Camera::Server

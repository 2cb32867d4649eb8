/*
 * Keeps the resource's bytes in a local string while the network is parsed from them, then returns
 * the network by value.
 */
#include "NetworkResources.h"

#include "base/Check.h"
#include "resource_system/ResourceManager.h"

namespace vendrill::face_analysis {

Net readNetworkResource(const std::string& name)
{
    const std::string bytes = ResourceManager::getInstance()->getResource(name)->extractData();
    Net net;
    CHECK(net.read(bytes.data(), bytes.size()) && !net.empty()) << name;
    return net;
}

} // namespace vendrill::face_analysis

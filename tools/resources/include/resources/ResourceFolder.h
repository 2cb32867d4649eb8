#pragma once

// Stores files made in plain form into a resource folder the way the library reads it.

#include <string>
#include <vector>

namespace vendrill::resources {

/// Every regular file under `plainFolder`, as resource names (folders joined by '/'), sorted.
std::vector<std::string> listResourceNames(const std::string& plainFolder);

/// Stores each file of `plainFolder` under its resource name into `resourceFolder` through the library's enciphered
/// resource manager, and reads each back to check that the library gets the same bytes. Throws on any failure.
void storeResources(const std::string& plainFolder, const std::string& resourceFolder);

} // namespace vendrill::resources

#pragma once

#include <memory>
#include <string>

namespace vendrill {

class Resource;

/// How resources are named and held in storage. Both conversions take the logical name, and may replace the resource.
class ResourcePolicy {
public:
    virtual ~ResourcePolicy() = default;

    /// The stored name of a logical name.
    virtual std::string mangleName(const std::string& name) const = 0;
    /// Turns a resource read in stored form into its plain form. A resource that is not good stays as it is.
    virtual void convertToPlainResource(const std::string& name, std::unique_ptr<Resource>& resource) = 0;
    /// Turns a plain resource into its stored form. A resource that is not good stays as it is.
    virtual void convertToDeformResource(const std::string& name, std::unique_ptr<Resource>& resource) = 0;
};

/// Stores resources as they are, under their logical names.
class ResourcePolicyPlain : public ResourcePolicy {
public:
    std::string mangleName(const std::string& name) const override { return name; }
    void convertToPlainResource(const std::string&, std::unique_ptr<Resource>&) override {}
    void convertToDeformResource(const std::string&, std::unique_ptr<Resource>&) override {}
};

} // namespace vendrill

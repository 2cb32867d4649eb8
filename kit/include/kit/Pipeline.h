#pragma once

#include "kit/Records.h"

#include <memory>
#include <string>

namespace plumora::kit {

/// The generation pipeline and subtype an avatar is made with, such as "head_1.2" with "base/mobile", or
/// "animated_face" with "vendrill/legacy_styled". Neither is checked.
struct Pipeline {
    std::string pipeline;
    std::string subtype;
};

/// A pipeline with the resources the kit reported for it; copies share the one resources record.
struct PipelineResources {
    Pipeline pipeline;
    std::shared_ptr<ResponseResourcesModel> resources;
};

enum class CacheType { fromCache, fromServer, fromServerIfCacheIsEmpty };

} // namespace plumora::kit
